/*
 * Turns a publication's layout into a CSV worklist, one row for each photo frame and text box, and
 * saves it where the user chooses. `export_worklist` reads the layout, renders the whole text in
 * memory and collects the project's photo paths before the dialog opens, so no transaction is held
 * while the user decides. The chosen path then goes to `write`, which refuses protected files and
 * hands the content to the durable writer. A cancelled dialog gives no receipt and writes nothing.
 */
#include "publishing/publication_export.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "images/background.h"
#include "images/durable_output.h"
#include "images/image_pipeline.h"
#include "platform/paths.h"
#include "publishing/publication_preflight.h"
#include "store/domain.h"
#include "store/kept_view.h"

namespace halvesta::publishing::publication_export {
namespace {

namespace fs = std::filesystem;

// Fifteen columns, whose order `frame_line` and `text_line` repeat by hand with literal commas; a
// new column has to be added in all three places.
constexpr std::string_view kHeader =
    "page_number,side,kind,id,x_mm,y_mm,width_mm,height_mm,delivered_width_px,delivered_height_px,effective_ppi,"
    "crop_zoom,fit_mode,text,asset_id";

// Two decimals from the exact binary value (the C library rounds exactly, ties to even), then
// trailing zeros and point dropped; empty when not finite.
std::string number(double v) {
  if (!std::isfinite(v)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  // There are always two decimals here, so the loop stops at the point at the latest: "300.00"
  // becomes "300." and then "300", and "12.50" becomes "12.5".
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Quotes only when the field holds a comma, quote or line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string csv_quote(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out += '"';
}

// A caption a spreadsheet would run as a formula gets a leading apostrophe.
std::string caption_field(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    return csv_quote("'" + std::string(text));
  return csv_quote(text);
}

// Gives an empty caption for unreadable JSON or a `text` that is missing or not a string, so one
// odd box does not stop the export.
std::string caption(const std::string& content_json) {
  try {
    const json::Value v = json::parse(content_json);
    if (v.is_object()) {
      auto it = v.find("text");
      if (it != v.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const json::JsonError&) {
  }
  return {};
}

// Reading order: top to bottom, then left to right, then by id. Positions are rounded to whole
// millimetres first, so frames at y 10.2 and 10.4 count as one row and are ordered by x. The
// pointers refer into `boxes`, which must outlive the result.
template <typename Box>
std::vector<const Box*> ordered(const std::vector<Box>& boxes) {
  std::vector<const Box*> out;
  out.reserve(boxes.size());
  for (const Box& b : boxes) out.push_back(&b);
  const auto key = [](const Box* b) { return std::make_tuple(std::llround(b->y_mm), std::llround(b->x_mm)); };
  std::stable_sort(out.begin(), out.end(), [&](const Box* a, const Box* b) {
    const auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return a->id < b->id;
  });
  return out;
}

std::string page_fields(const LayoutPage& p) { return std::to_string(p.page_number) + "," + csv_quote(p.side); }

std::string box_fields(std::string_view kind, const std::string& id, double x, double y, double w, double h) {
  return "," + std::string(kind) + "," + csv_quote(id) + "," + number(x) + "," + number(y) + "," + number(w) + "," +
         number(h);
}

// Without a source the pixel size and ppi stay empty but their commas remain, which keeps the
// later columns in place. The text column is empty for a frame.
std::string frame_line(const LayoutPage& p, const LayoutFrame& f) {
  std::string line = page_fields(p) + box_fields("frame", f.id, f.x_mm, f.y_mm, f.width_mm, f.height_mm) + ",";
  if (f.source) {
    const auto [w, h] = publication_preflight::delivered_size(*f.source);
    line += number(static_cast<double>(w)) + "," + number(static_cast<double>(h)) + ",";
    if (const std::optional<double> ppi = publication_preflight::effective_ppi(f)) line += number(*ppi);
  } else {
    line += ",,";
  }
  line += "," + number(f.crop_zoom) + "," + csv_quote(f.fit_mode) + ",," + csv_quote(f.asset_id.value_or(""));
  return line;
}

std::string text_line(const LayoutPage& p, const LayoutText& t) {
  return page_fields(p) + box_fields("text", t.id, t.x_mm, t.y_mm, t.width_mm, t.height_mm) + ",,,,,," +
         caption_field(caption(t.content_json)) + ",";
}

// The first `n` Unicode scalars of valid UTF-8 text.
std::string_view first_scalars(std::string_view text, std::size_t n) {
  // Skips UTF-8 continuation bytes and stops at the first byte of scalar `n` + 1, so no character
  // is cut in half: two scalars of "aéb" are its first three bytes.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return text.substr(0, i);
}

}  // namespace

// The leading bytes are the UTF-8 byte order mark, by which spreadsheet programs such as Excel
// recognise the encoding; without it Chinese captions may come out garbled.
std::string render_worklist(const PublicationLayout& layout) {
  std::string out = "\xEF\xBB\xBF";
  out += kHeader;
  out += "\r\n";
  for (const LayoutPage& page : layout.pages) {
    for (const LayoutFrame* f : ordered(page.frames)) out += frame_line(page, *f) + "\r\n";
    for (const LayoutText* t : ordered(page.texts)) out += text_line(page, *t) + "\r\n";
  }
  return out;
}

// Path separators, colons and NUL become hyphens before trimming, so a title cannot add a folder
// to the name. The 80-character limit applies to the title part alone.
std::string file_name(std::string_view title) {
  std::string replaced;
  for (char c : title) replaced += (c == '/' || c == ':' || c == '\\' || c == '\0') ? '-' : c;
  const std::string_view trimmed = base::trim_unicode(replaced);
  if (trimmed.empty()) return "worklist-publication.csv";
  return "worklist-" + std::string(first_scalars(trimmed, 80)) + ".csv";
}

images::exports::ExportReceipt write(std::string_view content, const fs::path& path, const Recorded& recorded) {
  if (!path.is_absolute()) throw AppError("INVALID_PATH", "导出路径必须来自系统保存对话框");
  // Refused before any folder is made for it.
  images::durable::refuse_protected(path, recorded);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw AppError("INVALID_PATH", "无法准备导出目录：" + ec.message());
  }
  // Through the durable writer: whole and synced under its name before the receipt, or nothing
  // new there; a file already under the name is replaced as a whole, never part of it, unless it
  // is one the writer never replaces (an original, a sidecar, the store).
  try {
    images::durable::Follow follow;
    follow.recorded = recorded;
    images::durable::NewFile file(path, follow, true);
    file.write(content);
    const images::durable::Written written = file.commit();
    return {base::lossy_utf8(path.native()), written.sha256, written.bytes};
  } catch (const AppError& e) {
    // Only file failures are reworded as an export error, with their general prefix removed so
    // that the message does not carry two; refusals keep their own code.
    if (e.code() != "FILE_IO") throw;
    constexpr std::string_view kPrefix = "文件操作失败：";
    const std::string_view text = std::string_view(e.message()).starts_with(kPrefix)
                                      ? std::string_view(e.message()).substr(kPrefix.size())
                                      : std::string_view(e.message());
    throw AppError("EXPORT", "写入作品清单失败：" + std::string(text));
  }
}

std::optional<images::exports::ExportReceipt> save_with_dialog(platform::Dialogs& dialogs, std::string_view content,
                                                               const std::string& default_name,
                                                               const Recorded& recorded) {
  platform::DialogRequest request;
  request.kind = platform::DialogKind::Save;
  request.title = "导出作品清单（选择新的文件名）";
  request.default_name = default_name;
  request.filters = {{"作品清单 CSV", {"csv"}}};
  const platform::DialogAnswer answer = dialogs.show(request);
  // No answer or an empty one means the user cancelled, which is not an error.
  if (!answer || answer->empty()) return std::nullopt;
  const std::string& chosen = answer->front();
  if (chosen.empty() || chosen.front() != '/' || !platform::is_path_text(chosen))
    throw AppError("INVALID_PATH", "所选位置不是本地文件路径：" + chosen);
  return write(content, fs::path(chosen), recorded);
}

}  // namespace halvesta::publishing::publication_export

namespace halvesta::publishing {

std::optional<images::exports::ExportReceipt> export_worklist(const store::Store& store, platform::Dialogs& dialogs,
                                                              std::string_view project_id,
                                                              std::string_view publication_id) {
  const PublicationLayout layout = publication_layout(store, project_id, publication_id);
  const std::string content = publication_export::render_worklist(layout);
  const std::string name = publication_export::file_name(layout.publication.title);
  // The project's photos, whose files the worklist never replaces.
  std::shared_ptr<const store::Project> view;
  {
    store::Lease db = store.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    view = store::kept_view_unchecked(db, std::string(project_id), false);
    tx.commit();
  }
  // Borrows `view`, and the background job borrows it in turn along with the other locals, so they
  // must live until the job has returned.
  const publication_export::Recorded recorded = [&view](const std::function<void(const std::string&)>& each) {
    for (const store::Photo& photo : view->photos)
      for (const std::string* path : {&photo.originalPath, &photo.thumbnailPath, &photo.previewPath}) each(*path);
  };
  return images::background([&] { return publication_export::save_with_dialog(dialogs, content, name, recorded); });
}

}  // namespace halvesta::publishing
