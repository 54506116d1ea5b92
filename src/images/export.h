#pragma once
// Project export: a copy of one project's editing state written to a place the user picked in a
// system dialog, as a JSON document, a CSV list, an HTML contact sheet, an HTML print reference,
// a sidecar folder or a shared copy folder. An export carries editing metadata and derived images
// only, never an original; local paths only when asked for. It never writes over an original or
// a derived file of the cache, never replaces an existing file, and never reuses a folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "images/durable_output.h"
#include "store/db.h"
#include "store/domain.h"

#include "images/export.records.h"

namespace halvesta::images::exports {

// {path, sha256, bytes} in this order.
json::Ordered to_json(const ExportReceipt& receipt);

// The extension a format's save dialog offers ("json", "csv", "html"), nothing for the folder
// formats "sidecar" and "shared"; "INVALID_INPUT" "导出格式不合法" for any other text.
std::optional<std::string> destination(std::string_view format);

// Whether the format writes the photos' `isMissing` (the JSON document, the CSV and the sidecar
// folder): only those need the originals' presence checked before they are written.
bool writes_presence(std::string_view format);

// The complete bytes of a single-file export ("json", "csv", "html", "print").
std::string render_with_options(const store::Project& project, std::string_view format, bool include_paths);
// Writes the export at `path` (a new file, or the new folder of a folder format) after checking
// that the path is absolute and is none of the photos' originals, thumbnails or previews.
ExportReceipt write_with_options(const store::Project& project, std::string_view format,
                                 const std::filesystem::path& path, bool include_paths);
// Where the JSON document's events come from when it is streamed: the store's rows up to
// `cursor` (the view's latest event), read a page at a time.
struct EventRows {
  store::Store store;
  std::int64_t cursor = 0;
  std::size_t page_bytes = std::size_t{4} << 20;  // the texts read at a time
};
// What a long export tells and asks as it goes: the bytes written so far, its stop, its estimate.
using ExportProgress = durable::Follow;
// `write_with_options` for a view whose events are compacted (the kept view): the JSON document,
// with the same bytes `render_with_options` gives for the whole view, is streamed into the file
// (memory for one page of events whatever the history, time in proportion to the bytes); the
// other formats read nothing of the events and stream what they render. Every format is written
// through the durable writer, so a failure, a full disk or a stop leaves nothing under the chosen
// name. None when `progress` stopped it.
std::optional<ExportReceipt> write_export(const store::Project& view, std::string_view format,
                                          const std::filesystem::path& path, bool include_paths,
                                          const EventRows& rows, const ExportProgress& progress = {});
// About the bytes the streamed JSON document of `view` with the events `events_text` (their texts'
// compact size, `store::events_text_size`) writes.
std::uint64_t json_size_estimate(const store::Project& view, std::uint64_t events_text);
// About the bytes an export of `view` in `format` writes (for the JSON document with `events_text`
// as `json_size_estimate`): the CSV list and the sidecar files counted as rendered, the HTML
// formats from their embedded images' sizes, the shared copy from its previews'.
std::uint64_t size_estimate(const store::Project& view, std::string_view format, bool include_paths,
                            std::uint64_t events_text);

// Removes the local-path keys ("originalPath", "thumbnailPath", "previewPath", "sidecarPath" and
// their snake-case forms) from every object at every depth.
void redact_paths(json::Value& value);

// "&", "<", ">", '"' and "'" as HTML entities.
std::string escape(std::string_view text);
// One CSV data field: defused with a leading apostrophe when it begins with "=", "+", "-", "@",
// a tab or a carriage return, inner quotes doubled, enclosed in double quotes.
std::string csv_field(std::string_view text);
// index (at least three digits) + "-" + the file stem of the photo's name + ".json".
std::string sidecar_file_name(std::int64_t index, std::string_view name);
// The 1-based place of the first sequence entry naming the photo.
std::optional<std::int64_t> sequence_position(const store::Project& project, std::string_view photo_id);

// The path as reply text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace halvesta::images::exports
