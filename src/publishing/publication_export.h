#pragma once
// The production worklist: the CSV text of a layout, its proposed file name, the atomic write,
// and the save-dialog step of "pub_export".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "images/export.h"
#include "platform/dialogs.h"
#include "publishing/publication_versions.h"

namespace halvesta::publishing::publication_export {

// BOM, header, then per page its frames and then its text boxes, each group ordered by rounded
// y, rounded x and id; CR LF after every line.
std::string render_worklist(const PublicationLayout& layout);
// "worklist-" + the title with "/", ":", "\" and NUL as "-", trimmed, at most 80 characters
// ("publication" when empty) + ".csv".
std::string file_name(std::string_view title);
// The files of the project (`durable::Follow::recorded`) a worklist never takes the place of.
using Recorded = std::function<void(const std::function<void(const std::string&)>& each)>;
// Writes through the durable writer (a hidden file beside `path`, synced, then renamed over the
// path), so a failure leaves any existing file as it was and nothing new; the receipt's digest is
// of the bytes on the disk. A path that is a recorded file, a sidecar or in the program's own
// folder is refused ("ORIGINAL_PROTECTED") and left as it was.
images::exports::ExportReceipt write(std::string_view content, const std::filesystem::path& path,
                                     const Recorded& recorded = nullptr);
// Asks for the location; nothing when cancelled.
std::optional<images::exports::ExportReceipt> save_with_dialog(platform::Dialogs& dialogs, std::string_view content,
                                                               const std::string& default_name,
                                                               const Recorded& recorded = nullptr);

}  // namespace halvesta::publishing::publication_export

namespace halvesta::publishing {
// "pub_export": the current layout rendered before the dialog opens.
std::optional<images::exports::ExportReceipt> export_worklist(const store::Store& store, platform::Dialogs& dialogs,
                                                              std::string_view project_id,
                                                              std::string_view publication_id);
}  // namespace halvesta::publishing
