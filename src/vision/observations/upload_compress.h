#pragma once
// The image a vision model is shown: a photo's cached preview turned into a small,
// colour-normalised JPEG whose SHA-256 names exactly the bytes sent. The result is a pure
// function of the file's bytes and the upload profile, which is what lets an observation's pixel
// version be proven later from the same preview.
#include <filesystem>
#include <string>

namespace halvesta::agent {

struct UploadImage {
  std::string bytes;   // the JPEG to send
  std::string sha256;  // of exactly `bytes`, 64 lower-case hexadecimal digits
};

// The page tier (false: long edge at most 512, quality 75) or the detail tier (true: 1400, 90) of
// the preview at `path`: a regular file (not a link) of at most 16 MiB holding a JPEG, PNG, TIFF
// or WebP of at most 1400 × 1400, resampled with a Lanczos filter, converted to sRGB from the
// RGB profile it declares (tagged sRGB then), at most 2 MiB. Blocking; writes nothing.
UploadImage compress_profile(const std::filesystem::path& path, bool detail);

}  // namespace halvesta::agent
