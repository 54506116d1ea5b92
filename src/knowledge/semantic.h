#pragma once
// Semantic ranking: up to 500 short candidate texts ranked against one query by the cosine
// similarity of on-device sentence vectors, reusing vectors stored in the project's semantic
// index file under the candidates' keys. Runs on a worker thread of its own under a time budget;
// at most two rankings run at once in the process and a third caller is answered "busy" at once.
// Every call ends in a result: what happened is told by its report.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "knowledge/semantic_index.h"

namespace halvesta::agent::knowledge::semantic {

// The provider every report names: our own hashed n-gram encoder.
inline constexpr const char* kProvider = "local_hashed_ngrams";

}  // namespace halvesta::agent::knowledge::semantic

#include "knowledge/semantic.records.h"

namespace halvesta::agent::knowledge::semantic {

// The twelve members in declared order.
json::Ordered to_json(const SemanticReport& report);

struct SemanticRanking {
  SemanticReport report;
  std::optional<semantic_index::Profile> profile;       // present only when scores were computed
  std::vector<std::optional<double>> scores;             // one per candidate, in input order
  std::vector<std::optional<std::vector<float>>> vectors;  // a copy of each scored candidate's vector
};

// Blocks the caller until the ranking's worker ends. Never fails.
SemanticRanking rank_cached(std::string query, std::vector<std::string> texts, std::vector<std::string> keys,
                            std::optional<std::filesystem::path> index_path, std::uint32_t budget_ms);

// The ranking itself on the calling thread, with the index already read; `index_read` is
// "not_requested".
SemanticRanking native_rank(const std::string& query, const std::vector<std::string>& texts, std::uint32_t budget_ms,
                            const semantic_index::Index& index, const std::vector<std::string>& keys);

// Test seam: runs at the start of every ranking worker (nothing when unset).
void set_worker_start_hook(std::function<void()> hook);

}  // namespace halvesta::agent::knowledge::semantic
