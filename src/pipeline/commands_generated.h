#pragma once
// The formal GUI commands and the request that carries one: their records, their strict JSON
// reader and their canonical JSON form.
//
// Each kind is a record whose `fields` lists its members with their JSON keys in declared order;
// the reader, the writer and the array form all work from that one list.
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

struct CreateProject {
  Text title, brief;
  template <class S, class F> static void fields(S& s, F&& f) { f("title", s.title); f("brief", s.brief); }
  bool operator==(const CreateProject&) const = default;
};
struct UpdateProject {
  Text title, brief;
  template <class S, class F> static void fields(S& s, F&& f) { f("title", s.title); f("brief", s.brief); }
  bool operator==(const UpdateProject&) const = default;
};
struct UpdateProjectBrief {
  Text brief;
  template <class S, class F> static void fields(S& s, F&& f) { f("brief", s.brief); }
  bool operator==(const UpdateProjectBrief&) const = default;
};
struct ArchiveProject {
  template <class S, class F> static void fields(S&, F&&) {}
  bool operator==(const ArchiveProject&) const = default;
};
struct RestoreProject {
  template <class S, class F> static void fields(S&, F&&) {}
  bool operator==(const RestoreProject&) const = default;
};
struct SetPhotoDecision {
  TextList photo_ids;
  Text status;
  template <class S, class F> static void fields(S& s, F&& f) { f("photoIds", s.photo_ids); f("status", s.status); }
  bool operator==(const SetPhotoDecision&) const = default;
};
struct SetPhotoRating {
  TextList photo_ids;
  std::int64_t rating = 0;
  template <class S, class F> static void fields(S& s, F&& f) { f("photoIds", s.photo_ids); f("rating", s.rating); }
  bool operator==(const SetPhotoRating&) const = default;
};
struct SetPhotoNote {
  Text photo_id, note;
  template <class S, class F> static void fields(S& s, F&& f) { f("photoId", s.photo_id); f("note", s.note); }
  bool operator==(const SetPhotoNote&) const = default;
};
struct SetPhotoBookMark {
  Text photo_id;
  OptText mark;  // the one field that may be null or left out
  template <class S, class F> static void fields(S& s, F&& f) { f("photoId", s.photo_id); f("mark", s.mark); }
  bool operator==(const SetPhotoBookMark&) const = default;
};
struct ReorderSequence {
  TextList ordered_photo_ids;
  template <class S, class F> static void fields(S& s, F&& f) { f("orderedPhotoIds", s.ordered_photo_ids); }
  bool operator==(const ReorderSequence&) const = default;
};
struct RecordComparison {
  Text left_id, right_id, preference, reason;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("leftId", s.left_id); f("rightId", s.right_id); f("preference", s.preference); f("reason", s.reason);
  }
  bool operator==(const RecordComparison&) const = default;
};
struct SaveSequenceVersion {
  Text label;
  template <class S, class F> static void fields(S& s, F&& f) { f("label", s.label); }
  bool operator==(const SaveSequenceVersion&) const = default;
};
struct RestoreSequenceVersion {
  Text version_id;
  template <class S, class F> static void fields(S& s, F&& f) { f("versionId", s.version_id); }
  bool operator==(const RestoreSequenceVersion&) const = default;
};
struct UndoCommandGroup {
  Text transaction_group_id;
  template <class S, class F> static void fields(S& s, F&& f) { f("transactionGroupId", s.transaction_group_id); }
  bool operator==(const UndoCommandGroup&) const = default;
};
struct RedoCommandGroup {
  Text transaction_group_id;
  template <class S, class F> static void fields(S& s, F&& f) { f("transactionGroupId", s.transaction_group_id); }
  bool operator==(const RedoCommandGroup&) const = default;
};
struct ApplyDraft {
  Text draft_id;
  std::int64_t expected_draft_revision = 0;
  TextList approved_photo_ids;
  Text mode;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("draftId", s.draft_id); f("expectedDraftRevision", s.expected_draft_revision);
        f("approvedPhotoIds", s.approved_photo_ids); f("mode", s.mode);
  }
  bool operator==(const ApplyDraft&) const = default;
};
struct RebaseDraft {
  Text draft_id;
  std::int64_t expected_draft_revision = 0;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("draftId", s.draft_id); f("expectedDraftRevision", s.expected_draft_revision);
  }
  bool operator==(const RebaseDraft&) const = default;
};
struct UpdateDraft {
  Text draft_id;
  std::int64_t expected_draft_revision = 0;
  TextList ordered_photo_ids;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("draftId", s.draft_id); f("expectedDraftRevision", s.expected_draft_revision);
        f("orderedPhotoIds", s.ordered_photo_ids);
  }
  bool operator==(const UpdateDraft&) const = default;
};
struct DiscardDraft {
  Text draft_id;
  std::int64_t expected_draft_revision = 0;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("draftId", s.draft_id); f("expectedDraftRevision", s.expected_draft_revision);
  }
  bool operator==(const DiscardDraft&) const = default;
};
struct ApplyProposal {
  Text proposal_id;
  std::int64_t expected_proposal_revision = 0;
  TextList accepted_operation_ids;
  Text approval_nonce;
  template <class S, class F> static void fields(S& s, F&& f) {
    f("proposalId", s.proposal_id); f("expectedProposalRevision", s.expected_proposal_revision);
        f("acceptedOperationIds", s.accepted_operation_ids); f("approvalNonce", s.approval_nonce);
  }
  bool operator==(const ApplyProposal&) const = default;
};

// The twenty kinds, in the order the reader lists them; the index is the kind.
using GuiCommand =
    std::variant<CreateProject, UpdateProject, UpdateProjectBrief, ArchiveProject, RestoreProject, SetPhotoDecision,
                 SetPhotoRating, SetPhotoNote, SetPhotoBookMark, ReorderSequence, RecordComparison,
                 SaveSequenceVersion, RestoreSequenceVersion, UndoCommandGroup, RedoCommandGroup, ApplyDraft,
                 RebaseDraft, UpdateDraft, DiscardDraft, ApplyProposal>;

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
