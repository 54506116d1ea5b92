#include "shell/export_commands.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/heap.h"
#include "images/background.h"
#include "images/shared_export.h"
#include "shell/file_selections.h"
#include "shell/product_links.h"
#include "store/kept_view.h"
#include "store/project_view.h"

namespace halvesta::shell {
namespace {

// The exports that run under an id the page gave, each with its stop switch.
class RunningExports {
 public:
  std::shared_ptr<images::durable::StopSwitch> start(const std::string& id) {
    std::lock_guard lock(mu_);
    auto stop = std::make_shared<images::durable::StopSwitch>();
    running_[id] = stop;
    return stop;
  }
  void end(const std::string& id, const std::shared_ptr<images::durable::StopSwitch>& stop) {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end() && it->second == stop) running_.erase(it);
  }
  // True only when the export will leave nothing and answer as cancelled: false once it is
  // taking its name, and for none running under the id.
  bool cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = running_.find(id);
    return it != running_.end() && it->second->request();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<images::durable::StopSwitch>> running_;
};

RunningExports& running() {
  static RunningExports exports;
  return exports;
}

// The kept view of an active project (its events compacted), the originals' presence checked
// again when `presence` (for a format that writes it), and with `cursor` its latest event's row
// (for the JSON document), read in one transaction.
struct ViewAt {
  std::shared_ptr<const store::Project> view;
  std::int64_t cursor = 0;
};
ViewAt view_at(const store::Store& store, const std::string& project_id, bool presence, bool cursor) {
  store::Lease db = store.lease();
  store::Transaction tx(db, store::Transaction::Mode::Deferred);
  ViewAt at{presence ? store::kept_view(db, project_id, false, true) : store::kept_view_unchecked(db, project_id, false),
            cursor ? store::last_event_row(db, project_id) : 0};
  tx.commit();
  return at;
}

std::uint64_t estimate_of(const store::Store& store, const ViewAt& at, std::string_view format, bool include_paths) {
  std::size_t events = 0;
  if (format == "json") {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    events = store::events_text_size(db, at.view->id, at.cursor);
    tx.commit();
  }
  return images::exports::size_estimate(*at.view, format, include_paths, events);
}

}  // namespace

std::optional<images::exports::ExportReceipt> export_project(const store::Store& store, platform::Dialogs& dialogs,
                                                             const std::string& project_id, const std::string& format,
                                                             bool include_paths, const ExportFollow& follow) {
  images::exports::destination(format);
  // The heap's free pages go back first: the export's pages and buffers then take memory the
  // process already gave back rather than adding to what earlier commands left in the heap.
  base::give_back_free_heap();
  const ViewAt at = view_at(store, project_id, images::exports::writes_presence(format), format == "json");
  // A shared copy the media policy refuses is refused by its writing, once its dialog has been
  // answered, so the answer is this export's; nothing is counted for it meanwhile.
  const bool refused = format == "shared" && !images::shared_export::shareable_count(*at.view);
  images::exports::ExportProgress progress;
  progress.estimate = refused ? 0 : estimate_of(store, at, format, include_paths);
  std::shared_ptr<images::durable::StopSwitch> stop;
  if (follow.export_id) progress.stop = stop = running().start(*follow.export_id);
  if (follow.progress) {
    // About a hundred messages over the whole export, none closer than a mebibyte but the first,
    // so that every form shows its estimate as soon as it writes.
    const std::uint64_t estimate = progress.estimate;
    const std::uint64_t every = std::max<std::uint64_t>(estimate / 100, std::uint64_t{1} << 20);
    auto last = std::make_shared<std::optional<std::uint64_t>>();
    progress.written = [estimate, every, last, send = follow.progress](std::uint64_t written) {
      if (*last && written - **last < every) return;
      *last = written;
      send(json::Value{{"written", written}, {"estimate", std::max(estimate, written)}});
    };
  }
  struct Ended {
    const std::optional<std::string>& id;
    const std::shared_ptr<images::durable::StopSwitch>& stop;
    ~Ended() {
      if (id) running().end(*id, stop);
      // What the export held (a long history's pages, its buffers) goes back to the system rather
      // than staying in the heap between blocks still in use.
      base::give_back_free_heap();
    }
  } ended{follow.export_id, stop};
  return images::background([&] {
    return export_with_dialog(*at.view, format, include_paths, dialogs, images::exports::EventRows{store, at.cursor},
                              progress);
  });
}

bool cancel_export(const std::string& export_id) { return running().cancel(export_id); }

json::Value estimate_export(const store::Store& store, const std::string& project_id, const std::string& format) {
  images::exports::destination(format);
  const ViewAt at = view_at(store, project_id, false, format == "json");
  if (format == "shared") images::shared_export::require_shareable_count(*at.view);
  return json::Value{{"bytes", estimate_of(store, at, format, false)}};
}

std::optional<images::exports::ExportReceipt> export_with_dialog(const store::Project& project,
                                                                 std::string_view format, bool include_paths,
                                                                 platform::Dialogs& dialogs,
                                                                 const std::optional<images::exports::EventRows>& rows,
                                                                 const images::exports::ExportProgress& progress) {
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
  if (rows) return images::exports::write_export(project, format, path, include_paths, *rows, progress);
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
