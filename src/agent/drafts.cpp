/*
 * Keeps a draft in two tables, its row from `insert_pending` and its entries from `replace_items`.
 * Neither commits, so one transaction of the caller can hold both. `reorder` touches no database:
 * it yields a list with fresh positions that `replace_items` can then store. `adoption_of` takes
 * nothing from the draft row and derives the adoption from the command log and the undo history.
 */
#include "agent/drafts.h"

#include <unordered_map>
#include <unordered_set>

namespace halvesta::agent {

void insert_pending(store::Lease& db, const Task& task, std::string_view id, std::string_view title,
                    const std::optional<std::string>& summary, std::string_view now) {
  db.prepare(
        "INSERT INTO drafts(id,project_id,task_id,title,base_revision,state,summary,created_at,updated_at) "
        "VALUES(?,?,?,?,?,'pending',?,?,?)")
      .bind_all(id, task.projectId, task.id, title, task.baseRevision, summary, now, now)
      .run();
}

void replace_items(store::Lease& db, std::string_view draft_id, const std::vector<DraftItem>& items) {
  db.prepare("DELETE FROM draft_items WHERE draft_id=?").bind(1, draft_id).run();
  auto st = db.prepare("INSERT INTO draft_items VALUES(?,?,?,?,?)");
  for (const DraftItem& item : items) {
    st.reset();
    st.bind(1, draft_id)
        .bind(2, item.photo_id)
        .bind(3, item.proposed_action)
        .bind(4, item.position)
        .bind(5, item.rationale)
        .run();
  }
}

// Equal size, no repeated id and no unknown id together prove a permutation. With current photos a
// and b, the list a, a fails at the second insert and a, c fails at the lookup. The map and the
// set hold views and pointers into the two arguments, so neither argument may change while they
// are in use.
std::vector<DraftItem> reorder(const std::vector<DraftItem>& current, const std::vector<std::string>& photo_ids) {
  std::unordered_map<std::string_view, const DraftItem*> by_photo;
  for (const DraftItem& item : current) by_photo.emplace(item.photo_id, &item);
  std::unordered_set<std::string_view> seen;
  bool valid = photo_ids.size() == current.size();
  for (std::size_t i = 0; valid && i < photo_ids.size(); ++i)
    valid = seen.insert(photo_ids[i]).second && by_photo.contains(photo_ids[i]);
  if (!valid) throw AppError("VALIDATION_ERROR", "编辑草案顺序须包含全部条目");
  std::vector<DraftItem> reordered;
  reordered.reserve(photo_ids.size());
  for (std::size_t i = 0; i < photo_ids.size(); ++i) {
    DraftItem item = *by_photo.at(photo_ids[i]);
    item.position = static_cast<std::int64_t>(i);
    reordered.push_back(std::move(item));
  }
  return reordered;
}

// The newest ApplyDraft event decides. Its history group has the event's own id; an event without
// a group counts as not undone, and a project without a head counts as cursor 0. An active group
// at position 5 is undone with the cursor at 4 and stands with it at 5.
std::optional<DraftAdoption> adoption_of(store::Lease& db, std::string_view project_id, std::string_view draft_id) {
  auto st = db.prepare(
      "SELECT e.command_json,json_extract(e.command_json,'$.command.mode'),e.id,"
      "h.group_id IS NOT NULL AND (h.active=0 OR h.position>COALESCE(head.cursor,0)) FROM command_events e "
      "LEFT JOIN command_history h ON h.group_id=e.id LEFT JOIN history_heads head ON head.project_id=e.project_id "
      "WHERE e.project_id=? AND e.command_type='ApplyDraft' AND json_extract(e.command_json,'$.command.draftId')=? "
      "ORDER BY e.rowid DESC LIMIT 1");
  st.bind(1, project_id).bind(2, draft_id);
  if (!st.step()) return std::nullopt;
  DraftAdoption adoption;
  const std::string command = st.text_at(0);
  adoption.mode = st.is_null_at(1) ? std::string() : st.text_at(1);
  adoption.groupId = st.text_at(2);
  adoption.undone = st.int64_at(3) != 0;
  // For an array the key is the element's index, so the photos keep the order in which they were
  // approved.
  auto ids = db.prepare("SELECT value FROM json_each(?,'$.command.approvedPhotoIds') ORDER BY key");
  ids.bind(1, command);
  adoption.photoIds = ids.first_texts();
  return adoption;
}

}  // namespace halvesta::agent
