/*
 * Turns node JSON text into `CanvasNode` values, writes nodes back in canonical key order, and
 * compares and merges them attribute by attribute. Reading first tries a narrow scanner for flat
 * objects and falls back to the general JSON reader whenever the scanner gives up, so the scanner
 * can refuse unusual text without rejecting it. Comparison, copying and JSON values of attributes
 * go through one table of member pointers indexed like `kAttributes`, and the three-way merge is
 * built on those helpers. Child lists stay stored as JSON text and are parsed on demand,
 * optionally with ids translated through a map; unreadable lists surface as contract errors.
 */
#include "review/node_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "agent/store.h"
#include "base/record.h"
#include "base/text.h"
#include "store/json_text.h"

namespace halvesta::review {
namespace {

// A NaN or infinity has no JSON number form, so it becomes null; `same_number` mirrors this by
// treating two non-finite values as equal.
json::Value number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }
json::Value opt_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

// Equal as JSON numbers: non-finite values are all null.
bool same_number(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return !std::isfinite(a) && !std::isfinite(b);
  return a == b;
}

std::vector<std::string> read_children(const std::string& text) {
  try {
    // Parsing and the check that the value is a list of strings sit in the same try, so both
    // failures reach the caller as the same kind of error.
    return json::get_strings(json::parse(text));
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

// One scalar token of a flat object; `kind` 0 none, 1 text, 2 number, 3 true, 4 false, 5 null.
struct Token {
  int kind = 0;
  // A view into the scanned input, set for texts (without the quotes) and numbers only; it stays
  // valid no longer than that input.
  std::string_view text;
  // True only for a number written with neither fraction nor exponent: `3` sets it, `3.0` and
  // `3e0` do not.
  bool integer = false;
};

// A forward-only cursor over text it does not own. A failed read may leave the position in the
// middle of a token, so after a false result the whole attempt has to be dropped, as
// `read_flat_node` does.
class FlatReader {
 public:
  explicit FlatReader(std::string_view t) : t_(t) {}
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  bool eat(char c) {
    ws();
    // The comma expression advances past the character and then yields true; on a mismatch only
    // the whitespace before it has been consumed.
    if (p_ < t_.size() && t_[p_] == c) return ++p_, true;
    return false;
  }
  bool at_end() {
    ws();
    return p_ == t_.size();
  }
  // A string without escapes, control characters or invalid UTF-8.
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t start = p_;
    while (p_ < t_.size() && t_[p_] != '"') {
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      // An escape would have to be decoded into new storage, while `out` is a plain view of the
      // input, so such strings are left to the JSON reader.
      if (c == '\\' || c < 0x20) return false;
      ++p_;
    }
    if (p_ == t_.size()) return false;
    out = t_.substr(start, p_ - start);
    ++p_;
    return base::is_valid_utf8(out);
  }
  bool token(Token& out) {
    ws();
    if (p_ == t_.size()) return false;
    const char c = t_[p_];
    if (c == '"') {
      out.kind = 1;
      return string(out.text);
    }
    // Only the prefix is matched. Text such as `truex` passes here as true, and is then refused
    // because the caller finds neither a comma nor a closing brace after it.
    for (auto [word, kind] : {std::pair<std::string_view, int>{"true", 3}, {"false", 4}, {"null", 5}})
      if (t_.substr(p_, word.size()) == word) {
        p_ += word.size();
        out.kind = kind;
        return true;
      }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    const std::size_t start = p_;
    const auto digits = [&] {
      const std::size_t from = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      return p_ > from;
    };
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    // A leading zero ends the integer part. For `01` the token is `0`, and the leftover `1` makes
    // the caller's next separator check fail. An opening bracket or brace also ends up here and
    // fails in `digits`, which is how nested values are turned away.
    if (p_ < t_.size() && t_[p_] == '0') ++p_;
    else if (!digits()) return false;
    out.integer = true;
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      out.integer = false;
      if (!digits()) return false;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      out.integer = false;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digits()) return false;
    }
    out.kind = 2;
    out.text = t_.substr(start, p_ - start);
    return true;
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

// A key's position is both its bit in `seen` and its case number in `read_flat_node`, so
// reordering or inserting keys means changing the switch and `kRequired` with it.
constexpr std::string_view kNodeKeys[] = {"id",       "boardId",      "nodeType",    "x",         "y",
                                          "width",    "height",       "rotation",    "zOrder",    "assetId",
                                          "renditionRef", "contentJson", "styleJson", "childrenJson", "locked",
                                          "visible",  "createdAt",    "updatedAt"};

// The direct read of a flat node object; nothing when the text needs the JSON reader.
std::optional<CanvasNode> read_flat_node(std::string_view text) {
  FlatReader r(text);
  CanvasNode n;
  std::uint32_t seen = 0;
  if (!r.eat('{')) return std::nullopt;
  if (!r.eat('}')) {
    do {
      std::string_view key;
      Token v;
      if (!r.string(key) || !r.eat(':') || !r.token(v)) return std::nullopt;
      std::size_t k = 0;
      while (k < std::size(kNodeKeys) && kNodeKeys[k] != key) ++k;
      // Inside a do-while, `continue` jumps to the condition, so the comma after the ignored
      // member is still consumed.
      if (k == std::size(kNodeKeys)) continue;  // unknown keys are ignored, as the reader does
      // A repeated key is handed to the JSON reader, which then decides what a duplicate means.
      if (seen & (1u << k)) return std::nullopt;
      seen |= 1u << k;
      const auto text_of = [&](std::string& out) {
        if (v.kind != 1) return false;
        out = v.text;
        return true;
      };
      const auto opt_text_of = [&](std::optional<std::string>& out) {
        // Null leaves the field empty as it was constructed; since repeated keys are refused, no
        // earlier value can be sitting there.
        if (v.kind == 5) return true;
        if (v.kind != 1) return false;
        out = std::string(v.text);
        return true;
      };
      const auto real_of = [&](double& out) {
        if (v.kind != 2) return false;
        const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
        // The whole token must convert to a finite double; a number out of range, such as `1e999`,
        // sends the text to the fallback.
        return ec == std::errc() && end == v.text.data() + v.text.size() && std::isfinite(out);
      };
      bool ok = false;
      switch (k) {
        case 0: ok = text_of(n.id); break;
        case 1: ok = text_of(n.boardId); break;
        case 2: ok = text_of(n.nodeType); break;
        case 3: ok = real_of(n.x); break;
        case 4: ok = real_of(n.y); break;
        case 5: ok = real_of(n.width); break;
        case 6: ok = real_of(n.height); break;
        case 7: ok = real_of(n.rotation); break;
        case 8: {
          // The conversion runs before the kind is checked, so `zOrder` may be written from a
          // quoted digit string, but `ok` is then false and the node is discarded. Fractions,
          // exponents and overflowing integers are refused too.
          const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n.zOrder);
          ok = v.kind == 2 && v.integer && ec == std::errc() && end == v.text.data() + v.text.size();
          break;
        }
        case 9: ok = opt_text_of(n.assetId); break;
        case 10: ok = opt_text_of(n.renditionRef); break;
        case 11: ok = opt_text_of(n.contentJson); break;
        case 12: ok = opt_text_of(n.styleJson); break;
        case 13: ok = opt_text_of(n.childrenJson); break;
        case 14: ok = v.kind == 3 || v.kind == 4; n.locked = v.kind == 3; break;
        case 15: ok = v.kind == 3 || v.kind == 4; n.visible = v.kind == 3; break;
        case 16: ok = text_of(n.createdAt); break;
        default: ok = text_of(n.updatedAt); break;
      }
      if (!ok) return std::nullopt;
    } while (r.eat(','));
    // A trailing comma never gets this far: the loop starts again after it and fails to read a
    // key.
    if (!r.eat('}')) return std::nullopt;
  }
  // Every required field present (the optional texts may be missing).
  constexpr std::uint32_t kRequired = 0x3FFFFu & ~(0x1Fu << 9);
  // The mask is bits 0 to 17 without bits 9 to 13 (`assetId` to `childrenJson`), that is 0x3C1FF.
  // An empty object leaves `seen` at 0 and so fails here, as does anything but whitespace after
  // the closing brace.
  if ((seen & kRequired) != kRequired || !r.at_end()) return std::nullopt;
  return n;
}

}  // namespace

// Flat text is read directly; anything else is parsed again from its start by the general reader,
// which is also the one whose errors the caller sees.
CanvasNode read_node_text(std::string_view text) {
  if (std::optional<CanvasNode> n = read_flat_node(text)) return std::move(*n);
  try {
    return canvas::read_node(json::parse(text));
  } catch (const json::JsonError& e) {
    throw contract_error(e);
  }
}

// Writes a compact array without spaces, `[]` for no ids. The exact form matters because child
// lists are compared as text in `same_attribute`.
std::string ids_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, ids[i]);
  }
  return out + ']';
}

AppError contract_error(const json::JsonError& failure) {
  return agent::contract_error(failure.what());
}

// A missing list and an empty one both give an empty vector; callers that must tell them apart
// check `childrenJson` themselves.
std::vector<std::string> child_ids(const CanvasNode& node) {
  if (!node.childrenJson) return {};
  return read_children(*node.childrenJson);
}

// Replaces ids in place, keeping order and duplicates. An id without an entry stays as it is, and
// a replacement is not looked up again.
std::vector<std::string> mapped_child_ids(const CanvasNode& node, const IdMap& map) {
  std::vector<std::string> ids = child_ids(node);
  for (std::string& id : ids)
    if (const auto it = map.find(id); it != map.end()) id = it->second;
  return ids;
}

namespace {

// The positions of a declared record's fields in ascending key order (the canonical order).
template <record::Declared R>
constexpr auto sorted_fields() {
  // Sorts positions rather than keys: keys `b`, `a` give the order 1, 0. The result must be a
  // constant because `append_sorted` uses it as a template argument.
  constexpr auto keys = record::declared<R>().keys();
  std::array<std::size_t, keys.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

// The record's canonical text written member by member in that order, unrolled at compile time.
template <record::Declared R, std::size_t... I>
void append_sorted(std::string& out, const R& r, std::index_sequence<I...>) {
  static constexpr auto d = record::declared<R>();
  static constexpr auto order = sorted_fields<R>();
  // The first member is preceded by the opening brace and the later ones by a comma, since the
  // separator changes after its first use.
  char sep = '{';
  const auto member = [&](const auto& f) {
    out += sep;
    sep = ',';
    json::append_string(out, f.key);
    out += ':';
    record::append_member(out, r.*f.member);
  };
  (member(std::get<order[I]>(d.fields)), ...);
  out += '}';
}

}  // namespace

void append_canonical(std::string& out, const CanvasNode& node) {
  append_sorted(out, node, std::make_index_sequence<record::declared<CanvasNode>().size>{});
}

std::string canonical_text(const CanvasNode& node) {
  std::string out;
  out.reserve(256);
  append_canonical(out, node);
  return out;
}

// The node's comparable content as JSON, without id, board, visibility or times. `same_geometry`
// compares this same set of fields directly, so a field added to one belongs in the other. An
// absent child list becomes null, an empty one an empty array.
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
  // Numbers must match exactly, with no tolerance. The `has_value` check keeps a missing child
  // list distinct from an empty one, which `ca == cb` alone would treat as equal. Only the ids of
  // `b` are translated.
  return a.nodeType == b.nodeType && same_number(a.x, b.x) && same_number(a.y, b.y) &&
         same_number(a.width, b.width) && same_number(a.height, b.height) && same_number(a.rotation, b.rotation) &&
         a.zOrder == b.zOrder && a.assetId == b.assetId && a.renditionRef == b.renditionRef &&
         a.contentJson == b.contentJson && a.styleJson == b.styleJson && a.locked == b.locked &&
         a.childrenJson.has_value() == b.childrenJson.has_value() && ca == cb;
}

// A missing `before` wins over everything, then a hidden `after`; each of these gives a single
// kind. Otherwise kinds accumulate: an arrow that was moved and restyled gives `move`, `style`,
// `connector`.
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
  // These two depend on the node's type and not on what changed, so a group or arrow is never
  // labelled with the plain `change` below. That label is left for differences not tested here,
  // such as the asset of another kind of node.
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

namespace {

// The members behind each attribute, in the order of kAttributes: one or two numbers, the order,
// or one optional text. The value, the comparison and the copy of an attribute all follow.
struct Behind {
  double CanvasNode::*first = nullptr;
  double CanvasNode::*second = nullptr;
  std::int64_t CanvasNode::*order = nullptr;
  std::optional<std::string> CanvasNode::*text = nullptr;
};
using N = CanvasNode;
// The array's size follows `kAttributes`, but the pairing by position is not checked by the
// compiler. An attribute added there without an entry here would get all null pointers, and
// reading it would dereference a null member pointer.
constexpr std::array<Behind, kAttributes.size()> kBehind = {{{.first = &N::x, .second = &N::y},
                                                             {.first = &N::width, .second = &N::height},
                                                             {.first = &N::rotation},
                                                             {.order = &N::zOrder},
                                                             {.text = &N::contentJson},
                                                             {.text = &N::styleJson},
                                                             {.text = &N::childrenJson},
                                                             {.text = &N::renditionRef}}};

// Attribute equality without building values (same rules as comparing the JSON values).
bool same_attribute(const CanvasNode& a, const CanvasNode& b, std::size_t index) {
  const Behind& m = kBehind[index];
  // Texts are compared as written, so two JSON texts that differ only in spacing count as
  // different.
  if (m.text) return a.*m.text == b.*m.text;
  if (m.order) return a.*m.order == b.*m.order;
  return same_number(a.*m.first, b.*m.first) && (!m.second || same_number(a.*m.second, b.*m.second));
}

void copy_at(std::size_t index, const CanvasNode& from, CanvasNode& to) {
  const Behind& m = kBehind[index];
  if (m.text) {
    to.*m.text = from.*m.text;
  } else if (m.order) {
    to.*m.order = from.*m.order;
  } else {
    to.*m.first = from.*m.first;
    if (m.second) to.*m.second = from.*m.second;
  }
}

}  // namespace

// A pair becomes one two-element array, so x 10 and y 20 give `[10,20]`; a single number stays
// plain, and a missing text is null.
json::Value attribute_value(const CanvasNode& n, std::size_t index) {
  const Behind& m = kBehind[index];
  if (m.text) return opt_text(n.*m.text);
  if (m.order) return json::Value(n.*m.order);
  if (!m.second) return number(n.*m.first);
  return json::Value::array({number(n.*m.first), number(n.*m.second)});
}

// The map iterates by attribute name, not in the order of `kAttributes`.
std::map<std::string, json::Value> values(const CanvasNode& node) {
  std::map<std::string, json::Value> out;
  for (std::size_t i = 0; i < kAttributes.size(); ++i) out.emplace(kAttributes[i], attribute_value(node, i));
  return out;
}

std::vector<std::string> changed_fields(const CanvasNode& reference, const CanvasNode& draft, const IdMap& map) {
  CanvasNode mapped = draft;
  // Draft ids are translated on a copy first, so that a child list differing only by the mapping
  // can match the reference. The draft itself is not touched.
  if (mapped.childrenJson) mapped.childrenJson = ids_text(mapped_child_ids(draft, map));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kAttributes.size(); ++i)
    if (!same_attribute(reference, mapped, i)) out.emplace_back(kAttributes[i]);
  return out;
}

// A name that is not in `kAttributes` copies nothing and reports nothing.
void copy(std::string_view attribute, const CanvasNode& from, CanvasNode& to) {
  for (std::size_t i = 0; i < kAttributes.size(); ++i)
    if (kAttributes[i] == attribute) copy_at(i, from, to);
}

}  // namespace halvesta::review

#include "review/node_fields.declarations.h"

namespace halvesta::review {

json::Value to_value(const AttributeConflict& c) { return record::value_form(c); }
void append_json(std::string& out, const AttributeConflict& c) { record::append(out, c); }

// Merges the draft's changes into the current node, with the baseline as common ancestor. A pair
// is one attribute: with baseline position (0,0), current (5,0) and proposed (0,7), the result is
// a conflict, not (5,7). `label` is matched against the `changeId` of the resolutions.
AttributeMerge merge_attributes(std::string_view label, const CanvasNode& baseline, const CanvasNode& current,
                                const CanvasNode& proposed, const std::vector<canvas::EditorialResolution>& resolutions,
                                const std::vector<std::string>* attributes) {
  // Starting from `current` means that fields outside `kAttributes`, attributes not listed, and
  // unresolved conflicts all keep their current value.
  AttributeMerge out{current, {}};
  for (std::size_t i = 0; i < kAttributes.size(); ++i) {
    const std::string_view name = kAttributes[i];
    // A null list means every attribute takes part; an empty list means none does.
    if (attributes) {
      bool listed = false;
      for (const std::string& a : *attributes) listed = listed || a == name;
      if (!listed) continue;
    }
    // Either the draft left the attribute alone or both sides reached the same value, and `merged`
    // already holds the right one.
    if (same_attribute(proposed, baseline, i) || same_attribute(proposed, current, i)) continue;
    // Only the draft changed it, so its value is taken without asking for a resolution.
    if (same_attribute(current, baseline, i)) {
      copy_at(i, proposed, out.merged);
      continue;
    }
    const canvas::EditorialResolution* found = nullptr;
    for (const canvas::EditorialResolution& r : resolutions)
      if (r.changeId == label && r.field == name) {
        found = &r;
        break;
      }
    if (found) {
      // Any other choice keeps the current value, and the attribute still counts as settled: no
      // conflict is reported.
      if (found->choice == "use_draft") copy_at(i, proposed, out.merged);
      continue;
    }
    out.conflicts.push_back({std::string(label), current.id, std::string(name), attribute_value(baseline, i),
                             attribute_value(current, i), attribute_value(proposed, i)});
  }
  return out;
}

// Repeatedly removes nodes that no remaining node lists as a child; nodes on a cycle never become
// removable. With a listing b and b listing a, both degrees are 1, nothing starts, and 0 visited
// of 2 gives false. An empty map is acyclic. The views point at the map's ids, so `nodes` must not
// change during the walk.
bool acyclic(const NodeMap& nodes) {
  std::unordered_map<std::string_view, std::size_t> degree;
  degree.reserve(nodes.size());
  for (const auto& [id, node] : nodes) degree.emplace(id, 0);
  std::unordered_map<std::string_view, std::vector<std::string>> children;
  for (const auto& [id, node] : nodes) {
    if (!node.childrenJson) continue;
    std::vector<std::string>& list = children[id] = child_ids(node);
    // Children outside the map are ignored. A child listed twice is counted twice here and reduced
    // twice below, so the counts still reach zero.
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

// The same scope and id give the same result each time, so a mapped id can be recomputed instead
// of stored. Hashing an array keeps the boundary between the two: `ab`, `c` differs from `a`,
// `bc`.
std::string mapped_id(std::string_view scope, std::string_view id) {
  const std::string h = store::fingerprint(json::Value::array({std::string(scope), std::string(id)}));
  // Lays the hash out as a version 4 UUID, replacing characters 12 and 16 with the fixed `4` and
  // `a`. A hash starting `0123456789abcdef0123456789abcdef` gives
  // `01234567-89ab-4def-a123-456789abcdef`, so at least 32 characters are needed.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
         h.substr(20, 12);
}

}  // namespace halvesta::review
