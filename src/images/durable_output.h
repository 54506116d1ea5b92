#pragma once
// How an export reaches the disk, for every file and folder the program writes outside its store
// (project exports, shared copies, worklists): made under a hidden name beside the chosen one,
// owner-only whatever the umask, written through a large buffer, every file synced, then given the
// chosen name without replacing anything there and the folder that holds it synced, before the
// caller answers. A failure, a full disk or a stop removes what it made, so the chosen name never
// holds a partial file or folder. The hidden names in flight are kept in a small synced record in
// the data root, which the next start sweeps (`sweep_leftovers`): a killed export leaves nothing
// after it.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"

namespace halvesta::images::durable {

// The stop of one output: asked by the user, or refused once its last step (the rename) began.
class StopSwitch {
 public:
  // True when the output will leave nothing and answer as stopped; false once it is taking its name.
  bool request();
  bool requested() const { return state_.load() == kStopped; }
  // The writer's last step: false when a stop came first, else no stop is taken any more.
  bool begin_final();

 private:
  static constexpr int kRunning = 0, kStopped = 1, kFinal = 2;
  std::atomic<int> state_{kRunning};
};

// Thrown out of a write when its stop switch was thrown; what was made is gone by then.
struct Stopped {};

// What an output is told and asked as it goes.
struct Follow {
  // The bytes written so far, after each buffer that reached the file.
  std::function<void(std::uint64_t written)> written;
  std::shared_ptr<StopSwitch> stop;
  // About the bytes it will write: checked against the free space before anything is made, and
  // named by the full-disk sentence.
  std::uint64_t estimate = 0;
};

// What a finished file holds.
struct Written {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// "FILE_IO" "文件操作失败：导出文件夹“folder”所在的磁盘空间不足…" naming about how much the output needs and
// how much is free, when `needed` bytes do not fit where `folder` is; nothing otherwise.
void require_room(const std::filesystem::path& folder, std::uint64_t needed);
// Bytes as the sentences show them: one decimal of MB (10^6 bytes).
std::string megabytes(std::uint64_t bytes);

// One new file at `target`.
class NewFile {
 public:
  // Refuses a name already taken ("FILE_IO", the system's text for an existing file) and an
  // output that does not fit (`require_room`); `replace` lets the rename take the name of a file
  // already there (atomically: the old file or the new one, never part of either).
  explicit NewFile(const std::filesystem::path& target, Follow follow = {}, bool replace = false);
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  void write(std::string_view bytes);
  std::uint64_t bytes() const { return written_ + buffer_.size(); }
  // Syncs, takes the chosen name, syncs the folder. `Stopped` when stopped before its rename.
  Written commit();

 private:
  void flush();
  // Removes the hidden file and throws the failure, `needed` the bytes the full-disk sentence names.
  [[noreturn]] void fail(int error, std::uint64_t needed = 0);

  std::filesystem::path target_, hidden_;
  Follow follow_;
  int fd_ = -1;
  bool replace_ = false, done_ = false;
  std::string buffer_;
  std::uint64_t written_ = 0;
  base::Digest digest_{base::DigestKind::Sha256};
};

// One new folder at `target`, its files written into it whole before it takes its name.
class NewFolder {
 public:
  // `exists` is the refusal for a name already taken.
  NewFolder(const std::filesystem::path& target, Follow follow, const std::function<void()>& exists);
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  ~NewFolder();

  // Writes the file `name` into the folder and starts its writeback (`commit` syncs them all).
  Written add(const std::string& name, std::string_view bytes);
  std::uint64_t bytes() const { return total_; }
  // Syncs every file and the folder (one sync of their file system), takes the chosen name, syncs
  // the folder that holds it. `Stopped` when stopped before its rename.
  void commit();

 private:
  // Removes the hidden folder and throws the failure, `needed` as for `NewFile`.
  [[noreturn]] void fail(int error, std::uint64_t needed);

  std::filesystem::path target_, hidden_;
  Follow follow_;
  int fd_ = -1;
  bool done_ = false;
  std::uint64_t total_ = 0;
  mode_t file_mode_;  // what its files take under the creation mask, read once
};

// Keeps the record of the hidden names in flight at `record` (a file in the data root) from now
// on; without it nothing is recorded.
void keep_record_at(const std::filesystem::path& record);
// Removes what the record names (only hidden names of this writer's own form) and the record;
// the number of leftovers removed.
std::size_t sweep_leftovers(const std::filesystem::path& record);
// Whether `name` is one of this writer's hidden names.
bool is_hidden_name(std::string_view name);

}  // namespace halvesta::images::durable
