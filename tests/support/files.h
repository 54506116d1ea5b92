#pragma once
// Whole-file reading and writing in tests.
#include <filesystem>
#include <string>
#include <string_view>

namespace halvesta::testing {

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with `bytes`, creating missing parent folders; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace halvesta::testing
