#pragma once
// Canvas access of a task being started, and the canvas parts of its grant: the canvas
// instructions' digest, the canvas tools and, when the request names a board, the board selection
// frozen as it stands now (the `BoardBaseline` every later canvas tool compares against). Runs on
// the request handler's open transaction.
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "policy/task_scope.h"
#include "store/db.h"

namespace halvesta::agent::engine::canvas_access {

// The most nodes one frozen selection may hold, and the most bytes of its written baseline.
inline constexpr std::size_t kMaxNodes = 1000;
inline constexpr std::size_t kMaxBaselineBytes = 2'097'152;

// The caller may give boards to tasks and the promotion gate answers local for the project.
bool granted(store::Lease& db, std::string_view project_id, bool caller_may_write_boards);

// The selection frozen from its board: the grant's source (every chosen node id, sorted), the
// baseline's text as stored and its fingerprint.
struct Frozen {
  CanvasTaskSource source;
  std::string baseline_text;
  std::string sha256;
};
// The checks in their order: board of the project, neither a task's draft nor frozen; its revision;
// at most 1000 visible nodes with their visible descendants; every selected node among them; every
// listed child present; sizes, rectangles and assets; the 2 MiB cap.
Frozen freeze(store::Lease& db, std::string_view project_id, const CanvasTaskSource& selection);

// Adds the canvas parts to `grant` of a task with canvas access: the instructions' digest, the
// promotion gate asked again ("AUTHORITY_MISMATCH" unless local), the canvas tools and, for a named
// board, the frozen selection; the baseline's text when one was frozen.
std::optional<std::string> add_to_grant(store::Lease& db, policy::TaskGrant& grant, std::string_view project_id,
                                        const std::optional<CanvasTaskSource>& source_board);

}  // namespace halvesta::agent::engine::canvas_access
