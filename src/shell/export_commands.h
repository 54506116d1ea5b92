#pragma once
// Commands that need the user to choose a place or leave for the system browser: the project
// export, written where the save or folder dialog says, and the opener of a shared review page.
// The dialogs run on the blocking worker of the command, which waits for the answer.
#include <optional>
#include <string>
#include <string_view>

#include "images/export.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "store/db.h"

namespace halvesta::shell {

// "export_project": the format is checked before the project is read, the project must be active,
// then the dialog and the export; nothing when the user cancels the dialog.
std::optional<images::exports::ExportReceipt> export_project(const store::Store& store, platform::Dialogs& dialogs,
                                                             const std::string& project_id, const std::string& format,
                                                             bool include_paths);
// The dialog step of the export: a save dialog for the file formats (default name "corvalen-" +
// project id + extension), a folder dialog for the folder formats, in which a new folder
// "halvesta-" + format + "-" + project id + "-" + a new id is made.
std::optional<images::exports::ExportReceipt> export_with_dialog(const store::Project& project,
                                                                 std::string_view format, bool include_paths,
                                                                 platform::Dialogs& dialogs);

// The shared review page in the system browser; "BROWSER_OPEN_FAILED" "无法打开系统浏览器" when it
// could not be handed on.
void open_review_link(platform::BrowserOpener& browser, const std::string& url);

}  // namespace halvesta::shell
