/*
 * Turns the user's answers in system file dialogs into paths the program may use. choose_import
 * files the chosen paths under a fresh token in a SelectionRegistry, and take_for later redeems
 * that token once, for the same project. relink_pick needs no token and prepares the one chosen
 * photo at once. Both pass the answer through local_paths, which accepts absolute paths only.
 */
#include "shell/file_selections.h"

#include <utility>

#include "platform/paths.h"
#include "store/project_view.h"

namespace halvesta::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportTitle = "选择照片，原文件只读引用";
constexpr std::string_view kRelinkTitle = "重新定位原图（必须为同一文件）";

// A dialog whose worker failed outright (not an answer of the user).
platform::DialogAnswer show(platform::Dialogs& dialogs, const platform::DialogRequest& request) {
  try {
    return dialogs.show(request);
  } catch (const AppError&) {
    // Passed on unchanged to keep its own code; other standard exceptions become "DIALOG".
    throw;
  } catch (const std::exception& e) {
    throw AppError("DIALOG", e.what());
  }
}

}  // namespace

void SelectionRegistry::insert(const std::string& token, FileSelection selection) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(token, std::move(selection));
}

std::optional<FileSelection> SelectionRegistry::take(std::string_view token) {
  // Finding and erasing under one lock means two callers with the same token cannot both get the
  // selection.
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  FileSelection selection = std::move(it->second);
  entries_.erase(it);
  return selection;
}

FileSelection SelectionRegistry::take_for(std::string_view token, std::string_view project_id) {
  // The token is spent before the project is compared, so after a mismatch a second try with the
  // right project finds nothing.
  std::optional<FileSelection> selection = take(token);
  if (!selection) throw AppError("PATH_NOT_AUTHORIZED", "请先通过系统文件选择器授权照片路径");
  if (selection->project_id != project_id) throw AppError("PATH_NOT_AUTHORIZED", "文件授权不属于此项目");
  return std::move(*selection);
}

platform::DialogFilter photo_filter() {
  return {"照片",
          {"jpg", "jpeg", "png", "webp", "tif", "tiff", "heic", "heif", "dng", "cr2", "cr3", "nef", "arw", "raf",
           "orf", "rw2", "raw"}};
}

std::vector<fs::path> local_paths(const std::vector<std::string>& items) {
  std::vector<fs::path> paths;
  for (const std::string& item : items) {
    // The empty test comes first because front() needs a character. One bad item throws, so no
    // partial list is returned.
    if (item.empty() || item.front() != '/' || !platform::is_path_text(item))
      throw AppError("INVALID_PATH", "所选位置不是本地文件路径：" + item);
    paths.emplace_back(item);
  }
  return paths;
}

std::optional<std::string> choose_import(const store::Store& store, SelectionRegistry& selections,
                                         platform::Dialogs& dialogs, const std::string& project_id, bool folder) {
  // An unknown or archived project opens no dialog.
  store::snapshot(store, project_id, false, store::EventTexts::Compact);
  platform::DialogRequest request;
  request.title = kImportTitle;
  request.kind = folder ? platform::DialogKind::Folder : platform::DialogKind::OpenFiles;
  if (!folder) request.filters.push_back(photo_filter());
  const platform::DialogAnswer answer = show(dialogs, request);
  if (!answer) return std::nullopt;
  // Paths are checked before a token exists, so a refused one leaves nothing in the registry.
  FileSelection selection{project_id, local_paths(*answer)};
  const std::string token = store::id();
  selections.insert(token, std::move(selection));
  return token;
}

std::optional<images::PreparedPhoto> relink_pick(platform::Dialogs& dialogs, const fs::path& cache_dir) {
  platform::DialogRequest request;
  request.kind = platform::DialogKind::OpenFile;
  request.title = kRelinkTitle;
  request.filters.push_back(photo_filter());
  const platform::DialogAnswer answer = show(dialogs, request);
  // An empty answer counts as cancelled, which also keeps front() valid below.
  if (!answer || answer->empty()) return std::nullopt;
  return images::prepare(local_paths({answer->front()}).front(), cache_dir);
}

}  // namespace halvesta::shell
