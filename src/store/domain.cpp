#include "store/domain.h"

#include <cstring>

#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/db.h"

namespace halvesta::store {

AppError::AppError(std::string code, std::string message)
    : code_(std::move(code)), message_(std::move(message)), retriable_(retriable_for(code_)) {}

AppError AppError::database(std::string_view failure_text) {
  return AppError("DATABASE", "本地数据库操作失败：" + std::string(failure_text));
}

AppError AppError::file_io(std::string_view failure_text) {
  return AppError("FILE_IO", "文件操作失败：" + std::string(failure_text));
}

std::string AppError::os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

AppError AppError::os_error(int errnum) { return file_io(os_error_text(errnum)); }

json::Value AppError::to_json() const {
  json::Value out = json::Value::object();
  out["code"] = code_;
  out["message"] = message_;
  out["retriable"] = retriable();
  if (current_revision_) out["currentRevision"] = *current_revision_;
  if (details_) out["details"] = *details_;
  return out;
}

std::string id() { return base::uuid_v4(); }

std::string timestamp() { return base::format_rfc3339(base::current_clock().now()); }

}  // namespace halvesta::store

// ---------------------------------------------------------------------------------------------
// Project records.

namespace halvesta::store {
namespace {

json::Ordered optional_text(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

template <typename Record>
json::Ordered list_json(const std::vector<Record>& records) {
  json::Ordered out = json::Ordered::array();
  for (const Record& r : records) out.push_back(to_json(r));
  return out;
}

json::Ordered texts_json(const std::vector<std::string>& texts) {
  json::Ordered out = json::Ordered::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

// Member access of the record readers.
const std::string& text_at(const json::Value& object, std::string_view key) {
  return json::get_string(json::required_member(object, key));
}
std::int64_t int_at(const json::Value& object, std::string_view key) {
  return json::get_int64(json::required_member(object, key));
}
std::optional<std::string> optional_text_at(const json::Value& object, std::string_view key) {
  const json::Value* v = json::optional_member(object, key);
  return v ? std::optional<std::string>(json::get_string(*v)) : std::nullopt;
}
template <typename Record>
std::vector<Record> list_at(const json::Value& object, std::string_view key, Record (*read)(const json::Value&)) {
  std::vector<Record> out;
  for (const json::Value& e : json::get_array(json::required_member(object, key))) out.push_back(read(e));
  return out;
}

}  // namespace

ImportFailure import_failure(const std::filesystem::path& path, const AppError& error) {
  return {base::lossy_utf8(path.native()), error.code(), error.message()};
}

json::Ordered to_json(const PhotoDecisionState& r) {
  json::Ordered o = json::ordered_object(5);
  o["photoId"] = r.photoId;
  o["status"] = r.status;
  o["rating"] = r.rating;
  o["note"] = r.note;
  o["bookMark"] = optional_text(r.bookMark);
  return o;
}

json::Ordered to_json(const Photo& r) {
  json::Ordered o = json::ordered_object(15);
  o["id"] = r.id;
  o["index"] = r.index;
  o["name"] = r.name;
  o["originalPath"] = r.originalPath;
  o["thumbnailPath"] = r.thumbnailPath;
  o["previewPath"] = r.previewPath;
  o["contentSha256"] = r.contentSha256;
  o["width"] = r.width;
  o["height"] = r.height;
  o["fileSize"] = r.fileSize;
  o["status"] = r.status;
  o["note"] = r.note;
  o["rating"] = r.rating;
  o["bookMark"] = optional_text(r.bookMark);
  o["isMissing"] = r.isMissing;
  return o;
}

json::Ordered to_json(const DecisionEvent& r) {
  json::Ordered o = json::ordered_object(9);
  o["id"] = r.id;
  o["photoId"] = optional_text(r.photoId);
  o["actor"] = r.actor;
  o["kind"] = r.kind;
  o["previousJson"] = optional_text(r.previousJson);
  o["nextJson"] = optional_text(r.nextJson);
  o["reason"] = optional_text(r.reason);
  o["contextJson"] = r.contextJson;
  o["at"] = r.at;
  return o;
}

json::Ordered to_json(const HistoryState& r) {
  json::Ordered o = json::ordered_object(4);
  o["undoGroupId"] = optional_text(r.undoGroupId);
  o["redoGroupId"] = optional_text(r.redoGroupId);
  o["undoCount"] = r.undoCount;
  o["redoCount"] = r.redoCount;
  return o;
}

json::Ordered to_json(const SequenceVersion& r) {
  json::Ordered o = json::ordered_object(6);
  o["id"] = r.id;
  o["label"] = r.label;
  o["basedOnRevision"] = r.basedOnRevision;
  o["createdAt"] = r.createdAt;
  o["photoIds"] = texts_json(r.photoIds);
  o["photos"] = list_json(r.photos);
  return o;
}

json::Ordered to_json(const Project& r) {
  json::Ordered o = json::ordered_object(12);
  o["id"] = r.id;
  o["archived"] = r.archived;
  o["title"] = r.title;
  o["brief"] = r.brief;
  o["revision"] = r.revision;
  o["updatedAt"] = r.updatedAt;
  o["tags"] = texts_json(r.tags);
  o["photos"] = list_json(r.photos);
  o["sequence"] = texts_json(r.sequence);
  o["events"] = list_json(r.events);
  o["history"] = to_json(r.history);
  o["versions"] = list_json(r.versions);
  return o;
}

json::Ordered to_json(const PhotoChange& r) {
  json::Ordered o = json::ordered_object(11);
  o["photoId"] = r.photoId;
  o["path"] = r.path;
  o["filename"] = r.filename;
  o["previousSha256"] = r.previousSha256;
  o["incomingSha256"] = r.incomingSha256;
  o["previousWidth"] = r.previousWidth;
  o["previousHeight"] = r.previousHeight;
  o["previousSize"] = r.previousSize;
  o["incomingWidth"] = r.incomingWidth;
  o["incomingHeight"] = r.incomingHeight;
  o["incomingSize"] = r.incomingSize;
  return o;
}

json::Ordered to_json(const ImportFailure& r) {
  json::Ordered o = json::ordered_object(3);
  o["path"] = r.path;
  o["code"] = r.code;
  o["message"] = r.message;
  return o;
}

json::Ordered to_json(const ImportJob& r) {
  json::Ordered o = json::ordered_object(9);
  o["jobId"] = r.jobId;
  o["projectId"] = r.projectId;
  o["status"] = r.status;
  o["completed"] = r.completed;
  o["total"] = r.total;
  o["imported"] = r.imported;
  o["skipped"] = r.skipped;
  o["changes"] = list_json(r.changes);
  o["failures"] = list_json(r.failures);
  return o;
}

PhotoDecisionState read_photo_decision_state(const json::Value& v) {
  json::expect_object(v, "struct PhotoDecisionState");
  return {text_at(v, "photoId"), text_at(v, "status"), int_at(v, "rating"), text_at(v, "note"),
          optional_text_at(v, "bookMark")};
}

Photo read_photo(const json::Value& v) {
  json::expect_object(v, "struct Photo");
  Photo p;
  p.id = text_at(v, "id");
  p.index = int_at(v, "index");
  p.name = text_at(v, "name");
  p.originalPath = text_at(v, "originalPath");
  p.thumbnailPath = text_at(v, "thumbnailPath");
  p.previewPath = text_at(v, "previewPath");
  p.contentSha256 = text_at(v, "contentSha256");
  p.width = int_at(v, "width");
  p.height = int_at(v, "height");
  p.fileSize = int_at(v, "fileSize");
  p.status = text_at(v, "status");
  p.note = text_at(v, "note");
  p.rating = int_at(v, "rating");
  p.bookMark = optional_text_at(v, "bookMark");
  p.isMissing = json::get_bool(json::required_member(v, "isMissing"));
  return p;
}

DecisionEvent read_decision_event(const json::Value& v) {
  json::expect_object(v, "struct DecisionEvent");
  return {text_at(v, "id"),
          optional_text_at(v, "photoId"),
          text_at(v, "actor"),
          text_at(v, "kind"),
          optional_text_at(v, "previousJson"),
          optional_text_at(v, "nextJson"),
          optional_text_at(v, "reason"),
          text_at(v, "contextJson"),
          text_at(v, "at")};
}

HistoryState read_history_state(const json::Value& v) {
  json::expect_object(v, "struct HistoryState");
  return {optional_text_at(v, "undoGroupId"), optional_text_at(v, "redoGroupId"), int_at(v, "undoCount"),
          int_at(v, "redoCount")};
}

SequenceVersion read_sequence_version(const json::Value& v) {
  json::expect_object(v, "struct SequenceVersion");
  return {text_at(v, "id"),
          text_at(v, "label"),
          int_at(v, "basedOnRevision"),
          text_at(v, "createdAt"),
          json::get_strings(json::required_member(v, "photoIds")),
          list_at(v, "photos", &read_photo_decision_state)};
}

Project read_project(const json::Value& v) {
  json::expect_object(v, "struct Project");
  Project p;
  p.id = text_at(v, "id");
  p.archived = json::get_bool(json::required_member(v, "archived"));
  p.title = text_at(v, "title");
  p.brief = text_at(v, "brief");
  p.revision = int_at(v, "revision");
  p.updatedAt = text_at(v, "updatedAt");
  if (auto it = v.find("tags"); it != v.end()) p.tags = json::get_strings(*it);
  p.photos = list_at(v, "photos", &read_photo);
  p.sequence = json::get_strings(json::required_member(v, "sequence"));
  p.events = list_at(v, "events", &read_decision_event);
  p.history = read_history_state(json::required_member(v, "history"));
  p.versions = list_at(v, "versions", &read_sequence_version);
  return p;
}

Photo photo_from_row(const Statement& row) {
  Photo p;
  p.id = row.text("id");
  p.index = row.int64("import_index");
  p.name = row.text("name");
  p.originalPath = row.text("original_path");
  p.thumbnailPath = row.text("thumbnail_path");
  p.previewPath = row.text("preview_path");
  p.contentSha256 = row.text("content_sha256");
  p.width = row.int64("width");
  p.height = row.int64("height");
  p.fileSize = row.int64("file_size");
  p.status = row.text("status");
  p.note = row.text("note");
  p.rating = row.int64("rating");
  if (row.has_column("book_mark")) p.bookMark = row.opt_text("book_mark");
  return p;
}

PhotoDecisionState photo_decision_state_from_row(const Statement& row) {
  return {row.text("photo_id"), row.text("status"), row.int64("rating"), row.text("note"), row.opt_text("book_mark")};
}

DecisionEvent decision_event_from_row(const Statement& row) {
  return {row.text("id"),
          row.opt_text("photo_id"),
          row.text("actor"),
          row.text("event_type"),
          row.opt_text("previous_json"),
          row.opt_text("next_json"),
          row.opt_text("reason"),
          row.text("context_json"),
          row.text("created_at")};
}

}  // namespace halvesta::store
