/*
 * Works out the next tool call by reading the whole conversation again in every round. Script
 * collects the earlier tool results, and run goes down an ordered list of cases in which the first
 * match decides. An evaluated draft goes to review, which tidies it, starts the second plan or
 * finishes; draft builds either plan, and call wraps the chosen tool. Nothing is remembered
 * between rounds, so the order and content of the tool results alone carry the progress.
 */
#include "providers/mock.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

namespace halvesta::agent::providers {
namespace {

using json::Value;

constexpr const char* kQuestion = "这次优先顺序还是扩大候选？";
constexpr const char* kSearchQuery = "rating:4";
constexpr const char* kPlanATitle = "方案 A · 人工线索";
constexpr const char* kPlanBTitle = "方案 B · 反向节奏";
constexpr const char* kDraftSummary = "本地 Mock 编辑练习；保留人工最终决定";
constexpr const char* kRationale = "Mock：依据授权候选与人工元数据；叙事作用未做视觉验证";
constexpr const char* kFinishSummary = "两份本地 Mock 草案已核验；仅供交互审核，不代表视觉或审美理解";
constexpr const char* kNoCandidates = "授权范围内没有可用候选，请人工补充或修改范围";
constexpr const char* kToolFailed = "Mock 工具调用失败；请查看实际错误并重新委托";
constexpr const char* kNoNextStep = "Mock 未能根据当前观察继续；没有固定流程回退";

struct ToolSeen {
  std::string name;
  Value payload;  // the tool's own output; null when absent
};

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The tool's output lies two levels down: the outer "result" is an envelope that also holds the
// "ok" flag read in run, the inner one is the payload. Conversation order is kept, which run
// relies on for the first and the last result.
std::vector<ToolSeen> tool_results(const std::vector<ProtocolMessage>& protocol) {
  std::vector<ToolSeen> seen;
  for (const ProtocolMessage& m : protocol) {
    if (m.kind != "tool") continue;
    const Value& name = member(m.body, "name");
    if (!name.is_string()) continue;
    seen.push_back({name.get<std::string>(), member(member(m.body, "result"), "result")});
  }
  return seen;
}

std::vector<std::string> texts_of(const Value& array) {
  std::vector<std::string> out;
  for (const Value& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Accepts two listing shapes. A "photo_ids" array is used as it stands, even when empty; otherwise
// "photos" entries are read and those with status "reject" left out, while an entry without a
// status stays. The listing's order is kept and becomes the order of plan A.
std::vector<std::string> candidates_of(const Value& payload) {
  const Value& ids = member(payload, "photo_ids");
  if (ids.is_array()) return texts_of(ids);
  std::vector<std::string> out;
  const Value& photos = member(payload, "photos");
  if (!photos.is_array()) return out;
  for (const Value& p : photos) {
    const Value& id = member(p, "photo_id");
    const Value& status = member(p, "status");
    if (!id.is_string() || (status.is_string() && status.get<std::string>() == "reject")) continue;
    out.push_back(id.get<std::string>());
  }
  return out;
}

// A draft revision read as a signed 64-bit integer; 1 when it is anything else.
std::int64_t revision_of(const Value& v) {
  // is_number_integer is also true for unsigned numbers, so these are excluded here and
  // range-checked below; a value above the signed maximum gives 1 instead of turning negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return 1;
}

// Holds a reference to the request's task, so it must not outlive the request; decide uses it
// within one expression.
class Script {
 public:
  explicit Script(const ModelTurnRequest& r) : task_(r.task), seen_(tool_results(r.protocol)) {}

  // `args` must be a JSON object, since the project id is added to it. The call id is built from
  // the turns already used: task "t" with 2 turns gets "t-3", so ids differ between rounds as long
  // as that count grows.
  ModelOutcome call(const char* name, Value args) const {
    args["project_id"] = task_.projectId;
    const std::uint64_t round = static_cast<std::uint64_t>(task_.usage.modelTurns) + 1;
    return ToolCallsOutcome{{ToolCall{task_.id + "-" + std::to_string(round), name, std::move(args)}}};
  }

  // `protocol` must be the list the constructor read, as the failure test looks at it directly and
  // the later cases use seen_.
  ModelOutcome run(const std::vector<ProtocolMessage>& protocol) const {
    // 1. the last tool failed
    for (auto it = protocol.rbegin(); it != protocol.rend(); ++it) {
      // Only the newest tool message counts: an older failure followed by a success does not stop
      // the task, and a missing "ok" is not a failure.
      if (it->kind != "tool") continue;
      const Value& ok = member(member(it->body, "result"), "ok");
      if (ok.is_boolean() && !ok.get<bool>()) throw AppError("MODEL_UNAVAILABLE", kToolFailed);
      break;
    }
    // 2. first round
    if (seen_.empty()) return call("get_project_context", Value::object());
    // 3. ask first
    if (contains(task_.goal, "先询问") && !task_.answer && !named("request_feedback"))
      return call("request_feedback", {{"question", kQuestion}, {"options", {"只调整顺序", "给出不同候选"}}});
    const ToolSeen& last = seen_.back();
    // 4. listing
    if (last.name == "request_feedback" || last.name == "get_project_context") {
      const bool ordering = !task_.selectedPhotoIds.empty() && (contains(task_.goal, "排序") ||
                                                                contains(task_.goal, "重排") || contains(task_.goal, "节奏"));
      if (ordering) return call("get_sequence", Value::object());
      // The first result is the project context, because the first round asks for it. The last
      // result may be the answer to the question, which has no such count.
      const Value& h = member(seen_.front().payload, "high_rated_count");
      std::uint64_t high = 0;
      if (h.is_number_unsigned()) high = h.get<std::uint64_t>();
      else if (h.is_number_integer() && h.get<std::int64_t>() >= 0) high = static_cast<std::uint64_t>(h.get<std::int64_t>());
      // With a target of 12, a count of 15 leads to the search and 9 to the full listing; an
      // unreadable count stays 0.
      if (high >= task_.targetCount) return call("search_photos", {{"query", kSearchQuery}, {"limit", 100}});
      return call("list_photos", {{"status", nullptr}, {"limit", 100}, {"cursor", nullptr}});
    }
    // 5. candidates
    const ToolSeen* source = nullptr;
    // Takes the earliest listing, not the latest, so every round works on the same candidates and
    // plan B can be the reverse of plan A.
    for (const ToolSeen& t : seen_)
      if (t.name == "search_photos" || t.name == "get_sequence" || t.name == "list_photos") {
        source = &t;
        break;
      }
    if (!source) return NoActionOutcome{kNoCandidates};
    const std::vector<std::string> candidates = candidates_of(source->payload);
    if (candidates.empty()) return NoActionOutcome{kNoCandidates};
    // 6. next step after the last tool
    const std::size_t n = std::min<std::size_t>(candidates.size(), task_.targetCount);
    // The pointers stay valid because seen_ does not change after construction. Updates are not
    // counted, so the size is the number of plans made.
    std::vector<const ToolSeen*> drafts;
    for (const ToolSeen& t : seen_)
      if (t.name == "create_selection_draft") drafts.push_back(&t);
    if (last.name == "evaluate_draft") return review(last.payload, candidates, n, drafts);
    if (drafts.empty()) return draft(candidates, n, false);
    if (last.name == "create_selection_draft" || last.name == "update_draft_sequence")
      return call("evaluate_draft", {{"draft_id", member(last.payload, "draft_id")}});
    throw AppError("MODEL_UNAVAILABLE", kNoNextStep);
  }

 private:
  // Keeps the question from being asked a second time when the task still has no answer.
  bool named(const char* name) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const ToolSeen& t) { return t.name == name; });
  }

  // 7. tidy the evaluated draft while the evaluation lists groups, else go on to plan B or finish.
  ModelOutcome review(const Value& evaluation, const std::vector<std::string>& candidates, std::size_t n,
                      const std::vector<const ToolSeen*>& drafts) const {
    std::vector<std::vector<std::string>> groups;
    for (const char* key : {"identical_groups", "human_hint_groups"}) {
      const Value& list = member(evaluation, key);
      if (!list.is_array()) continue;
      for (const Value& g : list)
        if (g.is_array()) groups.push_back(texts_of(g));
    }
    const Value& adjacent = member(evaluation, "similar_adjacent");
    if (adjacent.is_array())
      for (const Value& e : adjacent) {
        const Value& ids = member(e, "photo_ids");
        if (ids.is_array()) groups.push_back(texts_of(ids));
      }
    if (!groups.empty()) {
      const Value& draft_id = member(evaluation, "draft_id");
      // Without the draft's id there is nothing to reorder.
      if (!draft_id.is_string()) throw AppError("MODEL_UNAVAILABLE", kNoNextStep);
      // Each group keeps its first photo and loses the others. With candidates a, b, c, d, the
      // group [a, b] and n = 3, b is dropped and the order becomes a, c, d. A photo that leads one
      // group but follows in another is dropped too, and the result may be shorter than n.
      std::set<std::string> later;
      for (const auto& g : groups)
        for (std::size_t i = 1; i < g.size(); ++i) later.insert(g[i]);
      Value ordered = Value::array();
      for (const std::string& c : candidates) {
        if (ordered.size() == n) break;
        if (!later.count(c)) ordered.push_back(c);
      }
      // Searches backwards for the newest revision of this very draft: created at 1 and updated to
      // 2, it gives 2. Results for the other plan are skipped by their id.
      std::int64_t revision = 1;
      for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
        if (it->name != "create_selection_draft" && it->name != "update_draft_sequence") continue;
        if (member(it->payload, "draft_id") != draft_id) continue;
        revision = revision_of(member(it->payload, "draft_revision"));
        break;
      }
      return call("update_draft_sequence",
                  {{"draft_id", draft_id}, {"expected_draft_revision", revision}, {"ordered_photo_ids", ordered}});
    }
    if (drafts.size() >= 2) {
      Value ids = Value::array();
      for (const ToolSeen* d : drafts) ids.push_back(member(d->payload, "draft_id"));
      return call("finish_task", {{"task_id", task_.id}, {"draft_ids", ids}, {"summary", kFinishSummary}});
    }
    return draft(candidates, n, drafts.size() == 1);
  }

  // 8. plan A: the first n candidates; plan B: the same photos reversed.
  ModelOutcome draft(const std::vector<std::string>& candidates, std::size_t n, bool plan_b) const {
    // Needs n to be at most the number of candidates, or the end iterator would run past the list;
    // run ensures it with std::min.
    std::vector<std::string> chosen(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n));
    if (plan_b) std::reverse(chosen.begin(), chosen.end());
    Value items = Value::array();
    // Positions are numbered after the reversal: a, b, c becomes c at 0, b at 1 and a at 2 in plan
    // B.
    for (std::size_t i = 0; i < chosen.size(); ++i)
      items.push_back({{"photo_id", chosen[i]},
                       {"proposed_action", "keep"},
                       {"position", static_cast<std::int64_t>(i)},
                       {"rationale", kRationale}});
    return call("create_selection_draft", {{"base_project_revision", task_.baseRevision},
                                           {"title", plan_b ? kPlanBTitle : kPlanATitle},
                                           {"items", items},
                                           {"summary", kDraftSummary}});
  }

  const Task& task_;
  std::vector<ToolSeen> seen_;
};

}  // namespace

ModelOutcome MockProvider::decide(const ModelTurnRequest& request) {
  return Script(request).run(request.protocol);
}

ModelOutcome MockProvider::generate(const ModelTurnRequest& request) const {
  // The engine runs every round on a thread of its own and stops waiting at the task's time-out,
  // so this pause holds only that round's thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  return decide(request);
}

}  // namespace halvesta::agent::providers
