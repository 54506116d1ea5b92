#pragma once
// Commands that need the user to choose a place or leave for the system browser: the project
// export, written where the save or folder dialog says, and the opener of a shared review page.
// The dialogs run on the blocking worker of the command, which waits for the answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "images/export.h"
#include "platform/browser.h"
#include "platform/dialogs.h"
#include "store/db.h"

namespace halvesta::shell {

// What the page follows of a long export: progress messages ({"written", "estimate"} in bytes, at
// most about a hundred of them) and a cancel by the id it gave the export ("cancel_export").
struct ExportFollow {
  std::optional<std::string> export_id;
  std::function<void(const json::Value&)> progress;
};

// "export_project": the format is checked before the project is read, the project must be active,
// then the dialog and the export; nothing when the user cancels the dialog or the export. The view
// is the kept one (its events compacted): only the JSON document reads the events, streamed from
// the rows up to the view's latest event.
std::optional<images::exports::ExportReceipt> export_project(const store::Store& store, platform::Dialogs& dialogs,
                                                             const std::string& project_id, const std::string& format,
                                                             bool include_paths, const ExportFollow& follow = {});
// Asks the running export with this id to stop: true only when it will then leave nothing and
// reply null; false when none runs under the id or it is already taking its name.
bool cancel_export(const std::string& export_id);
// About the bytes an export of the project writes in the format ({"bytes"}): the JSON document's
// size from its history's stored sizes, the other formats' from what they render or embed. The
// project's failures as "export_project".
json::Value estimate_export(const store::Store& store, const std::string& project_id, const std::string& format);

// The dialog step of the export: a save dialog for the file formats (default name "corvalen-" +
// project id + extension), a folder dialog for the folder formats, in which a new folder
// "halvesta-" + format + "-" + project id + "-" + a new id is made. With `rows` the JSON document
// is streamed with its events from them (`write_export`); without, `project` is whole.
std::optional<images::exports::ExportReceipt> export_with_dialog(
    const store::Project& project, std::string_view format, bool include_paths, platform::Dialogs& dialogs,
    const std::optional<images::exports::EventRows>& rows = std::nullopt,
    const images::exports::ExportProgress& progress = {});

// The shared review page in the system browser; "BROWSER_OPEN_FAILED" "无法打开系统浏览器" when it
// could not be handed on.
void open_review_link(platform::BrowserOpener& browser, const std::string& url);

}  // namespace halvesta::shell
