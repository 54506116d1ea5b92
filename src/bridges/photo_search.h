#pragma once
// Photo search over cached observations: "search_photos" matches the trimmed, lower-cased query
// in each photo's name and note and in the visible facts of the newest cached vision observation
// of its current content; "search_photos_semantic" also takes photos whose cached facts are close
// in meaning, from a semantic prefetch ranked on the device before the tool call's transaction
// (`prepare`). Nothing is uploaded and no database row is written; the semantic tool may write
// the project's vector cache file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"
#include "tools/tools.h"

namespace halvesta::agent {

// Profile of the sentence vectors a ranking made (the vector cache's own profile).
struct VectorProfile {
  std::uint32_t language = 0;
  std::uint32_t revision = 0;
  std::uint32_t dimensions = 0;
};

// One vector newly made by the ranking: `key` the observation's document key, `photo` the
// fingerprint of the photo id as a JSON string.
struct PreparedVector {
  std::string key;
  std::string photo;
  std::vector<float> vector;
};

// The ranking prepared for one "search_photos_semantic" call; valid only for that call.
struct SemanticPrefetch {
  json::Value report;  // the ranking's report, members by key
  std::optional<VectorProfile> profile;
  std::string task_id;
  std::string call_fingerprint;
  std::vector<PreparedVector> entries;
  std::optional<std::filesystem::path> index_path;
  std::map<std::string, double> scores;  // document key -> similarity
};

}  // namespace halvesta::agent

namespace halvesta::agent::photo_search {

// The upload-tier vision prompt version that cached observations are searched under.
inline constexpr std::string_view kUploadPrompt = "m3-vision-5-upload512-q75";

struct CacheRow {
  std::int64_t id = 0;
  std::string photo_id;
  std::string photo_hash;
  std::string model_id;
  std::string prompt_version;
  std::string kind;
  std::optional<std::string> payload;  // none when over 65,536 bytes
};

// The newest eligible observation of each photo of the task's scope, newest first, at most 501.
std::vector<CacheRow> cache_rows(store::Lease& db, const Task& task);
// The observation entry of a usable row.
std::optional<json::Value> parse_observation(const CacheRow& row);
// At most two facts to embed: non-blank, at most 400 characters, no NUL.
std::vector<std::string> semantic_facts(const json::Value& entry);
// The fingerprint naming one stored observation together with its content.
std::string document_key(const CacheRow& row, const json::Value& entry);

// Both tools, inside the tool call's transaction.
json::Value search(store::Lease& db, const Task& task, const ToolCall& call, const std::string& query,
                   std::uint64_t limit, const std::vector<tools::PhotoSummary>& photos,
                   const SemanticPrefetch* prefetch);

// The services of the knowledge layer the semantic tool uses, wired at start-up: the on-device
// ranking (the report as JSON, the profile, a score and a new vector per candidate), the project's
// vector cache file, and the publication of new vectors to it (the number written; throws on a
// failed write).
struct Ranked {
  json::Value report;
  std::optional<VectorProfile> profile;
  std::vector<std::optional<double>> scores;
  std::vector<std::optional<std::vector<float>>> vectors;
};
struct SemanticServices {
  std::function<Ranked(const std::string& query, std::vector<std::string> texts, std::vector<std::string> keys,
                       std::optional<std::filesystem::path> index_path, std::uint32_t budget_ms)>
      rank;
  std::function<std::optional<std::filesystem::path>(const store::Store&, std::string_view project_id)> index_path;
  std::function<std::size_t(const std::filesystem::path&, const VectorProfile&, std::vector<PreparedVector>)> publish;
  // The provider every report of the ranking names.
  std::string provider;
};
SemanticServices& semantic_services();

// The report used when no prefetch applies.
json::Value default_report();

// The semantic prefetch of a "search_photos_semantic" call, run by the engine before it opens the
// call's write transaction: a short read transaction, then the ranking with none open. None for a
// replayed call, a task past its tool budget, a blank query or "rating:4".
std::optional<SemanticPrefetch> prepare(const store::Store& store, std::string_view task_id, const ToolCall& call);

}  // namespace halvesta::agent::photo_search
