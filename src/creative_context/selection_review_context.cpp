/*
 * Gathers what is known about an earlier selection draft into one JSON value and stores it as a
 * message of the new task. freeze_selection drives the work: it loads the photos in scope once,
 * then has items_of, feedback_of and reviews_of each build a part, adds observations, and only
 * then inserts the row and extends the continuation. The photo map is shared but read differently:
 * an item outside it stops the freeze, while a photo of a past decision is merely left out. Stored
 * messages and commands are counted and measured before their rows are read.
 */
#include "creative_context/selection_review_context.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "agent/store.h"
#include "creative_context/continuation_binding.h"
#include "pipeline/commands_generated.h"
#include "store/domain.h"
#include "store/json_text.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// The SQL below repeats this limit as literals: counting queries stop at 1001 rows, enough to see
// an excess, and reading queries stop at 1000. Change them together.
constexpr std::size_t kMaxRows = 1000;
// Applied separately to the message bodies, to the command JSON and to the finished context.
constexpr std::int64_t kMaxBytes = 2'097'152;

AppError too_large() { return AppError("VALIDATION_ERROR", "这份方案的修改记录较多，请缩小修改范围"); }

struct ScopePhoto {
  std::string hash;
  std::string name;
};

// Returns only photos that are in the task's allowed list and also belong to its project. Other
// ids are simply absent, and each caller decides what absence means.
std::unordered_map<std::string, ScopePhoto> scope_photos(store::Lease& db, const Task& task) {
  // The unary plus keeps SQLite from using an index on project_id, so rows are found by id. The
  // ids travel as one JSON array, which keeps the number of parameters fixed for a list of any
  // length.
  auto st = db.prepare(
      "SELECT id,content_sha256,filename FROM photos WHERE +project_id=? AND id IN(SELECT value FROM json_each(?))");
  st.bind(1, task.projectId).bind(2, store::encode(Value(task.allowedPhotoIds)));
  std::unordered_map<std::string, ScopePhoto> out;
  while (st.step()) out.emplace(st.text_at(0), ScopePhoto{st.text_at(1), st.text_at(2)});
  return out;
}

// Refuses more than 1000 rows or more than 2 MiB of text, as the count query sizes them.
void require_within(store::Lease& db, const char* sql, std::string_view first, std::string_view second = {}) {
  // `sql` must yield the row count and the byte sum in that order. Both limits are inclusive: 1000
  // rows pass, 1001 do not.
  auto st = db.prepare(sql);
  st.bind(1, first);
  // An empty `second` means that the query has a single placeholder.
  if (!second.empty()) st.bind(2, second);
  st.require_row();
  if (st.int64_at(0) > static_cast<std::int64_t>(kMaxRows) || st.int64_at(1) > kMaxBytes) throw too_large();
}

Value items_of(const Value& snapshot, const std::unordered_map<std::string, ScopePhoto>& photos) {
  std::vector<DraftItem> items;
  try {
    // A snapshot without "items" becomes null here and fails the list check, so it is an error and
    // not an empty draft.
    const json::Ordered list(snapshot.contains("items") ? snapshot.at("items") : Value());
    if (!list.is_array()) throw json::JsonError("The draft's items are not a list.");
    for (const json::Ordered& item : list) items.push_back(read_draft_item(item));
  } catch (const json::JsonError& e) {
    throw contract_error(e.what());
  }
  // Items come from the snapshot and not from a counted query, so the row limit is applied by
  // hand.
  if (items.size() > kMaxRows) throw too_large();
  Value out = Value::array();
  for (const DraftItem& item : items) {
    const auto it = photos.find(item.photo_id);
    if (it == photos.end()) throw AppError("PERMISSION_DENIED", "照片不在本次修改范围内");
    out.push_back({{"action", item.proposed_action},
                   {"photoHash", it->second.hash},
                   {"photoId", item.photo_id},
                   {"photoName", it->second.name},
                   {"position", item.position},
                   {"rationale", item.rationale}});
  }
  return out;
}

Value feedback_of(store::Lease& db, const std::string& parent_task) {
  // The cast to BLOB makes length() count bytes instead of characters: in a UTF-8 database "修"
  // counts as 3, not 1.
  require_within(db,
                 "SELECT count(*),COALESCE(sum(size),0) FROM (SELECT length(CAST(body AS BLOB)) size FROM task_messages "
                 "WHERE task_id=? AND kind IN('user_goal','clarification_question','clarification_answer') "
                 "ORDER BY id LIMIT 1001)",
                 parent_task);
  auto st = db.prepare(
      "SELECT id,kind,body,created_at FROM task_messages WHERE task_id=? AND "
      "kind IN('user_goal','clarification_question','clarification_answer') ORDER BY id LIMIT 1000");
  st.bind(1, parent_task);
  Value out = Value::array();
  while (st.step())
    out.push_back({{"content", st.text_at(2)},
                   {"createdAt", st.text_at(3)},
                   {"messageId", st.int64_at(0)},
                   {"role", st.text_at(1) == "clarification_question" ? "assistant" : "user"}});
  return out;
}

// The common shape of the four draft commands. `mode` is set for "apply" alone, and `photos` stays
// empty for "rebase" and "discard".
struct Decision {
  const char* kind;
  std::optional<std::string> mode;
  std::vector<std::string> photos;
  std::int64_t revision;
};

// The kind is taken from the parsed command, not from the command_type column the query filtered
// on, so a row whose body holds another command is refused.
Decision decision_of(const pipeline::GuiCommand& command) {
  if (const auto* c = std::get_if<pipeline::ApplyDraft>(&command))
    return {"apply", c->mode, c->approved_photo_ids, c->expected_draft_revision};
  if (const auto* c = std::get_if<pipeline::RebaseDraft>(&command)) return {"rebase", {}, {}, c->expected_draft_revision};
  if (const auto* c = std::get_if<pipeline::UpdateDraft>(&command))
    return {"reorder", {}, c->ordered_photo_ids, c->expected_draft_revision};
  if (const auto* c = std::get_if<pipeline::DiscardDraft>(&command))
    return {"discard", {}, {}, c->expected_draft_revision};
  throw AppError("RECOVERY_ERROR", "人工决定记录不完整");
}

// The draft decisions are found through the project's commands of those four types (ordered as
// written: "+rowid" keeps the walk of every command of the project out of the plan).
Value reviews_of(store::Lease& db, const Task& task, const DraftReference& reference,
                 const std::unordered_map<std::string, ScopePhoto>& photos) {
  require_within(db,
                 "SELECT count(*),COALESCE(sum(size),0) FROM (SELECT length(CAST(command_json AS BLOB)) size FROM "
                 "command_events WHERE project_id=? AND actor_type='human' AND "
                 "command_type IN('ApplyDraft','UpdateDraft','RebaseDraft','DiscardDraft') AND "
                 "json_extract(command_json,'$.command.draftId')=? ORDER BY +rowid LIMIT 1001)",
                 task.projectId, reference.id);
  // The fourth column has three outcomes: NULL without a history group, 1 when the group is
  // inactive or lies past the head's cursor, 0 otherwise. With the cursor at 3, an active group at
  // position 5 gives 1 and one at position 3 gives 0. A missing head counts as cursor 0.
  auto st = db.prepare(
      "SELECT e.command_id,e.command_json,e.created_at,CASE WHEN h.group_id IS NULL THEN NULL ELSE "
      "(h.active=0 OR h.position>COALESCE(head.cursor,0)) END FROM command_events e "
      "LEFT JOIN command_history h ON h.group_id=e.id LEFT JOIN history_heads head ON head.project_id=e.project_id "
      "WHERE e.project_id=? AND e.actor_type='human' AND "
      "e.command_type IN('ApplyDraft','UpdateDraft','RebaseDraft','DiscardDraft') AND "
      "json_extract(e.command_json,'$.command.draftId')=? ORDER BY +e.rowid LIMIT 1000");
  st.bind(1, task.projectId).bind(2, reference.id);
  Value out = Value::array();
  while (st.step()) {
    Value stored;
    pipeline::GuiCommand command;
    try {
      stored = json::parse(st.text_at(1));
      command = pipeline::read_command(stored.at("command"));
    } catch (const std::exception& e) {
      throw contract_error(e.what());
    }
    // Kept outside the try block so that its RECOVERY_ERROR is not turned into a contract error.
    const Decision d = decision_of(command);
    const auto project = stored.find("projectId");
    // A decision may have been taken on the frozen revision itself: with reference revision 4, an
    // expected revision of 4 passes and 5 fails.
    if (project == stored.end() || *project != Value(task.projectId) || d.revision > reference.revision)
      throw AppError("RECOVERY_ERROR", "人工决定与方案版本不一致");
    Value ids = Value::array(), names = Value::array();
    // Set when a photo of the decision is out of scope. Three photos with one outside give two
    // ids, two names in the same order, and true.
    bool partial = false;
    for (const std::string& id : d.photos) {
      const auto it = photos.find(id);
      if (it == photos.end()) {
        partial = true;
        continue;
      }
      ids.push_back(id);
      names.push_back(it->second.name);
    }
    out.push_back({{"commandId", st.text_at(0)},
                   {"createdAt", st.text_at(2)},
                   {"kind", d.kind},
                   {"mode", d.mode ? Value(*d.mode) : Value(nullptr)},
                   {"partial", partial},
                   {"photoIds", std::move(ids)},
                   {"photoNames", std::move(names)},
                   {"undoneAtDelegation", st.is_null_at(3) ? Value(nullptr) : Value(st.int64_at(3) != 0)}});
  }
  return out;
}

// A missing or non-string member yields an empty string, so state, summary and title are optional,
// unlike parentTaskId.
std::string text_member(const Value& snapshot, const char* key) {
  const auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void freeze_selection(store::Lease& db, const Task& task, const DraftReference& reference, const Value& snapshot,
                      Value& continuation) {
  const auto parent = snapshot.find("parentTaskId");
  if (parent == snapshot.end() || !parent->is_string()) throw AppError("RECOVERY_ERROR", "方案来源不完整");
  const std::string parent_task = parent->get<std::string>();
  const ReviewBridges& bridges = review_bridges();

  const auto photos = scope_photos(db, task);
  Value items = items_of(snapshot, photos);
  std::int64_t base_revision = 0;
  {
    // The project condition keeps a draft id from another project from matching.
    auto st = db.prepare("SELECT base_revision FROM drafts WHERE id=? AND project_id=?");
    st.bind(1, reference.id).bind(2, task.projectId);
    st.require_row();
    base_revision = st.int64_at(0);
  }
  Value feedback = feedback_of(db, parent_task);
  Value reviews = reviews_of(db, task, reference, photos);
  // These are read first because the collecting step takes them as input; null is replaced by an
  // empty list for it.
  Value inherited = bridges.linked_selection_observations(db, parent_task, reference.id);
  if (inherited.is_null()) inherited = Value::array();
  Value observations = bridges.collect_observations(db, task, parent_task, inherited);

  const Value context{{"feedback", std::move(feedback)},
                      {"items", std::move(items)},
                      {"observations", std::move(observations)},
                      {"parent", value(reference)},
                      {"parentBaseRevision", base_revision},
                      {"parentState", text_member(snapshot, "state")},
                      {"parentSummary", text_member(snapshot, "summary")},
                      {"parentTaskId", parent_task},
                      {"parentTitle", text_member(snapshot, "title")},
                      {"reviews", std::move(reviews)}};
  const std::string text = store::encode(context);
  // Needed besides the earlier checks, since parts that fit singly may not fit together: 1.5 MiB
  // of feedback and 1 MiB of observations exceed the cap.
  if (text.size() > static_cast<std::size_t>(kMaxBytes)) throw too_large();
  db.prepare("INSERT INTO task_messages(task_id,kind,body,created_at) VALUES(?,'selection_review_context',?,?)")
      .bind_all(task.id, text, store::timestamp())
      .run();
  // Digest and preview are taken from the same constant value that was stored, so they describe
  // the inserted message. The continuation is untouched if an earlier step throws.
  continuation["selectionContextSha256"] = store::fingerprint(context);
  continuation["selectionContextPreview"] = bridges.selection_preview(context, 0, 5);
}

}  // namespace halvesta::agent::context
