#include "images/image_pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/digest.h"
#include "base/file_read.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "images/color_engine.h"
#include "platform/color_management.h"
#include "platform/image_tool.h"
#include "platform/pixel_ops.h"
#include "platform/private_folders.h"

namespace halvesta::images {

namespace fs = std::filesystem;
using platform::Image;

namespace {

constexpr std::array<std::string_view, 9> kRawExtensions = {"dng", "cr2", "cr3", "nef", "arw",
                                                            "raf", "orf", "rw2", "raw"};


// Reads up to `size` bytes at `offset`; 0 at end of file.
std::size_t read_some_at(const base::UniqueFd& fd, char* into, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd.get(), into, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw AppError::os_error(errno);
  }
}

AppError file_changed() { return AppError("FILE_CHANGED", "导入期间原图发生变化，请重试"); }

// The whole content of an open regular file of `size` bytes, from its start, passed piece by
// piece to `take`; never more than one byte past `size`, which alone shows that the file changed.
template <typename Take>
void read_whole(const base::UniqueFd& fd, std::uint64_t size, Take take) {
  std::string block(65536, '\0');
  std::uint64_t got = 0;
  for (;;) {
    const std::uint64_t room = size - std::min(got, size) + 1;
    const std::size_t n = read_some_at(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), room)),
                                       static_cast<off_t>(got));
    if (n == 0) break;
    got += n;
    if (got > size) throw file_changed();
    take(std::string_view(block.data(), n));
  }
  if (got != size) throw file_changed();
}

// `path` opened without waiting (a pipe put there would hold the read for ever) as the regular file
// it must be (a device such as /dev/zero never ends); `size` is its size then.
base::UniqueFd open_regular(const fs::path& path, std::uint64_t& size) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) throw AppError::os_error(errno);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) throw AppError::os_error(errno);
  if (!S_ISREG(st.st_mode)) throw AppError::file_io("不是普通文件：" + base::lossy_utf8(path.string()));
  size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::string fingerprint_of(const base::UniqueFd& fd, std::uint64_t size) {
  base::Digest digest(base::DigestKind::Sha256);
  read_whole(fd, size, [&](std::string_view piece) { digest.update(piece.data(), piece.size()); });
  return digest.finish_hex();
}


// A cache file of that name, itself (a link planted at its name is not that photo's file, and is
// replaced when the file is written).
bool regular_file_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<ino_t> inode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

struct Written {
  fs::path path;
  std::optional<ino_t> inode;
};

Image opaque_or_flattened(Image image) {
  if (has_alpha(image.layout) || image.sample != platform::SampleType::U8)
    return platform::to_rgb8_over_white(std::move(image));
  return image;
}

using detail::Source;

void write_derived(const Source& source, std::uint32_t edge, const fs::path& target, std::vector<Written>& written) {
  save_cache(detail::reduced(source, edge), target, source.profile);
  written.push_back({target, inode_of(target)});
}

}  // namespace

namespace detail {

Image reduced(const Source& source, std::uint32_t edge) {
  const auto [w, h] = platform::fit_within(source.fit_width, source.fit_height, edge, edge);
  const bool turned = source.orientation >= 5 && source.orientation <= 8;
  Image image = platform::resize(source.image, turned ? h : w, turned ? w : h, platform::Filter::Box);
  image = platform::to_rgb8_over_white(platform::apply_orientation(std::move(image), source.orientation));
  if (source.convert_from)
    // A profile the engine refuses leaves the pixels as they are, read as sRGB.
    (void)platform::transform_rgb8(*source.convert_from, platform::srgb_icc_profile(), image.data.data(),
                                   std::size_t(image.width) * image.height);
  return image;
}

Source decode_builtin(std::string_view bytes, std::string_view ext, std::uint32_t cover_edge) {
  platform::ImageFormat format = platform::sniff_format(bytes);
  if (format == platform::ImageFormat::Unknown) format = platform::format_for_extension(ext);
  Source source;
  try {
    std::tie(source.fit_width, source.fit_height) = upright_size(bytes, format);
    source.orientation = platform::read_orientation(bytes, format).value;
    const platform::DecodeLimits limits;
    source.image = opaque_or_flattened(format == platform::ImageFormat::Jpeg
                                           ? platform::decode_jpeg_scaled(bytes, cover_edge, limits)
                                           : platform::decode_image(bytes, format, limits));
  } catch (const platform::CodecError& e) {
    throw AppError("DECODE", e.what());
  }
  const platform::ImageFormat by_name = platform::format_for_extension(ext);
  const bool in_srgb = std::max(source.fit_width, source.fit_height) > kScaledDecodeEdge &&
                       by_name != platform::ImageFormat::Webp && !platform::srgb_icc_profile().empty();
  std::optional<std::string> declared = declared_rgb_profile(bytes);
  if (in_srgb) {
    if (declared && *declared != platform::srgb_icc_profile()) source.convert_from = std::move(declared);
    source.profile = srgb_cache_profile_bytes();
  } else {
    source.profile = std::move(declared);
  }
  return source;
}

}  // namespace detail

namespace {

// HEIC, HEIF and raw originals: the built-in decoders first (never for raw), then the platform
// decoder's render of at most 1400 pixels, already upright and untagged.
Source decode_system(const fs::path& original, const fs::path& cache_dir, PreparedPhoto& photo) {
  Source source;
  try {
    source.image = opaque_or_flattened(decode(original));
    photo.width = source.image.width;
    photo.height = source.image.height;
  } catch (const AppError& builtin) {
    try {
      source.image = opaque_or_flattened(platform_decode(original, cache_dir));
    } catch (const AppError& tool) {
      throw AppError("PLATFORM_DECODE", "平台解码不可用：" + builtin.message() + "；" + tool.message());
    }
    std::tie(photo.width, photo.height) = platform_dimensions(original);
  }
  source.fit_width = source.image.width;
  source.fit_height = source.image.height;
  return source;
}

// With both derived files present only the size is needed: the built-in formats give it exactly
// from the header and the orientation. False (decode) whenever the header does not give a size.
bool size_from_header(std::string_view bytes, std::string_view ext, PreparedPhoto& photo) {
  try {
    platform::ImageFormat format = platform::sniff_format(bytes);
    if (format == platform::ImageFormat::Unknown) format = platform::format_for_extension(ext);
    const auto [width, height] = upright_size(bytes, format);
    if (width == 0 || height == 0) return false;
    photo.width = width;
    photo.height = height;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string timeout_message(std::chrono::milliseconds timeout) {
  const long long seconds = (timeout.count() + 999) / 1000;
  return "系统图像工具超过 " + std::to_string(seconds) + " 秒仍未完成，已停止";
}

// A helper that cannot be started is a file error that names the helper, so a photographer (or a
// packager) sees which program is missing from the program's folder.
platform::ProcessOutcome run_tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  try {
    return platform::run_process(args, timeout);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    const std::string what = err == ENOENT ? "缺少图像解码程序：" : "无法启动图像解码程序：";
    throw AppError("FILE_IO", "文件操作失败：" + AppError::os_error_text(err) + "（" + what + args.front() + "）");
  }
}

}  // namespace

std::optional<std::string> lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return base::to_lower_ascii(ext);
}

bool is_raw_extension(std::string_view e) {
  return std::find(kRawExtensions.begin(), kRawExtensions.end(), e) != kRawExtensions.end();
}

bool is_system_decoder_extension(std::string_view e) { return e == "heic" || e == "heif" || is_raw_extension(e); }

bool is_supported_extension(std::string_view e) {
  return platform::format_for_extension(e) != platform::ImageFormat::Unknown || is_system_decoder_extension(e);
}

std::string thumbnail_name(std::string_view digest) { return std::string(digest) + "-320.jpg"; }
std::string preview_name(std::string_view digest) { return std::string(digest) + "-1400.jpg"; }

std::string fingerprint(const fs::path& path) {
  std::uint64_t size = 0;
  const base::UniqueFd file = open_regular(path, size);
  return fingerprint_of(file, size);
}

std::string read_file_bytes(const fs::path& path) {
  std::uint64_t size = 0;
  const base::UniqueFd file = open_regular(path, size);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  read_whole(file, size, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

DecodedImage decode(const fs::path& path) {
  const std::string ext = lower_extension(path).value_or("");
  // A camera raw file is TIFF-structured: the built-in TIFF decoder would "succeed" on its small
  // first-directory thumbnail, so raw files are left to the platform decoder.
  if (is_raw_extension(ext)) throw AppError("DECODE", "camera raw files are decoded by the platform decoder only");
  return decode(read_file_bytes(path), ext);
}

DecodedImage decode(std::string_view bytes, std::string_view ext) {
  if (is_raw_extension(ext)) throw AppError("DECODE", "camera raw files are decoded by the platform decoder only");
  platform::ImageFormat format = platform::sniff_format(bytes);
  if (format == platform::ImageFormat::Unknown) format = platform::format_for_extension(ext);
  try {
    const platform::Orientation orientation = platform::read_orientation(bytes, format);
    return platform::apply_orientation(platform::decode_image(bytes, format, platform::DecodeLimits{}),
                                       orientation.value);
  } catch (const platform::CodecError& e) {
    throw AppError("DECODE", e.what());
  }
}

std::pair<std::uint32_t, std::uint32_t> upright_size(std::string_view bytes, platform::ImageFormat format) {
  const platform::ImageInfo info = platform::read_info(bytes, format, platform::DecodeLimits{});
  const int orientation = platform::read_orientation(bytes, format).value;
  if (orientation >= 5 && orientation <= 8) return {info.height, info.width};
  return {info.width, info.height};
}

DecodedImage unpremultiplied(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.layout = platform::PixelLayout::Rgba;
  image.data = std::move(rgba);
  platform::unpremultiply_rgba8(image.data.data(), std::min<std::size_t>(image.data.size() / 4,
                                                                         std::size_t(width) * height));
  return image;
}

DecodedImage platform_decode(const fs::path& original, const fs::path& cache_dir) {
  const platform::ImageToolSettings tool = platform::image_tool();
  const fs::path scratch = cache_dir / ("native-" + base::uuid_v4() + ".png");
  const platform::ProcessOutcome run =
      run_tool({tool.path.string(), "-s", "format", "png", "-Z", "1400", original.string(), "--out", scratch.string()},
               tool.render_timeout);
  if (run.timed_out || run.signaled || run.exit_code != 0) {
    // Whatever the helper left behind is removed: a failed render leaves no scratch file.
    remove_quietly(scratch);
    if (run.timed_out) throw AppError("PLATFORM_DECODE", timeout_message(tool.render_timeout));
    throw AppError("PLATFORM_DECODE", std::string(base::trim_unicode(base::lossy_utf8(run.err))));
  }
  try {
    DecodedImage image = decode(scratch);
    remove_quietly(scratch);
    return image;
  } catch (...) {
    remove_quietly(scratch);
    throw;
  }
}

std::pair<std::uint32_t, std::uint32_t> platform_dimensions(const fs::path& original) {
  const platform::ImageToolSettings tool = platform::image_tool();
  const platform::ProcessOutcome run =
      run_tool({tool.path.string(), "-g", "pixelWidth", "-g", "pixelHeight", original.string()}, tool.query_timeout);
  if (run.timed_out) throw AppError("PLATFORM_DECODE", timeout_message(tool.query_timeout));
  const std::string text = base::lossy_utf8(run.out);
  std::optional<std::uint64_t> width, height;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode(line);
    for (auto [key, slot] : {std::pair{std::string_view("pixelWidth:"), &width},
                             std::pair{std::string_view("pixelHeight:"), &height}}) {
      if (!*slot && line.substr(0, key.size()) == key)
        *slot = detail::parse_unsigned(base::trim_unicode(line.substr(key.size())), UINT32_MAX);
    }
    start = end + 1;
  }
  if (!width || !height || *width == 0 || *height == 0) throw AppError("PLATFORM_DECODE", "无法读取原图尺寸");
  return {static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

void save_cache(const Image& image, const fs::path& target, const std::optional<std::string>& profile) {
  std::string jpeg;
  try {
    jpeg = platform::encode_jpeg(image, 75);
  } catch (const platform::CodecError& e) {
    throw AppError("CACHE_WRITE", e.what());
  }
  if (profile) jpeg = tag_jpeg_with_icc(jpeg, *profile);
  write_atomically(target, jpeg, [](int err) {
    return AppError("CACHE_WRITE", "无法写入色彩缓存：" + AppError::os_error_text(err));
  });
}

void write_atomically(const fs::path& target, std::string_view bytes, AppError (*write_error)(int)) {
  fs::path temporary = target;
  temporary.replace_extension(base::uuid_v4() + ".tmp");
  // The application's own files are its user's alone, whatever the umask.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw write_error(errno);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    remove_quietly(temporary);
    throw write_error(err);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      remove_quietly(temporary);
      throw write_error(err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    remove_quietly(temporary);
    throw write_error(err);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    remove_quietly(temporary);
    throw AppError::os_error(err);
  }
}

namespace detail {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

PreparedPhoto prepare(const fs::path& original, const fs::path& cache_dir,
                      const std::function<void()>& before_second_fingerprint) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(original, ec);
  if (ec) throw AppError::os_error(ec.value());
  const std::optional<std::string> ext = lower_extension(canonical);
  if (!ext || !is_supported_extension(*ext)) throw AppError("UNSUPPORTED_FORMAT", "此文件格式不受支持");
  // Opened once: every check and read below is of this descriptor, so what is read is the file
  // that was checked. The resolved path holds no link, so a link there now was swapped in
  // (O_NOFOLLOW); a pipe is opened without waiting for a writer.
  const base::UniqueFd file(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    if (errno == ELOOP) throw file_changed();
    throw AppError::os_error(errno);
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) throw AppError::os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxOriginalBytes)
    throw AppError("FILE_TOO_LARGE", "照片必须为不超过 512 MB 的文件");
  const base::FileStamp opened = base::file_stamp(st);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  PreparedPhoto photo;
  photo.original_path = canonical;
  photo.filename = base::lossy_utf8(canonical.filename().string());
  photo.file_size = static_cast<std::uint64_t>(st.st_size);
  // The built-in formats are read once, for the digest and the decode; the platform decoder's
  // (camera raw files can be large) are hashed as a stream and read by the decoder itself.
  const bool system = is_system_decoder_extension(*ext);
  std::string bytes;
  if (system) {
    photo.content_sha256 = fingerprint_of(file, size);
  } else {
    bytes.reserve(static_cast<std::size_t>(size));
    read_whole(file, size, [&](std::string_view piece) { bytes.append(piece); });
    photo.content_sha256 = base::sha256_hex(bytes);
  }
  photo.thumbnail_path = cache_dir / thumbnail_name(photo.content_sha256);
  photo.preview_path = cache_dir / preview_name(photo.content_sha256);
  platform::ensure_private_directory(cache_dir, 0, ec);
  if (ec) throw AppError::os_error(ec.value());

  const bool has_thumbnail = regular_file_exists(photo.thumbnail_path);
  const bool has_preview = regular_file_exists(photo.preview_path);
  std::vector<Written> written;
  if (!(has_thumbnail && has_preview && !system && size_from_header(bytes, *ext, photo))) {
    // One decode serves both files: it covers the largest one still missing.
    Source source;
    if (system) {
      source = decode_system(canonical, cache_dir, photo);
    } else {
      source = decode_builtin(bytes, *ext, has_preview ? kThumbnailEdge : kPreviewEdge);
      photo.width = source.fit_width;
      photo.height = source.fit_height;
    }
    bytes = std::string();
    if (source.image.width == 0 || source.image.height == 0 || photo.width == 0 || photo.height == 0)
      throw AppError("DECODE", "照片没有有效图像尺寸");
    if (!has_thumbnail) write_derived(source, kThumbnailEdge, photo.thumbnail_path, written);
    if (!has_preview) write_derived(source, kPreviewEdge, photo.preview_path, written);
  }

  if (before_second_fingerprint) before_second_fingerprint();
  // The same descriptor read again, still the same file (unchanged in place) and still the one at
  // its path (not replaced by a rename or a link).
  const auto unchanged = [&] {
    struct stat now{}, at_path{};
    if (::fstat(file.get(), &now) != 0 || base::file_stamp(now) != opened) return false;
    if (::lstat(canonical.c_str(), &at_path) != 0 || at_path.st_dev != now.st_dev || at_path.st_ino != now.st_ino) return false;
    try {
      return fingerprint_of(file, size) == photo.content_sha256;
    } catch (const AppError&) {
      return false;
    }
  };
  if (!unchanged()) {
    // The derived files may show bytes other than the ones the digest names: they must not stay
    // under that name. Only files still the ones this call wrote are removed.
    for (const Written& w : written)
      if (w.inode && inode_of(w.path) == w.inode) remove_quietly(w.path);
    throw file_changed();
  }
  return photo;
}

}  // namespace detail

PreparedPhoto prepare(const fs::path& original, const fs::path& cache_dir) {
  return detail::prepare(original, cache_dir, nullptr);
}

std::uint64_t cache_limit_bytes() {
  const char* value = std::getenv("CORVALEN_CACHE_LIMIT_BYTES");
  if (!value || !base::is_valid_utf8(value)) return kDefaultCacheLimitBytes;
  return detail::parse_unsigned(base::trim_unicode(value), UINT64_MAX).value_or(kDefaultCacheLimitBytes);
}

namespace {

// Managed views and the temporaries `save_cache` leaves after a crash are never kept for a photo.
enum class CacheKind { Tile, Thumbnail, Preview, Managed, Temporary };

struct CacheEntry {
  CacheKind kind;
  std::string_view digest;  // within the name classified
  int tile_version = 0;
};

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<CacheEntry> classify(std::string_view name) {
  // The first six of the name's dot-separated parts (the sixth one's start is all that is used).
  std::array<std::string_view, 6> parts;
  std::size_t count = 0;
  for (std::size_t start = 0; count < parts.size(); ++count) {
    const std::size_t dot = name.find('.', start);
    parts[count] = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) {
      ++count;
      break;
    }
    start = dot + 1;
  }
  if (count >= 6 && parts[0].size() >= 2 && parts[0][0] == 'v' && is_digits(parts[0].substr(1)) &&
      parts[1].size() == 64 && std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
      is_digits(parts[2]) && is_digits(parts[3]) && is_digits(parts[4])) {
    const auto version = detail::parse_unsigned(parts[0].substr(1), 255);
    const std::size_t rest_start = static_cast<std::size_t>(parts[5].data() - name.data());
    const std::string_view rest = name.substr(rest_start);
    if (version && (rest == "jpg" || ends_with(rest, ".tmp")))
      return CacheEntry{CacheKind::Tile, parts[1], static_cast<int>(*version)};
  }
  if (ends_with(name, ".tmp")) {
    // `save_cache` writes "<digest>-320.<uuid>.tmp" (or "-1400.") before renaming it.
    const std::string_view stem = name.substr(0, name.size() - 4);
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string_view::npos &&
        (ends_with(stem.substr(0, dot), "-320") || ends_with(stem.substr(0, dot), "-1400")))
      return CacheEntry{CacheKind::Temporary, {}, 0};
  }
  if (ends_with(name, "-320.jpg")) return CacheEntry{CacheKind::Thumbnail, name.substr(0, name.size() - 8), 0};
  if (ends_with(name, "-1400.jpg")) return CacheEntry{CacheKind::Preview, name.substr(0, name.size() - 9), 0};
  if (name.size() >= 8 && name.substr(0, 8) == "managed-" && (ends_with(name, ".jpg") || ends_with(name, ".tmp")))
    return CacheEntry{CacheKind::Managed, {}, 0};
  return std::nullopt;
}

struct Candidate {
  std::string name;  // in the cache folder
  std::uint64_t size;
  std::int64_t mtime_ns;
};

// The digests of the photos whose files are kept, asked for only when the cache is over its
// budget; none when they cannot be had (nothing is removed then).
using ReferencedDigests = std::function<std::optional<std::vector<std::string>>()>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One entry of the cache folder that may be removed: its kind, size and time.
struct Seen {
  std::string_view name;  // valid until the next entry is read
  CacheEntry entry;
  std::uint64_t size;
  std::int64_t mtime_ns;
};

// Reads the folder's entries, each looked at by name within the open folder (no path is built
// for each: the folder holds two files a photo and is read on every launch), and calls `visit`
// with each cache file that may be removed.
template <typename Visit>
void read_entries(DIR* dir, std::int64_t now_ns, Visit visit) {
  const int fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !base::is_valid_utf8(name)) continue;
    const std::optional<CacheEntry> entry = classify(name);
    if (!entry) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (ends_with(name, ".tmp")) {
      // A temporary file younger than an hour (whole seconds) may still be being written.
      if (mtime_ns > now_ns || (now_ns - mtime_ns) / 1'000'000'000 < 3600) continue;
    }
    visit(Seen{name, *entry, size, mtime_ns});
  }
}

bool other_version(const Seen& s) { return s.entry.kind == CacheKind::Tile && s.entry.tile_version != 3; }

// A first pass over the folder finds the other tile versions and the cache's total, keeping
// nothing of the other files; only when the total is over the budget does a second pass gather
// the candidates. What is removed is removed after the passes, once the referenced digests (if
// needed) are known.
std::optional<std::uint64_t> sweep(const fs::path& cache_dir, std::uint64_t budget,
                                   const ReferencedDigests& referenced) {
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(cache_dir.c_str()));
  if (!dir) {
    const int error = errno;
    if (error == ENOENT) return 0;
    throw AppError("INVALID_PATH", "缓存目录不可读：" + AppError::os_error_text(error));
  }
  const int fd = ::dirfd(dir.get());
  const std::int64_t now_ns = base::current_clock().now().time_since_epoch().count();
  std::uint64_t total = 0;
  std::vector<Candidate> other_versions;
  read_entries(dir.get(), now_ns, [&](const Seen& s) {
    if (other_version(s))
      other_versions.push_back({std::string(s.name), s.size, s.mtime_ns});
    else
      total = total > UINT64_MAX - s.size ? UINT64_MAX : total + s.size;
  });
  std::optional<std::vector<std::string>> digests;
  if (total > budget && !(digests = referenced())) return std::nullopt;
  std::uint64_t removed = 0;
  for (const Candidate& c : other_versions)
    if (::unlinkat(fd, c.name.c_str(), 0) == 0) removed += c.size;
  if (total <= budget) return removed;
  const std::unordered_set<std::string_view> kept(digests->begin(), digests->end());
  std::vector<Candidate> candidates;
  ::rewinddir(dir.get());
  read_entries(dir.get(), now_ns, [&](const Seen& s) {
    if (other_version(s)) return;
    const bool never_kept = s.entry.kind == CacheKind::Managed || s.entry.kind == CacheKind::Temporary;
    if (!never_kept && kept.count(s.entry.digest)) return;
    candidates.push_back({std::string(s.name), s.size, s.mtime_ns});
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });
  for (const Candidate& c : candidates) {
    if (total <= budget) break;
    if (::unlinkat(fd, c.name.c_str(), 0) != 0) continue;
    total = c.size > total ? 0 : total - c.size;
    removed += c.size;
  }
  return removed;
}

}  // namespace

std::uint64_t sweep_orphans(const fs::path& cache_dir, const std::vector<std::string>& referenced,
                            std::uint64_t budget) {
  return *sweep(cache_dir, budget, [&referenced] { return std::optional(referenced); });
}

namespace {

std::optional<std::uint64_t> sweep_with_store(const store::Store& store, const fs::path& cache_dir) {
  // The store's lease (which the first command of the launch waits for) is taken only when the
  // cache is over its budget; without DISTINCT, since the sweep's set drops repeats and SQLite
  // would sort every digest while holding it.
  const auto referenced = [&store]() -> std::optional<std::vector<std::string>> {
    try {
      std::vector<std::string> digests;
      store::Lease db = store.lease();
      store::Statement st = db.prepare("SELECT content_sha256 FROM photos");
      digests = st.first_texts();
      return digests;
    } catch (const AppError&) {
      return std::nullopt;
    }
  };
  std::optional<std::uint64_t> removed;
  try {
    removed = sweep(cache_dir, cache_limit_bytes(), referenced);
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (removed && *removed > 0) {
    const std::string line = "缓存配额清理：回收 " + std::to_string(*removed) + " 字节孤儿缓存\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return removed;
}

}  // namespace

std::optional<std::uint64_t> sweep_cache_at_startup(const store::Store& store, const fs::path& cache_dir) {
  // The sweep looks at every file of the cache (two a photo: a large project's launch spends a
  // second or more on it). It runs on a thread of its own at the lowest priority, which the
  // thread takes to its end, so that the commands of the launch's first seconds are not slowed by
  // sharing the process's time with it; the caller waits for it as before.
  std::optional<std::uint64_t> removed;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      removed = sweep_with_store(store, cache_dir);
    } catch (...) {
      failure = std::current_exception();
    }
  };
  try {
    std::thread low([&] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);  // best effort
      run();
    });
    low.join();
  } catch (const std::system_error&) {
    run();  // no thread to be had: here, at the caller's priority
  }
  if (failure) std::rethrow_exception(failure);
  return removed;
}

}  // namespace halvesta::images
