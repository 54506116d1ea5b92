#pragma once
// Photo files for tests: small real JPEG files and prepared photos built by hand.
#include <cstdint>
#include <filesystem>
#include <string>

#include "images/image_pipeline.h"
#include "store/domain.h"

namespace halvesta::testing {

// A JPEG of one colour; `shade` changes its bytes.
void write_jpeg(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int shade = 128);

// A prepared photo of `original` without running the pipeline: the given digest and size, and
// derived paths that need not exist.
images::PreparedPhoto prepared_photo(const std::filesystem::path& original, const std::string& sha256,
                                     std::uint32_t width = 40, std::uint32_t height = 30,
                                     std::uint64_t file_size = 1000);
// A digest of 64 hex digits made of one repeated character.
std::string digest_of(char c);

}  // namespace halvesta::testing
