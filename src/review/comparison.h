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

namespace halvesta::review {

struct CanvasChange {
  std::string id;
  std::string nodeId;
  std::optional<std::string> sourceNodeId;
  std::string kind;  // "add", "remove" or "change"
  std::string nodeType;
  std::optional<CanvasNode> before;
  std::optional<CanvasNode> after;
  std::vector<std::string> kinds;
  std::vector<std::string> requiredDependencies;
  std::string decision;
  std::vector<std::string> fields;
  std::vector<std::string> acceptedFields;
  std::map<std::string, std::string> fieldDecisions;
};

struct CanvasComparison {
  canvas::Board draft;
  std::optional<std::string> sourceBoardId;
  std::optional<std::int64_t> sourceRevision;
  std::optional<std::int64_t> currentSourceRevision;
  bool sourceChanged = false;
  std::vector<CanvasNode> baselineNodes;
  std::vector<CanvasChange> changes;
  std::vector<canvas::CanvasPhotoSource> photoSources;
  std::vector<CanvasNode> draftNodes;
  std::vector<CanvasNode> currentSourceNodes;
  IdMap origins;  // draft node id → source node id (not written)
};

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
