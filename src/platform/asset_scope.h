#pragma once
// The asset protocol's scope: the local files the page may load through "asset://localhost/…".
// It starts empty; start-up allows the cache directory (recursively) and commands allow single
// files. Every request is resolved canonically, so neither ".." nor a symbolic link leads out of
// an allowed folder.
#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvesta::platform {

class AssetScope {
 public:
  // Allows an existing folder (and with `recursive` everything below it). Throws
  // std::runtime_error with the system's text when the folder cannot be resolved.
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  // Allows one existing file. Throws std::runtime_error when it cannot be resolved.
  void allow_file(const std::filesystem::path& file);

  // The canonical path of `path` when it is an allowed regular file; nothing otherwise (a
  // relative path, a ".." component, a missing file, or a file outside every allowed folder
  // once symbolic links are resolved).
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::pair<std::filesystem::path, bool>> dirs_;
  std::set<std::filesystem::path> files_;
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
// The same for a local path given as such (the headless harness's file address).
std::optional<AssetFile> read_allowed(const AssetScope& scope, const std::filesystem::path& path);

}  // namespace halvesta::platform
