#pragma once
// The derived-image cache and photo preparation: the content fingerprint of originals, the
// decoding routes (scaled, built-in, and the platform decoder helper for HEIC, HEIF and camera
// raw), the two cached JPEGs of every photo named by its digest, the atomic cache writer, and
// the byte budget of the cache with the sweep that keeps the directory within it.
//
// All operations block; callers run them on blocking worker threads. None holds a lock:
// content-addressed names and write-then-rename make concurrent writers safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "images/scaled_decode.h"
#include "platform/image_codecs.h"
#include "store/db.h"

namespace halvesta::images {

using DecodedImage = platform::Image;

struct PreparedPhoto {
  std::filesystem::path original_path;  // canonical, links resolved
  std::string filename;                 // last component, invalid UTF-8 replaced
  std::string content_sha256;
  std::uint64_t file_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::filesystem::path thumbnail_path;  // cache directory + digest + "-320.jpg"
  std::filesystem::path preview_path;    // cache directory + digest + "-1400.jpg"
};

inline constexpr std::uint64_t kMaxOriginalBytes = 536'870'912;
inline constexpr std::uint64_t kDefaultCacheLimitBytes = 2'147'483'648;
inline constexpr std::uint32_t kThumbnailEdge = 320;
inline constexpr std::uint32_t kPreviewEdge = 1400;

// Lower-case extensions: the seventeen supported originals, and the eleven (HEIC, HEIF, raw)
// that the platform decoder renders; the nine raw ones are never read by the built-in decoders.
bool is_supported_extension(std::string_view extension);
bool is_system_decoder_extension(std::string_view extension);
bool is_raw_extension(std::string_view extension);

// The last extension of a path, lower-cased; nothing when there is none or it is not UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

std::string thumbnail_name(std::string_view digest);  // digest + "-320.jpg"
std::string preview_name(std::string_view digest);    // digest + "-1400.jpg"

// SHA-256 of every byte of the file as 64 lower-case hexadecimal digits, read in 64 KiB blocks.
std::string fingerprint(const std::filesystem::path& path);

// Checks, fingerprints and decodes an original and writes its missing derived files.
PreparedPhoto prepare(const std::filesystem::path& original, const std::filesystem::path& cache_dir);

// Writes an 8-bit RGB image as a cached JPEG (quality 75), tagged with `profile` when given,
// through a temporary file renamed over the target.
void save_cache(const platform::Image& image, const std::filesystem::path& target,
                const std::optional<std::string>& profile);

// Writes `bytes` to a new temporary file beside `target` (0600 whatever the umask: the
// application's own files) and renames it onto `target`; the temporary is removed on any failure. A failed create or write is reported as `write_error`
// makes it of errno, a failed rename as "FILE_IO".
void write_atomically(const std::filesystem::path& target, std::string_view bytes, AppError (*write_error)(int));

// The cache budget from "CORVALEN_CACHE_LIMIT_BYTES" (default 2147483648).
std::uint64_t cache_limit_bytes();
// Deletes unreferenced derived files, oldest first, while the cache is over the budget; returns
// the bytes removed.
std::uint64_t sweep_orphans(const std::filesystem::path& cache_dir, const std::vector<std::string>& referenced,
                            std::uint64_t budget);
// The sweep run once per launch: `sweep_orphans` with the budget and the digests of every photo,
// which are read from the store only when the cache is over the budget (otherwise no photo's
// files could be removed), and one line on standard error when bytes were removed. Nothing when
// the query or the sweep failed (neither is reported).
std::optional<std::uint64_t> sweep_cache_at_startup(const store::Store& store, const std::filesystem::path& cache_dir);

// The whole file, upright ("DECODE" with the codec's text, "FILE_IO" when it cannot be read).
DecodedImage decode(const std::filesystem::path& path);
// The same for bytes already read; `extension` (lower case) names the format when the bytes do not.
DecodedImage decode(std::string_view bytes, std::string_view extension);
// The size `decode` gives the bytes in `format`, upright, read from the header and the orientation
// alone (platform::CodecError when the header cannot be read).
std::pair<std::uint32_t, std::uint32_t> upright_size(std::string_view bytes, platform::ImageFormat format);
// Straight alpha from premultiplied RGBA 8-bit pixels (consumed).
DecodedImage unpremultiplied(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
// HEIC, HEIF and raw originals through the decoder helper: at most 1400 pixels on the long edge.
DecodedImage platform_decode(const std::filesystem::path& original, const std::filesystem::path& cache_dir);
// The original's pixel size as the decoder helper reports it.
std::pair<std::uint32_t, std::uint32_t> platform_dimensions(const std::filesystem::path& original);

// All bytes of a file ("FILE_IO" when it cannot be opened or read).
std::string read_file_bytes(const std::filesystem::path& path);

namespace detail {
// What the derived files are made from: the original decoded once, reduced by the decoder where it
// can be, in the stored orientation. Opaque pixels stay 8-bit grey or RGB (no alpha step); pixels
// with alpha or deeper samples are laid over white as 8-bit RGB first.
struct Source {
  platform::Image image;
  int orientation = 1;                      // applied to the reduced pixels
  std::uint32_t fit_width = 0;              // the upright size the derived sizes are fitted from
  std::uint32_t fit_height = 0;
  std::optional<std::string> convert_from;  // converted to sRGB after reduction
  std::optional<std::string> profile;       // the tag of the derived files
};
// The built-in decoders: a JPEG at the smallest DCT scale whose long edge still covers
// `cover_edge`, the other formats in full; the size fitted from is the original's upright size.
// Originals of the scaled formats (JPEG, PNG, TIFF by name) whose long edge exceeds
// kScaledDecodeEdge are rendered in sRGB; the others keep their own RGB profile as the tag.
// "DECODE" with the codec's text.
Source decode_builtin(std::string_view bytes, std::string_view extension, std::uint32_t cover_edge);
// The source fitted within `edge` × `edge` upright (never enlarged), as 8-bit RGB: reduced with
// the box filter, then turned and colour-converted.
platform::Image reduced(const Source& source, std::uint32_t edge);
// `prepare` with a hook run after the derived files are written and before the second
// fingerprint (tests change the original there).
PreparedPhoto prepare(const std::filesystem::path& original, const std::filesystem::path& cache_dir,
                      const std::function<void()>& before_second_fingerprint);
// A decimal number with an optional leading "+", no other characters and no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
}  // namespace detail

}  // namespace halvesta::images
