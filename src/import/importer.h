#pragma once
// Background photo import: the expansion of what the user picked into photo files.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace halvesta::import {

// Files one job may import.
inline constexpr std::size_t kMaxImportFiles = 10000;

using CancelFlag = std::atomic<bool>;

// Canonical paths of the photo files named by `picked` (files as they are, folders walked by
// `scan`), sorted by path components, without duplicates. A set cancel flag stops taking picked
// paths; what was found until then is returned. Fails with "FILE_IO" for a path that cannot be
// resolved or read, and "IMPORT_LIMIT" for more than 10000 files. Blocking.
std::vector<std::filesystem::path> expand(const std::vector<std::filesystem::path>& picked, const CancelFlag& cancel);

// Appends the photo files below `folder` to `result`: depth first, symbolic links and hidden
// entries skipped, nothing outside the canonical `root`. Fails with "IMPORT_LIMIT" as soon as
// `result` holds more than 10000 paths. Blocking.
void scan(const std::filesystem::path& root, const std::filesystem::path& folder,
          std::vector<std::filesystem::path>& result, const CancelFlag& cancel);

// The text of a path that is written to the database, refused with "INVALID_PATH" when its bytes
// are not UTF-8: a replaced character would store a path that names no file.
std::string path_text(const std::filesystem::path& path);

}  // namespace halvesta::import
