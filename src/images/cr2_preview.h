#pragma once
// The full-size JPEG rendering stored in a CR2 raw file (the single strip of its first image
// directory), checked against that directory without decoding pixels, with the directory's
// orientation made explicit when the JPEG carries no EXIF block. The raw file is only read.
#include <filesystem>
#include <optional>
#include <string>

namespace halvesta::images::cr2_preview {

// The JPEG bytes, or nothing whenever the file or its directory breaks a rule.
std::optional<std::string> extract(const std::filesystem::path& path);

}  // namespace halvesta::images::cr2_preview
