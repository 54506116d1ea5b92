#pragma once
// The node helpers that the draft comparison, the merge preview and the restore of adopted merges
// share: the comparable view of a node, its child list, the kinds of a change, the eight mergeable
// attributes with their three-way merge, cycle detection and the stable ids of added nodes. All
// pure: no database, no clock.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "canvas/canvas.h"
#include "canvas/canvas_actions.h"
#include "store/domain.h"

namespace halvesta::review {

using canvas::CanvasNode;
using store::AppError;
// Draft node id → source (target) node id.
using IdMap = std::unordered_map<std::string, std::string>;
// Nodes by id, in id order.
using NodeMap = std::map<std::string, CanvasNode>;

// A stored JSON text that does not read: "VALIDATION_ERROR" "数据契约不合法：" + the reader's text.
AppError contract_error(const json::JsonError& failure);

// A stored node text (a baseline's `base_json`) read as canvas::read_node reads its JSON: a flat
// object is read directly, anything else (escapes, nesting, a fault) through the JSON reader,
// whose failure becomes `contract_error`.
CanvasNode read_node_text(std::string_view text);

// The ids listed by `childrenJson` in stored order (empty when absent); anything but a JSON list of
// texts fails with `contract_error`.
std::vector<std::string> child_ids(const CanvasNode& node);
// The same list with each id replaced by its map entry when it has one.
std::vector<std::string> mapped_child_ids(const CanvasNode& node, const IdMap& map);

// Compact JSON text of a list of ids (the form child lists are written back in).
std::string ids_text(const std::vector<std::string>& ids);

// The canonical text of a node's JSON value (members in ascending key order), written straight
// from the record: the text `store::encode(canvas::to_value(node))` gives, without the value.
void append_canonical(std::string& out, const CanvasNode& node);
std::string canonical_text(const CanvasNode& node);

// The comparable view: type, x, y, width, height, rotation, z, asset, rendition, content, style,
// locked and children (mapped through `map`; null when absent). Non-finite numbers become null.
json::Value geometry(const CanvasNode& node, const IdMap& map);
// geometry(a, {}) == geometry(b, map), without building either view.
bool same_geometry(const CanvasNode& a, const CanvasNode& b, const IdMap& map);

// Descriptive kinds: ["add"] without baseline, ["remove"] for a hidden node, else the edits found.
std::vector<std::string> change_kinds(const CanvasNode* before, const CanvasNode& after);

// The mergeable attributes, always handled in this order.
inline constexpr std::array<std::string_view, 8> kAttributes = {"position", "size",  "rotation", "order",
                                                                "content",  "style", "children", "rendition"};
bool is_attribute(std::string_view name);
// The value of attribute `index` (into kAttributes) of a node.
json::Value attribute_value(const CanvasNode& node, std::size_t index);
// All eight values by name.
std::map<std::string, json::Value> values(const CanvasNode& node);
// The attributes whose values differ, the draft's children first mapped through `map` and written
// back as compact text.
std::vector<std::string> changed_fields(const CanvasNode& reference, const CanvasNode& draft, const IdMap& map);
// Copies the fields behind one attribute from `from` to `to`.
void copy(std::string_view attribute, const CanvasNode& from, CanvasNode& to);

}  // namespace halvesta::review

#include "review/node_fields.records.h"

namespace halvesta::review {

json::Value to_value(const AttributeConflict& conflict);
void append_json(std::string& out, const AttributeConflict& conflict);

struct AttributeMerge {
  CanvasNode merged;
  std::vector<AttributeConflict> conflicts;
};
// The three-way merge of one node; `attributes` null means all eight.
AttributeMerge merge_attributes(std::string_view label, const CanvasNode& baseline, const CanvasNode& current,
                                const CanvasNode& proposed, const std::vector<canvas::EditorialResolution>& resolutions,
                                const std::vector<std::string>* attributes);

// True when the child links among the nodes form no cycle (ids outside the map are ignored).
bool acyclic(const NodeMap& nodes);

// The stable id in UUID form of a draft node added into board `scope`.
std::string mapped_id(std::string_view scope, std::string_view id);

}  // namespace halvesta::review
