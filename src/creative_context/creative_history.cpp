/*
 * Lists a project's command events and saved sequence versions, newest row first. `versions` and
 * `version` share `version_items`, which parses each stored snapshot, digests it and cuts its
 * photos down to the task's allowed ids. The flag `one` switches from a page of versions to a
 * single version with a page of its photo decisions.
 */
#include "creative_context/creative_history.h"

#include <unordered_set>

#include "agent/store.h"
#include "store/edit_state.h"
#include "store/json_text.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// With `one`, the statement is bound to a single row at offset 0, and `args.offset` and
// `args.limit` page the photos inside that version instead. Snapshots over the length limit in the
// query are skipped without a notice.
Value version_items(store::Lease& db, const Task& task, const SectionArgs& args, bool one) {
  const std::unordered_set<std::string> scope(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  auto st = db.prepare(
      "SELECT id,label,based_on_revision,snapshot_json,created_at FROM sequence_versions WHERE project_id=? "
      "AND (?='' OR id=?) AND length(snapshot_json)<=2097152 ORDER BY rowid DESC LIMIT ? OFFSET ?");
  bind_section_page(st, task, args, one);
  Value items = Value::array();
  while (st.step()) {
    store::EditState snapshot;
    std::string digest;
    try {
      snapshot = store::read_edit_state(st.text_at(3));
      // Taken over the whole snapshot before the scope filter, so tasks with different photo
      // scopes get the same digest for the same version.
      digest = store::fingerprint(Value(store::to_json(snapshot)));
    } catch (const json::JsonError& e) {
      throw contract_error(e.what());
    }
    Value photo_ids = Value::array();
    // Walks the sequence rather than the scope set, which keeps the saved photo order.
    for (const std::string& id : snapshot.sequence)
      if (scope.contains(id)) photo_ids.push_back(id);
    Value photos = Value::array();
    for (const store::PhotoDecisionState& p : snapshot.photos)
      if (scope.contains(p.photoId)) photos.push_back(Value(store::to_json(p)));
    // With 5 photos in the sequence and 3 of them in scope, `scopedCount` is 3 and `partial` is
    // true. Both are computed before `photo_ids` is moved away below.
    Value entry = {{"at", st.text_at(4)},
                   {"id", st.text_at(0)},
                   {"label", st.text_at(1)},
                   {"partial", photo_ids.size() < snapshot.sequence.size() || photos.size() < snapshot.photos.size()},
                   {"revision", st.int64_at(2)},
                   {"scopedCount", photo_ids.size()},
                   {"snapshotSha256", digest}};
    if (one) {
      const auto count = static_cast<std::int64_t>(photos.size());
      Value page = Value::array();
      // With 25 in-scope decisions, limit 10 and offset 20, entries 20 to 24 are returned and
      // `nextOffset` is null, since 30 is not below 25; offset 10 would give 20.
      for (std::int64_t i = std::max<std::int64_t>(args.offset, 0); i < count && i < args.offset + args.limit; ++i)
        page.push_back(photos[static_cast<std::size_t>(i)]);
      const std::int64_t next = args.offset + args.limit;
      entry["nextOffset"] = next < count ? Value(next) : Value(nullptr);
      entry["photoCount"] = count;
      entry["photoIds"] = std::move(photo_ids);
      entry["photos"] = std::move(page);
    }
    items.push_back(std::move(entry));
  }
  return items;
}

}  // namespace

// Filters by project alone: the object id and the photo scope play no part here.
json::Value history(store::Lease& db, const Task& task, const SectionArgs& args) {
  auto st = db.prepare(
      "SELECT id,command_type,project_revision_before,project_revision_after,created_at FROM command_events "
      "WHERE project_id=? ORDER BY rowid DESC LIMIT ? OFFSET ?");
  st.bind(1, task.projectId).bind(2, args.limit).bind(3, args.offset);
  Value items = Value::array();
  while (st.step())
    items.push_back({{"after", st.int64_at(3)},
                     {"at", st.text_at(4)},
                     {"before", st.int64_at(2)},
                     {"id", st.text_at(0)},
                     {"operation", st.text_at(1)}});
  return {{"items", std::move(items)}, {"notice", "只返回操作来源和版本；不将历史决定当作永久偏好"}};
}

json::Value versions(store::Lease& db, const Task& task, const SectionArgs& args) {
  return {{"items", version_items(db, task, args, false)}};
}

json::Value version(store::Lease& db, const Task& task, const SectionArgs& args) {
  return {{"items", version_items(db, task, args, true)}};
}

}  // namespace halvesta::agent::context
