/*
 * Decides which local files may be read, and reads them. Allowed folders and single files are kept
 * under their canonical paths, and a requested path is canonicalised before it is compared with
 * them. An asset URL is decoded to a path, resolved against the scope, opened, checked again on
 * the descriptor and then read whole. The lists are guarded by one mutex, taken exclusively to
 * allow something and shared to look it up; file system calls are made outside it.
 */
#include "platform/asset_scope.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace halvesta::platform {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_throw(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) throw std::runtime_error("cannot resolve " + p.string() + ": " + ec.message());
  return c;
}

// Compares whole components, so a name such as "a..b" passes while "/a/../b" does not.
bool has_dot_dot(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// Whether `inner` lies inside `dir` (component-wise, so "/a/bc" is not inside "/a/b").
bool inside(const fs::path& dir, const fs::path& inner, bool recursive) {
  // For dir "/a/b" and inner "/a/b/c/d" the loop leaves `i` at "c"; "d" still follows, so only a
  // recursive folder contains the file. "/a/b/c" is accepted either way.
  auto d = dir.begin(), i = inner.begin();
  for (; d != dir.end(); ++d, ++i) {
    if (i == inner.end() || *d != *i) return false;
  }
  if (i == inner.end()) return false;  // the folder itself is not a file in it
  return recursive || std::next(i) == inner.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Goes by the extension alone, in any letter case; the content is not looked at.
std::string_view type_for(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".tif" || ext == ".tiff") return "image/tiff";
  if (ext == ".heic" || ext == ".heif") return "image/heif";
  if (ext == ".gif") return "image/gif";
  return "application/octet-stream";
}

}  // namespace

void AssetScope::allow_directory(const fs::path& dir, bool recursive) {
  fs::path c = canonical_or_throw(dir);
  if (!fs::is_directory(c)) throw std::runtime_error(c.string() + " is not a folder");
  std::unique_lock lock(mutex_);
  dirs_.emplace_back(std::move(c), recursive);
}

void AssetScope::allow_file(const fs::path& file) {
  // A link at the name would allow whatever it points to.
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw std::runtime_error(file.string() + " is a symbolic link");
  fs::path c = canonical_or_throw(file);
  if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error(c.string() + " is not a regular file");
  std::unique_lock lock(mutex_);
  // Allowing the same path again replaces the stored identity, so a file recreated under a new
  // inode can be served once more.
  files_.insert_or_assign(std::move(c), FileId{st.st_dev, st.st_ino});
}

// `canonical` must already be resolved, since paths are compared as text. A folder entry matches
// by path alone; device and inode count only for files allowed singly.
bool AssetScope::allows(const fs::path& canonical, dev_t device, ino_t inode) const {
  std::shared_lock lock(mutex_);
  for (const auto& [dir, recursive] : dirs_) {
    if (inside(dir, canonical, recursive)) return true;
  }
  const auto it = files_.find(canonical);
  return it != files_.end() && it->second.device == device && it->second.inode == inode;
}

std::optional<fs::path> AssetScope::resolve(const fs::path& path) const {
  // The ".." test has to come before canonical(), which would resolve such components away.
  if (!path.is_absolute() || has_dot_dot(path) || !is_path_text(path.native())) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  struct stat st {};
  if (ec || ::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!allows(c, st.st_dev, st.st_ino)) return std::nullopt;
  return c;
}

std::optional<fs::path> asset_url_path(std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  url_path.remove_prefix(1);
  std::string out;
  for (std::size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4" fails because 0 + 2 >= 2, while "%41" gives 4 *
      // 16 + 1 = 65, 'A'.
      if (i + 2 >= url_path.size()) return std::nullopt;
      int hi = hex_value(url_path[i + 1]);
      int lo = hex_value(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so "%00" is caught like a raw NUL; either would cut the path short in
    // calls that take a C string.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  fs::path p(out);
  // "/%2Ftmp%2Fa.png" has lost its first slash and decoded to "/tmp/a.png"; a plain "/tmp/a.png"
  // is now the relative "tmp/a.png" and is refused.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<AssetFile> read_asset(const AssetScope& scope, std::string_view url_path) {
  auto path = asset_url_path(url_path);
  if (!path) return std::nullopt;
  return read_allowed(scope, *path);
}

std::optional<OpenedAsset> open_allowed(const AssetScope& scope, const std::filesystem::path& path) {
  auto allowed = scope.resolve(path);
  if (!allowed) return std::nullopt;
  // The resolved path holds no symbolic link; O_NOFOLLOW refuses one swapped in since, O_NONBLOCK
  // a pipe put there, and what was opened is checked again on the descriptor.
  base::UniqueFd fd(::open(allowed->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !scope.allows(*allowed, st.st_dev, st.st_ino))
    return std::nullopt;
  return OpenedAsset{std::string(type_for(*allowed)), std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<AssetFile> read_allowed(const AssetScope& scope, const std::filesystem::path& path) {
  std::optional<OpenedAsset> opened = open_allowed(scope, path);
  if (!opened) return std::nullopt;
  AssetFile file{std::move(opened->content_type), std::string(static_cast<std::size_t>(opened->size), '\0')};
  std::size_t got = 0;
  while (got < file.bytes.size()) {
    const ssize_t n = ::read(opened->fd.get(), file.bytes.data() + got, file.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file shrank after it was opened; the partial content is dropped. Bytes
    // appended since are not read, as the buffer keeps the opening size.
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return file;
}

}  // namespace halvesta::platform
