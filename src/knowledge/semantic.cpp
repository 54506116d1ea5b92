/*
 * A ranking starts in rank_cached, which checks the input, takes one of two process-wide permits
 * and moves the inputs into a detached thread. That thread runs the test hook, loads the index,
 * takes the time already spent off the budget and calls native_rank. The result, or the exception,
 * comes back through a promise on which the caller waits. native_rank works on parallel arrays in
 * which slot 0 is the query and slot j + 1 is candidate j. The semaphore and the mutex-guarded
 * hook are the state that rankings share.
 */
#include "knowledge/semantic.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/record.h"
#include "base/text.h"
#include "knowledge/sentence_embeddings.h"

namespace halvesta::agent::knowledge::semantic {
namespace {

// The character limits count Unicode scalars, not bytes. The 400 limit on the query is applied in
// rank_cached; native_rank itself holds the query to the 1000 of any text.
constexpr std::size_t kMaxCandidates = 500;
constexpr std::size_t kMaxQueryChars = 400;
constexpr std::size_t kMaxTextChars = 1000;
constexpr std::uint32_t kMaxNativeBudget = 3000;

// Created on first use and never replaced.
std::counting_semaphore<2>& slots() {
  static std::counting_semaphore<2> s(2);
  return s;
}

std::mutex hook_mu;
std::function<void()> worker_hook;

// The score and vector lists get their full length even on failure, so callers can index them by
// candidate. native_rank also starts from this result and fills in what it could score.
SemanticRanking empty_result(const std::string& status, std::size_t n) {
  SemanticRanking r;
  r.report.status = status;
  r.report.candidates = n;
  r.report.limited = n > 0;
  r.scores.assign(n, std::nullopt);
  r.vectors.assign(n, std::nullopt);
  return r;
}

// The texts are handed on as C strings, where an embedded NUL would silently cut the text short.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A zero-filled float buffer from calloc.
class ZeroedFloats {
 public:
  explicit ZeroedFloats(std::size_t n) : p_(static_cast<float*>(std::calloc(n, sizeof(float)))) {
    // The exception ends the worker's attempt, and rank_cached turns it into "unavailable".
    if (!p_) throw std::bad_alloc();
  }
  ~ZeroedFloats() { std::free(p_); }
  // A copy would free the same buffer twice.
  ZeroedFloats(const ZeroedFloats&) = delete;
  ZeroedFloats& operator=(const ZeroedFloats&) = delete;
  float* get() const { return p_; }

 private:
  float* p_;
};

}  // namespace

}  // namespace halvesta::agent::knowledge::semantic

#include "knowledge/semantic.declarations.h"

namespace halvesta::agent::knowledge::semantic {

json::Ordered to_json(const SemanticReport& r) { return record::ordered(r); }

void set_worker_start_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mu);
  worker_hook = std::move(hook);
}

SemanticRanking native_rank(const std::string& query, const std::vector<std::string>& texts, std::uint32_t budget_ms,
                            const semantic_index::Index& index, const std::vector<std::string>& keys) {
  using namespace embeddings;
  const std::size_t n = texts.size();
  const std::size_t count = n + 1;
  std::vector<const char*> pointers(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& t = i == 0 ? query : texts[i - 1];
    const std::size_t chars = base::count_scalars(t);
    // One unusable text refuses the whole ranking, not just that candidate. The pointers stored
    // below borrow from query and texts, which outlive the embedding call.
    if (chars < 1 || chars > kMaxTextChars || has_nul(t)) return empty_result("unavailable", n);
    pointers[i] = t.c_str();
  }
  // Zero-filled by the allocator: pages of slots that are never written are never touched.
  const ZeroedFloats vectors_buf(count * kSlot), cached_buf(count * kSlot);
  float* const vectors = vectors_buf.get();
  float* const cached = cached_buf.get();
  std::vector<std::uint8_t> ok(count, 0), cached_ok(count, 0), reused(count, 0);
  // Stays all zero when the index has no profile.
  cv_embedding_profile profile{};
  if (index.profile) profile = {index.profile->dimensions, index.profile->revision, index.profile->language};
  if (!keys.empty() && !index.entries.empty()) {
    for (std::size_t j = 0; j < n && j < keys.size(); ++j) {
      for (const semantic_index::Entry& e : index.entries) {
        if (e.key != keys[j]) continue;
        // The copy is capped at one slot, so a longer stored vector cannot run into the next
        // candidate's slot.
        std::copy_n(e.vector.begin(), std::min(e.vector.size(), kSlot), cached + (j + 1) * kSlot);
        cached_ok[j + 1] = 1;
        break;
      }
    }
  }
  cv_embedding_result result{};
  cv_sentence_embeddings(pointers.data(), count, vectors, ok.data(), std::min(budget_ms, kMaxNativeBudget), &result,
                         cached, cached_ok.data(), &profile, reused.data());
  const std::string status = result.status == 1   ? "available"
                             : result.status == 2 ? "time_limit"
                             : result.status == 3 ? "unsupported_language"
                                                  : "unavailable";
  // A time limit still goes on, because the candidates finished by then can be scored. Without a
  // query vector nothing can be compared, and a dimension above kSlot would read past a slot.
  if ((result.status != 1 && result.status != 2) || result.dimension < 1 || result.dimension > kSlot || ok[0] != 1)
    return empty_result(status, n);

  SemanticRanking r = empty_result(status, n);
  const std::size_t dim = result.dimension;
  const float* q = vectors;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = j + 1;
    // processed is compared with slot numbers, which include the query: with processed = 3, only
    // candidates 0 and 1 can be scored.
    if (ok[i] != 1 || i >= result.processed) continue;
    const float* v = vectors + i * kSlot;
    double dot = 0, nq = 0, nv = 0;
    bool finite = true;
    for (std::size_t k = 0; k < dim; ++k) {
      const double a = q[k], b = v[k];
      if (!std::isfinite(a) || !std::isfinite(b)) finite = false;
      dot += a * b;
      nq += a * a;
      nv += b * b;
    }
    // A zero vector has no direction and would divide by zero; such a candidate keeps its empty
    // score.
    if (!finite || nq == 0 || nv == 0) continue;
    // Cosine similarity: (3,4) and (4,3) give 24 / sqrt(25 * 25) = 0.96. The clamp removes
    // rounding that would land just outside the range.
    r.scores[j] = std::clamp(dot / std::sqrt(nq * nv), -1.0, 1.0);
    r.vectors[j] = std::vector<float>(v, v + dim);
    ++r.report.embedded;
    if (reused[i] == 1) ++r.report.cache_hits;
  }
  r.report.generated = r.report.embedded > r.report.cache_hits ? r.report.embedded - r.report.cache_hits : 0;
  r.report.limited = r.report.embedded < n;
  r.report.language = result.language == kEnglish   ? std::optional<std::string>("en")
                      : result.language == kChinese ? std::optional<std::string>("zh-Hans")
                                                    : std::nullopt;
  r.report.revision = result.revision;
  r.report.dimensions = result.dimension;
  r.profile = semantic_index::Profile{result.language, result.revision, result.dimension};
  return r;
}

SemanticRanking rank_cached(std::string query, std::vector<std::string> texts, std::vector<std::string> keys,
                            std::optional<std::filesystem::path> index_path, std::uint32_t budget_ms) {
  // Taken before texts is moved into the worker, since the failure paths below still need the
  // count.
  const std::size_t n = texts.size();
  if (n == 0) return empty_result("no_documents", 0);
  if (n > kMaxCandidates || keys.size() != n || base::trim_unicode(query).empty() ||
      base::count_scalars(query) > kMaxQueryChars || has_nul(query) || budget_ms == 0)
    return empty_result("input_or_budget_limit", n);
  // From here the permit must go back exactly once: through the worker, or in the catch below if
  // no thread starts.
  if (!slots().try_acquire()) return empty_result("busy", n);

  std::promise<SemanticRanking> done;
  std::future<SemanticRanking> answer = done.get_future();
  try {
    // The worker owns the permit and its inputs; it runs to its end even when nobody waits.
    std::thread([done = std::move(done), query = std::move(query), texts = std::move(texts), keys = std::move(keys),
                 index_path = std::move(index_path), budget_ms]() mutable {
      // The permit goes back before the answer, so a caller that got its answer finds it free.
      bool held = true;
      auto release = [&held] {
        // The exchange makes a second call do nothing, which matters when set_value throws after
        // the permit was already returned.
        if (std::exchange(held, false)) slots().release();
      };
      try {
        // The clock covers the hook and the index load, so a 1500 ms budget with 200 ms spent
        // leaves 1300 for native_rank.
        const auto start = std::chrono::steady_clock::now();
        std::function<void()> hook;
        {
          std::lock_guard lock(hook_mu);
          // Copied under the lock but run outside it, so a slow hook does not block
          // set_worker_start_hook.
          hook = worker_hook;
        }
        if (hook) hook();
        const semantic_index::Loaded loaded = semantic_index::load(index_path);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t spent = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<long long>(elapsed, 0)), 4294967295u);
        const std::uint32_t remaining = spent >= budget_ms ? 0 : static_cast<std::uint32_t>(budget_ms - spent);
        SemanticRanking r = native_rank(query, texts, remaining, loaded.index, keys);
        r.report.index_read = loaded.status;
        release();
        done.set_value(std::move(r));
      } catch (...) {
        release();
        done.set_exception(std::current_exception());
      }
    }).detach();
  } catch (...) {
    // The thread never started, so its release never ran and the permit is still held here.
    slots().release();
    return empty_result("unavailable", n);
  }
  try {
    return answer.get();
  } catch (...) {
    return empty_result("unavailable", n);
  }
}

}  // namespace halvesta::agent::knowledge::semantic
