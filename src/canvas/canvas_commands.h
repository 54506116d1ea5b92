#pragma once
// The canvas command: its envelope, operations and receipt with their strict readers and
// canonical writers, the request rules checked before any database work (`validate`), and the
// pipeline that runs one request in one "BEGIN IMMEDIATE" transaction (`execute_canvas`): replay,
// operation ids, promotion gate, project, board, revision and state gates, the operations, one
// revision step for the whole command, the undo grouping, the audit row and the identities.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "canvas/canvas_actions.h"
#include "store/db.h"
#include "store/domain.h"

#include "canvas/canvas_commands.records.h"

namespace halvesta::canvas {

// Strict readers (throw json::JsonError). Stored texts refuse repeated keys; a stored receipt
// ignores keys it does not know.
CanvasCommandRequest read_request(const json::Value& value);
CanvasCommandRequest read_request_text(std::string_view text);
CanvasReceipt read_receipt(const json::Value& value);
CanvasReceipt read_receipt_text(std::string_view text);

// Canonical writers: declared key order, compact through `store::encode`.
json::Ordered to_json(const CanvasOperation& operation);
json::Ordered to_json(const CanvasCommandRequest& request);
json::Ordered to_json(const CanvasReceipt& receipt);

// The request rules in their order; "VALIDATION_ERROR" with the first broken rule's message.
void validate(const CanvasCommandRequest& request);
// "IDEMPOTENCY_CONFLICT": an id, key or operation id already used for other content.
AppError collision();

// The write scope a formal command runs under.
struct CommandScope {
  std::string project_id;
  bool write = true;
};

// The longest canonical request text accepted.
inline constexpr std::size_t kMaxRequestBytes = 2097152;

// The whole pipeline; the receipt, or the first failure with nothing kept.
CanvasReceipt execute_canvas(const store::Store& store, const CommandScope& scope, const CanvasCommandRequest& request);

// "canvas_execute": the request as the interface sent it, under its own project's scope; the
// receipt's canonical text.
std::string canvas_execute(const store::Store& store, const CanvasCommandRequest& request);

}  // namespace halvesta::canvas
