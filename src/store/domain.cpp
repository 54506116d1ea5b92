/*
 * Gives failures, ids and project records the forms in which they enter and leave the store. An
 * AppError starts from a code and a message, takes extras through its with_ methods and becomes a
 * JSON object in to_json. The record writers and readers pass their work to the record templates,
 * which go by each record's declared fields. Photo rows take a separate path: PhotoColumns looks
 * the columns up by name once, then reads each row by position, so the rows it is given must have
 * the column layout it was built from.
 */
#include "store/domain.h"

#include <algorithm>
#include <cstring>

#include "base/record.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/db.h"
#include "store/domain_records.h"
#include "store/record_rows.h"

namespace halvesta::store {

// Members are initialised in declaration order, code_ before retriable_, so retriable_for must
// read the member code_: the parameter `code` has been moved from by then.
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

// The number is kept beside the text so that callers can test error_number() instead of parsing
// the message. For ENOENT on Linux the text ends in "(os error 2)" and error_number() is 2.
AppError AppError::os_error(int errnum) { return file_io(os_error_text(errnum)).with_error_number(errnum); }

json::Value AppError::to_json() const {
  json::Value out = json::Value::object();
  out["code"] = code_;
  out["message"] = message_;
  out["retriable"] = retriable();
  // The two optional members appear only when they were set. The error number is not part of this
  // form, so a reader of the JSON sees it only inside the message text.
  if (current_revision_) out["currentRevision"] = *current_revision_;
  if (details_) out["details"] = *details_;
  return out;
}

std::string id() { return base::uuid_v4(); }

void check_path_id(std::string_view value, std::string_view argument) {
  const bool names_another_place = value == "." || value == ".." || !base::is_valid_utf8(value) ||
                                   std::any_of(value.begin(), value.end(), [](char c) {
                                     // Plain char may be signed, in which case a byte of a
                                     // multi-byte character such as 0xE4 would be negative and
                                     // count as below 0x20. The cast keeps non-ASCII ids
                                     // acceptable.
                                     const auto u = static_cast<unsigned char>(c);
                                     return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
                                   });
  if (names_another_place) throw AppError("VALIDATION_ERROR", std::string(argument) + " 的格式无效：标识不能是“.”或“..”，也不能含有斜杠或控制字符");
}

std::string timestamp() { return base::format_rfc3339(base::current_clock().now()); }

}  // namespace halvesta::store

// ---------------------------------------------------------------------------------------------
// Project records: their forms follow from their declarations (store/domain_records.h).

namespace halvesta::store {

// A native path is bytes that need not be valid UTF-8, while the record's path must be text, hence
// the lossy conversion. The result is for display and may not name the file again.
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
  // The lookup serves this one row. A loop over many rows should build one PhotoColumns and call
  // read for each.
  PhotoColumns(row, PhotoColumns::Half::Both).read(row, p);
  return p;
}

// Slots 0 to 9 of at_ hold the file's columns and 10 to 12 the decision's, in the order of the two
// lists. read uses the same fixed numbers, so a change to either list must be made there too.
PhotoColumns::PhotoColumns(const Statement& row, Half half) : half_(half) {
  static constexpr std::string_view kFile[] = {"id",     "import_index",   "name",  "original_path", "thumbnail_path",
                                               "preview_path", "content_sha256", "width", "height",       "file_size"};
  static constexpr std::string_view kDecision[] = {"status", "note", "rating"};
  int i = 0;
  if (half != Half::Decision)
    for (std::string_view name : kFile) at_[i++] = row.column_index(name);
  // Set explicitly because the file loop may have been skipped. With Half::Decision, "status" must
  // still land in slot 10 and not in slot 0.
  i = 10;
  if (half != Half::File) {
    for (std::string_view name : kDecision) at_[i++] = row.column_index(name);
    // Without the column book_mark_ stays -1, which read takes as the sign to leave the field
    // alone.
    if (row.has_column("book_mark")) book_mark_ = row.column_index("book_mark");
  }
}

void PhotoColumns::read(const Statement& row, Photo& p) const {
  if (half_ != Half::Decision) {
    p.id = row.text_at(at_[0]);
    p.index = row.int64_at(at_[1]);
    p.name = row.text_at(at_[2]);
    p.originalPath = row.text_at(at_[3]);
    p.thumbnailPath = row.text_at(at_[4]);
    p.previewPath = row.text_at(at_[5]);
    p.contentSha256 = row.text_at(at_[6]);
    p.width = row.int64_at(at_[7]);
    p.height = row.int64_at(at_[8]);
    p.fileSize = row.int64_at(at_[9]);
  }
  if (half_ != Half::File) {
    p.status = row.text_at(at_[10]);
    p.note = row.text_at(at_[11]);
    p.rating = row.int64_at(at_[12]);
    // NULL in the column clears the mark, while a missing column leaves whatever the photo already
    // held.
    if (book_mark_ >= 0) p.bookMark = row.is_null_at(book_mark_) ? std::nullopt : std::optional(row.text_at(book_mark_));
  }
}

PhotoDecisionState photo_decision_state_from_row(const Statement& row) { return row_of<PhotoDecisionState>(row); }
DecisionEvent decision_event_from_row(const Statement& row) { return row_of<DecisionEvent>(row); }

}  // namespace halvesta::store
