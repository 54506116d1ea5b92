#pragma once
// The writes by which photo content enters a project outside the GUI command pipeline: importing a
// prepared original, relinking a photo to its moved original, and accepting an original whose
// content changed. Each opens, commits or rolls back its own "BEGIN IMMEDIATE" transaction, passes
// the promotion gate, raises the project revision and records a system audit event.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "images/image_pipeline.h"
#include "store/asset_backfill.h"
#include "store/db.h"
#include "store/domain.h"

namespace halvesta::import {

// What the asset rows of a prepared photo record, read from its files: the original's embedded
// profile and the derived files' sizes and dimensions.
struct AssetFacts {
  std::string locator;
  std::string format;
  std::optional<std::string> profile_digest;
  std::array<store::DerivedFileFacts, 2> representations;  // the thumbnail, then the display proxy
};
AssetFacts asset_facts(const images::PreparedPhoto& photo);

// A prepared original with the facts its import records, all read before any write lock.
struct PreparedImport {
  images::PreparedPhoto photo;
  AssetFacts facts;
};
// Prepares the original into `cache_dir` (hash, decode, derived files) and reads its facts.
PreparedImport prepare_import(const std::filesystem::path& original, const std::filesystem::path& cache_dir);

// Brings one prepared original into the project: `Skipped` when the project holds this path with
// this content, `Changed` when it holds the path with other content (nothing written either way),
// else a new photo with its decision row and asset rows (`Imported`). Fails with
// "AUTHORITY_MISMATCH", "NOT_FOUND" "项目不存在或已归档", "INVALID_PATH" for a path that is not
// UTF-8, or "DATABASE".
// The transaction reads no file: the facts come with the prepared photo (or are read first).
store::ImportOutcome import_photo(const store::Store& store, std::string_view project_id,
                                  const PreparedImport& prepared);
store::ImportOutcome import_photo(const store::Store& store, std::string_view project_id,
                                  const images::PreparedPhoto& photo);
// The same transaction on a lease the caller holds, committed with the lease's settings as they
// are (an import job keeps one lease with `store::UnsyncedCommits` from photo to photo).
store::ImportOutcome import_photo(store::Lease& db, std::string_view project_id, const PreparedImport& prepared);

// The relink file picker: the prepared file the user picked, or nothing when cancelled.
using RelinkPicker = std::function<std::optional<images::PreparedPhoto>()>;

// "relink_photo": ties the photo to the picked file, which must hold the recorded content
// ("HASH_MISMATCH"), checking the revision the interface saw. Nothing when the user cancelled.
std::optional<store::Project> relink_photo(const store::Store& store, const std::string& project_id,
                                           const std::string& photo_id, std::int64_t expected_revision,
                                           const RelinkPicker& pick);
// The same relink answered as JSON text: the whole view as `relink_photo` gives it, or with
// `changes` {project: null, changes} with what the relink changed in the compact view at
// `expected_revision` (as the "changes" of `pipeline::execute_gui_command_text`), or {project: the
// compact view, changes: null} when that is not known. "null" when the user cancelled.
std::string relink_photo_text(const store::Store& store, const std::string& project_id, const std::string& photo_id,
                              std::int64_t expected_revision, const RelinkPicker& pick, bool changes);

// Adopts the prepared file, which must be the photo's original with new content, as the photo's
// content, and brings its asset rows in line; answers the project view after the change.
store::Project apply_photo_change(const store::Store& store, std::string_view project_id, std::string_view photo_id,
                                  std::int64_t expected_revision, const images::PreparedPhoto& photo);

}  // namespace halvesta::import
