/*
 * Holds the contract of publication commands: strict reading from JSON, writing back in a fixed
 * field order, and the rules a request and its texts must meet. Tags and states are tied to their
 * C++ types by position in two name tables, which both reading and writing rely on. A request
 * comes from read_request or from PublicationCommandRequest::make, and validate checks its limits.
 * The text helpers at the end check, write and compare the content and style of a text box.
 */
#include "publishing/publication_commands.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/record.h"
#include "base/text.h"
#include "base/uuid.h"

namespace halvesta::publishing {
namespace {

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

// The action wrapper, {"type", "data"} in either order or [tag, data].
constexpr Keys<2> kActionKeys = {"type", "data"};
// The key order fixes the positions read_action asks for: 0 is "type" and 1 is "data".
const record::Shape kAction{"PublicationAction", kActionKeys};

// The order must match the alternatives of PublicationAction. tag_of looks up by the variant's
// index and read_action passes the same index back, so an entry added in only one of the two lists
// shifts the names after it.
constexpr Keys<11> kTags = {"Create",   "Generate", "UpdateFrame", "UpdatePage",     "UpdateState",   "UpdateSpec",
                            "AddText", "UpdateText", "DeleteText", "CaptureVersion", "RestoreVersion"};
// The order must match the values of PublicationState, because names and states are converted by
// index: "finalized" stands at index 2 and becomes the state with value 2.
constexpr Keys<4> kStates = {"draft", "in_review", "finalized", "delivered"};

// Accepts a plain name, "draft", or an object with that name as its one key and null as its value,
// {"draft": null}.
PublicationState read_state_value(const json::Value& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    json::invalid_type(v, "enum PublicationState");
  }
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == name) return static_cast<PublicationState>(i);
  record::unknown_variant(name, kStates);
}

PublicationAction read_action(const json::Value& v);

}  // namespace

// ---- declarations ----------------------------------------------------------------------------
// Each envelope record's fields, once: its canonical text and its strict reader follow. An
// action is written {"type", "data"}; a state as its name.

json::Ordered text(PublicationState state) { return std::string(as_str(state)); }
json::Ordered text(const PublicationAction& action);

}  // namespace halvesta::publishing

#include "publishing/publication_commands.declarations.h"

namespace halvesta::publishing {

json::Ordered text(const PublicationAction& action) {
  json::Ordered o = json::ordered_object(2);
  o["type"] = tag_of(action);
  o["data"] = std::visit([](const auto& a) { return record::ordered(a); }, action);
  return o;
}

namespace {

// An array is read by position and may be short: [3000] sets only the viewing distance, [null,
// 1500] only the hanging centre, and [] neither. Three elements throw. The millimetre limits are
// not tested here.
ExhibitionSpec read_spec(const json::Value& v) {
  if (!v.is_array()) return record::read<ExhibitionSpec>(v);
  ExhibitionSpec s;
  if (v.size() > 2) throw json::JsonError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  if (v.size() > 0 && !v[0].is_null()) s.viewing_distance_mm = record::number(v[0]);
  if (v.size() > 1 && !v[1].is_null()) s.hang_center_mm = record::number(v[1]);
  return s;
}

// Returns the position in kTags, which also serves as the index of the variant alternative.
std::size_t read_tag(const json::Value& v) {
  const std::string& tag = record::text(v);
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return i;
  record::unknown_variant(tag, kTags);
}

PublicationAction read_action(const json::Value& v) {
  if (!v.is_array() && !v.is_object())
    json::invalid_type(v, "adjacently tagged enum PublicationAction with \"type\" and \"data\"");
  const record::Fields f(v, kAction);
  const std::size_t tag = read_tag(f.required(0));
  const json::Value& data = f.required(1);
  // Taken out of the general path so that read_spec can apply its own array rules.
  if (kTags[tag] == "UpdateSpec") return read_spec(data);
  return record::read_alternative<PublicationAction>(tag, data);
}

[[noreturn]] void invalid_envelope() { throw AppError("VALIDATION_ERROR", "这次出版操作无效，请重新打开后重试"); }

// Counts bytes, so a text in a multi-byte script reaches the limit with fewer characters.
bool bytes_within(std::string_view text) { return !text.empty() && text.size() <= 160; }

}  // namespace

std::string_view as_str(PublicationState state) { return kStates[static_cast<std::size_t>(state)]; }

// Takes the bare name only, without the one-key object form that read_state_value also accepts.
PublicationState parse_state(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == text) return static_cast<PublicationState>(i);
  throw AppError("VALIDATION_ERROR", "出版物状态记录异常，请重新打开后再试");
}

std::string_view tag_of(const PublicationAction& action) { return kTags[action.index()]; }

// Tells which actions may share a request: validate allows several operations only when each of
// them passes this test.
bool is_layout_edit(const PublicationAction& action) {
  return std::holds_alternative<FrameUpdate>(action) || std::holds_alternative<PageUpdate>(action) ||
         std::holds_alternative<NewText>(action) || std::holds_alternative<TextUpdate>(action) ||
         std::holds_alternative<TextReference>(action);
}

// The command id doubles as the idempotency key. Each call draws new ids, so two calls with the
// same action are two separate commands. schema_version keeps the default of the struct, and
// validate is not called here.
PublicationCommandRequest PublicationCommandRequest::make(std::string project_id, std::string publication_id,
                                                          std::int64_t base_revision, PublicationAction action) {
  PublicationCommandRequest r;
  r.command_id = store::id();
  r.idempotency_key = r.command_id;
  r.project_id = std::move(project_id);
  r.publication_id = std::move(publication_id);
  r.base_revision = base_revision;
  r.operations.push_back({store::id(), std::move(action)});
  return r;
}

CreatePublicationCommand read_create(const json::Value& value) { return record::read<CreatePublicationCommand>(value); }
PublicationCommandRequest read_request(const json::Value& value) {
  return record::read<PublicationCommandRequest>(value);
}
PublicationReceipt read_receipt(const json::Value& value) { return record::read<PublicationReceipt>(value); }

PublicationReceipt read_publication_receipt(std::string_view text) {
  return record::from_text(text, [](const json::Value& v) { return read_receipt(v); });
}

GenerateFromSequenceCommand read_generate_command(const json::Value& value) {
  return record::read<GenerateFromSequenceCommand>(value);
}

json::Ordered to_json(const PublicationCommandRequest& request) { return record::ordered(request); }
json::Ordered to_json(const PublicationReceipt& receipt) { return record::ordered(receipt); }

bool is_uuid_text(std::string_view text) { return base::parse_uuid(text).has_value(); }

// The first broken rule throws, in the order envelope, operations, version label. The revision may
// run from 0 to 9007199254739000 and the operation count from 1 to 100, ends included.
void validate(const PublicationCommandRequest& r) {
  if (r.schema_version != 3 || !bytes_within(r.project_id) || !bytes_within(r.idempotency_key) ||
      r.base_revision < 0 || r.base_revision > 9007199254739000 || r.operations.empty() ||
      r.operations.size() > 100 || !is_uuid_text(r.command_id) || !is_uuid_text(r.publication_id))
    invalid_envelope();
  for (std::size_t i = 0; i < r.operations.size(); ++i) {
    const PublicationOperation& op = r.operations[i];
    // A malformed operation id is reported with the same message as a repeated one. Each id is
    // compared with the earlier ones only, at most 4950 comparisons for 100 operations.
    bool repeated = !is_uuid_text(op.op_id);
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = r.operations[j].op_id == op.op_id;
    if (repeated) throw AppError("VALIDATION_ERROR", "请勿重复提交同一项版面操作");
    if (r.operations.size() > 1 && !is_layout_edit(op.action))
      throw AppError("VALIDATION_ERROR", "保存或恢复版本需要单独确认");
  }
  // Looking at single operations is enough: a version label is no layout edit, so the loop above
  // has already refused it in a larger request.
  if (r.operations.size() == 1)
    if (const auto* label = std::get_if<VersionLabel>(&r.operations[0].action))
      if (base::trim_unicode(label->label).empty() || base::count_scalars(label->label) > 120)
        throw AppError("VALIDATION_ERROR", "版本名称须为1–120个字符");
}

AppError contract_error(const json::JsonError& failure) {
  return AppError("VALIDATION_ERROR", std::string("数据契约不合法：") + failure.what());
}

AppError collision() { return AppError("IDEMPOTENCY_CONFLICT", "这次操作编号已用于其他内容，请重新打开出版物"); }

void text_reference(std::string_view text_id) {
  if (!is_uuid_text(text_id)) throw AppError("VALIDATION_ERROR", "文字框编号无效，请重新打开出版物");
}

void check_text(std::string_view text, std::string_view align, double size_pt) {
  if (base::count_scalars(text) > 300 || base::trim_unicode(text).empty())
    throw AppError("VALIDATION_ERROR", "图注须为1–300个字符");
  // NaN is neither below 6 nor above 72, so without isfinite it would pass. The sizes 6 and 72
  // themselves are allowed.
  if (!std::isfinite(size_pt) || size_pt < 6.0 || size_pt > 72.0)
    throw AppError("VALIDATION_ERROR", "文字字号须为6–72磅");
  if (align != "left" && align != "center" && align != "right") throw AppError("VALIDATION_ERROR", "文字对齐方式无效");
}

// Returns the content first and the style second. The values are not checked here, and the key
// names must stay those that same_text looks up.
std::pair<std::string, std::string> text_pair(std::string_view text, std::string_view align, double size_pt) {
  json::Value content = json::Value::object();
  content["text"] = std::string(text);
  json::Value style = json::Value::object();
  style["align"] = std::string(align);
  style["sizePt"] = size_pt;
  return {json::canonical(content), json::canonical(style)};
}

// Compares parsed values, so key order and spacing in the stored texts do not matter. A missing
// style, a missing key or broken JSON counts as different and does not throw.
bool same_text(std::string_view content_json, const std::optional<std::string>& style_json, std::string_view text,
               double size_pt, std::string_view align) {
  try {
    const json::Value content = json::parse(content_json);
    if (!content.is_object()) return false;
    auto t = content.find("text");
    if (t == content.end() || !t->is_string() || t->get_ref<const std::string&>() != text || !style_json) return false;
    const json::Value style = json::parse(*style_json);
    if (!style.is_object()) return false;
    auto s = style.find("sizePt");
    auto a = style.find("align");
    // The size is compared as a double with no tolerance: a stored 12 equals 12.0, but 12.01 does
    // not.
    return s != style.end() && s->is_number() && s->get<double>() == size_pt && a != style.end() && a->is_string() &&
           a->get_ref<const std::string&>() == align;
  } catch (const json::JsonError&) {
    return false;
  }
}

}  // namespace halvesta::publishing
