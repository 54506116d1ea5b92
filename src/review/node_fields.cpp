#include "review/node_fields.h"

#include <cmath>

#include "store/json_text.h"

namespace halvesta::review {
namespace {

json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }
json::Value opt_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// Equal as JSON numbers: non-finite values are all null.
bool same_number(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return !std::isfinite(a) && !std::isfinite(b);
  return a == b;
}

std::vector<std::string> read_children(const std::string& text) {
  try {
    return json::get_strings(json::parse(text));
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

}  // namespace

std::string ids_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, ids[i]);
  }
  return out + ']';
}

AppError contract_error(const json::JsonError& failure) {
  return AppError("VALIDATION_ERROR", std::string("数据契约不合法：") + failure.what());
}

std::vector<std::string> child_ids(const CanvasNode& node) {
  if (!node.childrenJson) return {};
  return read_children(*node.childrenJson);
}

std::vector<std::string> mapped_child_ids(const CanvasNode& node, const IdMap& map) {
  std::vector<std::string> ids = child_ids(node);
  for (std::string& id : ids)
    if (const auto it = map.find(id); it != map.end()) id = it->second;
  return ids;
}

void append_canonical(std::string& out, const CanvasNode& n) {
  const auto text = [&](const char* key, const std::optional<std::string>& v) {
    out += key;
    if (v) json::append_string(out, *v);
    else out += "null";
  };
  text("{\"assetId\":", n.assetId);
  out += ",\"boardId\":";
  json::append_string(out, n.boardId);
  text(",\"childrenJson\":", n.childrenJson);
  text(",\"contentJson\":", n.contentJson);
  out += ",\"createdAt\":";
  json::append_string(out, n.createdAt);
  out += ",\"height\":";
  json::append_double(out, n.height);
  out += ",\"id\":";
  json::append_string(out, n.id);
  out += n.locked ? ",\"locked\":true" : ",\"locked\":false";
  out += ",\"nodeType\":";
  json::append_string(out, n.nodeType);
  text(",\"renditionRef\":", n.renditionRef);
  out += ",\"rotation\":";
  json::append_double(out, n.rotation);
  text(",\"styleJson\":", n.styleJson);
  out += ",\"updatedAt\":";
  json::append_string(out, n.updatedAt);
  out += n.visible ? ",\"visible\":true" : ",\"visible\":false";
  out += ",\"width\":";
  json::append_double(out, n.width);
  out += ",\"x\":";
  json::append_double(out, n.x);
  out += ",\"y\":";
  json::append_double(out, n.y);
  out += ",\"zOrder\":" + std::to_string(n.zOrder) + '}';
}

std::string canonical_text(const CanvasNode& node) {
  std::string out;
  out.reserve(256);
  append_canonical(out, node);
  return out;
}

json::Value geometry(const CanvasNode& n, const IdMap& map) {
  json::Value v = json::Value::object();
  v["type"] = n.nodeType;
  v["x"] = number(n.x);
  v["y"] = number(n.y);
  v["width"] = number(n.width);
  v["height"] = number(n.height);
  v["rotation"] = number(n.rotation);
  v["z"] = n.zOrder;
  v["asset"] = opt_text(n.assetId);
  v["rendition"] = opt_text(n.renditionRef);
  v["content"] = opt_text(n.contentJson);
  v["style"] = opt_text(n.styleJson);
  v["locked"] = n.locked;
  if (n.childrenJson) {
    json::Value list = json::Value::array();
    for (std::string& id : mapped_child_ids(n, map)) list.push_back(std::move(id));
    v["children"] = std::move(list);
  } else {
    v["children"] = nullptr;
  }
  return v;
}

bool same_geometry(const CanvasNode& a, const CanvasNode& b, const IdMap& map) {
  // Both child lists are read first, so an unreadable one fails whatever else differs.
  const std::vector<std::string> ca = child_ids(a);
  const std::vector<std::string> cb = mapped_child_ids(b, map);
  return a.nodeType == b.nodeType && same_number(a.x, b.x) && same_number(a.y, b.y) &&
         same_number(a.width, b.width) && same_number(a.height, b.height) && same_number(a.rotation, b.rotation) &&
         a.zOrder == b.zOrder && a.assetId == b.assetId && a.renditionRef == b.renditionRef &&
         a.contentJson == b.contentJson && a.styleJson == b.styleJson && a.locked == b.locked &&
         a.childrenJson.has_value() == b.childrenJson.has_value() && ca == cb;
}

std::vector<std::string> change_kinds(const CanvasNode* before, const CanvasNode& after) {
  if (!before) return {"add"};
  if (!after.visible) return {"remove"};
  std::vector<std::string> kinds;
  if (before->x != after.x || before->y != after.y) kinds.emplace_back("move");
  if (before->width != after.width || before->height != after.height) kinds.emplace_back("resize");
  if (before->renditionRef != after.renditionRef) kinds.emplace_back("rendition");
  if (before->contentJson != after.contentJson) kinds.emplace_back("annotation");
  if (before->styleJson != after.styleJson || before->rotation != after.rotation || before->zOrder != after.zOrder ||
      before->locked != after.locked)
    kinds.emplace_back("style");
  if (after.nodeType == "group") kinds.emplace_back("group");
  if (after.nodeType == "arrow") kinds.emplace_back("connector");
  if (kinds.empty()) kinds.emplace_back("change");
  return kinds;
}

bool is_attribute(std::string_view name) {
  for (std::string_view a : kAttributes)
    if (a == name) return true;
  return false;
}

json::Value attribute_value(const CanvasNode& n, std::size_t index) {
  switch (index) {
    case 0:
      return json::Value::array({number(n.x), number(n.y)});
    case 1:
      return json::Value::array({number(n.width), number(n.height)});
    case 2:
      return number(n.rotation);
    case 3:
      return json::Value(n.zOrder);
    case 4:
      return opt_text(n.contentJson);
    case 5:
      return opt_text(n.styleJson);
    case 6:
      return opt_text(n.childrenJson);
    default:
      return opt_text(n.renditionRef);
  }
}

std::map<std::string, json::Value> values(const CanvasNode& node) {
  std::map<std::string, json::Value> out;
  for (std::size_t i = 0; i < kAttributes.size(); ++i) out.emplace(kAttributes[i], attribute_value(node, i));
  return out;
}

namespace {

// Attribute equality without building values (same rules as comparing the JSON values).
bool same_attribute(const CanvasNode& a, const CanvasNode& b, std::size_t index) {
  switch (index) {
    case 0:
      return same_number(a.x, b.x) && same_number(a.y, b.y);
    case 1:
      return same_number(a.width, b.width) && same_number(a.height, b.height);
    case 2:
      return same_number(a.rotation, b.rotation);
    case 3:
      return a.zOrder == b.zOrder;
    case 4:
      return a.contentJson == b.contentJson;
    case 5:
      return a.styleJson == b.styleJson;
    case 6:
      return a.childrenJson == b.childrenJson;
    default:
      return a.renditionRef == b.renditionRef;
  }
}

}  // namespace

std::vector<std::string> changed_fields(const CanvasNode& reference, const CanvasNode& draft, const IdMap& map) {
  CanvasNode mapped = draft;
  if (mapped.childrenJson) mapped.childrenJson = ids_text(mapped_child_ids(draft, map));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kAttributes.size(); ++i)
    if (!same_attribute(reference, mapped, i)) out.emplace_back(kAttributes[i]);
  return out;
}

void copy(std::string_view attribute, const CanvasNode& from, CanvasNode& to) {
  if (attribute == "position") {
    to.x = from.x;
    to.y = from.y;
  } else if (attribute == "size") {
    to.width = from.width;
    to.height = from.height;
  } else if (attribute == "rotation") {
    to.rotation = from.rotation;
  } else if (attribute == "order") {
    to.zOrder = from.zOrder;
  } else if (attribute == "content") {
    to.contentJson = from.contentJson;
  } else if (attribute == "style") {
    to.styleJson = from.styleJson;
  } else if (attribute == "children") {
    to.childrenJson = from.childrenJson;
  } else if (attribute == "rendition") {
    to.renditionRef = from.renditionRef;
  }
}

json::Value to_value(const AttributeConflict& c) {
  json::Value v = json::Value::object();
  v["changeId"] = c.changeId;
  v["nodeId"] = c.nodeId;
  v["field"] = c.field;
  v["baseline"] = c.baseline;
  v["current"] = c.current;
  v["proposed"] = c.proposed;
  return v;
}

void append_json(std::string& out, const AttributeConflict& c) {
  out += "{\"changeId\":";
  json::append_string(out, c.changeId);
  out += ",\"nodeId\":";
  json::append_string(out, c.nodeId);
  out += ",\"field\":";
  json::append_string(out, c.field);
  out += ",\"baseline\":" + json::canonical(c.baseline);
  out += ",\"current\":" + json::canonical(c.current);
  out += ",\"proposed\":" + json::canonical(c.proposed) + '}';
}

AttributeMerge merge_attributes(std::string_view label, const CanvasNode& baseline, const CanvasNode& current,
                                const CanvasNode& proposed, const std::vector<canvas::EditorialResolution>& resolutions,
                                const std::vector<std::string>* attributes) {
  AttributeMerge out{current, {}};
  for (std::size_t i = 0; i < kAttributes.size(); ++i) {
    const std::string_view name = kAttributes[i];
    if (attributes) {
      bool listed = false;
      for (const std::string& a : *attributes) listed = listed || a == name;
      if (!listed) continue;
    }
    if (same_attribute(proposed, baseline, i) || same_attribute(proposed, current, i)) continue;
    if (same_attribute(current, baseline, i)) {
      copy(name, proposed, out.merged);
      continue;
    }
    const canvas::EditorialResolution* found = nullptr;
    for (const canvas::EditorialResolution& r : resolutions)
      if (r.changeId == label && r.field == name) {
        found = &r;
        break;
      }
    if (found) {
      if (found->choice == "use_draft") copy(name, proposed, out.merged);
      continue;
    }
    out.conflicts.push_back({std::string(label), current.id, std::string(name), attribute_value(baseline, i),
                             attribute_value(current, i), attribute_value(proposed, i)});
  }
  return out;
}

bool acyclic(const NodeMap& nodes) {
  std::unordered_map<std::string_view, std::size_t> degree;
  degree.reserve(nodes.size());
  for (const auto& [id, node] : nodes) degree.emplace(id, 0);
  std::unordered_map<std::string_view, std::vector<std::string>> children;
  for (const auto& [id, node] : nodes) {
    if (!node.childrenJson) continue;
    std::vector<std::string>& list = children[id] = child_ids(node);
    for (const std::string& c : list)
      if (const auto it = degree.find(c); it != degree.end()) ++it->second;
  }
  std::vector<std::string_view> stack;
  for (const auto& [id, node] : nodes)
    if (degree[id] == 0) stack.push_back(id);
  std::size_t visited = 0;
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    ++visited;
    const auto list = children.find(id);
    if (list == children.end()) continue;
    for (const std::string& c : list->second)
      if (const auto it = degree.find(c); it != degree.end() && --it->second == 0) stack.push_back(it->first);
  }
  return visited == nodes.size();
}

std::string mapped_id(std::string_view scope, std::string_view id) {
  const std::string h = store::fingerprint(json::Value::array({std::string(scope), std::string(id)}));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

}  // namespace halvesta::review
