#include "images/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json_reindent.h"
#include "base/record.h"
#include "base/runtime.h"
#include "base/text.h"
#include "images/image_pipeline.h"
#include "images/durable_output.h"
#include "images/shared_export.h"
#include "store/project_view.h"

namespace halvesta::images::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonWarning = "仅含本地文件引用与编辑元数据，不包含原始照片二进制";
constexpr std::string_view kSidecarNotice = "侧车仅含编辑元数据，不含图像；原图永不修改";

bool is_folder_format(std::string_view format) { return format == "sidecar" || format == "shared"; }

std::string embedded_jpeg(const std::string& path);

// The local-path keys an export without paths leaves out at every depth.
const std::initializer_list<std::string_view> kPathKeys = {
    "originalPath", "thumbnailPath", "previewPath", "sidecarPath",
    "original_path", "thumbnail_path", "preview_path", "sidecar_path"};

// Where a format's bytes go as they are rendered: a string, a file, a count.
struct Sink {
  std::function<void(std::string_view)> text;
  // An image file embedded as a Base64 data URL; without it, read and encoded into `text`.
  std::function<void(const std::string& path)> image = nullptr;
  void operator()(std::string_view bytes) const { text(bytes); }
  void embed(const std::string& path) const { image ? image(path) : text(embedded_jpeg(path)); }
};

AppError invalid_format() { return AppError("INVALID_INPUT", "导出格式不合法"); }

// A JSON text as a value; null when absent or not JSON.
json::Value parsed_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  try {
    return json::parse(*text);
  } catch (const json::JsonError&) {
    return nullptr;
  }
}

std::string pretty_or_export_error(const json::Value& value) {
  try {
    return json::pretty(value);
  } catch (const json::JsonError& e) {
    throw AppError("EXPORT", e.what());
  }
}

// The first photo of the view with each id, looked up once per export instead of once per
// sequence entry (a large project's sheet of a thousand kept photos would search 50,000 each).
class PhotosById {
 public:
  // Only the sequence's photos are looked up: the map holds those, filled in one pass over the
  // photos in which each id's first eight bytes are tried first (hashing every id of a large
  // project in full would cost more than the sheet).
  explicit PhotosById(const store::Project& project) {
    by_id_.reserve(project.sequence.size());
    std::unordered_set<std::uint64_t> heads;
    heads.reserve(project.sequence.size());
    for (const std::string& id : project.sequence) {
      by_id_.emplace(id, nullptr);
      heads.insert(head_of(id));
    }
    for (const store::Photo& p : project.photos)
      if (heads.contains(head_of(p.id)))
        if (const auto it = by_id_.find(p.id); it != by_id_.end() && !it->second) it->second = &p;
  }
  // "EXPORT" "序列包含失效照片" when there is none.
  const store::Photo& operator()(std::string_view id) const {
    const auto it = by_id_.find(id);
    if (it == by_id_.end() || !it->second) throw AppError("EXPORT", "序列包含失效照片");
    return *it->second;
  }

 private:
  static std::uint64_t head_of(std::string_view id) {
    std::uint64_t head = id.size();
    std::memcpy(&head, id.data(), std::min<std::size_t>(id.size(), sizeof head));
    return head;
  }
  std::unordered_map<std::string_view, const store::Photo*> by_id_;
};

// The sequence position of each photo id (its first entry), as `sequence_position` gives it.
class SequencePositions {
 public:
  explicit SequencePositions(const store::Project& project) {
    positions_.reserve(project.sequence.size());
    for (std::size_t i = 0; i < project.sequence.size(); ++i)
      positions_.emplace(project.sequence[i], static_cast<std::int64_t>(i + 1));
  }
  std::optional<std::int64_t> operator()(std::string_view id) const {
    const auto it = positions_.find(id);
    return it == positions_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  }

 private:
  std::unordered_map<std::string_view, std::int64_t> positions_;
};

json::Value event_value(const store::DecisionEvent& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["photoId"] = e.photoId ? json::Value(*e.photoId) : json::Value(nullptr);
  out["actor"] = e.actor;
  out["type"] = e.kind;
  out["previous"] = parsed_or_null(e.previousJson);
  out["next"] = parsed_or_null(e.nextJson);
  out["reason"] = e.reason ? json::Value(*e.reason) : json::Value(nullptr);
  out["context"] = parsed_or_null(e.contextJson);
  out["at"] = e.at;
  return out;
}

// The top-level members the JSON document sets beside the view's own.
void set_document_members(json::Value& doc, bool include_paths) {
  doc["schemaVersion"] = 2;
  doc["includesLocalPaths"] = include_paths;
  doc["exportedAt"] = store::timestamp();
  doc["warning"] = kJsonWarning;
}

std::string render_json(const store::Project& project, bool include_paths) {
  json::Value doc;
  try {
    doc = store::to_value(project);
  } catch (const std::exception& e) {
    throw AppError("EXPORT", e.what());
  }
  json::Value events = json::Value::array();
  for (const store::DecisionEvent& e : project.events) events.push_back(event_value(e));
  set_document_members(doc, include_paths);
  doc["events"] = std::move(events);
  if (!include_paths) redact_paths(doc);
  return pretty_or_export_error(doc);
}

// `text` (pretty-printed at the top level) written where the caller stands `depth` levels deep:
// every line after its first indented by two spaces a level.
void append_indented(std::string& out, std::string_view text, std::size_t depth) {
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    out.append(text, from, nl + 1 - from);
    out.append(depth * 2, ' ');
    from = nl + 1;
  }
  out.append(text, from, std::string_view::npos);
}

// The members (or elements) of a non-empty container as `json::pretty` lays them out `depth`
// levels deep, each one's value written by `write(it)`.
template <class Write>
void append_container(std::string& out, const json::Value& value, std::size_t depth, Write&& write) {
  const bool object = value.is_object();
  out += object ? '{' : '[';
  // A value's members are in key order, as the writer lists them.
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += it == value.begin() ? "\n" : ",\n";
    out.append((depth + 1) * 2, ' ');
    if (object) {
      out += pretty_or_export_error(json::Value(it.key()));
      out += ": ";
    }
    write(it);
  }
  out += '\n';
  out.append(depth * 2, ' ');
  out += object ? '}' : ']';
}

// `value` as `json::pretty` writes it `depth` levels deep, its containers `levels` deep written
// member by member with `between` after each (where a long text goes to the file), the rest whole.
void append_pretty(std::string& out, const json::Value& value, std::size_t depth, int levels,
                   const std::function<void()>& between) {
  if (levels == 0 || !(value.is_object() || value.is_array()) || value.empty()) {
    append_indented(out, pretty_or_export_error(value), depth);
    return;
  }
  append_container(out, value, depth, [&](json::Value::const_iterator it) {
    append_pretty(out, *it, depth + 1, levels - 1, between);
    between();
  });
}

// One edit state (an event's "previous" or "next") as `event_value` pretty-printed gives it
// `depth` levels deep. Most states are plain canonical text, written again straight from their
// bytes; any other is parsed (or null when it is not JSON), with the same bytes out.
std::string laid_state(const std::optional<std::string>& text, bool include_paths, std::size_t depth) {
  std::string out;
  // Laid out three levels in, a state takes about 1.85 times its text: its room taken at once, so
  // that a large one is not copied as it grows (twice its room held meanwhile).
  if (text) out.reserve(text->size() * 2 + 4096);
  const bool written = text && (include_paths ? json::append_pretty_text(out, *text, depth)
                                              : json::append_pretty_text(out, *text, depth, kPathKeys));
  if (written) return out;
  json::Value state = parsed_or_null(text);
  if (!include_paths) redact_paths(state);
  append_pretty(out, state, depth, 2, [] {});
  return out;
}

// One event of the document, `depth` levels deep, as `event_value` pretty-printed gives it, but
// for the values of its two edit states, which `e` no longer holds: `out` gets the text before
// "next"'s value, between it and "previous"'s, and after, split at `at[0]` and `at[1]`. The states
// are laid out apart (`laid_state`): each the whole project's photos.
void event_around_states(std::string& out, const store::DecisionEvent& e, bool include_paths, std::size_t depth,
                         std::size_t (&at)[2]) {
  json::Value head = event_value(e);
  if (!include_paths) redact_paths(head);
  append_container(out, head, depth, [&](json::Value::const_iterator it) {
    // The members are in key order: "next" before "previous".
    if (it.key() == "next") return void(at[0] = out.size());
    if (it.key() == "previous") return void(at[1] = out.size());
    append_pretty(out, *it, depth + 1, 0, [] {});
  });
}

// Threads that lay out one page of events at once.
constexpr std::size_t kLayoutThreads = 8;
// The edit states' text laid out at once (each state laid out is about three times its text).
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
// The largest state laid out once for the two events that write it (a larger one is laid out for
// each, so that no more than one is held laid out).
constexpr std::size_t kSharedStateBytes = std::size_t{1} << 20;

// The file's writes made on a thread beside the rendering, in order, so that the next texts are
// laid out while the last ones reach the disk: small texts gathered a mebibyte at a time, at most
// kQueuedBytes waiting (or one text of any size when nothing else is). A failure of a write is
// thrown by the next call.
class WritesBeside {
 public:
  explicit WritesBeside(durable::NewFile& file) : file_(file), thread_([this] { run(); }) {}
  ~WritesBeside() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    moved_.notify_all();
    thread_.join();
  }
  WritesBeside(const WritesBeside&) = delete;
  WritesBeside& operator=(const WritesBeside&) = delete;

  void put(std::string_view bytes) {
    gathered_ += bytes;
    if (gathered_.size() >= kGathered) send(std::exchange(gathered_, {}));
  }
  // A text given whole: written as it is, without a copy, once it is long.
  void put(std::string&& text) {
    if (text.size() < kGathered) return put(std::string_view(text));
    if (!gathered_.empty()) send(std::exchange(gathered_, {}));
    send(std::move(text));
  }
  // Waits until everything given is written; what it waits for is the file's.
  void finish() {
    if (!gathered_.empty()) send(std::exchange(gathered_, {}));
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return failed_ || queued_ == 0; });
    if (failed_) std::rethrow_exception(failed_);
  }
  // Waits until nothing waits to be written, so that what comes next is not laid out beside a
  // long text still held.
  void drain() { finish(); }

 private:
  static constexpr std::size_t kGathered = std::size_t{1} << 20;
  static constexpr std::size_t kQueuedBytes = std::size_t{16} << 20;

  void send(std::string text) {
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return failed_ || queued_ == 0 || queued_ + text.size() <= kQueuedBytes; });
    if (failed_) std::rethrow_exception(failed_);
    queued_ += text.size();
    queue_.push_back(std::move(text));
    moved_.notify_all();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      moved_.wait(lock, [&] { return ended_ || (!queue_.empty() && !failed_); });
      if (ended_) return;
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::exception_ptr failed;
      try {
        file_.write(text);
      } catch (...) {
        failed = std::current_exception();
      }
      const std::size_t size = text.size();
      std::string().swap(text);
      lock.lock();
      queued_ -= size;
      if (failed) failed_ = failed;
      moved_.notify_all();
    }
  }

  durable::NewFile& file_;
  std::string gathered_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;  // the bytes given and not yet written
  bool ended_ = false;
  std::exception_ptr failed_;
  std::thread thread_;  // last: started once the rest is built
};

// The JSON document as `render_json` writes it, streamed into `file`: the view's members but its
// three long lists written from the document without them, then each element of "events",
// "photos" and "versions" pretty-printed on its own at its place, the events read from the rows a
// page at a time. Memory holds two pages of events (or two events) whatever the history.
void stream_json(const store::Project& view, const EventRows& rows, bool include_paths, durable::NewFile& file,
                 const ExportProgress& progress) {
  json::Value doc;
  try {
    store::Project head;
    head.id = view.id;
    head.archived = view.archived;
    head.title = view.title;
    head.brief = view.brief;
    head.revision = view.revision;
    head.updatedAt = view.updatedAt;
    head.tags = view.tags;
    head.sequence = view.sequence;
    head.history = view.history;
    doc = store::to_value(head);
  } catch (const std::exception& e) {
    throw AppError("EXPORT", e.what());
  }
  set_document_members(doc, include_paths);
  if (!include_paths) redact_paths(doc);
  const std::string skeleton = pretty_or_export_error(doc);
  WritesBeside writes(file);
  std::string out;
  const auto step = [&] {
    writes.put(out);
    out.clear();
    if (progress.stop && progress.stop->requested()) throw durable::Stopped{};
  };
  const std::function<void()> between = [&] {
    if (out.size() >= (std::size_t{1} << 20)) step();
  };
  // Each element of a top-level list is two levels deep.
  const auto element = [&](bool first, json::Value value) {
    if (!include_paths) redact_paths(value);
    out += first ? "\n    " : ",\n    ";
    append_pretty(out, value, 2, 0, between);
  };
  std::size_t at = 0;
  // The document's top-level members each start a line two spaces in; deeper ones further in.
  for (const std::string_view list : {"events", "photos", "versions"}) {
    const std::string member = "\n  \"" + std::string(list) + "\": []";
    const std::size_t found = skeleton.find(member, at);
    if (found == std::string::npos) throw AppError("EXPORT", "导出文档缺少 " + std::string(list));
    out.append(skeleton, at, found + member.size() - 2 - at);
    at = found + member.size();
    bool empty = true;
    out += '[';
    if (list == "events") {
      // A page's edit states laid out on a few threads at once, a batch of at most kBatchBytes of
      // their text (or one state) at a time, then written in order with the rest of their events
      // around them, each state's text let go once written. An event's "previous" is most often the
      // "next" of the event after it (the one before it in time): a small one is laid out once for
      // both.
      const store::EventPage page = [&](std::vector<store::DecisionEvent>& events) {
        step();
        const std::size_t n = events.size();
        struct State {
          std::optional<std::string> text;
          std::string laid;
          int writes = 0;  // the times it is still to be written
        };
        std::vector<State> states;
        states.reserve(2 * n);
        constexpr std::size_t kNone = SIZE_MAX;
        std::vector<std::array<std::size_t, 2>> uses(n, {kNone, kNone});  // each event's "next" and "previous"
        for (std::size_t i = 0; i < n; ++i) {
          store::DecisionEvent& e = events[i];
          if (uses[i][0] == kNone) {
            uses[i][0] = states.size();
            states.push_back({std::move(e.nextJson), {}, 0});
          }
          const bool shared = i + 1 < n && e.previousJson && events[i + 1].nextJson &&
                              e.previousJson->size() <= kSharedStateBytes && *e.previousJson == *events[i + 1].nextJson;
          uses[i][1] = states.size();
          states.push_back({shared ? std::move(events[i + 1].nextJson) : std::move(e.previousJson), {}, 0});
          if (shared) uses[i + 1][0] = uses[i][1];
          e.nextJson.reset();
          e.previousJson.reset();
          ++states[uses[i][0]].writes;
          ++states[uses[i][1]].writes;
        }
        std::size_t written = 0;  // the pieces of the page written: three texts and two states an event
        std::string around;
        std::size_t at[2] = {0, 0};
        // Writes what can be written once the states below `laid` are laid out.
        const auto write_through = [&](std::size_t laid) {
          for (; written < 5 * n; ++written) {
            const std::size_t i = written / 5, piece = written % 5;
            if (piece == 0) {
              around.clear();
              around += empty ? "\n    " : ",\n    ";
              empty = false;
              event_around_states(around, events[i], include_paths, 2, at);
              writes.put(std::string_view(around).substr(0, at[0]));
            } else if (piece == 2) {
              writes.put(std::string_view(around).substr(at[0], at[1] - at[0]));
            } else if (piece == 4) {
              writes.put(std::string_view(around).substr(at[1]));
              events[i] = store::DecisionEvent();
            } else {
              const std::size_t k = uses[i][piece == 1 ? 0 : 1];
              if (k >= laid) return;
              if (--states[k].writes == 0)
                writes.put(std::move(states[k].laid));
              else
                writes.put(std::string_view(states[k].laid));
            }
          }
        };
        for (std::size_t from = 0; from < states.size();) {
          const auto size = [&](std::size_t k) { return states[k].text ? states[k].text->size() : 0; };
          std::size_t to = from + 1, bytes = size(from);
          for (; to < states.size() && bytes + size(to) <= kBatchBytes; ++to) bytes += size(to);
          // A state larger than a batch is laid out only once the one before it is written.
          if (bytes > kBatchBytes) writes.drain();
          base::in_parallel(to - from, kLayoutThreads, [&](std::size_t k) {
            State& state = states[from + k];
            state.laid = laid_state(state.text, include_paths, 3);
            state.text.reset();
          });
          write_through(to);
          from = to;
        }
        write_through(states.size());
        step();
      };
      store::each_event_page(rows.store, view.id, rows.cursor, page, rows.page_bytes);
    } else if (list == "photos") {
      for (const store::Photo& p : view.photos) {
        element(empty, store::to_value(p));
        empty = false;
        between();
      }
    } else {
      for (const store::SequenceVersion& v : view.versions) {
        element(empty, store::to_value(v));
        empty = false;
        step();
      }
    }
    out += empty ? "]" : "\n  ]";
    step();
  }
  out.append(skeleton, at, std::string::npos);
  step();
  writes.finish();
}

void render_csv(const store::Project& project, bool include_paths, const Sink& put) {
  put("\xEF\xBB\xBF");
  put(include_paths ? "frame,id,filename,status,rating,sequence,note,original_path,sha256,missing"
                    : "frame,id,filename,status,rating,sequence,note,sha256,missing");
  const SequencePositions position_of(project);
  std::string out;
  for (const store::Photo& p : project.photos) {
    const std::optional<std::int64_t> position = position_of(p.id);
    std::vector<std::string> fields = {std::to_string(p.index), p.id,   p.name, p.status, std::to_string(p.rating),
                                       position ? std::to_string(*position) : std::string(), p.note};
    if (include_paths) fields.push_back(p.originalPath);
    fields.push_back(p.contentSha256);
    fields.push_back(p.isMissing ? "true" : "false");
    out = "\r\n";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += csv_field(fields[i]);
    }
    put(out);
  }
  put("\r\n");
}

std::string two_digits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string embedded_jpeg(const std::string& path) {
  return "data:image/jpeg;base64," + base::base64_encode(read_file_bytes(path));
}

void render_contact_sheet(const store::Project& project, const Sink& put) {
  const PhotosById photo_of(project);
  put("<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>" + escape(project.title) +
      "</title><style>"
      "body{font-family:Georgia,'Songti SC',serif;padding:32px;color:#222}h1{font-weight:400}"
      "main{display:grid;grid-template-columns:repeat(4,1fr);gap:16px}figure{margin:0;break-inside:avoid}"
      "img{width:100%;height:150px;object-fit:contain;background:#eee}figcaption{font-size:11px;margin-top:6px}"
      "@media print{body{padding:0}}"
      "</style><h1>" +
      escape(project.title) + "</h1><p>" + escape(project.brief) + "</p><p>已保留 " +
      std::to_string(project.sequence.size()) + " 张 · 预览图接触印相</p><main>");
  for (std::size_t n = 1; n <= project.sequence.size(); ++n) {
    const store::Photo& photo = photo_of(project.sequence[n - 1]);
    put("<figure><img alt=\"" + escape(photo.name) + "\" src=\"");
    put.embed(photo.thumbnailPath);
    put("\"><figcaption>" + two_digits(n) + " / " + escape(photo.name) + "</figcaption></figure>");
  }
  put("</main></html>");
}

constexpr std::string_view kPrintStyles[] = {
    "@page { size: A4 landscape; margin: 12mm; }",
    "body { font-family: Georgia, 'Songti SC', serif; color: #222; margin: 0; }",
    ".cover { page-break-after: always; padding: 40mm 20mm; }",
    ".cover h1 { font-weight: 400; font-size: 34pt; margin: 0 0 8mm; }",
    ".cover p { color: #555; max-width: 140mm; line-height: 1.7; }",
    ".sheet { page-break-after: always; break-inside: avoid; position: relative; box-sizing: border-box; "
    "height: 168mm; padding: 10mm 0 12mm; }",
    ".sheet:last-of-type { page-break-after: auto; }",
    ".sheet header, .sheet footer { position: absolute; left: 0; right: 0; display: flex; justify-content: "
    "space-between; font-size: 9pt; color: #777; border-bottom: 0.4pt solid #bbb; padding-bottom: 2mm; }",
    ".sheet header { top: 0; }",
    ".sheet footer { bottom: 0; border: none; border-top: 0.4pt solid #bbb; padding: 2mm 0 0; }",
    ".plates { display: flex; gap: 10mm; height: 100%; align-items: center; }",
    ".plate { flex: 1; margin: 0; text-align: center; }",
    ".plate img { max-width: 100%; max-height: 130mm; outline: 0.4pt dashed #bbb; outline-offset: 4mm; }",
    ".plate.spread { flex: 1 1 100%; }",
    ".plate.spread img { max-height: 135mm; }",
    ".plate.full { flex: 1 1 100%; max-width: 70%; margin: 0 auto; }",
    ".plate figcaption { font-size: 9.5pt; margin-top: 3mm; color: #444; }",
    ".plate strong { color: #000; margin-right: 2mm; }",
    "@media screen { body { background: #f3f2ee; } .sheet, .cover { background: white; max-width: 260mm; "
    "margin: 10mm auto; padding: 12mm; } }",
};

// "full" or "spread" when the photo asks for a page of its own.
std::optional<std::string> solo_mode(const store::Photo& photo) {
  if (photo.bookMark && (*photo.bookMark == "full" || *photo.bookMark == "spread")) return *photo.bookMark;
  return std::nullopt;
}

void plate(const Sink& put, const store::Photo& photo, std::size_t n, std::string_view mode) {
  put("<figure class=\"plate " + std::string(mode) + "\"><img alt=\"" + escape(photo.name) + "\" src=\"");
  put.embed(photo.previewPath);
  put("\"><figcaption><strong>" + two_digits(n) + "</strong> " + escape(photo.name) + "</figcaption></figure>");
}

void render_print_reference(const store::Project& project, const Sink& put) {
  const std::vector<std::string>& seq = project.sequence;
  const std::string count = std::to_string(seq.size());
  const PhotosById photo_of(project);
  std::string styles;
  for (std::string_view rule : kPrintStyles) {
    styles += rule;
    styles += '\n';
  }
  put("<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>" + escape(project.title) +
      " · 印刷参考</title><style>\n" + styles + "</style><div class=\"cover\"><p>Halvesta · 印刷参考</p><h1>" +
      escape(project.title) + "</h1><p>" + escape(project.brief) + "</p><p>作品序列 " + count + " 张 · 导出 " +
      store::timestamp() +
      "</p><p class=\"hint\">使用浏览器「打印 → 存为 PDF」，纸张 A4 横向、勾选背景图形。虚线为裁切参考；"
      "本参考不做色彩管理，正式印刷请以原片校色。</p></div>");
  std::size_t page = 0;
  // A sheet at a time, its plates each read and encoded in turn: memory for one preview.
  for (std::size_t i = 0; i < seq.size();) {
    ++page;
    put("<section class=\"sheet\"><header><span>" + escape(project.title) + "</span><span>第 " +
        std::to_string(page) + " 页</span></header><div class=\"plates\">");
    const store::Photo& first = photo_of(seq[i]);
    if (const std::optional<std::string> mode = solo_mode(first)) {
      plate(put, first, i + 1, *mode);
      i += 1;
    } else {
      plate(put, first, i + 1, "half");
      i += 1;
      if (i < seq.size()) {
        const store::Photo& next = photo_of(seq[i]);
        if (!solo_mode(next)) {
          plate(put, next, i + 1, "half");
          i += 1;
        }
      }
    }
    put("</div><footer><span>Halvesta · 印刷参考（非最终色彩管理）</span><span>" + count + "</span></footer></section>");
  }
  put("</html>");
}

// The place the export will be written: an existing path canonically, else the canonical parent
// joined with the last component.
fs::path export_target(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::path canonical = fs::canonical(path, ec);
    if (ec) throw AppError::os_error(ec.value());
    return canonical;
  }
  std::vector<std::string> parts = durable::components(path);
  if (parts.size() < 2) throw AppError("INVALID_PATH", "无效导出目录");
  const std::string last = parts.back();
  parts.pop_back();
  fs::path parent;
  for (const std::string& p : parts) parent /= p;
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) throw AppError::os_error(ec.value());
  if (last == "..") throw AppError("INVALID_PATH", "无效文件名");
  return canonical_parent / last;
}

// The files the project records, none of which an export may take the name of.
durable::Follow guarded(const store::Project& project, durable::Follow follow) {
  follow.recorded = [&project](const std::function<void(const std::string&)>& each) {
    for (const store::Photo& photo : project.photos)
      for (const std::string* recorded : {&photo.originalPath, &photo.thumbnailPath, &photo.previewPath})
        each(*recorded);
  };
  return follow;
}

std::string sidecar_stem(std::string_view name) {
  std::string_view s = base::trim_unicode(name);
  while (s.ends_with(".jpg")) s.remove_suffix(4);
  while (s.ends_with(".jpeg")) s.remove_suffix(5);
  std::string stem;
  std::size_t pos = 0, taken = 0;
  while (pos < s.size() && taken < 60) {
    const std::size_t start = pos;
    const char32_t c = base::next_scalar(s, pos);
    if (c == U'-' || base::is_unicode_alphanumeric(c))
      stem.append(s.substr(start, pos - start));
    else
      stem += '_';
    ++taken;
  }
  return stem.empty() ? "photo" : stem;
}

// The sidecar folder's files in the order they are written, each given whole to `put`.
std::uint64_t render_sidecar(const store::Project& project, bool include_paths,
                             const std::function<void(const std::string& name, std::string_view bytes)>& put) {
  // The manifest's "files" list written as text as the files are (two levels deep, as the
  // manifest's writer would place it): a value per photo of a large project would be held twice.
  std::string files = "[";
  const std::function<void()> nothing = [] {};
  const SequencePositions position_of(project);
  for (const store::Photo& p : project.photos) {
    json::Value record = json::Value::object();
    record["schemaVersion"] = 1;
    record["photoId"] = p.id;
    record["fileName"] = p.name;
    record["sha256"] = p.contentSha256;
    record["status"] = p.status;
    record["rating"] = p.rating;
    record["note"] = p.note;
    const std::optional<std::int64_t> position = position_of(p.id);
    record["sequencePosition"] = position ? json::Value(*position) : json::Value(nullptr);
    record["missing"] = p.isMissing;
    record["exportedAt"] = store::timestamp();
    if (include_paths) record["originalPath"] = p.originalPath;
    const std::string file = sidecar_file_name(p.index, p.name);
    put(file, pretty_or_export_error(record));
    files += files.size() == 1 ? "\n    " : ",\n    ";
    append_pretty(files, json::Value{{"file", file}, {"photoId", p.id}}, 2, 0, nothing);
  }
  files += files.size() == 1 ? "]" : "\n  ]";
  json::Value manifest = json::Value::object();
  manifest["schemaVersion"] = 1;
  manifest["project"] = json::Value{{"id", project.id}, {"title", project.title}, {"revision", project.revision}};
  manifest["photos"] = static_cast<std::uint64_t>(project.photos.size());
  manifest["sequence"] = project.sequence;
  manifest["files"] = json::Value::array();
  manifest["notice"] = kSidecarNotice;
  std::string manifest_text = pretty_or_export_error(manifest);
  // The top-level member starts a line two spaces in; deeper ones further in.
  const std::string_view empty_files = "\n  \"files\": []";
  const std::size_t at = manifest_text.find(empty_files);
  if (at == std::string::npos) throw AppError("EXPORT", "清单缺少 files");
  manifest_text.replace(at + empty_files.size() - 2, 2, files);
  files = std::string();
  put("manifest.json", manifest_text);
  return project.photos.size();
}

// About the bytes of the sidecar folder, without rendering every record (a large project's folder
// would be rendered twice): a record and a manifest line of empty texts rendered once, then each
// photo's own texts, its file's name and its id in the sequence.
std::uint64_t sidecar_estimate(const store::Project& view, bool include_paths) {
  store::Project blank;
  blank.id = view.id;
  blank.title = view.title;
  blank.revision = view.revision;
  std::uint64_t manifest_alone = 0, record = 0, manifest_one = 0;
  render_sidecar(blank, include_paths, [&](const std::string&, std::string_view b) { manifest_alone = b.size(); });
  blank.photos.resize(1);
  render_sidecar(blank, include_paths, [&](const std::string& name, std::string_view b) {
    (name == "manifest.json" ? manifest_one : record) = b.size();
  });
  const std::uint64_t line = manifest_one - manifest_alone - sidecar_file_name(0, "").size();
  std::uint64_t bytes = manifest_alone;
  for (const store::Photo& p : view.photos)
    bytes += record + line + sidecar_file_name(p.index, p.name).size() + p.name.size() + 2 * p.id.size() +
             p.contentSha256.size() + p.status.size() + p.note.size() + (include_paths ? p.originalPath.size() : 0);
  for (const std::string& id : view.sequence) bytes += id.size() + 8;
  return bytes;
}

ExportReceipt write_sidecar_folder(const store::Project& project, const fs::path& folder, bool include_paths,
                                   const ExportProgress& progress) {
  durable::Follow follow = guarded(project, progress);
  follow.files = project.photos.size() + 1;
  durable::NewFolder out(folder, follow, [] { throw AppError("INVALID_PATH", "目标已存在；请换一个新文件夹名"); });
  std::string manifest_sha;
  const std::uint64_t files = render_sidecar(project, include_paths, [&](const std::string& name, std::string_view bytes) {
    const durable::Written w = out.add(name, bytes);
    if (name == "manifest.json") manifest_sha = w.sha256;
  });
  out.commit();
  return {path_text(folder), manifest_sha, files};
}

void render_into(const store::Project& project, std::string_view format, bool include_paths, const Sink& put) {
  if (format == "json") return put(render_json(project, include_paths));
  if (format == "csv") return render_csv(project, include_paths, put);
  if (format == "html") return render_contact_sheet(project, put);
  if (format == "print") return render_print_reference(project, put);
  throw invalid_format();
}

// A single-file format rendered into a new file.
ExportReceipt write_single_file(const store::Project& project, std::string_view format, const fs::path& target,
                                bool include_paths, const ExportProgress& progress) {
  durable::NewFile file(target, guarded(project, progress));
  render_into(project, format, include_paths, Sink{[&](std::string_view bytes) { file.write(bytes); }});
  const durable::Written w = file.commit();
  return {path_text(target), w.sha256, w.bytes};
}

}  // namespace

}  // namespace halvesta::images::exports

#include "images/export.declarations.h"

namespace halvesta::images::exports {

json::Ordered to_json(const ExportReceipt& r) { return record::ordered(r); }

std::optional<std::string> destination(std::string_view format) {
  if (format == "json" || format == "csv" || format == "html") return std::string(format);
  if (format == "print") return std::string("html");
  if (is_folder_format(format)) return std::nullopt;
  throw invalid_format();
}

bool writes_presence(std::string_view format) { return format == "json" || format == "csv" || format == "sidecar"; }

std::string render_with_options(const store::Project& project, std::string_view format, bool include_paths) {
  std::string out;
  render_into(project, format, include_paths, Sink{[&](std::string_view bytes) { out += bytes; }});
  return out;
}

namespace {

fs::path checked_target(const fs::path& path) {
  if (!path.is_absolute()) throw AppError("INVALID_PATH", "导出路径必须来自系统保存对话框");
  const fs::path target = export_target(path);
  return target;
}

// The size of an image file embedded as a data URL (`embedded_jpeg`), without reading it.
std::uint64_t embedded_size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t bytes = path.empty() ? 0 : fs::file_size(path, ec);
  return std::string_view("data:image/jpeg;base64,").size() + (ec ? 0 : (bytes + 2) / 3 * 4);
}

}  // namespace

namespace {

// Every format but the streamed JSON document, at a checked target.
ExportReceipt write_rendered(const store::Project& project, std::string_view format, const fs::path& target,
                             bool include_paths, const ExportProgress& progress) {
  if (format == "sidecar") return write_sidecar_folder(project, target, include_paths, progress);
  if (format == "shared") return shared_export::write(project, target, guarded(project, progress));
  return write_single_file(project, format, target, include_paths, progress);
}

}  // namespace

std::optional<ExportReceipt> write_export(const store::Project& view, std::string_view format, const fs::path& path,
                                          bool include_paths, const EventRows& rows, const ExportProgress& progress) {
  const fs::path target = checked_target(path);
  try {
    if (format != "json") return write_rendered(view, format, target, include_paths, progress);
    durable::NewFile file(target, guarded(view, progress));
    try {
      stream_json(view, rows, include_paths, file, progress);
    } catch (const json::JsonError& e) {
      throw AppError("EXPORT", e.what());
    }
    const durable::Written w = file.commit();
    return ExportReceipt{path_text(target), w.sha256, w.bytes};
  } catch (const durable::Stopped&) {
    return std::nullopt;
  }
}

std::uint64_t json_size_estimate(const store::Project& view, std::uint64_t events_text) {
  // Pretty-printed, each member takes a line of its own indented by its depth: a photo's record
  // (about 20 members) takes about twice its compact text; an event's edit states, each photo's
  // members on lines of their own six levels in, about three eighths more than the history's
  // reply text (1,000 photos after 1,000 ratings: 248 MB written from 180 MB of reply text).
  std::uint64_t photos = 0;
  for (const store::Photo& p : view.photos)
    photos += 700 + p.originalPath.size() + p.thumbnailPath.size() + p.previewPath.size() + p.name.size() + p.note.size();
  return 4096 + photos + events_text * 11 / 8 + view.sequence.size() * 48;
}

std::uint64_t size_estimate(const store::Project& view, std::string_view format, bool include_paths,
                            std::uint64_t events_text) {
  if (format == "json") return json_size_estimate(view, events_text);
  std::uint64_t bytes = 0;
  if (format == "csv") {
    // Cheap beside the disk: the list itself, counted.
    render_csv(view, include_paths, Sink{[&](std::string_view b) { bytes += b.size(); }});
    return bytes;
  }
  if (format == "sidecar") return sidecar_estimate(view, include_paths);
  if (format == "shared") return shared_export::size_estimate(view);
  if (format != "html" && format != "print") throw invalid_format();
  // The page counted as rendered, each image by its size as a data URL without reading it.
  const Sink count{[&](std::string_view b) { bytes += b.size(); },
                   [&](const std::string& path) { bytes += embedded_size(path); }};
  if (format == "html")
    render_contact_sheet(view, count);
  else
    render_print_reference(view, count);
  return bytes;
}

ExportReceipt write_with_options(const store::Project& project, std::string_view format, const fs::path& path,
                                 bool include_paths) {
  return write_rendered(project, format, checked_target(path), include_paths, {});
}

void redact_paths(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& v : value) redact_paths(v);
  } else if (value.is_object()) {
    for (const std::string_view key : kPathKeys) value.erase(std::string(key));
    for (auto& [key, v] : value.items()) redact_paths(v);
  }
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string csv_field(std::string_view text) {
  std::string out = "\"";
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string sidecar_file_name(std::int64_t index, std::string_view name) {
  std::string digits = std::to_string(index < 0 ? -static_cast<std::uint64_t>(index) : static_cast<std::uint64_t>(index));
  const std::size_t width = index < 0 ? 2 : 3;  // the sign counts towards the three places
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return (index < 0 ? "-" : "") + digits + "-" + sidecar_stem(name) + ".json";
}

std::optional<std::int64_t> sequence_position(const store::Project& project, std::string_view photo_id) {
  for (std::size_t i = 0; i < project.sequence.size(); ++i)
    if (project.sequence[i] == photo_id) return static_cast<std::int64_t>(i + 1);
  return std::nullopt;
}

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.string()); }

}  // namespace halvesta::images::exports
