#pragma once
// The effect step of a formal GUI command: checks the command's values against the project,
// writes its effect and tells the transaction how to record it. Runs inside the transaction's
// savepoint; never commits and never touches the project's revision or the audit tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/commands_generated.h"
#include "store/edit_state.h"
#include "store/db.h"

namespace halvesta::pipeline {

struct ApplyOutcome {
  bool enters_history = true;  // a change becomes a new undo group
  bool forces_change = false;  // counts as changed even when the state is equal
  bool compensation = false;   // undoes or redoes an earlier group
};

// `before` is the state captured before the savepoint (null only for "CreateProject"), and
// `before_text` its stored text when known; `time` is the command time; `current_revision` and
// `archived` describe the project row before the command.
ApplyOutcome apply_gui(store::Lease& db, const GuiCommandRequest& request, const store::EditState* before,
                       const std::string& time, std::int64_t current_revision, bool archived,
                       const std::string* before_text = nullptr);

// "INVALID_INPUT" "<label>最多 <limit> 字" when `text` has more than `limit` characters (code
// points, counted untrimmed).
void validate_text(std::string_view text, std::size_t limit, std::string_view label);
// A project title (not blank; at most 80 characters as sent) and brief (at most 1500).
void validate_project(std::string_view title, std::string_view brief);

}  // namespace halvesta::pipeline
