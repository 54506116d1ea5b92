/*
 * Joins a fixed table of migrations with the SQL files embedded in the program and hands the
 * result out as one list. The first call to `migrations` builds it, matching each entry to its
 * file by name, and later calls return the same list. The table's order is kept and is the order
 * `run_migrations` applies them in, so a new migration belongs at the end.
 */
#include "store/migrations.h"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "store/stored_text.h"

namespace halvesta::store {

extern const ::halvesta::base::EmbeddedFile migration_files[];
// Serves only the size check in `build`; the search there ends at the array's entry with a null
// name.
extern const unsigned long migration_files_count;

namespace {

struct Entry {
  int version;
  std::string_view description;
  std::string_view file;
  // Run by `apply` after the file's SQL, inside the same transaction; null when the SQL is all
  // there is.
  void (*step)(Lease& db) = nullptr;
};

// Versions 1 to 41 and 44 to 49 make the 47 entries; the runner matches versions by equality, so
// the gap does not matter. The array size must follow the list: one entry too few leaves a blank
// one with an empty file name. A version already recorded in a database must stay here with its
// SQL unchanged, or the runner refuses that database as Missing or Modified.
constexpr std::array<Entry, 47> kEntries{{
    {1, "local core", "0001_local_core.sql"},
    {2, "manual rating", "0002_manual_rating.sql"},
    {3, "command history", "0003_command_history.sql"},
    {4, "mock runtime", "0004_mock_runtime.sql"},
    {5, "vision consent", "0005_vision_consent.sql"},
    {6, "preference memory", "0006_preference_memory.sql"},
    {7, "project tags", "0007_project_tags.sql"},
    {8, "book marks", "0008_book_marks.sql"},
    {9, "memory controls", "0009_memory_controls.sql"},
    {10, "memory tombstones", "0010_memory_tombstones.sql"},
    {11, "comment threads", "0011_comment_threads.sql"},
    {12, "proposals", "0012_proposals.sql"},
    {13, "org skeleton", "0013_org_skeleton.sql"},
    {14, "promotions", "0014_promotions.sql"},
    {15, "billing", "0015_billing.sql"},
    {16, "media grants", "0016_media_grants.sql"},
    {17, "v2 command receipts", "0017_v2_command_receipts.sql"},
    {18, "memory scope", "0018_memory_scope.sql"},
    {19, "model quality", "0019_model_quality.sql"},
    {20, "asset domain", "0020_asset_domain.sql"},
    {21, "canvas", "0021_canvas.sql"},
    {22, "external edit", "0022_external_edit.sql"},
    {23, "publishing", "0023_publishing.sql"},
    {24, "canvas undo log", "0024_canvas_undo_log.sql"},
    {25, "task owned boards", "0025_task_owned_boards.sql"},
    {26, "canvas redo", "0026_canvas_redo.sql"},
    {27, "board revision", "0027_board_revision.sql"},
    {28, "canvas history states", "0028_canvas_history_states.sql"},
    {29, "canvas command receipts", "0029_canvas_command_receipts.sql"},
    {30, "agent task grants", "0030_agent_task_grants.sql"},
    {31, "tamsel chat history", "0031_tamsel_chat_history.sql"},
    {32, "editorial merge history", "0032_editorial_merge_history.sql"},
    {33, "publication versions", "0033_publication_versions.sql"},
    {34, "reference nodes", "0034_reference_nodes.sql"},
    {35, "project purge", "0035_project_purge.sql"},
    {36, "canvas set text history", "0036_canvas_set_text_history.sql"},
    {37, "repeat content", "0037_repeat_content.sql"},
    {38, "observation preview hash", "0038_observation_preview_hash.sql"},
    {39, "agent step reads", "0039_agent_step_reads.sql"},
    {40, "evaluation receipt values", "0040_evaluation_receipt_values.sql"},
    {41, "agent projection reads", "0041_agent_projection_reads.sql"},
    {44, "editorial history index", "0044_editorial_history_index.sql"},
    {45, "project event rows", "0045_project_event_rows.sql"},
    {46, "stored texts", "0046_stored_texts.sql", &migrate_stored_texts},
    {47, "lookup indexes", "0047_lookup_indexes.sql"},
    {48, "stored text digests", "0048_stored_text_digests.sql", &add_stored_text_digests},
    {49, "ai settings", "0049_ai_settings.sql"},
}};

std::vector<Migration> build() {
  // Every listed file must be embedded, and nothing else: a stray or missing file is a build fault.
  if (migration_files_count != kEntries.size())
    throw std::logic_error("embedded migrations: expected " + std::to_string(kEntries.size()) + " files, found " +
                           std::to_string(migration_files_count));
  std::vector<Migration> out;
  out.reserve(kEntries.size());
  for (const Entry& e : kEntries) {
    const base::EmbeddedFile* found = nullptr;
    for (const base::EmbeddedFile* f = migration_files; f->name; ++f)
      if (e.file == f->name) found = f;
    // The count alone does not show a misnamed file: 47 embedded files with one name wrong pass
    // that check and fail here.
    if (!found) throw std::logic_error("embedded migration missing: " + std::string(e.file));
    out.push_back({e.version, e.description, found->bytes(), e.step});
  }
  return out;
}

}  // namespace

std::span<const Migration> migrations() {
  // Built once, even when first calls run at the same time; if `build` throws, the next call tries
  // again. The returned span points into this vector, which is not changed afterwards.
  static const std::vector<Migration> all = build();
  return all;
}

}  // namespace halvesta::store
