#include "store/domain.h"

#include <cstring>

#include "base/time.h"
#include "base/uuid.h"

namespace halvesta::store {

AppError::AppError(std::string code, std::string message) : code_(std::move(code)), message_(std::move(message)) {}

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
