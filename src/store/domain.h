#pragma once
// The shared error value, identifiers and time of the whole system, and the project records.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvesta::store {

// The one failure value. Thrown by the core and caught only at boundaries (the command table,
// background jobs, transaction guards). `retriable()` is derived from the code so every way of
// building the value keeps the rule: true exactly for "DATABASE" and "REVISION_CONFLICT".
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
  bool retriable() const { return retriable_for(code_); }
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

  // {"code","currentRevision"?,"details"?,"message","retriable"} in ascending key order.
  json::Value to_json() const;
  const char* what() const noexcept override { return message_.c_str(); }

  static bool retriable_for(std::string_view code) { return code == "DATABASE" || code == "REVISION_CONFLICT"; }

 private:
  std::string code_;
  std::string message_;
  std::optional<std::int64_t> current_revision_;
  std::optional<json::Value> details_;
};

// A new identifier: UUID version 4, hyphenated lower case.
std::string id();
// The current UTC time (of the process clock) as RFC 3339 with "+00:00".
std::string timestamp();

}  // namespace halvesta::store

namespace halvesta {
using store::AppError;
}
