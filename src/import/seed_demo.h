#pragma once
// The demo project "demo-first-walk", created once on a first start from the photographs of the
// resource folder "resources/demo", each prepared and imported like any user import.
#include <filesystem>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace halvesta::import {

inline constexpr std::string_view kDemoProjectId = "demo-first-walk";

// The files of the folder whose extension is "jpg" in any letter case, in byte order of their
// names; empty when the folder cannot be read.
std::vector<std::filesystem::path> demo_photos(const std::filesystem::path& demo_folder);

// Creates the demo project unless a project row with its id exists in any state: copies each demo
// photo into "demo-originals" of the cache directory, prepares and imports the copy, and deletes
// the project again when it has no photo. A seeding that stopped before its end (a kill, a failed
// copy) left a marker beside the copies; the next call finds it with the row and finishes the
// seeding, importing the sources not imported yet. Fails with "DATABASE" or "FILE_IO".
void ensure_demo(const store::Store& store, const std::filesystem::path& demo_folder, const std::filesystem::path& cache_dir);

}  // namespace halvesta::import
