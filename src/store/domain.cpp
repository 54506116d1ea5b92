#include "store/domain.h"

#include <cstring>

#include "base/record.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/db.h"
#include "store/record_rows.h"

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
// Project records: each record's fields, once. The six project-view records are read from their
// object form alone, unknown members skipped.

namespace halvesta::store {

using record::field;
constexpr auto kSkip = record::UnknownKeys::Skip;

constexpr auto declaration(const PhotoDecisionState*) {
  using R = PhotoDecisionState;
  return record::declare<R>("PhotoDecisionState", kSkip, field("photoId", &R::photoId).in_column("photo_id"),
                            field("status", &R::status), field("rating", &R::rating), field("note", &R::note),
                            field("bookMark", &R::bookMark).in_column("book_mark"))
      .objects_only();
}

constexpr auto declaration(const Photo*) {
  using R = Photo;
  return record::declare<R>("Photo", kSkip, field("id", &R::id), field("index", &R::index), field("name", &R::name),
                            field("originalPath", &R::originalPath), field("thumbnailPath", &R::thumbnailPath),
                            field("previewPath", &R::previewPath), field("contentSha256", &R::contentSha256),
                            field("width", &R::width), field("height", &R::height), field("fileSize", &R::fileSize),
                            field("status", &R::status), field("note", &R::note), field("rating", &R::rating),
                            field("bookMark", &R::bookMark), field("isMissing", &R::isMissing))
      .objects_only();
}

constexpr auto declaration(const DecisionEvent*) {
  using R = DecisionEvent;
  return record::declare<R>("DecisionEvent", kSkip, field("id", &R::id),
                            field("photoId", &R::photoId).in_column("photo_id"), field("actor", &R::actor),
                            field("kind", &R::kind).in_column("event_type"),
                            field("previousJson", &R::previousJson).in_column("previous_json"),
                            field("nextJson", &R::nextJson).in_column("next_json"), field("reason", &R::reason),
                            field("contextJson", &R::contextJson).in_column("context_json"),
                            field("at", &R::at).in_column("created_at"))
      .objects_only();
}

constexpr auto declaration(const HistoryState*) {
  using R = HistoryState;
  return record::declare<R>("HistoryState", kSkip, field("undoGroupId", &R::undoGroupId),
                            field("redoGroupId", &R::redoGroupId), field("undoCount", &R::undoCount),
                            field("redoCount", &R::redoCount))
      .objects_only();
}

constexpr auto declaration(const SequenceVersion*) {
  using R = SequenceVersion;
  return record::declare<R>("SequenceVersion", kSkip, field("id", &R::id), field("label", &R::label),
                            field("basedOnRevision", &R::basedOnRevision), field("createdAt", &R::createdAt),
                            field("photoIds", &R::photoIds), field("photos", &R::photos))
      .objects_only();
}

// A project stored before tags were kept has none.
constexpr auto declaration(const Project*) {
  using R = Project;
  return record::declare<R>("Project", kSkip, field("id", &R::id), field("archived", &R::archived),
                            field("title", &R::title), field("brief", &R::brief), field("revision", &R::revision),
                            field("updatedAt", &R::updatedAt), field("tags", &R::tags, record::Defaulted),
                            field("photos", &R::photos), field("sequence", &R::sequence),
                            field("events", &R::events), field("history", &R::history),
                            field("versions", &R::versions))
      .objects_only();
}

constexpr auto declaration(const PhotoChange*) {
  using R = PhotoChange;
  return record::declare<R>("PhotoChange", kSkip, field("photoId", &R::photoId), field("path", &R::path),
                            field("filename", &R::filename), field("previousSha256", &R::previousSha256),
                            field("incomingSha256", &R::incomingSha256), field("previousWidth", &R::previousWidth),
                            field("previousHeight", &R::previousHeight), field("previousSize", &R::previousSize),
                            field("incomingWidth", &R::incomingWidth), field("incomingHeight", &R::incomingHeight),
                            field("incomingSize", &R::incomingSize));
}

constexpr auto declaration(const ImportFailure*) {
  using R = ImportFailure;
  return record::declare<R>("ImportFailure", kSkip, field("path", &R::path), field("code", &R::code),
                            field("message", &R::message));
}

constexpr auto declaration(const ImportJob*) {
  using R = ImportJob;
  return record::declare<R>("ImportJob", kSkip, field("jobId", &R::jobId), field("projectId", &R::projectId),
                            field("status", &R::status), field("completed", &R::completed), field("total", &R::total),
                            field("imported", &R::imported), field("skipped", &R::skipped),
                            field("changes", &R::changes), field("failures", &R::failures));
}

ImportFailure import_failure(const std::filesystem::path& path, const AppError& error) {
  return {base::lossy_utf8(path.native()), error.code(), error.message()};
}

json::Ordered to_json(const PhotoDecisionState& r) { return record::ordered(r); }
json::Ordered to_json(const Photo& r) { return record::ordered(r); }
json::Ordered to_json(const DecisionEvent& r) { return record::ordered(r); }
json::Ordered to_json(const HistoryState& r) { return record::ordered(r); }
json::Ordered to_json(const SequenceVersion& r) { return record::ordered(r); }
json::Ordered to_json(const Project& r) { return record::ordered(r); }
json::Ordered to_json(const PhotoChange& r) { return record::ordered(r); }
json::Ordered to_json(const ImportFailure& r) { return record::ordered(r); }
json::Ordered to_json(const ImportJob& r) { return record::ordered(r); }

PhotoDecisionState read_photo_decision_state(const json::Value& v) { return record::read<PhotoDecisionState>(v); }
Photo read_photo(const json::Value& v) { return record::read<Photo>(v); }
DecisionEvent read_decision_event(const json::Value& v) { return record::read<DecisionEvent>(v); }
HistoryState read_history_state(const json::Value& v) { return record::read<HistoryState>(v); }
SequenceVersion read_sequence_version(const json::Value& v) { return record::read<SequenceVersion>(v); }
Project read_project(const json::Value& v) { return record::read<Project>(v); }

// Its own mapping: the import order is stored as "import_index", a photo row may come without any
// "book_mark" column, and `isMissing` is no column.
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

PhotoDecisionState photo_decision_state_from_row(const Statement& row) { return row_of<PhotoDecisionState>(row); }
DecisionEvent decision_event_from_row(const Statement& row) { return row_of<DecisionEvent>(row); }

}  // namespace halvesta::store
