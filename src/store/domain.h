#pragma once
// The shared error value, identifiers and time of the whole system, and the project records.
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace halvesta::store {

// The one failure value. Thrown by the core and caught only at boundaries (the command table,
// background jobs, transaction guards). The constructor derives `retriable()` from the code: true
// exactly for "DATABASE" and "REVISION_CONFLICT". A producer whose failure may pass on a later try
// whatever its code (a model service that answered 503, a request that was never sent) sets the
// flag explicitly with `with_retriable`.
class AppError : public std::exception {
 public:
  AppError(std::string code, std::string message);

  // "DATABASE": "本地数据库操作失败：" + failure text.
  static AppError database(std::string_view failure_text);
  // "FILE_IO": "文件操作失败：" + failure text.
  static AppError file_io(std::string_view failure_text);
  // "FILE_IO" from an operating-system error number: "<strerror> (os error N)".
  static AppError os_error(int errnum);
  // The system's description of an error number followed by " (os error N)".
  static std::string os_error_text(int errnum);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool retriable() const { return retriable_; }
  const std::optional<std::int64_t>& current_revision() const { return current_revision_; }
  const std::optional<json::Value>& details() const { return details_; }

  AppError& with_current_revision(std::int64_t revision) {
    current_revision_ = revision;
    return *this;
  }
  AppError& with_details(json::Value details) {
    details_ = std::move(details);
    return *this;
  }
  // The system's error number the failure came from (ENOSPC for a full disk, SQLite's as well);
  // 0 when it came from none. Failures are recognised by it, never by their text.
  int error_number() const { return error_number_; }
  AppError& with_error_number(int error_number) {
    error_number_ = error_number;
    return *this;
  }
  AppError& with_retriable(bool retriable) {
    retriable_ = retriable;
    return *this;
  }

  // {"code","currentRevision"?,"details"?,"message","retriable"} in ascending key order.
  json::Value to_json() const;
  const char* what() const noexcept override { return message_.c_str(); }

  static bool retriable_for(std::string_view code) { return code == "DATABASE" || code == "REVISION_CONFLICT"; }

 private:
  std::string code_;
  std::string message_;
  bool retriable_ = false;
  int error_number_ = 0;
  std::optional<std::int64_t> current_revision_;
  std::optional<json::Value> details_;
};

// A new identifier: UUID version 4, hyphenated lower case.
std::string id();
// Ids of projects, boards and publications become parts of file names and paths (export names,
// cache keys): one that could name another place ("." or "..", a "/" or "\\", a NUL or
// another control character, or not UTF-8) is refused with "VALIDATION_ERROR" naming `argument`.
void check_path_id(std::string_view value, std::string_view argument);
// The current UTC time (of the process clock) as RFC 3339 with "+00:00".
std::string timestamp();

}  // namespace halvesta::store

// ---------------------------------------------------------------------------------------------
// Project records (domain.records.json). Field names are the JSON keys. Two writers: `to_json`
// builds the record form with members in field order (command replies, written as text with
// `to_text`); `to_value` is the same record as a generic value, whose members sort by key at every
// level (stored receipts, the project export). Absent optionals are null in both; no member is
// ever left out.
#include "store/domain.records.h"

namespace halvesta::store {

// How a read fills the texts of decision events: whole, or as a compacted view shows them (no
// previous and next JSON, context "{}"), for replies that drop the texts anyway.
enum class EventTexts { Full, Compact };

// The failure of one file: its path as text and the error's code and message.
ImportFailure import_failure(const std::filesystem::path& path, const AppError& error);

// The result of importing one prepared file (no JSON form).
struct Imported {
  std::string photoId;
};
struct Skipped {
  std::string photoId;
};
struct Changed {
  PhotoChange change;
};
using ImportOutcome = std::variant<Imported, Skipped, Changed>;

json::Ordered to_json(const PhotoDecisionState& record);
json::Ordered to_json(const Photo& record);
json::Ordered to_json(const DecisionEvent& record);
json::Ordered to_json(const HistoryState& record);
json::Ordered to_json(const SequenceVersion& record);
json::Ordered to_json(const Project& record);
json::Ordered to_json(const PhotoChange& record);
json::Ordered to_json(const ImportFailure& record);
json::Ordered to_json(const ImportJob& record);

// The text writer: compact JSON text, members in field order.
template <typename Record>
std::string to_text(const Record& record) {
  return json::write(to_json(record));
}
// The value writer, for the six project-view records.
template <typename Record>
json::Value to_value(const Record& record) {
  return json::Value(to_json(record));
}

// Readers of the six project-view records from parsed JSON (parse with the strict reader, which
// refuses a member given twice). Members are matched by exact key; unknown members are ignored;
// a missing member fails except an optional one (absent) and a project's "tags" (empty); every
// value must have its field's JSON type. Failures throw json::JsonError.
PhotoDecisionState read_photo_decision_state(const json::Value& value);
Photo read_photo(const json::Value& value);
DecisionEvent read_decision_event(const json::Value& value);
HistoryState read_history_state(const json::Value& value);
SequenceVersion read_sequence_version(const json::Value& value);
Project read_project(const json::Value& value);

class Statement;
// Row mapping: each column found by name in the current row of `row`. A missing column or a value
// of the wrong type fails with the "DATABASE" mapping failure; a NULL in an optional column gives
// an absent value. A photo row without any "book_mark" column maps with no book mark; `isMissing`
// is false until the project view read checks the file.
Photo photo_from_row(const Statement& row);
// The same mapping with the columns found once for every row of a statement, for a whole photo
// row or one of its halves: the file's columns ("id", "import_index", "name", "original_path",
// "thumbnail_path", "preview_path", "content_sha256", "width", "height", "file_size") or the
// decision's ("status", "note", "rating", "book_mark" when there is one). `read` sets the fields
// of its half only.
class PhotoColumns {
 public:
  enum class Half { Both, File, Decision };
  PhotoColumns(const Statement& row, Half half);
  void read(const Statement& row, Photo& photo) const;

 private:
  Half half_;
  int at_[13] = {};
  int book_mark_ = -1;
};
PhotoDecisionState photo_decision_state_from_row(const Statement& row);
DecisionEvent decision_event_from_row(const Statement& row);

}  // namespace halvesta::store

namespace halvesta {
using store::AppError;
}
