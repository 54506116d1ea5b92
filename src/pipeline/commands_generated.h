#pragma once
// The formal GUI commands and the request that carries one: their records, their strict JSON
// reader and their canonical JSON form.
//
// Each kind is a declared record (base/record) whose declaration lists its members with their JSON
// keys in declared order; the reader, the writer and the array form all work from that one list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace halvesta::pipeline {

using Text = std::string;
using TextList = std::vector<std::string>;
using OptText = std::optional<std::string>;

}  // namespace halvesta::pipeline

// The twenty kinds and their union (commands_generated.records.json).
#include "pipeline/commands_generated.records.h"

namespace halvesta::pipeline {

inline constexpr std::string_view kGuiCommandNames[] = {
    "CreateProject",      "UpdateProject",       "UpdateProjectBrief",     "ArchiveProject",
    "RestoreProject",     "SetPhotoDecision",    "SetPhotoRating",         "SetPhotoNote",
    "SetPhotoBookMark",   "ReorderSequence",     "RecordComparison",       "SaveSequenceVersion",
    "RestoreSequenceVersion", "UndoCommandGroup", "RedoCommandGroup",      "ApplyDraft",
    "RebaseDraft",        "UpdateDraft",         "DiscardDraft",           "ApplyProposal"};
static_assert(std::size(kGuiCommandNames) == std::variant_size_v<GuiCommand>);

// The text under "type" of the written form.
inline std::string_view kind_name(const GuiCommand& command) { return kGuiCommandNames[command.index()]; }
// True for "ApplyDraft", "RebaseDraft", "UpdateDraft" and "DiscardDraft".
bool is_draft_command(const GuiCommand& command);

// Reads a command from its object form {"type": kind, fields...} or its array form
// [kind, field values in declared order...]. Nothing beyond the JSON types is checked. Throws
// json::JsonError with a message naming the offending key, kind or value.
GuiCommand read_command(const json::Value& value);
// The object form: "type" and every field (a missing mark as null), keys sorted.
json::Value to_json(const GuiCommand& command);

struct GuiCommandRequest {
  std::string command_id;
  std::string project_id;
  std::int64_t expected_project_revision = 0;
  std::optional<std::string> causation_id;
  std::string idempotency_key;
  GuiCommand command;
  bool operator==(const GuiCommandRequest&) const = default;
};

// All six keys required (`causationId` may be null), unknown keys refused; also accepted as an
// array of the six values in that order. Throws json::JsonError.
GuiCommandRequest read_request(const json::Value& value);
// {"causationId","command","commandId","expectedProjectRevision","idempotencyKey","projectId"}.
json::Value to_json(const GuiCommandRequest& request);

}  // namespace halvesta::pipeline
