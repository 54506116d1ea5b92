/*
 * Plays back prepared model answers from a JSON script instead of calling a model. Each call logs
 * the request if a log path was given, reads the script again, picks the round by the task's goal
 * and its count of model turns, then waits, throws or returns an outcome as that round says. No
 * position is kept between calls, so the caller must advance the task's turn count to reach the
 * next round. Script problems surface as "MODEL_UNAVAILABLE", while scripted errors keep their own
 * code.
 */
#include "engine/scripted_model.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/file_read.h"
#include "base/text.h"
#include "store/json_text.h"

namespace halvesta::agent::engine {
namespace {

using json::Value;

// Caps delayMs and the heldUntil wait separately, so a round with both can take twice this long.
constexpr std::uint64_t kMaxDelayMs = 600000;
constexpr std::uintmax_t kMaxScriptBytes = 64u << 20;

AppError unavailable(const std::string& reason) { return AppError("MODEL_UNAVAILABLE", reason); }

Value read_script(const std::filesystem::path& path) {
  const base::RegularRead read = base::read_regular(path, kMaxScriptBytes);
  if (read.status != base::RegularRead::Ok)
    throw unavailable("测试脚本不可读：" + path.string());
  try {
    Value script = json::parse(read.bytes);
    // Thrown inside the try so that a script of the wrong shape is reported the same way as one
    // that does not parse.
    if (!script.is_object()) throw json::JsonError("the script is not an object of goals");
    return script;
  } catch (const json::JsonError& e) {
    throw unavailable(std::string("测试脚本不合法：") + e.what());
  }
}

std::uint32_t u32_of(const Value& v, const char* key) {
  const Value& m = json::required_member(v, key);
  return static_cast<std::uint32_t>(json::get_uint(m, 0xFFFFFFFFu, "u32"));
}

providers::ModelTokenUsage read_usage(const Value& v) {
  json::expect_object(v, "struct ModelTokenUsage");
  return {u32_of(v, "inputTokens"), u32_of(v, "outputTokens"), u32_of(v, "totalTokens"),
          json::get_string(json::required_member(v, "modelId"))};
}

// One mutex for the whole process, since several models may append to the same log path.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<providers::SharedProvider> ScriptedModel::from_env() {
  const char* script = std::getenv(kScriptVariable);
  // An empty variable counts as unset, here and for the log path below.
  if (!script || !*script) return std::nullopt;
  const char* log = std::getenv(kScriptLogVariable);
  return std::make_shared<const ScriptedModel>(script, log && *log ? std::optional<std::filesystem::path>(log)
                                                                   : std::nullopt);
}

ModelOutcome ScriptedModel::generate(const providers::ModelTurnRequest& request) const {
  // Only the usage is dropped: logging, delays and scripted failures happen here too.
  return generate_metered(request).outcome;
}

providers::MeteredOutcome ScriptedModel::generate_metered(const providers::ModelTurnRequest& request) const {
  const std::uint32_t index = request.task.usage.modelTurns;
  // Logged before the script is read, so a request whose round is missing or malformed still
  // leaves its line.
  if (log_) {
    json::Ordered line = json::ordered_object(3);
    line["taskId"] = request.task.id;
    line["index"] = index;
    json::Ordered body = json::ordered_object(5);
    body["task"] = text(request.task);
    json::Ordered protocol = json::Ordered::array();
    for (const ProtocolMessage& m : request.protocol) protocol.push_back(text(m));
    body["protocol"] = std::move(protocol);
    body["prompt_version"] = request.prompt_version;
    body["layers"] = json::Ordered(request.layers);
    body["tool_specs"] = json::Ordered(request.tool_specs);
    line["request"] = std::move(body);
    std::lock_guard lock(log_mutex());
    // The temporary stream flushes and closes at the end of this statement, while the lock is
    // still held.
    std::ofstream(*log_, std::ios::app) << json::write(line) << '\n';
  }
  const Value script = read_script(script_);
  const std::string goal(base::trim_unicode(request.task.goal));
  const Value* rounds = json::optional_member(script, goal);
  // "*" stands in only for a goal without an entry. With two rounds listed under the goal, index 2
  // is refused below even if "*" has more.
  if (!rounds) rounds = json::optional_member(script, "*");
  if (!rounds || !rounds->is_array() || index >= rounds->size()) throw unavailable("测试脚本没有更多回合");
  const Value& round = (*rounds)[index];
  const std::string where = "测试脚本回合不合法：" + std::to_string(index) + "：";
  try {
    json::expect_object(round, "a scripted round");
    if (const Value* delay = json::optional_member(round, "delayMs"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(json::get_uint64(*delay), kMaxDelayMs)));
    if (const Value* held = json::optional_member(round, "heldUntil")) {
      // Answered once that file exists: a test lets the answer go when it has done what it does
      // while the round waits, however long that took.
      const std::filesystem::path released(json::get_string(*held));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxDelayMs);
      // With the error code, a failed lookup counts as "not there yet" and polling goes on. When
      // time runs out the round is still answered.
      std::error_code ec;
      while (!std::filesystem::exists(released, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Neither this exception nor the AppError below is a JsonError, so both pass the catch
    // unchanged.
    if (const Value* crash = json::optional_member(round, "crash"); crash && json::get_bool(*crash))
      throw std::runtime_error("scripted crash");
    if (const Value* error = json::optional_member(round, "error")) {
      json::expect_object(*error, "an error");
      const bool retriable = json::get_bool(json::required_member(*error, "retriable"));
      throw AppError(json::get_string(json::required_member(*error, "code")),
                     json::get_string(json::required_member(*error, "message")))
          .with_retriable(retriable);
    }
    providers::MeteredOutcome out{read_outcome(json::Ordered(json::required_member(round, "outcome"))), std::nullopt};
    if (const Value* usage = json::optional_member(round, "usage")) out.usage = read_usage(*usage);
    return out;
  } catch (const json::JsonError& e) {
    throw unavailable(where + e.what());
  }
}

}  // namespace halvesta::agent::engine
