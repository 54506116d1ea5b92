#pragma once
// Whole-file reading in tests.
#include <filesystem>
#include <string>

namespace halvesta::testing {

// The bytes of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace halvesta::testing
