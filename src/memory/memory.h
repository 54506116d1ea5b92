#pragma once
// Preference memory of a project: the shown forms of evidence and hypotheses and their loaders,
// hypothesis learning, the memory projection, the trace view of retrieval items, and the
// retrieval of hypotheses for a task. Every operation but the projection runs on the caller's
// connection or open transaction and never commits.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/json.h"
#include "store/db.h"

#include "memory/memory.records.h"

namespace halvesta::agent::memory {

json::Ordered text(const EvidenceView& e);
json::Ordered text(const HypothesisView& h);

// Every evidence row of the project, newest first, excluded rows flagged.
std::vector<EvidenceView> load_evidence(store::Lease& db, std::string_view project_id);
// The hypothesis ids named by the project's non-excluded explicit-preference evidence.
std::set<std::int64_t> stated_ids(store::Lease& db, std::string_view project_id);
// Every project-local hypothesis of the project, newest first.
std::vector<HypothesisView> load_hypotheses(store::Lease& db, std::string_view project_id);
// One hypothesis by id, of any project and scope; no row is "DATABASE".
HypothesisView row_view(store::Lease& db, std::int64_t hypothesis_id);

// The statement up to its first "」（" followed by "」"; the whole statement without that pair.
std::string statement_key(std::string_view statement);

// The snake-case memory summary (keys ascending) by which a hypothesis reaches a model.
json::Value summary(const HypothesisView& h);

// The learnt statement of a term.
std::string learnt_statement(std::string_view term);

// One learning pass over the project: at most five new hypotheses for two-character terms that
// recur in the human explanations, and the evidence lists of every hypothesis recomputed. Writes
// nothing on unchanged data.
void materialize(store::Lease& db, std::string_view project_id);
// The same pass over evidence the caller has just loaded with `load_evidence` on this transaction.
void materialize(store::Lease& db, std::string_view project_id, const std::vector<EvidenceView>& evidence);

// ---- the projection ----

inline constexpr std::string_view kProjectionNotice =
    "假设为项目内关键词规则推断，可确认、纠正或移除。排除证据只停止参与学习；原始人工记录、任务历史与备份仍保留。";
inline constexpr std::string_view kAuthorMemoryNotice =
    "明确开启后，离线 Agent 可引用其他本地项目已确认的相关假设；共享/迁移中项目与云模型不参与。当前桌面按单一本地作者处理。";

// "get_memory_projection": learns, then shows the project's memory (hypotheses filtered by the
// query), committing what learning wrote.
json::Ordered projection_for_query(const store::Store& store, std::string_view project_id, std::string_view query);

// The camel-case trace view of the first 10 retrieval items; an empty array for a non-array.
json::Value read_trace(const json::Value& items);

// ---- retrieval ----

// The similarity ranking retrieval asks for: a score (cosine, -1..1) or none per text, keyed by the
// given keys. The ranking of the knowledge module is installed at start-up; without one retrieval
// is keyword-only.
using SemanticRanker = std::function<std::map<std::string, std::optional<double>>(
    std::string_view query, const std::vector<std::string>& texts, const std::vector<std::string>& keys,
    std::uint32_t budget_ms)>;
void set_semantic_ranker(SemanticRanker ranker);

inline constexpr std::string_view kEvidenceBackedNotice = "假设附带人工证据 ID，可被用户纠正；纠正后不再进入检索";
inline constexpr std::string_view kAuthorNotice =
    "其他本地项目的已确认假设，不代表永久偏好；引用必须带来源项目和证据 ID，不能作为照片操作权限";

json::Value retrievable_for_goal(store::Lease& db, std::string_view project_id, std::string_view goal,
                                 std::size_t limit);
std::vector<HypothesisView> author_hypotheses(store::Lease& db, std::string_view project_id, std::string_view goal,
                                              std::size_t limit);
json::Value retrievable_author(store::Lease& db, const Task& task, std::size_t limit);
json::Value retrievable_for_task(store::Lease& db, const Task& task, std::size_t limit);

}  // namespace halvesta::agent::memory
