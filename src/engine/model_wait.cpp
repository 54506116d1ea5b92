/*
 * Works out from the task's counters and stored rows how long a model call may take and how the
 * latest one went. The round number is `usage.modelTurns`; it finds step rows by `$.round` and
 * usage rows by the id "turn-N". `round_wait_ms` supplies the limit that `model_wait` reports for
 * an open round, while `model_failure` looks at rounds whose calls failed. Nothing is written
 * here.
 */
#include "engine/model_wait.h"

#include <algorithm>
#include <chrono>

#include "base/time.h"
#include "providers/openai.h"

namespace halvesta::agent::engine {

std::uint64_t round_wait_ms(const Task& task) {
  // Widened before the multiplication so large budgets do not overflow, and compared before the
  // unsigned subtraction so it cannot wrap. A 60 s budget with 59,500 ms used leaves 500; with
  // 61,000 ms used the result is 1.
  const std::uint64_t limit = static_cast<std::uint64_t>(task.budget.maxDurationSeconds) * 1000;
  return std::max<std::uint64_t>(limit > task.elapsedMs ? limit - task.elapsedMs : 0, 1);
}

std::optional<ModelWait> model_wait(store::Lease& db, const Task& task) {
  // A pending batch means the model has already answered this round, so the task is no longer
  // waiting for it.
  const bool waiting = task.state == "running" && !task.pending;
  // The time-out is recognised by the reason's exact text, so the code that pauses the task must
  // store this same constant.
  const bool timed_out = task.state == "paused" && task.reason == kModelWaitReason;
  if ((!waiting && !timed_out) || task.usage.modelTurns == 0) return std::nullopt;
  const std::int64_t round = task.usage.modelTurns;
  auto attempt = db.prepare(
      "SELECT json_extract(body_json,'$.startedAt') FROM agent_steps WHERE task_id=? AND kind='model_attempt' AND "
      "json_extract(body_json,'$.round')=? ORDER BY id DESC LIMIT 1");
  attempt.bind(1, task.id).bind(2, round);
  if (!attempt.step() || attempt.is_null_at(0)) return std::nullopt;
  ModelWait w;
  w.round = static_cast<std::uint32_t>(round);
  w.startedAt = attempt.text_at(0);
  w.timedOut = timed_out;
  // The round's answer or its charged wait (after a time-out or a failed call) ends the wait.
  auto ended = db.prepare(
      "SELECT json_extract(body_json,'$.chargedMs') FROM agent_steps WHERE task_id=? AND kind IN "
      "('model_wait_settled','model_usage_reported') AND json_extract(body_json,'$.round')=? "
      "ORDER BY id DESC LIMIT 1");
  ended.bind(1, task.id).bind(2, round);
  const bool has_end = ended.step();
  if (waiting) {
    // A usage row whose output estimate is still 0 marks a round without a counted answer. If that
    // row is absent, or an end step exists, there is no open wait to show.
    auto answered = db.prepare("SELECT 1 FROM model_usage WHERE task_id=? AND request_id=? AND output_estimate=0");
    answered.bind(1, task.id).bind(2, "turn-" + std::to_string(round));
    if (has_end || !answered.step()) return std::nullopt;
    const auto started = base::parse_rfc3339(w.startedAt);
    const auto now = base::current_clock().now();
    // A start that cannot be parsed or lies after the current clock counts as 0 ms; converting a
    // negative difference to unsigned would give a huge wait.
    w.waitedMs = started && now > *started
                     ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count())
                     : 0;
    w.timeoutMs = round_wait_ms(task);
    if (task.providerId == "openai")
      w.timeoutMs = std::min<std::uint64_t>(
          w.timeoutMs, std::chrono::duration_cast<std::chrono::milliseconds>(providers::kRequestTimeout).count());
    return w;
  }
  if (!has_end || ended.is_null_at(0)) return std::nullopt;
  w.waitedMs = static_cast<std::uint64_t>(std::max<std::int64_t>(ended.int64_at(0), 0));
  // The time-out the round was called under: what the task had left, which the wait used up.
  w.timeoutMs = w.waitedMs;
  return w;
}

std::optional<ModelFailure> model_failure(store::Lease& db, const Task& task) {
  if ((task.state != "paused" && task.state != "failed") || task.usage.modelTurns == 0) return std::nullopt;
  const std::int64_t latest = task.usage.modelTurns;
  auto failed = db.prepare(
      "SELECT json_extract(body_json,'$.round'),json_extract(body_json,'$.code'),json_extract(body_json,'$.message') "
      "FROM agent_steps WHERE task_id=? AND kind='model_call_failed' ORDER BY id DESC");
  failed.bind(1, task.id);
  std::optional<ModelFailure> out;
  // Walks the failures from newest to oldest, expecting one round less each time. With the latest
  // round 7 and failures in rounds 7, 6 and 4, the count is 2 and the walk stops at 4. If the
  // newest failure is not of round 7, there is no result.
  std::int64_t expected = latest;
  while (failed.step()) {
    const std::int64_t round = failed.is_null_at(0) ? -1 : failed.int64_at(0);
    if (!out) {
      if (round != latest || failed.is_null_at(1) || failed.is_null_at(2)) return std::nullopt;
      out = ModelFailure{static_cast<std::uint32_t>(round), failed.text_at(1), failed.text_at(2), 0};
    }
    if (round != expected) break;
    ++out->failedRounds;
    --expected;
  }
  return out;
}

}  // namespace halvesta::agent::engine
