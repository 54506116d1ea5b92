#pragma once
// Sequence edit proposals: the records, the check of an operation list, the reading of one
// proposal with its operations, and the v2 writes that create and submit a proposal. Every `_tx`
// operation and `transition` run on the caller's open transaction and never commit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/db.h"

namespace halvesta::agent {

// One operation of a proposal: put a photo into the sequence, move it, or take it out.
struct Operation {
  std::string operation_id;
  std::string photo_id;
  std::string op;  // "add", "move" or "remove"
  std::optional<std::int64_t> to_index;
  std::string reason;

  // An object with text `operation_id`, `photo_id` and `op`, an optional integer `to_index`
  // (missing or null for none) and an optional text `reason`; other members are ignored.
  static std::optional<Operation> from_json(const json::Value& value);
};

struct Proposal {
  std::string id;
  std::string project_id;
  std::optional<std::string> task_id;
  std::string author;
  std::string title;
  std::int64_t base_revision = 0;
  std::int64_t revision = 0;
  std::string state;  // "draft", "submitted", "applied" or "discarded"
  std::string approval_nonce;
  std::string created_at;
  std::string updated_at;
  std::vector<Operation> operations;  // in stored order
};

// Reads the proposal and its operations on the caller's transaction. A missing proposal fails
// as a database error (the no-row failure).
Proposal view_tx(store::Lease& db, std::string_view proposal_id);

// 1 to 200 operations, each of a known kind, "add" and "move" with a target position; refusals
// are "VALIDATION_ERROR".
void validate_operations(const std::vector<Operation>& operations);

// Creates a draft proposal of the project from a "proposal.create" payload ({base_revision, title,
// operations}) with `author` (trimmed) as its author: checks the operations, the title, that every
// photo is the project's and that the base revision is the project's current one, then writes the
// proposal with a new id and a new approval nonce.
Proposal create_tx(store::Lease& db, std::string_view project_id, std::string_view author,
                   const json::Value& payload);

// Moves a draft proposal of the project to "submitted" when its revision is the expected one.
Proposal transition(store::Lease& db, std::string_view project_id, std::string_view proposal_id,
                    std::int64_t expected_proposal_revision);

// `view_tx` in a transaction of its own.
Proposal view(const store::Store& store, std::string_view proposal_id);

// The proposal object of "get_proposals" (keys ascending; `taskId` and `toIndex` null when none).
json::Value to_json(const Proposal& proposal);

// "get_proposals": {"proposals": [...]} with the project's `limit` most recently changed
// proposals of every state, each read in a short transaction of its own.
json::Value list(const store::Store& store, std::string_view project_id, std::int64_t limit);

}  // namespace halvesta::agent
