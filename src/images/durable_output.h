#pragma once
// How an export reaches the disk, for every file and folder the program writes outside its store
// (project exports, shared copies, worklists). It promises:
// - The name: an output never takes the name of a photo's original, thumbnail or preview (of any
//   project), an XMP sidecar or anything in the program's own folders (the data root and all below
//   it, the cache), compared by what the names are (device and inode), however the path reaches
//   them (links, "..", a second mount); it replaces a file only when its caller asks (the
//   worklist), never a folder, and never anything else.
// - No one else reaches it before it is whole: a file is made unnamed, and otherwise (a replace, a
//   file system that cannot) a file or folder is made inside a hidden folder beside the chosen
//   name, which is made, opened and found on its descriptor to be this user's empty folder no one
//   else may enter (another user's put in its place is refused before anything is written); it is
//   owner-only at once whatever the umask, takes the chosen name out of that folder, is checked
//   to be what holds the name once renamed, and opens to the umask's mode only then.
// - Durable before the answer: written through a few large buffers beside the caller (a file
//   straight to the disk, past the page cache, where its file system can), every file synced, given the chosen
//   name without replacing anything there, the folder that holds it synced; a failure after the
//   name was taken says that the output is there, whole.
// - Nothing partial: a failure, a full disk or a stop removes what it made. The hidden folders in
//   flight are kept in a record of this process's own (`keep_record_at`), with the device and inode
//   of each and of the folder holding it, which a later start sweeps once this process has ended
//   (`sweep_leftovers`): it removes only the folder recorded, keeping what it cannot reach yet.
// - A full disk is refused before anything is made when the room the output needs (its bytes, and
//   for a folder a block and an entry per file) is not free, naming that room and what is free.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/unique_fd.h"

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
  // For a folder, about how many files it will hold: each takes at least a block of the disk.
  std::uint64_t files = 0;
  // The files the project records (its photos' originals, thumbnails and previews), each given to
  // `each`: none of them is ever the output's name.
  std::function<void(const std::function<void(const std::string&)>& each)> recorded = nullptr;
};

// What a finished file holds.
struct Written {
  std::string sha256;
  std::uint64_t bytes = 0;
};

// "FILE_IO" "文件操作失败：导出文件夹“folder”所在的磁盘空间不足…" naming about how much the output needs and
// how much is free, when `needed` bytes do not fit where `folder` is; nothing otherwise.
void require_room(const std::filesystem::path& folder, std::uint64_t needed);
// The room an output of `bytes` in `files` files takes where `folder` is (for a file, `files` 0):
// every file rounded up to the disk's block, with a directory entry each and the folder's own block.
std::uint64_t room_for(const std::filesystem::path& folder, std::uint64_t bytes, std::uint64_t files);

// "ORIGINAL_PROTECTED" "不能覆盖原图或图像缓存" when `target` is one of the files `recorded` or
// `protect_recorded` names (as a path, once resolved, the same name in the same folder by what the
// folder is, or the same file by its device and inode), an XMP sidecar, or in one of the program's
// own folders (`protect_folder`, by path or by what the folders above the target are).
void refuse_protected(const std::filesystem::path& target,
                      const std::function<void(const std::function<void(const std::string&)>&)>& recorded);
// A folder of the program's own: no output takes a name in it, or (`with_subfolders`) in it or any
// folder below it (the data root, which holds the store, its journals, backups and cache), by its
// path and by what it is (device and inode, so also through a link, ".." or a second mount).
void protect_folder(const std::filesystem::path& folder, bool with_subfolders);
// The files every project of the data root records (originals, thumbnails, previews): given a
// name, each recorded path that may end in it (every one for an empty name), to `each`.
using RecordedEverywhere = std::function<void(const std::string& name,
                                              const std::function<void(const std::string&)>& each)>;
// From now on no output takes the name of one of them either.
void protect_recorded(RecordedEverywhere recorded);
// A path's components as paths are compared here: the root, then every named component, with
// empty and "." components left out (a trailing separator names nothing).
std::vector<std::string> components(const std::filesystem::path& path);

// The hidden folder an output is made in (durable_output.cpp).
class HiddenFolder;

// One new file at `target`.
class NewFile {
 public:
  // Refuses a protected name (`refuse_protected`), a name already taken ("FILE_IO", the system's
  // text for an existing file) and an output that does not fit (`require_room`); `replace` lets it
  // take the name of a regular file already there (atomically: the old file or the new one, never
  // part of either).
  explicit NewFile(const std::filesystem::path& target, Follow follow = {}, bool replace = false);
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  void write(std::string_view bytes);
  std::uint64_t bytes() const;
  // Syncs, takes the chosen name, syncs the folder. `Stopped` when stopped before it takes it.
  Written commit();

 private:
  // One buffer of the file's bytes, filled by the caller, then written and digested beside it.
  struct Piece;
  // Hands the full buffer being filled to a thread beside the caller, and makes the next one ready.
  void send();
  // Writes a buffer at its place in the file, then feeds it to the digest in its turn.
  void run(Piece& piece) noexcept;
  // Waits for every buffer written beside the caller; the first error (0 when none).
  int wait_writing() noexcept;
  // Waits for one buffer, then fails with its error or tells the bytes that reached the file.
  void settle(Piece& piece);
  void reached(std::uint64_t bytes);
  // Removes the hidden file and throws the failure, `needed` the bytes the full-disk sentence names.
  [[noreturn]] void fail(int error, std::uint64_t needed = 0);

  std::filesystem::path target_;
  base::UniqueFd parent_;                // the folder it goes in
  std::unique_ptr<HiddenFolder> hidden_;  // none while the file has no name
  Follow follow_;
  int fd_ = -1;
  bool replace_ = false, done_ = false;
  std::uint64_t free_at_start_ = 0;
  // A few buffers in a ring: the caller fills one while the others are written and digested.
  std::vector<std::unique_ptr<Piece>> pieces_;
  std::size_t filling_ = 0;
  std::uint64_t sent_ = 0;     // buffers handed over, each one's turn at the digest in that order
  std::uint64_t written_ = 0;  // handed to the file, the buffers written beside included
  std::uint64_t asked_ = 0;    // the most the caller's writes have asked the file to hold
  std::mutex turn_mu_;
  std::condition_variable turn_;
  std::uint64_t digested_ = 0;  // the turn of the next buffer to digest
  base::Digest digest_{base::DigestKind::Sha256};
};

// One new folder at `target`, its files written into it whole before it takes its name.
class NewFolder {
 public:
  // `exists` is the refusal for a name already taken; refuses as `NewFile` does otherwise.
  NewFolder(const std::filesystem::path& target, Follow follow, const std::function<void()>& exists);
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  ~NewFolder();

  // Writes the file `name` into the folder (`commit` syncs them all; every 4,096 files a sync of the
  // file system starts beside the writing, so that closing sync waits only for the files since).
  Written add(const std::string& name, std::string_view bytes);
  std::uint64_t bytes() const { return total_; }
  // Syncs every file and the folder (one sync of their file system), takes the chosen name, syncs
  // the folder that holds it. `Stopped` when stopped before its rename.
  void commit();

 private:
  // Removes the hidden folder and throws the failure, `needed` as for `NewFile`.
  [[noreturn]] void fail(int error, std::uint64_t needed);
  // Waits for the sync of the files written so far, if one runs: its error, or 0.
  int flushed();

  std::filesystem::path target_;
  base::UniqueFd parent_;
  std::unique_ptr<HiddenFolder> hidden_;
  Follow follow_;
  int fd_ = -1;  // the output's folder, inside the hidden one
  bool done_ = false;
  std::uint64_t total_ = 0, added_ = 0, free_at_start_ = 0;
  // A sync of the file system started beside the writing every so many files, so the disk writes
  // the earlier files while later ones are made and the closing sync waits only for the last.
  std::future<int> flushing_;
};

// Keeps this process's record of the hidden names in flight in the folder `records` (in the data
// root) from now on, a file of its own there, locked while the process lives; without it nothing
// is recorded.
void keep_record_at(const std::filesystem::path& records);
// Removes what the records of ended processes in `records` name (only a hidden folder of this
// writer's own form, of this user, whose name still holds the folder recorded, in the folder
// recorded; what is in it removed through it, no name followed out of it) and those records; a
// name whose folder cannot be reached now (a drive not mounted: the path's nearest folder is on
// another device) stays in its record for a later sweep, and one whose folder is gone for good is
// dropped. A record whose process still runs is left alone, and one that keeps what it held is not
// written again. The number of leftovers removed.
std::size_t sweep_leftovers(const std::filesystem::path& records);
// Whether `name` is one of this writer's hidden names.
bool is_hidden_name(std::string_view name);

// For tests: the steps at which a test may act, and make the step fail with the error it returns
// (0 to go on). `Unnamed`: before a file is made without a name (an error: the file system
// cannot); `Made`: after the hidden folder is made, before it is opened; `Sync`: before the
// output's bytes are synced, and `Name` before it takes its name, each given its descriptor;
// `Renamed`: once it took its name, before that is checked (its return is not taken);
// `FolderSync`: after the output took its name, before the folder that holds it is synced;
// `Write`: before each buffer of a file is written (beside the caller, in any order) and before
// each file of a folder; `RecordMade`: a record just made, not yet locked; `Record`: before each
// write of a record (its bytes, then its length). The two record steps' returns are not taken.
enum class Step { Unnamed, Made, Sync, Name, Renamed, FolderSync, Write, RecordMade, Record };
void set_test_hook(std::function<int(Step step, int fd)> hook);

}  // namespace halvesta::images::durable
