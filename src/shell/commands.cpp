/*
 * Takes the page's calls by name, runs them and turns each outcome into a reply. Section functions
 * append their entries to a vector, which the table checks when it is built. dispatch finds the
 * entry and picks the thread, run checks the arguments against the key types and wraps them in
 * Args, and answer calls the handler, with replied turning exceptions into rejections. Handlers
 * read Args again by key, so a required key must be declared in the entry before a handler uses
 * it. Entries marked as edits may be parked by the store before they run.
 */
#include "shell/commands.h"

#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/recheck.h"
#include "base/text.h"
#include "base/time.h"
#include "bridges/records/comments.h"
#include "bridges/records/proposals.h"
#include "bridges/selection_revision_context.h"
#include "canvas/board_reads.h"
#include "canvas/canvas_commands.h"
#include "canvas/photo_tile.h"
#include "canvas/snapshot.h"
#include "cloud/billing.h"
#include "cloud/cloud_auth.h"
#include "cloud/keychain.h"
#include "cloud/shared_cloud.h"
#include "engine/projection.h"
#include "engine/requests.h"
#include "engine/start_estimate.h"
#include "images/export.h"
#include "images/full_size_view.h"
#include "images/image_pipeline.h"
#include "images/observation_backfill.h"
#include "images/preview_audit.h"
#include "import/editor_bridge.h"
#include "import/importer.h"
#include "import/resource_commands.h"
#include "import/sidecar.h"
#include "local_domain.h"
#include "memory/memory.h"
#include "memory/memory_control.h"
#include "pipeline/command_handler.h"
#include "pipeline/events.h"
#include "pipeline/v2_bridge.h"
#include "policy/ai_settings.h"
#include "policy/consent.h"
#include "policy/quality.h"
#include "providers/chat.h"
#include "publishing/commands.h"
#include "publishing/publication_commands.h"
#include "review/canvas_editorial_comments.h"
#include "review/canvas_editorial_history.h"
#include "review/canvas_editorial_revision_context.h"
#include "review/comparison.h"
#include "review/merge.h"
#include "shell/diagnostics.h"
#include "shell/export_commands.h"
#include "store/project_view.h"
#include "shell/file_selections.h"
#include "shell/photo_commands.h"
#include "shell/product_links.h"
#include "shell/project_commands.h"
#include "shell/status_menu.h"
#include "store/domain.h"
#include "vision/ledger.h"
#include "vision/observations/upload_compress.h"

namespace halvesta::shell {
namespace {

// The JSON type of every argument key; a key has the same type in every command that takes it.
enum class ArgType {
  Text,       // string, required
  PathId,     // string, required, an id that becomes part of a path (store::check_path_id)
  OptText,    // string, optional
  Flag,       // boolean, required
  OptFlag,    // boolean, optional
  Int64,      // signed 64-bit integer, required
  OptInt64,   // signed 64-bit integer, optional
  OptUint64,  // unsigned 64-bit integer, optional
  Uint32,     // unsigned 32-bit integer, required
  Level,      // integer 0 to 255, required
  Texts,      // array of strings, required
  OptTexts,   // array of strings, optional
  Array,      // array, required; elements read by the command's check
  Any,        // any JSON value, required
  Record,     // a record of the owning subsystem, read by the command's check
  Channel,    // a channel id given by the page
  OptChannel, // a channel id given by the page, optional
};

// The map is built on the first call and then shared; its keys are views of string literals, so
// they stay valid for the whole run. Because the type hangs on the key alone, a change made here
// reaches each entry that names the key: making "revision" optional, for instance, would loosen
// whatever entry takes a "revision". A new key has to be entered here before an entry can name it.
const std::map<std::string_view, ArgType, std::less<>>& key_types() {
  static const std::map<std::string_view, ArgType, std::less<>> types = [] {
    std::map<std::string_view, ArgType, std::less<>> t;
    for (std::string_view k : {"photoId",        "jobId",        "assetId",   "draftId",    "versionId",  "taskId",
                               "requestId",      "commandId",    "priceId",   "selectionToken", "principal", "format",
                               "correction",     "providerId",   "modelId",   "taskType",   "scoreVersion", "rationale",
                               "key",            "locale"})
      t[k] = ArgType::Text;
    for (std::string_view k : {"projectId", "boardId", "publicationId"}) t[k] = ArgType::PathId;
    for (std::string_view k : {"compact", "archived", "includePaths"}) t[k] = ArgType::OptFlag;
    for (std::string_view k : {"folder", "hardFail", "enabled"}) t[k] = ArgType::Flag;
    for (std::string_view k : {"expectedRevision", "revision", "hypothesisId", "limit"}) t[k] = ArgType::Int64;
    for (std::string_view k : {"minPpi", "before", "cursor"}) t[k] = ArgType::OptInt64;
    t["offset"] = ArgType::OptUint64;
    for (std::string_view k : {"displayName", "avatarUrl", "query", "reply", "exportId"}) t[k] = ArgType::OptText;
    for (std::string_view k : {"tags", "photoIds"}) t[k] = ArgType::Texts;
    t["eventIds"] = ArgType::OptTexts;
    for (std::string_view k : {"x", "y", "sampleCount"}) t[k] = ArgType::Uint32;
    t["level"] = ArgType::Level;
    t["scores"] = ArgType::Array;
    t["envelope"] = ArgType::Any;
    for (std::string_view k : {"request", "cmd", "selection", "link", "turns"}) t[k] = ArgType::Record;
    t["onDelta"] = ArgType::Channel;
    t["onProgress"] = ArgType::OptChannel;
    return t;
  }();
  return types;
}

// An unknown key is a mistake in the table and not in the call, hence logic_error and not a
// rejection. The CommandTable constructor asks for the type of each declared parameter, so a
// misspelt key stops the construction before a call can reach it.
ArgType type_of(std::string_view key) {
  auto it = key_types().find(key);
  if (it == key_types().end()) throw std::logic_error("no argument type for key " + std::string(key));
  return it->second;
}

// For these types check_args lets both an absent key and an explicit null pass unchecked. A new
// optional type has to be added here too, or its absence would be refused as a missing required
// key.
bool optional_type(ArgType t) {
  return t == ArgType::OptText || t == ArgType::OptFlag || t == ArgType::OptInt64 || t == ArgType::OptUint64 ||
         t == ArgType::OptTexts || t == ArgType::OptChannel;
}

// A channel travels as {"__halvestaChannel": id}, the page's id for it.
std::uint64_t channel_id(const json::Value& v) {
  if (!v.is_object() || !v.contains("__halvestaChannel")) json::invalid_type(v, "a channel");
  return json::get_uint64(v["__halvestaChannel"]);
}

// Checks one present, non-null-or-required value against its type; throws json::JsonError.
void check_value(ArgType type, const json::Value& v, const Param& param) {
  // The getters are called for the errors they raise; what they return is dropped, and the handler
  // reads the value again through Args. Where a type has an optional twin, both share a branch,
  // because check_args has settled absence and null before.
  switch (type) {
    case ArgType::Text:
    case ArgType::OptText:
      json::get_string(v);
      break;
    case ArgType::PathId:
      store::check_path_id(json::get_string(v), param.key);
      break;
    case ArgType::Flag:
    case ArgType::OptFlag:
      json::get_bool(v);
      break;
    case ArgType::Int64:
    case ArgType::OptInt64:
      json::get_int64(v);
      break;
    case ArgType::OptUint64:
      json::get_uint64(v);
      break;
    case ArgType::Channel:
    case ArgType::OptChannel:
      channel_id(v);
      break;
    case ArgType::Uint32:
      // These two ranges are what lets the handlers narrow the result of Args::uint with a plain
      // cast: a level of 256 or an x of 4294967296 is refused here and cannot wrap to 0 later.
      json::get_uint(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      break;
    case ArgType::Level:
      json::get_uint(v, 255, "u8");
      break;
    case ArgType::Texts:
    case ArgType::OptTexts:
      json::get_strings(v);
      break;
    case ArgType::Array:
      for (const json::Value& e : json::get_array(v))
        if (param.check) param.check(e);
      break;
    case ArgType::Any:
      break;
    case ArgType::Record:
      // Called without a test for null: the constructor demands a check or a reader for each
      // Record, and check_args sends those with a reader down its other branch.
      param.check(v);
      break;
  }
}

[[noreturn]] void reject_text(std::string text) { throw Rejection(json::Ordered(std::move(text))); }

// Takes the command's keys in order; the first missing or ill-typed one rejects the call.
// Returns what the `read` parameters read.
Args::Records check_args(const Command& command, const json::Value& object) {
  // Walks the parameters in declared order, so with several bad arguments the one declared first
  // is named. For get_project, {} ends in "command get_project missing required key projectId".
  // Keys that the entry does not declare are not looked at and stay in the object, which run moves
  // into Args afterwards.
  Args::Records records;
  for (const Param& param : command.params) {
    const ArgType type = type_of(param.key);
    auto it = object.find(param.key);
    const bool absent = it == object.end();
    if (optional_type(type) && (absent || it->is_null())) continue;
    if (absent) reject_text("command " + command.name + " missing required key " + std::string(param.key));
    try {
      // A parameter with a reader skips check_value, since reading is its check. The result is
      // kept under the key, so that Args::record can hand it out without reading a large value a
      // second time.
      if (param.read)
        records.emplace_back(param.key, param.read(*it));
      else
        check_value(type, *it, param);
    } catch (const json::JsonError& e) {
      // JsonError alone is reworded here; other exceptions pass through to replied, which maps
      // them by type.
      reject_text("invalid args `" + std::string(param.key) + "` for command `" + command.name + "`: " + e.what());
    }
  }
  return records;
}

json::Ordered error_json(const AppError& e) { return json::Ordered(e.to_json()); }

// ---------------------------------------------------------------------------------------------
// The entries, one section per subsystem. Each entry names the command, its thread kind, its
// argument keys in the handler's order, and the call into the owning module.

constexpr ThreadKind kAsync = ThreadKind::Async;

// An entry marked as an edit (`Command::edits`).
Command edit(Command command) {
  command.edits = true;
  return command;
}

template <typename Record>
json::Ordered list_json(const std::vector<Record>& records) {
  using store::to_json;
  // Starts as an array so that an empty list gives [] and not null. The using-declaration above
  // makes store::to_json visible beside the overloads found through the record's own namespace.
  json::Ordered out = json::Ordered::array();
  for (const Record& r : records) out.push_back(to_json(r));
  return out;
}

// A `ProductLink`: one of the page names, as a lower-case string.
void read_product_link(const json::Value& v) {
  // Checks the name and drops the parsed result; the open_product_link handler relies on this when
  // it dereferences parse without testing it.
  const std::string& text = json::get_string(v);
  if (!product_links::parse(text))
    throw json::JsonError("unknown variant `" + text + "`, expected one of `website`, `instagram`, `plugins`");
}

// Application shell and storage.
void shell_and_storage(std::vector<Command>& t) {
  // A null before the lambda leaves the handler that returns JSON unset, so the lambda becomes the
  // text handler; without that null the lambda is the JSON handler. The constructor insists on
  // exactly one of the two.
  t.push_back({"get_project", kAsync, {{"projectId"}, {"compact"}, {"reply"}, {"eventIds"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) -> base::TextRope {
                 // "reply": "eventChanges" asks, in place of the view, what the events `eventIds`
                 // changed in the photos' decisions.
                 const std::optional<std::string> reply = a.opt_text("reply");
                 if (!reply) return get_project_text(b, a.text("projectId"), a.opt_flag("compact"));
                 if (*reply != "eventChanges") throw AppError("INVALID_INPUT", "回复形式只能为 eventChanges");
                 return event_changes_text(b, a.text("projectId"), a.opt_texts("eventIds").value_or(std::vector<std::string>{}));
               }});
  t.push_back({"get_project_window", kAsync, {{"projectId"}, {"offset"}, {"limit"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return project_window_text(b, a.text("projectId"), static_cast<std::int64_t>(a.opt_uint64("offset").value_or(0)),
                                            a.int64("limit"));
               }});
  t.push_back({"list_projects", kAsync, {{"archived"}, {"compact"}, {"reply"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) -> base::TextRope {
                 // The list answers every project's view (`compact` as for "get_project"), as "views"
                 // names it; "reply": "summary" asks for what the project browser shows of each
                 // project, small at any size.
                 const std::string reply = a.opt_text("reply").value_or("views");
                 if (reply != "summary" && reply != "views") throw AppError("INVALID_INPUT", "回复形式只能为 summary 或 views");
                 if (reply == "summary") return list_project_summaries_text(b, a.opt_flag("archived"));
                 return list_projects_text(b, a.opt_flag("archived"), a.opt_flag("compact"));
               }});
  t.push_back(edit({"set_project_tags", kAsync, {{"projectId"}, {"tags"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(set_project_tags(b, a.text("projectId"), a.texts("tags")));
               }}));
  t.push_back(edit({"delete_project", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 delete_project(b, a.text("projectId"));
                 return json::Ordered(nullptr);
               }}));
  t.push_back({"get_diagnostics", kAsync, {}, [](Backend& b, AppHandle&, const Args&) {
                 return diagnostics::collect(b.store, b.cache_dir, b.engine.ai_config(), images::cache_limit_bytes());
               }});
  t.push_back({"open_product_link", kAsync, {{"link", read_product_link}}, [](Backend&, AppHandle& app, const Args& a) {
                 product_links::open_product_link(app.browser, *product_links::parse(a.text("link")));
                 return json::Ordered(nullptr);
               }});
  // Runs on the thread that calls dispatch, and so does its reply. A set_locale that returns false
  // is refused with the fixed text kLocaleFailure, while having no menu at all counts as success.
  t.push_back({"set_native_menu_locale", ThreadKind::Main, {{"locale"}}, [](Backend&, AppHandle& app, const Args& a) {
                 // Without a desktop there is no menu to relabel.
                 if (app.menu && !app.menu->set_locale(a.text("locale")))
                   throw Rejection(json::Ordered(std::string(status_menu::kLocaleFailure)));
                 return json::Ordered(nullptr);
               }});
}

// Command pipeline.
void command_pipeline(std::vector<Command>& t) {
  // The check reads the request to refuse a malformed one and drops the result; the handler reads
  // it again from the raw value. Both use the same function, so the two cannot disagree about what
  // a request is.
  t.push_back(edit({"execute_gui_command", kAsync,
               {{"request", [](const json::Value& v) { pipeline::read_request(v); }}, {"compact"}, {"reply"}}, nullptr,
               [](Backend& b, AppHandle& app, const Args& a) {
                 // "reply": "changes" asks for the command's changes in place of the whole view.
                 const std::optional<std::string> reply = a.opt_text("reply");
                 if (reply && *reply != "changes") throw AppError("INVALID_INPUT", "回复形式只能为 changes");
                 return pipeline::execute_gui_command_text(b.store, app.events,
                                                           pipeline::read_request(a.value("request")),
                                                           a.opt_flag("compact").value_or(false), reply.has_value());
               }}));
  // The v2 command answers its own reply for every outcome of the command; only a strange
  // principal and a failed authority read reject the call. It emits no event.
  t.push_back(edit({"execute_v2_command", kAsync, {{"envelope"}, {"principal"}}, [](Backend& b, AppHandle&, const Args& a) {
                 // now_ms does not return a negative number, so the cast to unsigned keeps the
                 // value. The envelope has the type Any: the table passes on whatever JSON
                 // arrives, and judging it falls to execute_v2_command.
                 return json::Ordered(pipeline::execute_v2_command(b.store, a.value("envelope"), a.text("principal"),
                                                                   static_cast<std::uint64_t>(now_ms())));
               }}));
}

json::Ordered optional_text(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

// The import picks of the shell.
void file_selections(std::vector<Command>& t) {
  t.push_back({"choose_import", kAsync, {{"projectId"}, {"folder"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 return optional_text(
                     choose_import(b.store, *b.selections, app.dialogs, a.text("projectId"), a.flag("folder")));
               }});
}

// Photo import (the jobs report through the progress events).
void photo_import(std::vector<Command>& t) {
  // Returns a callback that refers to the event sink and not to the AppHandle, so it does not
  // depend on how long the handle passed to the handler lives. The sink itself must outlive each
  // import that keeps the callback.
  auto progress = [](AppHandle& app) {
    return [&events = app.events](const store::ImportJob& job) { pipeline::events::import_job_progress(events, job); };
  };
  t.push_back({"import_photos", kAsync, {{"projectId"}, {"selectionToken"}},
               [progress](Backend& b, AppHandle& app, const Args& a) {
                 const std::string project_id = a.text("projectId");
                 // The token is exchanged for its selection under the project it is used for. This
                 // comes before import_photos, so a token that take_for refuses starts no import.
                 // The selection is a local value, which is why its paths can be moved on.
                 FileSelection picked = b.selections->take_for(a.text("selectionToken"), project_id);
                 return json::Ordered(import::import_photos(*b.imports, b.store, b.cache_dir, project_id,
                                                            std::move(picked.paths), progress(app)));
               }});
  t.push_back({"retry_import", kAsync, {{"jobId"}}, [progress](Backend& b, AppHandle& app, const Args& a) {
                 return json::Ordered(
                     import::retry_import(*b.imports, b.store, b.cache_dir, a.text("jobId"), progress(app)));
               }});
  t.push_back({"cancel_import", kAsync, {{"jobId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 b.imports->cancel(a.text("jobId"));
                 return json::Ordered(nullptr);
               }});
  t.push_back({"get_import_job", kAsync, {{"jobId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return store::to_json(b.imports->get(a.text("jobId")));
               }});
  t.push_back(edit({"apply_photo_change", kAsync, {{"projectId"}, {"photoId"}, {"expectedRevision"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return store::to_json(
                     apply_photo_change(b, a.text("projectId"), a.text("photoId"), a.int64("expectedRevision")));
               }}));
  t.push_back(edit({"relink_photo", kAsync, {{"projectId"}, {"photoId"}, {"expectedRevision"}, {"reply"}}, nullptr,
               [](Backend& b, AppHandle& app, const Args& a) {
                 // "reply": "changes" asks for what the relink changed in place of the whole view.
                 const std::optional<std::string> reply = a.opt_text("reply");
                 if (reply && *reply != "changes") throw AppError("INVALID_INPUT", "回复形式只能为 changes");
                 // The pick is passed as a function, so relink_photo_text decides whether and when
                 // it runs. It captures by reference and must not be kept beyond that call.
                 const auto pick = [&] { return relink_pick(app.dialogs, b.cache_dir); };
                 return import::relink_photo_text(b.store, a.text("projectId"), a.text("photoId"),
                                                  a.int64("expectedRevision"), pick, reply.has_value());
               }}));
}

// Photo import, sidecars and editor bridge: the judgements of XMP sidecars and the renders of
// external editors.
void sidecars_and_editors(std::vector<Command>& t) {
  // A page that passes "onProgress" hears the reading of the sidecars as it goes (found, read, and
  // what the sidecars read said); the reply is the same either way.
  const auto progress = [](const Args& a, AppHandle& app) -> import::SidecarProgress {
    // Without "onProgress" the result is an empty function, which its receiver must test before
    // calling. Otherwise the channel is copied into the callback, which can then outlive this
    // helper's local.
    const std::optional<Channel> channel = a.opt_channel("onProgress", app.events);
    if (!channel) return {};
    return [channel](const import::SidecarScan& scan) { channel->send(import::to_value(scan)); };
  };
  t.push_back({"sidecar_proposals", kAsync, {{"projectId"}, {"onProgress"}}, [progress](Backend& b, AppHandle& app, const Args& a) {
                 // The rows are taken from the store first; proposals_for gets them and no store,
                 // so the work on the sidecars does not go through the database. run_blocking
                 // gives back the value, so the locals that the lambda refers to are still alive
                 // while it runs.
                 const std::vector<import::SidecarRow> rows = import::sidecar_rows(b.store, a.text("projectId"));
                 const import::SidecarProgress heard = progress(a, app);
                 return list_json(import::run_blocking([&] { return import::proposals_for(rows, heard); }));
               }});
  t.push_back(edit({"apply_sidecar_judgement",
               kAsync,
               {{"projectId"}, {"photoId"}, {"expectedRevision"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return store::to_json(import::apply_sidecar_judgement(b.store, a.text("projectId"), a.text("photoId"),
                                                                       a.int64("expectedRevision")));
               }}));
  t.push_back(edit({"backfill_sidecar_judgements",
               kAsync,
               {{"projectId"}, {"expectedRevision"}, {"onProgress"}},
               [progress](Backend& b, AppHandle& app, const Args& a) {
                 const std::string project_id = a.text("projectId");
                 // Three steps: take the rows, work out the candidates from the sidecars, then
                 // write. The revision the page expected goes to the last step, after the slow
                 // reading, so that it can be compared with the project as it is then. Testing it
                 // up front instead would overlook a change made in between.
                 const std::vector<import::SidecarRow> rows = import::sidecar_rows(b.store, project_id);
                 const import::SidecarProgress heard = progress(a, app);
                 const auto candidates = import::run_blocking(
                     [&] { return import::backfill_candidates(import::proposals_for(rows, heard)); });
                 return import::to_json(
                     import::apply_backfill(b.store, project_id, a.int64("expectedRevision"), candidates));
               }}));
  t.push_back({"import_editor_results", kAsync, {{"projectId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 const std::optional<std::uint64_t> n =
                     import::import_editor_results(b.store, a.text("projectId"), app.dialogs);
                 return n ? json::Ordered(*n) : json::Ordered(nullptr);
               }});
  t.push_back({"list_editor_versions", kAsync, {{"projectId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 return list_json(import::list_editor_versions(b.store, a.text("projectId"), app.assets));
               }});
}

// Previews, colour management and export.
json::Ordered maintenance_reply(const images::MaintenanceReply& r, AppHandle& app, const std::string& project_id) {
  if (r.drafts_updated) pipeline::events::drafts_rechecked(app.events, project_id);
  return json::Ordered(r.reply);
}

std::string upload_digest(const std::filesystem::path& preview, bool detail) {
  // Passed as a function to both the audit and the backfill of pixel versions, so the two judge a
  // preview by the same digest, the one that compress_profile reports for the chosen profile.
  return agent::compress_profile(preview, detail).sha256;
}

void previews_and_export(std::vector<Command>& t) {
  t.push_back({"get_original_photo", kAsync, {{"projectId"}, {"photoId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 return images::to_json(
                     images::get_original_photo(b.store, app.assets, a.text("projectId"), a.text("photoId")));
               }});
  t.push_back({"get_color_managed_preview", kAsync, {{"projectId"}, {"photoId"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 // The display profile is looked up here, before the preview; the inspection entry
                 // below passes the lookup itself and leaves it to the callee when to call it.
                 const images::DisplayProfileResult display = images::display_profile_result();
                 return images::to_json(
                     images::get_color_managed_preview(b.store, a.text("projectId"), a.text("photoId"), display));
               }});
  t.push_back({"get_display_managed_inspection", kAsync, {{"projectId"}, {"photoId"}},
               [](Backend& b, AppHandle& app, const Args& a) {
                 return images::to_json(images::get_display_managed_inspection(
                     b.store, app.assets, a.text("projectId"), a.text("photoId"), images::display_profile_result));
               }});
  t.push_back({"inspect_photo_preview", kAsync, {{"projectId"}, {"photoId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return images::to_json(
                     images::inspect_photo_preview(b.store, b.cache_dir, a.text("projectId"), a.text("photoId")));
               }});
  t.push_back({"audit_photo_previews", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(images::audit_photo_previews(b.store, b.cache_dir, a.text("projectId")));
               }});
  t.push_back({"repair_photo_previews", kAsync, {{"projectId"}, {"photoIds"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 json::Ordered out = json::Ordered::array();
                 for (const images::PreviewRepair& r :
                      images::repair_photo_previews(b.store, b.cache_dir, a.text("projectId"), a.texts("photoIds")))
                   out.push_back(images::to_json(r));
                 return out;
               }});
  t.push_back({"repair_all_broken_previews", kAsync, {{"projectId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 const std::string project = a.text("projectId");
                 return maintenance_reply(
                     images::repair_all(b.store, b.cache_dir, project, agent::recheck::for_images(b.tools)), app, project);
               }});
  t.push_back({"audit_observation_pixel_versions", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(images::observation_backfill::audit_observation_pixel_versions(
                     b.store, b.cache_dir, a.text("projectId"), upload_digest));
               }});
  t.push_back({"backfill_observation_pixel_versions", kAsync, {{"projectId"}},
               [](Backend& b, AppHandle& app, const Args& a) {
                 const std::string project = a.text("projectId");
                 return maintenance_reply(images::observation_backfill::backfill_observation_pixel_versions(
                                              b.store, b.cache_dir, project, upload_digest,
                                              agent::recheck::for_images(b.tools)),
                                          app, project);
               }});
  t.push_back({"export_project", kAsync, {{"projectId"}, {"format"}, {"includePaths"}, {"exportId"}, {"onProgress"}},
               [](Backend& b, AppHandle& app, const Args& a) {
                 // A long export tells its progress on `onProgress` and stops on "cancel_export"
                 // with its `exportId`.
                 ExportFollow follow{a.opt_text("exportId"), nullptr};
                 if (const std::optional<Channel> progress = a.opt_channel("onProgress", app.events)) {
                   // Copies the channel out of the optional, which ends with this block, into the
                   // callback, which export_project uses after it.
                   follow.progress = [progress = *progress](const json::Value& m) { progress.send(m); };
                 }
                 const auto receipt = export_project(b.store, app.dialogs, a.text("projectId"), a.text("format"),
                                                     a.opt_flag("includePaths").value_or(false), follow);
                 return receipt ? images::exports::to_json(*receipt) : json::Ordered(nullptr);
               }});
  t.push_back({"cancel_export", kAsync, {{"exportId"}}, [](Backend&, AppHandle&, const Args& a) {
                 // "exportId" is optional in the key table because export_project may go without
                 // one, so the table lets it be absent here as well. The handler has to demand it
                 // itself.
                 const std::optional<std::string> id = a.opt_text("exportId");
                 if (!id) throw AppError("INVALID_INPUT", "缺少导出标识");
                 return json::Ordered(cancel_export(*id));
               }});
  t.push_back({"estimate_export", kAsync, {{"projectId"}, {"format"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(estimate_export(b.store, a.text("projectId"), a.text("format")));
               }});
}

// Canvas boards: the reads of the board view, written straight to text, and the photo tiles,
// which decode and render on the blocking threads.
void canvas_boards(std::vector<Command>& t) {
  t.push_back({"canvas_list_boards", kAsync, {{"projectId"}}, nullptr, [](Backend& b, AppHandle&, const Args& a) {
                 return canvas::array_text(canvas::list_boards(b.store, a.text("projectId")));
               }});
  t.push_back({"canvas_get_nodes", kAsync, {{"boardId"}}, nullptr, [](Backend& b, AppHandle&, const Args& a) {
                 return canvas::array_text(canvas::board_nodes(b.store, a.text("boardId")));
               }});
  t.push_back({"canvas_get_annotations", kAsync, {{"boardId"}}, nullptr, [](Backend& b, AppHandle&, const Args& a) {
                 return canvas::array_text(canvas::board_annotations(b.store, a.text("boardId")));
               }});
  t.push_back({"canvas_get_photo_sources", kAsync, {{"boardId"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return canvas::array_text(canvas::board_photo_sources(b.store, a.text("boardId")));
               }});
  // The last member, true, sends the command to the blocking pool, so that slow tile work does not
  // hold the workers that answer the other commands. The casts lose nothing, because the key table
  // has bounded level to 255 and x and y to 32 bits.
  t.push_back({"canvas_photo_tile", kAsync, {{"projectId"}, {"assetId"}, {"level"}, {"x"}, {"y"}}, nullptr,
               [](Backend& b, AppHandle& app, const Args& a) {
                 return canvas::to_text(canvas::canvas_photo_tile(
                     b.store, app.assets, a.text("projectId"), a.text("assetId"),
                     static_cast<std::uint8_t>(a.uint("level")), static_cast<std::uint32_t>(a.uint("x")),
                     static_cast<std::uint32_t>(a.uint("y"))));
               },
               true});
  t.push_back({"canvas_snapshot", kAsync, {{"projectId"}, {"boardId"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return canvas::snapshot_text(b.store, a.text("projectId"), a.text("boardId"));
               }});
  // The request (up to 2 MiB) is read once; the handler takes what the reader read.
  const RecordRead request = [](const json::Value& v) { return std::any(canvas::read_request(v)); };
  // A null check followed by a reader is one of the two forms the constructor accepts for a
  // Record. std::any gives its content back under the exact type it was filled with, so the type
  // named in a.record must be the one canvas::read_request returns.
  t.push_back(edit({"canvas_execute", kAsync, {{"request", nullptr, request}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return canvas::canvas_execute(b.store, a.record<canvas::CanvasCommandRequest>("request"));
               }}));
  // Draft review: the comparison of a draft with its source and the preview of a merge.
  t.push_back({"canvas_comparison", kAsync, {{"projectId"}, {"boardId"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return review::canvas_comparison(b.store, a.text("projectId"), a.text("boardId"));
               }});
  const auto selection = [](const json::Value& v) { canvas::read_selection(v); };
  t.push_back({"canvas_simulate_merge", kAsync, {{"projectId"}, {"selection", selection}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return review::canvas_simulate_merge(b.store, a.text("projectId"),
                                                      canvas::read_selection(a.value("selection")));
               }});
}

// Editorial history and discussion of draft boards: reads written straight to text.
void editorial_history(std::vector<Command>& t) {
  t.push_back({"canvas_editorial_history", kAsync, {{"projectId"}, {"boardId"}, {"before"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return review::editorial_history_page(b.store, a.text("projectId"), a.text("boardId"),
                                                       a.opt_int64("before"));
               }});
  t.push_back({"canvas_simulate_revert", kAsync, {{"projectId"}, {"boardId"}, {"commandId"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return review::simulate_editorial_revert(b.store, a.text("projectId"), a.text("boardId"),
                                                          a.text("commandId"));
               }});
  t.push_back({"canvas_editorial_discussion", kAsync,
               {{"projectId"}, {"draftId"}, {"revision"}, {"offset"}, {"cursor"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return review::editorial_discussion(b.store, a.text("projectId"), a.text("draftId"),
                                                     a.int64("revision"), a.opt_uint64("offset"),
                                                     a.opt_int64("cursor"));
               }});
  t.push_back({"canvas_editorial_revision_context", kAsync, {{"projectId"}, {"draftId"}, {"offset"}}, nullptr,
               [](Backend& b, AppHandle&, const Args& a) {
                 return review::editorial_revision_context(b.store, a.text("projectId"), a.text("draftId"),
                                                           a.opt_uint64("offset"));
               }});
}

// Publications: the entry commands end in the publication engine; the reads reply from the store.
void publications(std::vector<Command>& t) {
  // The three checks run the publishing readers for their errors alone. The handlers pass the raw
  // JSON on, because pub_execute, pub_create and pub_generate take the value and not a read
  // record.
  const auto request = [](const json::Value& v) { publishing::read_request(v); };
  const auto create = [](const json::Value& v) { publishing::read_create(v); };
  const auto generate = [](const json::Value& v) { publishing::read_generate_command(v); };
  t.push_back(edit({"pub_execute", kAsync, {{"request", request}}, [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_execute(b.store, a.value("request"));
               }}));
  t.push_back(edit({"pub_create", kAsync, {{"projectId"}, {"cmd", create}}, [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::to_json(publishing::pub_create(b.store, a.text("projectId"), a.value("cmd")));
               }}));
  t.push_back(edit({"pub_generate", kAsync, {{"projectId"}, {"cmd", generate}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(publishing::pub_generate(b.store, a.text("projectId"), a.value("cmd")));
               }}));
  t.push_back({"pub_list", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_list(b.store, a.text("projectId"));
               }});
  t.push_back({"pub_pages", kAsync, {{"projectId"}, {"publicationId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_pages(b.store, a.text("projectId"), a.text("publicationId"));
               }});
  t.push_back({"pub_layout", kAsync, {{"projectId"}, {"publicationId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_layout(b.store, a.text("projectId"), a.text("publicationId"));
               }});
  t.push_back({"pub_versions", kAsync, {{"projectId"}, {"publicationId"}, {"before"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_versions(b.store, a.text("projectId"), a.text("publicationId"),
                                                 a.opt_int64("before"));
               }});
  t.push_back({"pub_version", kAsync, {{"projectId"}, {"publicationId"}, {"versionId"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_version(b.store, a.text("projectId"), a.text("publicationId"),
                                                a.text("versionId"));
               }});
  t.push_back({"pub_export", kAsync, {{"projectId"}, {"publicationId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 return publishing::pub_export(b.store, app.dialogs, a.text("projectId"), a.text("publicationId"));
               }});
  t.push_back({"pub_preflight", kAsync, {{"projectId"}, {"publicationId"}, {"minPpi"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return publishing::pub_preflight(b.store, a.text("projectId"), a.text("publicationId"),
                                                  a.opt_int64("minPpi"));
               }});
}

// Cloud account: browser sign-in, status, profile and sign-out. "cloud-login-updated" tells the
// page to read the status again.
// Emits "cloud-login-updated" when the command ends, whether it succeeded or failed.
struct Announce {
  // Must be a named local declared before the work it reports on; the destructor then runs on
  // return and on a throw alike. The event goes out after the result has been computed and before
  // the reply is sent, since the handler has to end first.
  AppHandle& app;
  ~Announce() { pipeline::events::cloud_login_updated(app.events); }
};

void cloud_account(std::vector<Command>& t) {
  t.push_back({"cloud_login_open", kAsync, {}, [](Backend& b, AppHandle& app, const Args&) {
                 // begin stands outside the try: if it fails there is no attempt to give up and no
                 // event. This handler does without Announce because the event must not follow a
                 // failed begin or cancel. When cancel throws, its error replaces the one from the
                 // browser.
                 const std::string page = b.cloud->begin();
                 try {
                   cloud::open_browser(app.browser, page);
                 } catch (const AppError&) {
                   // The attempt cannot be finished without the page: give it up. A failed cancel
                   // is the reply and nothing is announced.
                   b.cloud->cancel();
                   // Reached when cancel succeeded: the page is told to read the status again, and
                   // the rethrow still makes the browser's error the reply.
                   pipeline::events::cloud_login_updated(app.events);
                   throw;
                 }
                 pipeline::events::cloud_login_updated(app.events);
                 return json::Ordered(nullptr);
               }});
  t.push_back({"cloud_login_cancel", kAsync, {}, [](Backend& b, AppHandle& app, const Args&) {
                 const Announce announce{app};
                 b.cloud->cancel();
                 return json::Ordered(nullptr);
               }});
  t.push_back({"cloud_login_status", kAsync, {}, [](Backend& b, AppHandle&, const Args&) {
                 return cloud::to_json(b.cloud->status());
               }});
  t.push_back({"cloud_login_profile", kAsync, {{"displayName"}, {"avatarUrl"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return cloud::to_json(b.cloud->update_profile(a.opt_text("displayName"), a.opt_text("avatarUrl")));
               }});
  t.push_back({"cloud_login_logout", kAsync, {}, [](Backend& b, AppHandle& app, const Args&) {
                 const Announce announce{app};
                 return json::Ordered(b.cloud->logout());
               }});
}

// Sharing: the promotion of a project into the shared workspace, its status, review link and
// author memories. "project:changed" {projectId} follows every run of "share_project" once its
// token was confirmed, whether the run succeeded or not.
struct ProjectShared {
  AppHandle& app;
  std::string project_id;
  ~ProjectShared() { pipeline::events::project_shared(app.events, project_id); }
};

void sharing(std::vector<Command>& t) {
  const auto request = [](const json::Value& v) { agent::shared_cloud::read_request(v); };
  t.push_back({"share_project", kAsync, {{"request", request}}, [](Backend& b, AppHandle& app, const Args& a) {
                 const agent::shared_cloud::ShareRequest r = agent::shared_cloud::read_request(a.value("request"));
                 // The order matters: bearer may refuse, and since the announcer is created after
                 // it, such a run sends no event. From the next line on, a failing share still
                 // tells the page.
                 const std::string token = b.cloud->bearer(r.baseUrl);
                 const ProjectShared announce{app, r.projectId};
                 return json::Ordered(agent::shared_cloud::share(b.store, token, r));
               }});
  t.push_back({"get_sharing_status", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(agent::shared_cloud::status(b.store, a.text("projectId")));
               }});
  t.push_back({"open_shared_review", kAsync, {{"projectId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 // The page names a project and not an address; the link is derived from the
                 // project's current sharing status.
                 const std::string link =
                     agent::shared_cloud::review_link(agent::shared_cloud::status(b.store, a.text("projectId")));
                 open_review_link(app.browser, link);
                 return json::Ordered(nullptr);
               }});
  t.push_back({"cloud_author_memories", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 const std::string project_id = a.text("projectId");
                 // The token is asked for the origin the project is bound to, so the binding has
                 // to be read before the bearer call.
                 const std::string origin = agent::shared_cloud::author_memory_binding(b.store, project_id).first;
                 const std::string token = b.cloud->bearer(origin);
                 return json::Ordered(agent::shared_cloud::author_memories(b.store, project_id, token));
               }});
}

// Subscription and usage pages; payment pages open in the system browser.
void billing_pages(std::vector<Command>& t) {
  // Like the import progress, the opener refers to the browser itself and not to the handle.
  // checkout and manage get a function and no browser, so the pages they open go through
  // product_links::open_system_url.
  const auto opener = [](AppHandle& app) {
    return [&browser = app.browser](const std::string& url) { product_links::open_system_url(browser, url); };
  };
  t.push_back({"billing_catalog", kAsync, {}, [](Backend& b, AppHandle&, const Args&) {
                 return json::Ordered(cloud::billing::catalog(*b.cloud));
               }});
  t.push_back({"billing_overview", kAsync, {}, [](Backend& b, AppHandle&, const Args&) {
                 return json::Ordered(cloud::billing::overview(*b.cloud));
               }});
  t.push_back({"cloud_stats_overview", kAsync, {}, [](Backend& b, AppHandle&, const Args&) {
                 return json::Ordered(cloud::billing::stats_overview(*b.cloud));
               }});
  t.push_back({"billing_checkout", kAsync, {{"priceId"}, {"requestId"}},
               [opener](Backend& b, AppHandle& app, const Args& a) {
                 cloud::billing::checkout(*b.cloud, a.text("priceId"), a.text("requestId"), opener(app));
                 return json::Ordered(nullptr);
               }});
  t.push_back({"billing_manage", kAsync, {}, [opener](Backend& b, AppHandle& app, const Args&) {
                 cloud::billing::manage(*b.cloud, opener(app));
                 return json::Ordered(nullptr);
               }});
  t.push_back({"billing_cancel_checkout", kAsync, {}, [](Backend& b, AppHandle&, const Args&) {
                 cloud::billing::cancel_checkout(*b.cloud);
                 return json::Ordered(nullptr);
               }});
}

// The model provider's API key in the keyring; the key never appears in a reply.
json::Ordered key_reply(const std::optional<std::string>& source) {
  json::Ordered out = json::ordered_object(2);
  out["ok"] = true;
  out["keySource"] = source ? json::Ordered(*source) : json::Ordered(nullptr);
  return out;
}

void provider_key(std::vector<Command>& t) {
  t.push_back({"store_api_key", ThreadKind::Main, {{"key"}}, [](Backend&, AppHandle&, const Args& a) {
                 const std::string key = a.text("key");
                 // Surrounding white space, easily picked up when a key is pasted, is removed
                 // before storing. The entry is of kind Main, so the keychain is used on the
                 // thread that calls dispatch.
                 cloud::keychain::store(cloud::keychain::kApiKeyService, base::trim_unicode(key));
                 return key_reply("keychain");
               }});
  // A missing item is a success; a refused deletion is reported.
  t.push_back({"delete_api_key", ThreadKind::Main, {}, [](Backend&, AppHandle&, const Args&) {
                 cloud::keychain::remove(cloud::keychain::kApiKeyService);
                 return key_reply(std::nullopt);
               }});
}

// The five rating scores, as integers. The table checks the elements one by one; the handler the
// length, so a wrong length is reported after every other argument was read.
std::vector<std::int64_t> five_scores(const Args& a) {
  // The list is known to be an array of integers by now, as check_args has run the element check.
  // What is left is the length: four scores end in "invalid length 4, expected an array of length
  // 5". reject_text throws, so the loop below sees exactly five.
  const json::Value& list = a.value("scores");
  if (list.size() != 5)
    reject_text("invalid args `scores` for command `" + a.command() + "`: invalid length " + std::to_string(list.size()) +
                ", expected an array of length 5");
  std::vector<std::int64_t> out;
  for (const json::Value& e : list) out.push_back(json::get_int64(e));
  return out;
}

// Agent policy: the AI settings, privacy consents and model quality ratings.
void agent_policy(std::vector<Command>& t) {
  t.push_back({"get_ai_config", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 json::Ordered config = agent::text(b.engine.ai_config());
                 if (config["keySource"] == "halvesta") {
                   try {
                     config["hostedAccount"] = json::Ordered(b.cloud->ai_account());
                   } catch (const AppError& e) {
                     // A failed account lookup does not fail the command. The settings still go
                     // out, with the message under hostedError in place of hostedAccount.
                     config["hostedError"] = e.message();
                   }
                 }
                 // A provider that is not text, null for one, falls back to "openai", so the
                 // consent lookup has a recipient to ask about.
                 const std::string recipient =
                     config["consentProvider"].is_string() ? config["consentProvider"].get<std::string>() : "openai";
                 const std::optional<agent::ConsentView> consent =
                     agent::policy::consent::effective_view(b.engine.store(), a.text("projectId"), recipient);
                 config["consent"] = consent ? agent::text(*consent) : json::Ordered(nullptr);
                 // The reply is the settings' value form: keys ascending at every level, the hosted
                 // account's answer kept as received.
                 json::Ordered out = json::Ordered(json::Value(config));
                 // The conversion above sorts nested objects too, the account's included, so the
                 // account is put back from config, where it still has its received order.
                 if (config.contains("hostedAccount")) out["hostedAccount"] = config["hostedAccount"];
                 return out;
               }});
  t.push_back(edit({"set_privacy_consent", kAsync,
               {{"request", [](const json::Value& v) { agent::read_consent_request(json::Ordered(v)); }}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return agent::text(b.engine.set_consent(agent::read_consent_request(json::Ordered(a.value("request")))));
               }}));
  // The quality-first setting of the AI settings: the cost ceiling of each model round, 50 minor USD
  // units or, quality first, 100.
  const auto quality_reply = [](bool on) {
    return json::Ordered{{"costCeilingMinorUsd", agent::policy::ai_settings::cost_ceiling(on)}, {"qualityFirst", on}};
  };
  t.push_back({"get_ai_quality_first", kAsync, {}, [quality_reply](Backend& b, AppHandle&, const Args&) {
                 return quality_reply(agent::policy::ai_settings::quality_first(b.engine.store()));
               }});
  t.push_back(edit({"set_ai_quality_first", kAsync, {{"enabled"}}, [quality_reply](Backend& b, AppHandle&, const Args& a) {
                 const bool on = a.flag("enabled");
                 // Stored before the reply is built: if the write throws, the page does not get an
                 // answer claiming the new value.
                 agent::policy::ai_settings::set_quality_first(b.engine.store(), on);
                 return quality_reply(on);
               }}));
  t.push_back(edit({"import_quality_score", kAsync,
               {{"providerId"}, {"modelId"}, {"taskType"}, {"scoreVersion"},
                {"scores", [](const json::Value& v) { json::get_int64(v); }}, {"sampleCount"},
                {"hardFail"}, {"rationale"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 agent::policy::QualityScore s;
                 s.providerId = a.text("providerId");
                 s.modelId = a.text("modelId");
                 s.taskType = a.text("taskType");
                 s.scoreVersion = a.text("scoreVersion");
                 s.scores = five_scores(a);
                 s.sampleCount = static_cast<std::uint32_t>(a.uint("sampleCount"));
                 s.hardFail = a.flag("hardFail");
                 s.rationale = a.text("rationale");
                 return agent::policy::quality::import_quality_score(b.store, s);
               }}));
}

}  // namespace

// "recheckedDrafts" of a project re-check as a signed 64-bit integer; anything else counts as 0.
std::int64_t rechecked_drafts(const json::Value& report) {
  // Reads the count leniently: a report that is no object, an absent member, a fraction or a text
  // gives 0, so the caller sends no event instead of failing after the re-check has been done. A
  // negative integer is returned as it is, and the caller's test for > 0 covers it.
  const json::Value* n = report.is_object() ? json::optional_member(report, "recheckedDrafts") : nullptr;
  if (!n || !n->is_number_integer()) return 0;
  // An unsigned value must be compared before the conversion: 9223372036854775808, one more than
  // INT64_MAX, would turn negative as a signed number. It counts as 0 here.
  if (n->is_number_unsigned() && n->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return n->get<std::int64_t>();
}

// Agent tasks: every request of the page comes back inside the envelope; only a request that
// does not read is refused by the table.
void agent_tasks(std::vector<Command>& t) {
  const RecordCheck request = [](const json::Value& v) { agent::read_request(v); };
  t.push_back(edit({"agent_request", kAsync, {{"request", request}}, [](Backend& b, AppHandle& app, const Args& a) {
                 // The callback refers to r on this handler's stack, so answer_request must be
                 // done with it before it returns. The event names the project and the request,
                 // which lets the page match it to its own call.
                 const agent::AgentRequest r = agent::read_request(a.value("request"));
                 return json::Ordered(agent::engine::answer_request(
                     b.engine, r, [&] { pipeline::events::agent_task_updated(app.events, r.projectId, r.requestId); }));
               }}));
  // A failed task's goal delegated again in one step; the reply is the envelope of "agent_request".
  t.push_back({"retry_agent_task", kAsync, {{"projectId"}, {"taskId"}, {"requestId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 agent::AgentRequest r;
                 try {
                   // Builds the new request under the requestId the page gives. An AppError from
                   // this step is put in an envelope under that same id and so counts as an
                   // answered call, not as a rejection; past it, the path is the same as for
                   // agent_request.
                   r = agent::engine::retry_request(b.engine, a.text("projectId"), a.text("taskId"), a.text("requestId"));
                 } catch (const AppError& e) {
                   return json::Ordered(agent::engine::failure_envelope(a.text("requestId"), e));
                 }
                 return json::Ordered(agent::engine::answer_request(
                     b.engine, r, [&] { pipeline::events::agent_task_updated(app.events, r.projectId, r.requestId); }));
               }});
  // Whether a start command's task could finish within its limits, by the engine's own estimate;
  // nothing is written.
  t.push_back({"estimate_agent_task", kAsync, {{"request", request}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(agent::engine::text(agent::engine::estimate_start(b.engine, agent::read_request(a.value("request")))));
               }});
  t.push_back({"get_agent_projection", kAsync, {{"projectId"}}, nullptr, [](Backend& b, AppHandle&, const Args& a) {
                 // An engine with no hosted provider (the mock, or the user's own key) is the local user's.
                 const bool local = !b.engine.cloud_provider() || !b.engine.cloud_provider()->is_hosted();
                 std::string out;
                 agent::append_json(out, agent::engine::get_agent_projection(b.store, *b.cloud, local, a.text("projectId")));
                 return out;
               }});
  // The re-checks of draft evidence: the page reads drafts and tasks again after any re-check.
  t.push_back({"recheck_draft_evidence", kAsync, {{"projectId"}, {"draftId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 const std::string project = a.text("projectId");
                 json::Value out = agent::recheck::run(b.store, b.tools, project, a.text("draftId"));
                 // Follows a run that returned, whatever it found; when run throws, this line is
                 // not reached and no event goes out.
                 pipeline::events::drafts_rechecked(app.events, project);
                 return json::Ordered(std::move(out));
               }});
  t.push_back({"recheck_project_draft_evidence", kAsync, {{"projectId"}}, [](Backend& b, AppHandle& app, const Args& a) {
                 const std::string project = a.text("projectId");
                 json::Value out = agent::recheck::project(b.store, b.tools, project, 200);
                 // Unlike the check of a single draft, this one stays silent when no draft was
                 // re-checked, so the page does not read everything again for nothing.
                 if (rechecked_drafts(out) > 0) pipeline::events::drafts_rechecked(app.events, project);
                 return json::Ordered(std::move(out));
               }});
}

// Chat mode: stateless answers of the engine's chat provider; nothing is stored.
void agent_chat(std::vector<Command>& t) {
  namespace chat = agent::providers::chat;
  const RecordCheck turns = [](const json::Value& v) { chat::read_turns(v); };
  t.push_back({"agent_chat", kAsync, {{"turns", turns}, {"requestId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(chat::agent_chat(b.engine.cloud_provider(), chat::read_turns(a.value("turns")),
                                                       a.text("requestId")));
               }});
  t.push_back({"agent_chat_stream", kAsync, {{"turns", turns}, {"requestId"}, {"onDelta"}},
               [](Backend& b, AppHandle& app, const Args& a) {
                 // The channel is resolved before the stream starts, and the callback refers to
                 // this local, so it may be called while agent_chat_stream runs and not later.
                 // send does not throw, so a page that has gone does not break off the answer.
                 const Channel deltas = a.channel("onDelta", app.events);
                 return json::Ordered(chat::agent_chat_stream(b.engine.cloud_provider(),
                                                              chat::read_turns(a.value("turns")), a.text("requestId"),
                                                              [&deltas](const std::string& text) { deltas.send(text); }));
               }});
  t.push_back({"agent_chat_job", kAsync, {{"requestId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return chat::agent_chat_job(b.engine.cloud_provider(), a.text("requestId"));
               }});
}

// Preference memory: the projection and the memory commands. Only a changed request of
// "execute_memory_command" announces "agent:task:updated" (it may have paused tasks).
void preference_memory(std::vector<Command>& t) {
  namespace mc = agent::memory_control;
  t.push_back({"get_memory_projection", kAsync, {{"projectId"}, {"query"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return agent::memory::projection_for_query(b.store, a.text("projectId"),
                                                            a.opt_text("query").value_or(std::string()));
               }});
  const RecordCheck request = [](const json::Value& v) { mc::read_request(v); };
  t.push_back(edit({"execute_memory_command", kAsync, {{"request", request}}, [](Backend& b, AppHandle& app, const Args& a) {
                 const mc::MemoryRequest r = mc::read_request(a.value("request"));
                 std::optional<std::string> expected;
                 // gated says that the command depends on the account, expected which account the
                 // page had in view. They are kept apart because a gated command without an
                 // account must be refused, while an ungated one has none to compare. Without the
                 // flag the two cases would look alike.
                 bool gated = false;
                 if (const auto* c = std::get_if<mc::RememberPreference>(&r.command)) gated = true, expected = c->expectedAccountId;
                 if (const auto* c = std::get_if<mc::DismissPreferenceProposal>(&r.command))
                   gated = true, expected = c->expectedAccountId;
                 if (gated) {
                   // An absent account never passes, whatever the keychain answers.
                   const AppError changed("AUTH_REQUIRED", "账户已改变，请重新打开这条建议");
                   // These throws stand before the try, so they reject the call as a whole; an
                   // AppError from execute comes back through mc::reply instead. With expected "a"
                   // and an account_id of "b" the command is refused before execute is reached.
                   if (!expected) throw changed;
                   if (*expected != b.cloud->account_id()) throw changed;
                 }
                 try {
                   const mc::MemoryReceipt receipt = mc::execute(b.store, r);
                   if (receipt.changed) {
                     // The command is already carried out at this point. Letting a failed event
                     // escape would reject a request whose change has been made, and the page
                     // might send it again.
                     try {
                       pipeline::events::agent_task_updated(app.events, r.projectId);
                     } catch (...) {
                       // The page went away; the reply still goes out.
                     }
                   }
                   return mc::reply(r.requestId, &receipt, nullptr);
                 } catch (const AppError& e) {
                   return mc::reply(r.requestId, nullptr, &e);
                 }
               }}));
  t.push_back(edit({"correct_hypothesis", kAsync, {{"projectId"}, {"hypothesisId"}, {"correction"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return mc::correct(b.store, a.text("projectId"), a.int64("hypothesisId"), a.text("correction"));
               }}));
  t.push_back(edit({"set_hypothesis_enabled", kAsync, {{"projectId"}, {"hypothesisId"}, {"enabled"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return mc::set_enabled(b.store, a.text("projectId"), a.int64("hypothesisId"), a.flag("enabled"));
               }}));
}

// Review bridges: the publication review threads and the sequence proposals.
void review_bridges(std::vector<Command>& t) {
  t.push_back({"pub_review", kAsync, {{"projectId"}, {"publicationId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return agent::publication_review(b.store, a.text("projectId"), a.text("publicationId"));
               }});
  const RecordCheck review_request = [](const json::Value& v) { agent::read_review_request(v); };
  t.push_back(edit({"pub_review_write", kAsync, {{"projectId"}, {"publicationId"}, {"request", review_request}},
               [](Backend& b, AppHandle&, const Args& a) {
                 const std::string project = a.text("projectId");
                 // The author is worked out from the local owner of this project and handed over
                 // separately; it is not one of the command's arguments.
                 const std::string author =
                     local_domain::actor_label(pipeline::local_owner_principal("local-workspace", project));
                 return agent::publication_review_write(b.store, author, project, a.text("publicationId"),
                                                        agent::read_review_request(a.value("request")));
               }}));
  t.push_back({"get_proposals", kAsync, {{"projectId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 return json::Ordered(agent::list(b.store, a.text("projectId"), 50));
               }});
  t.push_back({"selection_revision_context", kAsync, {{"projectId"}, {"draftId"}, {"offset"}},
               [](Backend& b, AppHandle&, const Args& a) {
                 return agent::selection_revision_context::selection_revision_context(
                     b.store, a.text("projectId"), a.text("draftId"), a.opt_uint64("offset").value_or(0));
               }});
}

// The later query of a paused or interrupted task's unanswered image analysis; never re-sends.
void vision_results(std::vector<Command>& t) {
  t.push_back({"query_vision_result", kAsync, {{"projectId"}, {"taskId"}}, [](Backend& b, AppHandle&, const Args& a) {
                 // Bound by reference, so the test and the use below look at the same provider. An
                 // engine without one ends in RECOVERY_ERROR before the query starts.
                 const auto& provider = b.engine.observation_provider();
                 if (!provider) throw AppError("RECOVERY_ERROR", "这次分析没有可查询的记录，请联系支持");
                 return agent::text(agent::vision::query(b.store, *provider, a.text("projectId"), a.text("taskId")));
               }});
}

// A subsystem adds its section above (a function filling in its entries) and one call here.
std::vector<Command> application_commands() {
  // The order of the sections has no effect on how a command behaves as long as names are unique.
  // The constructor does not look for duplicates, and dispatch takes the last match, so a repeated
  // name hides the earlier entry.
  std::vector<Command> t;
  shell_and_storage(t);
  command_pipeline(t);
  file_selections(t);
  photo_import(t);
  sidecars_and_editors(t);
  previews_and_export(t);
  canvas_boards(t);
  editorial_history(t);
  publications(t);
  cloud_account(t);
  sharing(t);
  billing_pages(t);
  provider_key(t);
  agent_policy(t);
  agent_tasks(t);
  agent_chat(t);
  preference_memory(t);
  vision_results(t);
  review_bridges(t);
  return t;
}

// ---------------------------------------------------------------------------------------------

Rejection::Rejection(json::Ordered value) : value_(std::move(value)) {
  // Built from value_, because the parameter has been moved from. A string is used as it is,
  // without the quotes of its JSON form; any other value becomes its JSON text.
  text_ = value_.is_string() ? value_.get<std::string>() : json::write(value_);
}

// Since the function is noexcept, an exception leaving it would end the process; the catch-all is
// what keeps a page that is gone from doing so. The caller learns nothing about a message that was
// not delivered.
void Channel::send(const json::Value& message) const noexcept {
  try {
    sink_->channel(name_, id_, message);
  } catch (...) {
    // The page went away; the command goes on.
  }
}

// The pointer leads into object_, so it is valid for as long as this Args. A null pointer stands
// for a key that was not sent, which the opt_ readers turn into nullopt.
const json::Value* Args::find(std::string_view key) const { return json::optional_member(object_, key); }

// The required readers decode the checked JSON anew on each call. A required key that the entry
// declares is known to be present and of its type; a key the entry does not declare may be absent
// and then ends in the logic_error of value().
std::string Args::text(std::string_view key) const { return json::get_string(value(key)); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? std::optional<std::string>(json::get_string(*v)) : std::nullopt;
}

bool Args::flag(std::string_view key) const { return json::get_bool(value(key)); }

std::optional<bool> Args::opt_flag(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? std::optional<bool>(json::get_bool(*v)) : std::nullopt;
}

std::int64_t Args::int64(std::string_view key) const { return json::get_int64(value(key)); }

std::optional<std::int64_t> Args::opt_int64(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? std::optional<std::int64_t>(json::get_int64(*v)) : std::nullopt;
}

std::optional<std::uint64_t> Args::opt_uint64(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? std::optional<std::uint64_t>(json::get_uint64(*v)) : std::nullopt;
}

std::uint64_t Args::uint(std::string_view key) const { return json::get_uint64(value(key)); }

std::vector<std::string> Args::texts(std::string_view key) const { return json::get_strings(value(key)); }

std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  const json::Value* v = find(key);
  return v ? std::optional<std::vector<std::string>>(json::get_strings(*v)) : std::nullopt;
}

// An absent key here is an error in the table or the handler, so it raises logic_error, which
// replied reports as INTERNAL. Optional keys belong to the opt_ methods, as a call without the key
// would otherwise end here.
const json::Value& Args::value(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end()) throw std::logic_error("argument " + std::string(key) + " was not decoded");
  return *it;
}

Channel Args::channel(std::string_view key, platform::EventSink& sink) const {
  // The argument key doubles as the channel's name; the page's id goes with it in each message
  // sent.
  return Channel(sink, std::string(key), channel_id(value(key)));
}

std::optional<Channel> Args::opt_channel(std::string_view key, platform::EventSink& sink) const {
  const json::Value* v = find(key);
  // An explicit null passes check_args for an optional channel, and channel_id would throw on it,
  // so it is treated like an absent one.
  if (!v || v->is_null()) return std::nullopt;
  return Channel(sink, std::string(key), channel_id(*v));
}

// A linear search is enough, since records_ holds an entry just for parameters with a reader. The
// reference points into this Args. A key declared with a check instead of a reader is not found
// and raises logic_error.
const std::any& Args::read_record(std::string_view key) const {
  for (const auto& entry : records_)
    if (entry.first == key) return entry.second;
  throw std::logic_error("argument " + std::string(key) + " was not read");
}

// ---------------------------------------------------------------------------------------------

CommandTable::CommandTable(Backend& backend, AppHandle app, base::WorkerPool& runtime)
    : CommandTable(backend, app, runtime, application_commands()) {}

// Refuses a wrong entry when the table is built, so the fault does not wait for the first call of
// that command. type_of throws here for a key without a type, and the tests below settle what
// check_args and answer later take for granted: one source for each record and one handler for
// each command.
CommandTable::CommandTable(Backend& backend, AppHandle app, base::WorkerPool& runtime, std::vector<Command> commands)
    : backend_(backend), app_(app), runtime_(runtime), commands_(std::move(commands)) {
  for (const Command& c : commands_) {
    // For a Record the two negations must differ: with a check alone they are false and true,
    // which passes; with neither they are both true, with both set they are both false, and each
    // of these throws. For other types a reader is refused outright, while a check is allowed,
    // because "scores" uses one for its elements.
    for (const Param& p : c.params)
      if (type_of(p.key) == ArgType::Record ? !p.check == !p.read : p.read != nullptr)
        throw std::logic_error("command " + c.name + " reads " + std::string(p.key) +
                               " without exactly one record check or reader");
    // Equal negations mean no handler or two. answer tests text_handler first, so a second handler
    // would be ignored without a word.
    if (!c.handler == !c.text_handler) throw std::logic_error("command " + c.name + " needs exactly one handler");
    // A Main command runs inside dispatch and uses no pool, so the blocking flag would have no
    // effect and slow work would hold up the calling thread.
    if (c.blocking && c.kind != ThreadKind::Async) throw std::logic_error("command " + c.name + " blocks on main");
    // A parked edit is later run on a pool thread, which would break the rule that a Main command
    // stays on the calling thread.
    if (c.edits && c.kind != ThreadKind::Async) throw std::logic_error("command " + c.name + " edits on main");
  }
}

// The name is matched exactly, by a plain walk through the entries. A Main command is finished,
// reply included, when dispatch returns; an Async one is handed to a pool and replies from there.
// The task holds a pointer into commands_ and one to this table, so both must stay in place until
// the pools have run dry.
void CommandTable::dispatch(std::string_view name, json::Value args, CommandReplyFn reply) {
  const Command* command = nullptr;
  for (const Command& c : commands_)
    if (c.name == name) command = &c;
  if (!command) {
    reply({false, json::Ordered("Command " + std::string(name) + " not found")});
    return;
  }
  if (command->kind == ThreadKind::Main) {
    run(*command, std::move(args), reply);
    return;
  }
  // Blocking commands get their own pool, so they cannot use up the workers that the rest of the
  // commands need.
  base::WorkerPool& pool = command->blocking ? blocking_ : runtime_;
  pool.spawn([this, command, args = std::move(args), reply = std::move(reply)]() mutable {
    run(*command, std::move(args), reply);
  });
}

namespace {
// The reply of `body` (which returns the call's reply): a failure becomes the rejection it stands for.
template <typename Body>
CommandReply replied(Body&& body) {
  // Catches from the particular to the general, so a Rejection keeps the value it carries and an
  // AppError its own JSON, while any other std::exception becomes INTERNAL with its what() text.
  // The catch-all covers thrown values of other types, so that the page still gets a reply.
  try {
    return body();
  } catch (const Rejection& r) {
    return {false, r.value()};
  } catch (const AppError& e) {
    return {false, error_json(e)};
  } catch (const std::exception& e) {
    return {false, error_json(AppError("INTERNAL", e.what()))};
  } catch (...) {
    return {false, error_json(AppError("INTERNAL", "unknown failure"))};
  }
}
}  // namespace

// Works in two stages. The first checks the arguments and ends with `call` set, or with a refusal
// in `refused`; the second runs the handler, at once or after the store's verdict. The reply is
// sent from one of three places: the refusal, the parked closure or the last line.
void CommandTable::run(const Command& command, json::Value args, const CommandReplyFn& reply) {
  // Shared and not a plain local, because a parked edit needs the arguments after run has
  // returned, and the closures that hold them copy the pointer, not the arguments.
  std::shared_ptr<const Args> call;
  CommandReply refused = replied([&] {
    if (!args.is_null() && !args.is_object())
      reject_text("invalid args for command `" + command.name + "`: invalid type: " + json::describe(args) +
                  ", expected a map");
    // A call without arguments counts as {}, so commands without required keys accept it, and the
    // others name their first missing key.
    if (args.is_null()) args = json::Value::object();
    Args::Records records = check_args(command, args);
    // check_args has finished with args before they are moved, and `call` is set last. If anything
    // before this throws, it stays null, which is how the line after this block tells a refusal
    // from success.
    call = std::make_shared<const Args>(Args(command.name, std::move(args), std::move(records)));
    return CommandReply{};
  });
  if (!call) return reply(std::move(refused));
  // An edit sent while the start's damage check runs would wait for its verdict in the store: it is
  // parked instead, holding no worker, so the reads sent after it are answered meanwhile however
  // many edits wait. Once the verdict is in, it runs as any task does.
  if (command.edits) {
    base::WorkerPool& pool = command.blocking ? blocking_ : runtime_;
    // The pool is told of the coming task before the store gets the callback, so spawn_expected
    // cannot run ahead of its expect, however soon the verdict arrives. Each expect is matched by
    // spawn_expected in the callback, or by forget_expected below when the store did not take it.
    pool.expect();
    // call and reply are copied, because they must survive this function. command and pool are
    // held by reference, so the table and its pools have to outlive the parked edits.
    const auto parked = [this, &command, &pool, call, reply] {
      pool.spawn_expected([this, &command, call, reply] { reply(answer(command, *call)); });
    };
    // True means that the store keeps the callback and the reply will come from there. Going on to
    // the last line would run the edit a second time.
    if (backend_.store.after_verdict(parked)) return;
    pool.forget_expected();
  }
  reply(answer(command, *call));
}

CommandReply CommandTable::answer(const Command& command, const Args& call) {
  // Both handler kinds get the same arguments, and the one that is set decides which part of the
  // reply is filled, the text or the JSON value. ok is not touched, so success rests on the
  // default of CommandReply.
  return replied([&] {
    CommandReply out;
    if (command.text_handler)
      out.text = command.text_handler(backend_, app_, call);
    else
      out.value = command.handler(backend_, app_, call);
    return out;
  });
}

CommandReply held_reply(CommandReply reply) {
  if (!reply.text.streamed()) return reply;
  try {
    // The size is compared before the pieces are joined, so a text over the limit is refused
    // without first taking the memory for it. This function does not go through replied, so it
    // maps exceptions to rejections itself.
    if (reply.text.size() > store::kMaxHeldEventsText) throw store::held_events_refusal(reply.text.size());
    return {reply.ok, nullptr, reply.text.joined()};
  } catch (const AppError& e) {
    return {false, error_json(e)};
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception and must be caught before it. Running out of memory
    // below the limit is answered with the same refusal as a text above it, not as INTERNAL.
    return {false, error_json(store::held_events_refusal(reply.text.size()))};
  } catch (const std::exception& e) {
    return {false, error_json(AppError("INTERNAL", e.what()))};
  }
}

// Milliseconds since the epoch, cut and not rounded. For 1234567891 ns, whole is 1 s and the rest
// 234567891 ns, so 1 * 1000 + 234567891 / 1000000 gives 1234. A time before the epoch gives 0, so
// callers may cast the result to an unsigned type.
std::int64_t now_ms() {
  using namespace std::chrono;
  const nanoseconds since = base::current_clock().now().time_since_epoch();
  if (since.count() < 0) return 0;
  const seconds whole = duration_cast<seconds>(since);
  return whole.count() * 1000 + (since - whole).count() / 1'000'000;
}

}  // namespace halvesta::shell
