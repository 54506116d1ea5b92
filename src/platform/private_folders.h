#pragma once
// Folders and files kept from the other users of the machine whatever the umask: the data root and
// the folders above it that the application makes, its cache, and the scratch folders in which
// files derived from photos are made on the way.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace halvesta::platform {

// Makes `dir` and every missing level above it, each created 0700 whatever the umask (mkdir, then
// fchmod of the folder opened without following a link). A level that already existed keeps its
// mode, but for the last `own_levels` levels of `dir` (the application's own folders): from those,
// when they belong to this user, group and other permissions are taken off. Throws
// std::filesystem::filesystem_error naming the level that failed (also when a level is not a folder).
void ensure_private_directory(const std::filesystem::path& dir, std::size_t own_levels = 1);
// The same, the failure's error in `ec` (cleared on success) instead of thrown.
void ensure_private_directory(const std::filesystem::path& dir, std::size_t own_levels, std::error_code& ec) noexcept;

// The data root (`data_root()`, or one given in its place) with the missing levels above it. The
// data root is the application's own; the folder above it is too only when it is the application's
// folder (named by its identifier): a data root given elsewhere never tightens the folder holding
// it, which may be a shared one such as /tmp.
void ensure_private_data_root(const std::filesystem::path& root);

// Takes the group and other permissions off an existing file (0600 for the files the
// application writes); a missing file is left missing. Throws std::filesystem::filesystem_error.
void make_owner_only(const std::filesystem::path& file);

// A folder made by this object alone in the folder ".scratch" of `parent` (each level made
// owner-only when missing), named `prefix` and a random suffix, 0700 whatever the umask; removed
// with everything in it when the object goes. Throws std::filesystem::filesystem_error when it cannot be made.
class ScratchFolder {
 public:
  ScratchFolder(const std::filesystem::path& parent, std::string_view prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes the scratch folders of `parent` that a process which stopped before removing them left
// there (its ".scratch" folder, without listing `parent`). For a start-up, before any scratch folder
// of its own is made; failures are ignored.
void remove_scratch_folders(const std::filesystem::path& parent) noexcept;
// Removes the folders named ".scratch-…" directly in `parent` that earlier versions made and a
// stopped process left (links and other entries are left alone). It lists the whole of `parent`,
// so it runs off the start's path; no folder of that name is made any more. Failures are ignored.
void remove_former_scratch_folders(const std::filesystem::path& parent) noexcept;

}  // namespace halvesta::platform
