#pragma once
// The comparison of a task-owned draft board with the board it was drafted from: one change per
// changed draft node, with its kinds, attributes, dependencies and the review state folded in
// from the recorded decisions and adopted merges of the draft's current revision. Only reads.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/canvas.h"
#include "review/node_fields.h"
#include "store/db.h"

#include "review/comparison.records.h"

namespace halvesta::review {

// The comparison on the caller's open transaction, which it leaves open.
CanvasComparison comparison_tx(store::Lease& tx, std::string_view project_id, std::string_view draft_id);
// "canvas_comparison": its own deferred transaction, the comparison's JSON text.
std::string canvas_comparison(const store::Store& store, std::string_view project_id, std::string_view draft_id);

// Declared key order, absent values as null.
void append_json(std::string& out, const CanvasChange& change);
void append_json(std::string& out, const CanvasComparison& comparison);
// A map of texts as one JSON object, keys in map order.
void append_json(std::string& out, const std::map<std::string, std::string>& texts);

}  // namespace halvesta::review
