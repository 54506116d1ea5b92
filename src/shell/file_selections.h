#pragma once
// The file-selection registry and the system dialogs through which the user picks photos: the
// import pick ("choose_import"), whose result waits in the registry under a one-time token for
// "import_photos", and the relink picker, which hands its one file straight on.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/image_pipeline.h"
#include "platform/dialogs.h"
#include "store/db.h"

namespace halvesta::shell {

// What one "choose_import" picked: one folder, or one or more files, as the dialog returned them.
struct FileSelection {
  std::string project_id;
  std::vector<std::filesystem::path> paths;
};

// Picks waiting for their import, by token; in memory only, without expiry.
class SelectionRegistry {
 public:
  void insert(const std::string& token, FileSelection selection);
  // Removes the token's entry and hands it over; nothing when there is none.
  std::optional<FileSelection> take(std::string_view token);
  // `take` for an import into `project_id`: the token is spent whatever the outcome. Fails with
  // "PATH_NOT_AUTHORIZED" for an unknown token or a selection made for another project.
  FileSelection take_for(std::string_view token, std::string_view project_id);

 private:
  std::mutex mu_;
  std::map<std::string, FileSelection, std::less<>> entries_;
};

// The photo filter of the pick dialogs: "照片" over the seventeen supported extensions.
platform::DialogFilter photo_filter();

// The local paths of the picked items; "INVALID_PATH" when an item is not an absolute local path.
std::vector<std::filesystem::path> local_paths(const std::vector<std::string>& items);

// "choose_import": for an active project, opens the folder chooser (`folder`) or the multi-file
// chooser and stores the pick under a new token, which it answers; nothing when cancelled. A
// dialog that fails is "DIALOG".
std::optional<std::string> choose_import(const store::Store& store, SelectionRegistry& selections,
                                         platform::Dialogs& dialogs, const std::string& project_id, bool folder);

// The relink file picker: one file picked in the open-file dialog, prepared into `cache_dir`;
// nothing when cancelled.
std::optional<images::PreparedPhoto> relink_pick(platform::Dialogs& dialogs, const std::filesystem::path& cache_dir);

}  // namespace halvesta::shell
