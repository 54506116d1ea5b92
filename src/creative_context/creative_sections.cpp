/*
 * Builds the JSON answers for a task's look at variants, publications, selection drafts, tool
 * receipts and the visual overview. Each section function takes the open lease, the task and the
 * section arguments, and pages its result by the limit and offset in them. Photo scope is applied
 * in SQL through json_each for variants and publication frames, and in code for the items of a
 * live selection draft. The draft sections also rely on authorized_tasks. The one piece of shared
 * state is the frozen page callback, which has to be set before selection_draft can show a frozen
 * review.
 */
#include "creative_context/creative_sections.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "agent/store.h"
#include "creative_context/binding/creative.h"
#include "creative_context/creative_scope.h"
#include "store/json_text.h"
#include "vision/visual_overview.h"

namespace halvesta::agent::context {
namespace {

using json::Value;

// Guards frozen_page, which set_frozen_selection_page replaces and selection_draft copies.
std::mutex frozen_mutex;
FrozenSelectionPage frozen_page;

// Keeps SQL NULL apart from an empty string, and int_or_null does the same for zero. The variants
// query needs this because its LEFT JOIN leaves the rendition columns NULL for a variant without
// renditions.
Value text_or_null(const store::Statement& st, int column) {
  return st.is_null_at(column) ? Value(nullptr) : Value(st.text_at(column));
}
Value int_or_null(const store::Statement& st, int column) {
  return st.is_null_at(column) ? Value(nullptr) : Value(st.int64_at(column));
}
// Non-finite floating-point values are written as null.
Value number(const store::Statement& st, int column) {
  if (st.is_null_at(column)) return nullptr;
  const double v = st.real_at(column);
  return std::isfinite(v) ? Value(v) : Value(nullptr);
}

constexpr std::string_view kPublicationNotice = "只读版式，不是印刷色彩验收；只展示授权照片的图片框";

// The publications of the page: `limit`/`offset` of the list, or for "publication" its first one.
Value publication_items(store::Lease& db, const Task& task, const SectionArgs& args, bool one) {
  // An empty id turns the id filter off, so the same statement serves the list and the single
  // publication. Ordering by id keeps the pages stable between calls.
  auto st = db.prepare(
      "SELECT id,title,state,pub_type,spec_json,updated_at FROM publications WHERE project_id=? AND (?='' OR id=?) "
      "ORDER BY id LIMIT ? OFFSET ?");
  bind_section_page(st, task, args, one);
  Value items = Value::array();
  while (st.step()) {
    Value spec;
    // A spec that does not parse fails the whole section as a contract error; the publication is
    // not skipped or shown with an empty spec.
    try {
      spec = json::parse(st.text_at(4));
    } catch (const json::JsonError& e) {
      throw contract_error(e.what());
    }
    items.push_back({{"id", st.text_at(0)},
                     {"spec", std::move(spec)},
                     {"state", st.text_at(2)},
                     {"title", st.text_at(1)},
                     {"type", st.text_at(3)},
                     {"updatedAt", st.text_at(5)}});
  }
  return items;
}

bool listed(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

void set_frozen_selection_page(FrozenSelectionPage page) {
  std::lock_guard lock(frozen_mutex);
  frozen_page = std::move(page);
}

json::Value variants(store::Lease& db, const Task& task, const SectionArgs& args) {
  // One row is one pairing of variant, photo alias and rendition, so limit and offset count rows
  // and not variants: a variant with one alias and three renditions takes three places in the
  // page. The LEFT JOIN keeps variants that have no rendition, and the join on photos ties the
  // alias to the task's project.
  auto st = db.prepare(
      "SELECT v.id,v.name,v.external_software,v.is_current,r.id AS rendition_id,r.sha256,r.width,r.height,r.bit_depth,"
      "r.icc_digest,r.created_at,alias.photo_id FROM edit_variants v JOIN asset_aliases alias ON "
      "alias.asset_id=v.asset_id JOIN photos p ON p.id=alias.photo_id AND p.project_id=? LEFT JOIN renditions r ON "
      "r.variant_id=v.id WHERE alias.photo_id IN(SELECT value FROM json_each(?)) AND (?='' OR alias.photo_id=?) "
      "ORDER BY v.id,r.created_at DESC,r.id LIMIT ? OFFSET ?");
  // The object id is bound twice, once for the empty test that switches the filter off and once
  // for the comparison.
  st.bind(1, task.projectId).bind(2, args.scope).bind(3, args.objectId).bind(4, args.objectId);
  st.bind(5, args.limit).bind(6, args.offset);
  Value items = Value::array();
  while (st.step())
    items.push_back({{"bitDepth", int_or_null(st, 8)},
                     {"current", st.int64_at(3) != 0},
                     {"height", int_or_null(st, 7)},
                     {"iccDigest", text_or_null(st, 9)},
                     {"name", st.text_at(1)},
                     {"photoId", st.text_at(11)},
                     {"renditionId", text_or_null(st, 4)},
                     {"sha256", text_or_null(st, 5)},
                     {"software", text_or_null(st, 2)},
                     {"variantId", st.text_at(0)},
                     {"width", int_or_null(st, 6)}});
  return {{"items", std::move(items)}, {"notice", "版本元数据，不证明已检查调色像素"}, {"pixelInspection", false}};
}

json::Value publications(store::Lease& db, const Task& task, const SectionArgs& args) {
  return {{"items", publication_items(db, task, args, false)}, {"notice", kPublicationNotice}};
}

json::Value publication(store::Lease& db, const Task& task, const SectionArgs& args) {
  // Here limit and offset page the frames inside the publication. Frames whose asset has no alias
  // to a photo in scope drop out through the join and are not counted in the paging.
  Value items = publication_items(db, task, args, true);
  for (Value& item : items) {
    auto st = db.prepare(
        "SELECT f.id,p.page_number,p.width_mm AS page_width,p.height_mm AS page_height,p.margin_mm,p.bleed_mm,f.x_mm,"
        "f.y_mm,f.width_mm,f.height_mm,f.fit_mode,f.crop_zoom,f.rendition_id,a.photo_id FROM publication_frames f JOIN "
        "publication_pages p ON p.id=f.page_id JOIN asset_aliases a ON a.asset_id=f.asset_id WHERE p.publication_id=? "
        "AND a.photo_id IN(SELECT value FROM json_each(?)) ORDER BY p.page_number,f.id LIMIT ? OFFSET ?");
    // One row more than the page is requested to learn whether another page exists. With limit 20
    // and offset 40 the query asks for 21 rows; if the 21st arrives, frames already holds 20, the
    // loop stops and nextOffset becomes 60. Otherwise nextOffset is null.
    st.bind(1, item.at("id").get<std::string>()).bind(2, args.scope).bind(3, args.limit + 1).bind(4, args.offset);
    Value frames = Value::array();
    bool more = false;
    while (st.step()) {
      if (static_cast<std::int64_t>(frames.size()) == args.limit) {
        more = true;
        break;
      }
      frames.push_back({{"bleedMm", number(st, 5)},
                        {"cropZoom", number(st, 11)},
                        {"fit", st.text_at(10)},
                        {"heightMm", number(st, 9)},
                        {"id", st.text_at(0)},
                        {"marginMm", number(st, 4)},
                        {"page", st.int64_at(1)},
                        {"pageHeightMm", number(st, 3)},
                        {"pageWidthMm", number(st, 2)},
                        {"photoId", st.text_at(13)},
                        {"renditionId", text_or_null(st, 12)},
                        {"widthMm", number(st, 8)},
                        {"xMm", number(st, 6)},
                        {"yMm", number(st, 7)}});
    }
    item["frames"] = std::move(frames);
    item["nextOffset"] = more ? Value(args.offset + args.limit) : Value(nullptr);
  }
  return {{"items", std::move(items)}, {"notice", kPublicationNotice}};
}

json::Value drafts(store::Lease& db, const Task& task, const SectionArgs& args) {
  const std::vector<std::string> authorized = authorized_tasks(db, task);
  auto st = db.prepare(
      "SELECT id,task_id,title,revision,state FROM drafts WHERE project_id=? AND task_id IN(SELECT value FROM "
      "json_each(?)) ORDER BY rowid DESC LIMIT ? OFFSET ?");
  // The authorised ids travel as one JSON array that json_each unpacks, so the statement text does
  // not depend on how many there are.
  st.bind(1, task.projectId).bind(2, store::encode(Value(authorized))).bind(3, args.limit).bind(4, args.offset);
  Value list = Value::array();
  while (st.step())
    list.push_back({{"id", st.text_at(0)},
                    {"kind", "selection"},
                    {"revision", st.int64_at(3)},
                    {"state", st.text_at(4)},
                    {"taskId", st.text_at(1)},
                    {"title", st.text_at(2)}});
  return {{"continuation", creative::continuation(db, task.id)}, {"selectionDrafts", std::move(list)}};
}

json::Value selection_draft(store::Lease& db, const Task& task, const SectionArgs& args) {
  auto st = db.prepare("SELECT task_id,revision,title,summary,base_revision FROM drafts WHERE id=? AND project_id=?");
  st.bind(1, args.objectId).bind(2, task.projectId);
  // A draft that does not exist and one whose owner is not authorised get the same refusal, so the
  // answer does not reveal which case applied.
  if (!st.step()) refuse_access();
  const std::string owner = st.text_at(0);
  Value live = {{"baseRevision", st.int64_at(4)},
                {"id", args.objectId},
                {"revision", st.int64_at(1)},
                {"summary", st.text_at(3)},
                {"title", st.text_at(2)}};
  if (!listed(authorized_tasks(db, task), owner)) refuse_access();
  const Value record = creative::continuation(db, task.id);
  const auto reference = record.is_object() ? record.find("reference") : record.end();
  // A missing kind or id falls back to null, which equals neither "selection" nor the object id,
  // so an incomplete reference simply leads on to the live draft.
  if (record.is_object() && reference != record.end() && reference->is_object() &&
      reference->value("kind", Value()) == "selection" && reference->value("id", Value()) == args.objectId) {
    FrozenSelectionPage page;
    {
      // The callback is copied under the lock and called after it is released, so its database
      // work does not hold up other users of the mutex.
      std::lock_guard lock(frozen_mutex);
      page = frozen_page;
    }
    // Calling an empty std::function would throw std::bad_function_call, so the unwired case is
    // answered with an error of its own.
    if (!page) throw AppError("NOT_IMPLEMENTED", "此版本尚不能读取冻结的修订依据");
    std::optional<Value> frozen =
        page(db, task.id, static_cast<std::uint64_t>(args.offset), static_cast<std::uint64_t>(args.limit));
    if (frozen) return std::move(*frozen);
  }
  const std::vector<DraftItem> all = items(db, args.objectId);
  const std::unordered_set<std::string> scope(task.allowedPhotoIds.begin(), task.allowedPhotoIds.end());
  // All items are checked, not just those of the requested page: a single photo outside the scope
  // refuses the draft, whichever page is asked for.
  for (const DraftItem& item : all)
    if (!scope.contains(item.photo_id)) refuse_access();
  const auto count = static_cast<std::int64_t>(all.size());
  Value page = Value::array();
  for (std::int64_t i = std::max<std::int64_t>(args.offset, 0); i < count && i < args.offset + args.limit; ++i)
    page.push_back(Value(text(all[static_cast<std::size_t>(i)])));
  // With 50 items, offset 40 and limit 20 the page holds items 40 to 49; next is 60, which is not
  // below 50, so nextOffset is null. With offset 20 next is 40 and is reported.
  const std::int64_t next = args.offset + args.limit;
  live["count"] = count;
  live["items"] = std::move(page);
  live["nextOffset"] = next < count ? Value(next) : Value(nullptr);
  return live;
}

json::Value tool_receipt(store::Lease& db, const Task& task, const SectionArgs& args) {
  // Matching on the task id keeps other tasks' receipts out. A receipt above the length bound is
  // not selected either, so it is answered as not found.
  auto st = db.prepare(
      "SELECT result_json FROM tool_calls WHERE task_id=? AND call_id=? AND length(result_json)<=2097152");
  st.bind(1, task.id).bind(2, args.objectId);
  if (!st.step()) throw AppError("NOT_FOUND", "此操作记录不在当前会话内");
  const ToolResult stored = parse<ToolResult>(st.text_at(0));
  Value result = stored.result ? *stored.result : Value(nullptr);
  if (result.is_object())
    for (const char* key : {"photos", "observations", "nodes", "items"}) {
      const auto it = result.find(key);
      if (it == result.end() || !it->is_array()) continue;
      const auto n = static_cast<std::int64_t>(it->size());
      Value page = Value::array();
      for (std::int64_t i = std::max<std::int64_t>(args.offset, 0); i < n && i < args.offset + args.limit; ++i)
        page.push_back(std::move((*it)[static_cast<std::size_t>(i)]));
      *it = std::move(page);
      // The count key is added after the last use of the iterator, because an insertion may
      // invalidate it in some object types.
      result[std::string(key) + "Count"] = n;
    }
  Value error = nullptr;
  if (stored.error)
    error = {{"code", stored.error->code}, {"message", stored.error->message}, {"retryable", stored.error->retryable}};
  return {{"callId", args.objectId},
          {"completeReceiptPreserved", true},
          {"error", std::move(error)},
          {"ok", stored.ok},
          {"result", std::move(result)}};
}

json::Value visual_overview(store::Lease& db, const Task& task, const SectionArgs& args) {
  // The offset is raised to at least 0 before the cast, since -1 as an unsigned 64-bit number
  // would be 18446744073709551615.
  return agent::visual_overview::read(
      db, task, {.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(args.offset, 0)),
                 .limit = static_cast<std::uint64_t>(args.limit)});
}

}  // namespace halvesta::agent::context
