#pragma once
// Colour identity of originals and colour-managed rendering.
//
// Identity: the embedded ICC profile of a JPEG (APP2 "ICC_PROFILE" chunks), a PNG ("iCCP") or a
// TIFF-structured file (tag 34675 of the first directory), found by one bounded scan that never
// trusts an offset, checked structurally, and described by its SHA-256 and description.
// Rendering: RGB pixel conversion between profiles, the fixed sRGB profile, the main display's
// profile, the plan and render of a colour-managed inspection, and ICC tagging of JPEG files.
// Everything is blocking and runs on the caller's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/domain.h"

namespace halvesta::images {

inline constexpr std::uint64_t kMaxProfileBytes = 33'554'432;

// The verdict on an embedded profile: valid, or invalid with the detail "header N bytes".
class ProfileDiagnostic {
 public:
  static ProfileDiagnostic valid() { return ProfileDiagnostic(true, {}); }
  static ProfileDiagnostic invalid(std::string detail) { return ProfileDiagnostic(false, std::move(detail)); }
  bool is_valid() const { return valid_; }
  const std::string& detail() const { return detail_; }
  std::string_view as_str() const { return valid_ ? "valid" : "invalid"; }
  bool operator==(const ProfileDiagnostic&) const = default;

 private:
  ProfileDiagnostic(bool valid, std::string detail) : valid_(valid), detail_(std::move(detail)) {}
  bool valid_;
  std::string detail_;
};

struct SourceProfile {
  std::string sha256;       // of the exact embedded bytes, valid or not
  std::string description;  // "invalid" when the profile fails the structural test
  ProfileDiagnostic diagnostic = ProfileDiagnostic::valid();
  bool valid = false;
};

// What a file scan saw, for callers that must tell a true absence from a damaged declaration.
struct ScanFlags {
  bool profile_marker_seen = false;
  bool metadata_complete = false;
};

// Bytes held in memory with a read position.
struct Cursor {
  std::string_view bytes;
  std::uint64_t position = 0;
};

// Exactly `length` bytes at `offset` of a source of `size` bytes, or nothing when the length is
// over 32 MiB, the range overflows or passes the size, or (for a file) the read fails or ends early.
std::optional<std::string> read_at(int fd, std::uint64_t size, std::uint64_t offset, std::uint64_t length);
std::optional<std::string_view> read_at(std::string_view slice, std::uint64_t size, std::uint64_t offset,
                                        std::uint64_t length);
// Also moves the cursor to the end of the piece read.
std::optional<std::string_view> read_at(Cursor& cursor, std::uint64_t size, std::uint64_t offset,
                                        std::uint64_t length);

// The structural test: length 132 to 32 MiB, "acsp", size field equal to the length, at most 4096
// tags, and every tag inside the profile beyond the tag table.
bool is_structurally_valid(std::string_view profile);
// Passes the structural test and has the colour space "RGB ".
bool is_rgb_profile(std::string_view profile);

// The scan family (one set of container rules): over an open file, over a cursor, over a slice.
std::optional<std::string> extract_profile_scan(int fd, std::uint64_t size, ScanFlags& flags);
std::optional<std::string> extract_embedded_icc(Cursor& cursor, std::uint64_t size);
std::optional<std::string> declared_rgb_profile(std::string_view bytes);

// The original's colour identity; nothing when no profile is found. "FILE_IO" when the file
// cannot be opened or its metadata read.
std::optional<SourceProfile> read_source_profile(const std::filesystem::path& path);
// The profile's description; "invalid" for a profile failing the structural test, "unknown"
// when no "desc" tag gives a text.
std::string parse_icc_description(std::string_view profile);
std::optional<std::string> rgb_only(std::optional<std::string> profile);

// ---- rendering --------------------------------------------------------------------------------

// Convert RGB pixels in place from one profile to another (width and height 1 to 65535, buffer of
// exactly width × height × 3 samples). The buffer is left unchanged on failure.
void transform_rgb8(std::string_view source, std::string_view target, std::span<std::uint8_t> pixels,
                    std::uint32_t width, std::uint32_t height);
void transform_rgb16(std::string_view source, std::string_view target, std::span<std::uint16_t> pixels,
                     std::uint32_t width, std::uint32_t height);

std::string srgb_profile_bytes();
// "COLOR_DISPLAY_UNAVAILABLE" when there is no display or it publishes no profile.
std::string display_profile_bytes();
// The JPEG with the profile as APP2 "ICC_PROFILE" segments directly after its start-of-image marker.
std::string tag_jpeg_with_icc(std::string_view jpeg, std::string_view profile);

std::optional<std::string> embedded_icc_bytes(const std::filesystem::path& path);
std::optional<std::string> source_profile_bytes_for_cache(const std::filesystem::path& path);
std::optional<std::string> srgb_cache_profile_bytes();

// A plan that can be rendered: status "transformed" or "assumed_srgb".
struct ManagedRender {
  std::string source_profile;
  std::string display_profile;
  std::string source_description;
  std::string display_description;
  std::string status;
};

}  // namespace halvesta::images

#include "images/color_engine.records.h"

namespace halvesta::images {

struct EmbeddedSpace {
  std::string profile;
  std::string description;
};
struct NoEmbeddedProfile {};
struct SourceFailure {
  std::string code;  // "source_missing", "container_unsupported" or "profile_invalid"
  std::string message;
};
using SourceSpace = std::variant<NoEmbeddedProfile, EmbeddedSpace, SourceFailure>;

SourceSpace source_space_for_preview(const std::filesystem::path& path);

using DisplayProfileResult = std::variant<std::string, AppError>;
// The display profile as `display_profile_bytes` answered it (bytes or its error).
DisplayProfileResult display_profile_result();
std::variant<ManagedRender, ManagedInspection> plan_managed_render(const std::filesystem::path& original,
                                                                   const DisplayProfileResult& display);

// JPEG (quality 92) of the original converted from `source_profile` to `target_profile`, reduced
// to fit `max_edge`, tagged with the target profile.
std::string render_source_jpeg(const std::filesystem::path& original, std::string_view source_profile,
                               std::string_view target_profile, std::uint32_t max_edge,
                               const std::optional<std::string>& expected_sha256);

// Converts upload pixels to sRGB when they declare a profile; returns the sRGB bytes to tag the
// upload with, or nothing when no profile was declared (pixels untouched).
std::optional<std::string> normalize_upload_pixels(std::span<std::uint8_t> pixels, std::uint32_t width,
                                                   std::uint32_t height,
                                                   const std::optional<std::string>& declared_profile);

}  // namespace halvesta::images
