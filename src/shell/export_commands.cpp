#include "shell/export_commands.h"

#include "images/background.h"
#include "shell/file_selections.h"
#include "shell/product_links.h"
#include "store/project_view.h"

namespace halvesta::shell {

std::optional<images::exports::ExportReceipt> export_project(const store::Store& store, platform::Dialogs& dialogs,
                                                             const std::string& project_id, const std::string& format,
                                                             bool include_paths) {
  images::exports::destination(format);
  const store::Project project = store::snapshot(store, project_id, false);
  return images::background([&] { return export_with_dialog(project, format, include_paths, dialogs); });
}

std::optional<images::exports::ExportReceipt> export_with_dialog(const store::Project& project,
                                                                 std::string_view format, bool include_paths,
                                                                 platform::Dialogs& dialogs) {
  const std::optional<std::string> extension = images::exports::destination(format);
  platform::DialogRequest request;
  if (extension) {
    request.kind = platform::DialogKind::Save;
    request.title = "导出编辑快照（选择新的文件名）";
    request.default_name = "corvalen-" + project.id + "." + *extension;
    request.filters = {{"导出文件", {*extension}}};
  } else {
    request.kind = platform::DialogKind::Folder;
    request.title = "选择导出的父文件夹（将在其中新建文件夹）";
  }
  const platform::DialogAnswer answer = dialogs.show(request);
  if (!answer || answer->empty()) return std::nullopt;
  std::filesystem::path path = local_paths({answer->front()}).front();
  if (!extension) path /= "halvesta-" + std::string(format) + "-" + project.id + "-" + store::id();
  return images::exports::write_with_options(project, format, path, include_paths);
}

void open_review_link(platform::BrowserOpener& browser, const std::string& url) {
  try {
    product_links::open_system_url(browser, url);
  } catch (const AppError&) {
    throw AppError("BROWSER_OPEN_FAILED", "无法打开系统浏览器");
  }
}

}  // namespace halvesta::shell
