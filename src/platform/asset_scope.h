#pragma once
// The asset protocol's scope: the local files the page may load through "asset://localhost/…".
// It starts empty; start-up allows the cache directory (recursively) and commands allow single
// files. Every request is resolved canonically, so neither ".." nor a symbolic link leads out of
// an allowed folder. A single file is allowed as the file it was then: another file put at its
// path later is not served (until a command allows that one).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace halvesta::platform {

class AssetScope {
 public:
  // Allows an existing folder (and with `recursive` everything below it). Throws
  // std::runtime_error with the system's text when the folder cannot be resolved.
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  // Allows one existing regular file, the one at its path now. Throws std::runtime_error when it
  // cannot be resolved, is no regular file, or is named by a symbolic link.
  void allow_file(const std::filesystem::path& file);

  // The canonical path of `path` when it is an allowed regular file; nothing otherwise (a
  // relative path, a ".." component, a missing file, a file outside every allowed folder once
  // symbolic links are resolved, or another file than the one allowed at that path).
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) const;
  // Whether the file at canonical path `canonical`, opened as the file (device, inode) `device`,
  // `inode`, is allowed.
  bool allows(const std::filesystem::path& canonical, dev_t device, ino_t inode) const;

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
  };
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::filesystem::path, bool>> dirs_;
  std::map<std::filesystem::path, FileId> files_;
};

// The local path named by the path part of an asset URL ("/" + the percent-encoded absolute
// path, as `convertFileSrc` writes it); nothing for a malformed escape, a NUL byte or a path that
// is not absolute.
std::optional<std::filesystem::path> asset_url_path(std::string_view url_path);

struct AssetFile {
  std::string content_type;
  std::string bytes;
};
// Reads an allowed file for the asset protocol; nothing when it is not allowed or unreadable.
std::optional<AssetFile> read_asset(const AssetScope& scope, std::string_view url_path);
// The same for a local path given as such.
std::optional<AssetFile> read_allowed(const AssetScope& scope, const std::filesystem::path& path);

// An allowed file opened and checked, for a reader that sends it on as it reads (the headless
// harness's file address): `size` is its size when opened, read from `fd` and never past it.
struct OpenedAsset {
  std::string content_type;
  base::UniqueFd fd;
  std::uint64_t size = 0;
};
std::optional<OpenedAsset> open_allowed(const AssetScope& scope, const std::filesystem::path& path);

}  // namespace halvesta::platform
