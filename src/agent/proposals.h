#pragma once
// Sequence edit proposals: the records and the reading of one proposal with its operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace halvesta::agent {

// One operation of a proposal: put a photo into the sequence, move it, or take it out.
struct Operation {
  std::string operation_id;
  std::string photo_id;
  std::string op;  // "add", "move" or "remove"
  std::optional<std::int64_t> to_index;
  std::string reason;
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

}  // namespace halvesta::agent
