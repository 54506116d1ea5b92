// Selection drafts as the model writes them: a new pending draft of the task against the task's
// own base revision, and a reordering of one guarded by the draft's revision. Neither touches the
// human's decisions, the formal sequence or the project revision.
#include <unordered_set>

#include "agent/contract_read.h"
#include "agent/drafts.h"
#include "agent/store.h"
#include "tools/branches.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

// Given, together with the action "keep", to a photo that an update brings in and the draft did
// not hold before.
constexpr const char* kNewPhotoRationale = "Mock：按已授权元数据修订候选";

// The member as a signed 64-bit integer, else none.
std::optional<std::int64_t> int64_arg(const Value& args, const char* key) {
  const Value* v = json::optional_member(args, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would turn negative in the cast below, so it counts as
  // absent. Both callers treat an absent revision as a conflict.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<std::int64_t>();
}

// Keeps the order in which the model listed the items; validate_items then checks that their
// positions agree with it.
std::vector<DraftItem> items_arg(const Value& args) {
  return contract_read([&] {
    const Value& items = json::get_array(json::required_member(args, "items"));
    std::vector<DraftItem> out;
    out.reserve(items.size());
    for (const Value& item : items) out.push_back(read_draft_item(json::Ordered(item)));
    return out;
  });
}

}  // namespace

// Takes 1 to 500 items whose positions equal their index, each photo once. Positions 0, 1, 3 fail
// at index 2, and the first breach ends the loop.
void validate_items(const std::vector<DraftItem>& items) {
  bool valid = !items.empty() && items.size() <= 500;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; valid && i < items.size(); ++i)
    valid = items[i].position == static_cast<std::int64_t>(i) && seen.insert(items[i].photo_id).second;
  if (!valid) throw AppError("VALIDATION_ERROR", "草案位置须连续且照片不得重复");
}

Value create_selection_draft(store::Lease& db, const Task& task, const Value& args) {
  const std::optional<std::int64_t> base = int64_arg(args, "base_project_revision");
  // A base that is absent or not an integer fails the same way as an outdated one.
  if (!base || *base != task.baseRevision) throw AppError("REVISION_CONFLICT", "草案必须使用任务原始基线");
  const std::vector<DraftItem> items = items_arg(args);
  // Comes before the inserts, so an invalid list leaves no draft row behind.
  validate_items(items);
  const std::string id = store::id();
  const std::string now = store::timestamp();
  const std::string title = text_arg(args, "title");
  insert_pending(db, task, id, title, text_arg(args, "summary"), now);
  replace_items(db, id, items);
  // The revision is reported as a literal 1 and must equal what insert_pending stores, because
  // update_draft_sequence compares the model's number with the row.
  return {{"count", items.size()}, {"draft_id", id}, {"draft_revision", 1}, {"title", title}};
}

Value update_draft_sequence(store::Lease& db, const Task&, const Value& args) {
  const std::string draft_id = text_arg(args, "draft_id");
  auto st = db.prepare("SELECT revision FROM drafts WHERE id=?");
  st.bind(1, draft_id);
  st.require_row();
  const std::int64_t current = st.int64_at(0);
  const std::optional<std::int64_t> expected = int64_arg(args, "expected_draft_revision");
  // Guards against overwriting a draft changed since the model read it. With 3 stored only 3 is
  // accepted, and the draft then moves to 4.
  if (!expected || *expected != current) throw AppError("REVISION_CONFLICT", "草案已更新");
  // Read before replace_items runs, as the old actions and rationales are taken from here.
  const std::vector<DraftItem> before = items(db, draft_id);
  const std::vector<std::string> ordered = strings_arg(args, "ordered_photo_ids");
  if (ordered.empty()) throw AppError("VALIDATION_ERROR", "草案不能空");
  std::vector<DraftItem> next;
  next.reserve(ordered.size());
  // The ordered ids are the whole new content: a photo left out drops from the draft, a new one
  // joins it. Known photos keep their action and rationale and change only position.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    DraftItem item{ordered[i], "keep", static_cast<std::int64_t>(i), kNewPhotoRationale};
    for (const DraftItem& old : before) {
      if (old.photo_id != ordered[i]) continue;
      item.proposed_action = old.proposed_action;
      item.rationale = old.rationale;
      break;
    }
    next.push_back(std::move(item));
  }
  // Positions were just numbered from the index, so what can still fail here is a repeated photo
  // or a list above 500.
  validate_items(next);
  replace_items(db, draft_id, next);
  db.prepare("UPDATE drafts SET revision=revision+1,updated_at=? WHERE id=?").bind(1, store::timestamp()).bind(2, draft_id).run();
  return {{"count", next.size()}, {"draft_id", draft_id}, {"draft_revision", current + 1}};
}

}  // namespace halvesta::agent::tools
