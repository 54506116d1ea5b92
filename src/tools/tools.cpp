/*
 * Turns the name in a tool call into a handler and runs it. One constant table pairs names with
 * branch tags; execute() canonicalises the name, finds its tag in a hash map built once from that
 * table, and switches either to a direct call or to a slot that start-up filled in branches().
 * tool_names() is built from the same table, so the listed names and the dispatchable ones cannot
 * drift apart. The small readers at the end pull typed values out of an argument object for the
 * branches.
 */
#include "tools/tools.h"

#include <unordered_map>

#include "agent/store.h"
#include "base/text.h"
#include "policy/tool_registry.h"
#include "tools/args.h"
#include "tools/board_drafts.h"
#include "tools/board_grouping.h"
#include "tools/branches.h"
#include "tools/canvas_edit.h"

namespace halvesta::agent::tools {
namespace {

using json::Value;

// One tag per handler, not per tool. Names share a tag when the callee can tell them apart by the
// name or the call passed to it.
enum class Branch {
  ProjectContext,
  ListPhotos,
  Search,
  Image,
  RetrievePreferences,
  Sequence,
  CreateDraft,
  UpdateDraft,
  EvaluateDraft,
  RequestFeedback,
  FinishTask,
  Comments,
  Board,
  BoardExtended,
  BoardEdit,
  FinishCanvasTask,
  Creative,
  Knowledge,
  ProposePreference,
  PhotoJudgment,
};

// The name views a string literal, so it stays valid for the whole process and can serve as a key
// in table().
struct Entry {
  std::string_view name;
  Branch branch;
};

// The dispatch table, in contract order.
constexpr Entry kTable[] = {
    {"get_project_context", Branch::ProjectContext},
    {"list_photos", Branch::ListPhotos},
    {"search_photos", Branch::Search},
    {"search_photos_semantic", Branch::Search},
    {"inspect_photos", Branch::Image},
    {"compare_photos", Branch::Image},
    {"retrieve_preferences", Branch::RetrievePreferences},
    {"get_sequence", Branch::Sequence},
    {"create_selection_draft", Branch::CreateDraft},
    {"update_draft_sequence", Branch::UpdateDraft},
    {"evaluate_draft", Branch::EvaluateDraft},
    {"request_feedback", Branch::RequestFeedback},
    {"finish_task", Branch::FinishTask},
    {"get_comments", Branch::Comments},
    {"create_board_draft", Branch::Board},
    {"place_photos_on_board", Branch::Board},
    {"get_board", Branch::Board},
    {"group_nodes", Branch::BoardExtended},
    {"create_sequence_draft", Branch::BoardExtended},
    {"move_nodes", Branch::BoardEdit},
    {"remove_nodes", Branch::BoardEdit},
    {"create_connector", Branch::BoardEdit},
    {"add_editorial_note", Branch::BoardEdit},
    {"finish_canvas_task", Branch::FinishCanvasTask},
    {"read_creative_context", Branch::Creative},
    {"fork_creative_draft", Branch::Creative},
    {"search_photography_knowledge", Branch::Knowledge},
    {"propose_preference", Branch::ProposePreference},
    {"search_photographers", Branch::Knowledge},
    {"get_photobook_structure", Branch::Knowledge},
    {"compare_photography_series", Branch::Knowledge},
    {"inspect_photo_detail", Branch::Image},
    {"explain_photo_judgment", Branch::PhotoJudgment},
};

// Filled on first use and only read afterwards. A name repeated in kTable would keep its first
// branch here, because emplace ignores later duplicates, while tool_names() would list it twice.
const std::unordered_map<std::string_view, Branch>& table() {
  static const std::unordered_map<std::string_view, Branch> map = [] {
    std::unordered_map<std::string_view, Branch> m;
    for (const Entry& e : kTable) m.emplace(e.name, e.branch);
    return m;
  }();
  return map;
}

// A branch whose subsystem is not part of this build.
[[noreturn]] void not_implemented(std::string_view name) {
  throw AppError("NOT_IMPLEMENTED", "此版本尚不能执行工具 " + std::string(name));
}

// Returns the slot by reference after checking it. Calling an empty std::function would throw
// std::bad_function_call, which is not an AppError.
template <class F>
const F& plugged(const F& slot, std::string_view name) {
  if (!slot) not_implemented(name);
  return slot;
}

}  // namespace

Value to_json(const PhotoSummary& photo) {
  return {{"name", photo.name},
          {"note", photo.note},
          {"photo_id", photo.photo_id},
          {"rating", photo.rating},
          {"status", photo.status}};
}

// The one shared instance is mutable and has no lock, so filling it must be finished before
// another thread can reach execute().
Branches& branches() {
  static Branches installed;
  return installed;
}

// Keeps the row order of kTable, which the hash map in table() does not preserve.
const std::vector<std::string_view>& tool_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> n;
    for (const Entry& e : kTable) n.push_back(e.name);
    return n;
  }();
  return names;
}

Value execute(store::Lease& db, Task& task, const ToolCall& call, const VisionPrefetch* vision,
              const SemanticPrefetch* semantic) {
  std::string name = call.name;
  try {
    // Branches that receive `name` see the canonical form; those that receive `call` still see the
    // name as it was sent.
    name = policy::ToolRegistry::canonical(call.name);
  } catch (const AppError&) {
    // The one refused name is dispatched as given, and so matches no tool.
  }
  const auto found = table().find(name);
  if (found == table().end()) throw AppError("PERMISSION_DENIED", "未知工具");
  const Value& args = call.args;
  const Branches& plug = branches();
  switch (found->second) {
    case Branch::ProjectContext:
      return get_project_context(db, task);
    case Branch::ListPhotos:
      return list_photos(db, task, args);
    case Branch::Search: {
      // The slot is checked before the photo list is built, so an unplugged search fails without
      // that work.
      const auto& search = plugged(plug.photo_search, name);
      const std::vector<PhotoSummary> list = photos(db, task);
      // A missing, negative or non-integer limit arrives as 0, the same as an explicit 0, and a
      // missing query arrives as an empty string.
      return search(db, task, list, text_arg(args, "query"), count_arg(args, "limit").value_or(0), call, semantic);
    }
    case Branch::Image:
      return image_tool(db, task, call, vision);
    case Branch::RetrievePreferences:
      // No slot is checked here: the whole set is handed on because several slots serve this tool.
      return retrieve_preferences(db, task, args, plug);
    case Branch::Sequence:
      return get_sequence(db, task);
    case Branch::CreateDraft:
      return create_selection_draft(db, task, args);
    case Branch::UpdateDraft:
      return update_draft_sequence(db, task, args);
    case Branch::EvaluateDraft:
      return evaluate_draft(db, task, args);
    case Branch::RequestFeedback:
      return request_feedback(db, task, args);
    case Branch::FinishTask:
      return finish_task(db, task, args);
    case Branch::Comments:
      return get_comments(db, task, args);
    case Branch::Board:
      return canvas_edit::execute_canvas_tool(db, task, name, args);
    case Branch::BoardExtended:
      // The sequence draft's evidence is evaluated through this dispatcher.
      return canvas_edit::execute_canvas_tool_extended(
          db, task, name, args, [](store::Lease& lease, const Task& owner, const ToolCall& recheck) {
            // The callback gets a const task but execute() needs a mutable one, so the nested run
            // works on a copy and its changes to the task do not reach `owner`. Both prefetch
            // pointers are null in that run.
            Task held = owner;
            return execute(lease, held, recheck);
          });
    case Branch::BoardEdit:
      return canvas_edit::execute(db, task, name, args);
    case Branch::FinishCanvasTask:
      return finish_canvas_task(db, task, args);
    case Branch::Creative:
      return plugged(plug.creative, name)(db, task, call);
    case Branch::Knowledge:
      return plugged(plug.knowledge, name)(name, args);
    case Branch::ProposePreference:
      return propose_preference(db, task, args);
    case Branch::PhotoJudgment:
      return plugged(plug.photo_judgment, name)(db, task, args);
  }
  // Each tag returns inside the switch. Leaving out a default label lets the compiler warn when a
  // new tag has no case.
  throw AppError("PERMISSION_DENIED", "未知工具");
}

// Non-object arguments, a missing key and a non-string value all give an empty string, so callers
// cannot tell absent from empty.
std::string text_arg(const Value& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> strings_arg(const Value& args, const char* key) {
  return canvas_edit::args::strict_strings(args, key);
}

// Gives 3 for 3, and no value for -1, 2.5 or "3". The second number test accepts a non-negative
// value that is held as a signed integer.
std::optional<std::uint64_t> count_arg(const Value& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Cuts after n decoded characters instead of n bytes, so a multi-byte character is not split:
// "éab" with n = 2 gives "éa", three bytes in UTF-8. Shorter text comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) base::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace halvesta::agent::tools
