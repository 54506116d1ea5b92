#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "platform/private_folders.h"
#include "store/database_files.h"

namespace halvesta::headless {
namespace {

// An unnamed file in the data root's cache (the user's alone, never the shared temporary
// folder: a reply holds the store's texts), 0600, that goes when the last piece holding it does.
std::FILE* unnamed_file() {
  const std::filesystem::path folder = platform::data_root() / "cache";
  std::error_code ec;
  platform::ensure_private_directory(folder, 0, ec);
  if (ec) return nullptr;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / ".reply-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) ::close(fd);
  return file;
}

struct SpoolFile {
  std::FILE* file = unnamed_file();
  std::size_t size = 0;
  ~SpoolFile() {
    if (file) std::fclose(file);
  }
};

// The spool lies in the data root's cache (see unnamed_file).
std::filesystem::path spool_folder() { return platform::data_root() / "cache"; }

// A full folder of temporary files is told as one, which disk and what it has left, as a failure
// the call can be sent again after (nothing was kept; the reply is written again from the store).
AppError spool_failed(int error = errno) {
  if (error != ENOSPC && error != EDQUOT) return AppError::file_io("无法暂存回复");
  const std::filesystem::path folder = spool_folder();
  std::string text = "无法暂存回复：磁盘空间不足（No space left on device）：缓存文件夹 " + folder.string() + " 所在的磁盘";
  if (const auto left = store::free_bytes(folder)) text += "只剩 " + store::size_text(*left) + " 可用";
  text += "；腾出空间后可以再试一次（" + AppError::os_error_text(error) + "）";
  return AppError::file_io(text).with_retriable(true).with_error_number(error);
}

}  // namespace

shell::CommandReply spooled_reply(shell::CommandReply reply) {
  if (!reply.text.streamed()) return reply;
  try {
    auto spool = std::make_shared<SpoolFile>();
    if (!spool->file) throw spool_failed();
    reply.text.each([&](std::string_view part) {
      if (std::fwrite(part.data(), 1, part.size(), spool->file) != part.size()) throw spool_failed();
      spool->size += part.size();
    });
    if (std::fflush(spool->file) != 0) throw spool_failed();
    base::TextRope text;
    text.append_streamed(
        [spool](const base::TextRope::Sink& sink) {
          std::rewind(spool->file);
          std::string part(std::size_t{1} << 20, '\0');
          for (std::size_t left = spool->size; left > 0;) {
            const std::size_t n = std::fread(part.data(), 1, std::min(left, part.size()), spool->file);
            if (n == 0) throw spool_failed();
            sink(std::string_view(part.data(), n));
            left -= n;
          }
        },
        spool->size);
    return {reply.ok, nullptr, std::move(text)};
  } catch (const AppError& e) {
    return {false, json::Ordered(e.to_json())};
  } catch (const std::exception& e) {
    return {false, json::Ordered(AppError("INTERNAL", e.what()).to_json())};
  }
}

}  // namespace halvesta::headless
