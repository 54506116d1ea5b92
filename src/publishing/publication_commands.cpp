#include "publishing/publication_commands.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/record.h"
#include "base/text.h"
#include "base/uuid.h"

namespace halvesta::publishing {
namespace {

using record::Fields;
using record::Shape;

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

constexpr Keys<7> kRequestKeys = {"schemaVersion", "commandId",     "idempotencyKey", "projectId",
                                  "publicationId", "baseRevision", "operations"};
constexpr Keys<2> kOperationKeys = {"opId", "action"};
constexpr Keys<2> kActionKeys = {"type", "data"};
constexpr Keys<4> kCreateKeys = {"title", "pubType", "widthMm", "heightMm"};
constexpr Keys<1> kGenerateKeys = {"photosPerPage"};
constexpr Keys<11> kFrameKeys = {"frameId", "xMm",   "yMm",   "widthMm",  "heightMm",   "fitMode",
                                 "cropX",   "cropY", "cropZoom", "assetId", "renditionId"};
constexpr Keys<5> kPageKeys = {"pageId", "widthMm", "heightMm", "marginMm", "bleedMm"};
constexpr Keys<1> kStateKeys = {"state"};
constexpr Keys<2> kSpecKeys = {"viewingDistanceMm", "hangCenterMm"};
constexpr Keys<9> kNewTextKeys = {"textId", "pageId", "xMm", "yMm", "widthMm", "heightMm", "text", "sizePt", "align"};
constexpr Keys<8> kTextUpdateKeys = {"textId", "xMm", "yMm", "widthMm", "heightMm", "text", "sizePt", "align"};
constexpr Keys<1> kTextReferenceKeys = {"textId"};
constexpr Keys<1> kLabelKeys = {"label"};
constexpr Keys<1> kVersionKeys = {"versionId"};
constexpr Keys<7> kReceiptKeys = {"commandId", "projectId", "publicationId", "baseRevision",
                                  "revision",  "changed",   "results"};
constexpr Keys<2> kGenerateCommandKeys = {"publicationId", "photosPerPage"};

const Shape kRequest{"PublicationCommandRequest", kRequestKeys};
const Shape kOperation{"PublicationOperation", kOperationKeys};
const Shape kAction{"PublicationAction", kActionKeys};
const Shape kCreate{"CreatePublicationCommand", kCreateKeys};
const Shape kGenerate{"GeneratePublication", kGenerateKeys};
const Shape kFrame{"FrameUpdate", kFrameKeys};
const Shape kPage{"PageUpdate", kPageKeys};
const Shape kState{"StateChange", kStateKeys};
const Shape kSpec{"ExhibitionSpec", kSpecKeys};
const Shape kNewText{"NewText", kNewTextKeys};
const Shape kTextUpdate{"TextUpdate", kTextUpdateKeys};
const Shape kTextReference{"TextReference", kTextReferenceKeys};
const Shape kLabel{"VersionLabel", kLabelKeys};
const Shape kVersion{"VersionReference", kVersionKeys};
const Shape kReceipt{"PublicationReceipt", kReceiptKeys};
const Shape kGenerateCommand{"GenerateFromSequenceCommand", kGenerateCommandKeys};

constexpr Keys<11> kTags = {"Create",   "Generate", "UpdateFrame", "UpdatePage",     "UpdateState",   "UpdateSpec",
                            "AddText", "UpdateText", "DeleteText", "CaptureVersion", "RestoreVersion"};
constexpr Keys<4> kStates = {"draft", "in_review", "finalized", "delivered"};

template <std::size_t N>
[[noreturn]] void unknown_variant(std::string_view found, const Keys<N>& names) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += std::string(i ? ", `" : "`") + std::string(names[i]) + "`";
  throw json::JsonError("unknown variant `" + std::string(found) + "`, expected one of " + expected);
}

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
  unknown_variant(name, kStates);
}

ExhibitionSpec read_spec(const json::Value& v) {
  ExhibitionSpec s;
  if (v.is_array()) {
    if (v.size() > 2) throw json::JsonError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    if (v.size() > 0 && !v[0].is_null()) s.viewing_distance_mm = record::number(v[0]);
    if (v.size() > 1 && !v[1].is_null()) s.hang_center_mm = record::number(v[1]);
    return s;
  }
  const Fields f(v, kSpec);
  s.viewing_distance_mm = record::opt_number(f.optional(0));
  s.hang_center_mm = record::opt_number(f.optional(1));
  return s;
}

PublicationAction read_data(std::size_t tag, const json::Value& v) {
  using record::number;
  using record::text;
  switch (tag) {
    case 0: return read_create(v);
    case 1: {
      const Fields f(v, kGenerate);
      return GeneratePublication{record::integer(f.required(0))};
    }
    case 2: {
      const Fields f(v, kFrame);
      FrameUpdate u;
      u.frame_id = text(f.required(0));
      u.x_mm = number(f.required(1));
      u.y_mm = number(f.required(2));
      u.width_mm = number(f.required(3));
      u.height_mm = number(f.required(4));
      u.fit_mode = text(f.required(5));
      u.crop_x = number(f.required(6));
      u.crop_y = number(f.required(7));
      u.crop_zoom = number(f.required(8));
      u.asset_id = record::opt_text(f.optional(9));
      u.rendition_id = record::opt_text(f.optional(10));
      return u;
    }
    case 3: {
      const Fields f(v, kPage);
      return PageUpdate{text(f.required(0)), number(f.required(1)), number(f.required(2)), number(f.required(3)),
                        number(f.required(4))};
    }
    case 4: {
      const Fields f(v, kState);
      return StateChange{read_state_value(f.required(0))};
    }
    case 5: return read_spec(v);
    case 6: {
      const Fields f(v, kNewText);
      return NewText{text(f.required(0)),   text(f.required(1)),   number(f.required(2)),
                     number(f.required(3)), number(f.required(4)), number(f.required(5)),
                     text(f.required(6)),   number(f.required(7)), text(f.required(8))};
    }
    case 7: {
      const Fields f(v, kTextUpdate);
      return TextUpdate{text(f.required(0)),   number(f.required(1)), number(f.required(2)), number(f.required(3)),
                        number(f.required(4)), text(f.required(5)),   number(f.required(6)), text(f.required(7))};
    }
    case 8: {
      const Fields f(v, kTextReference);
      return TextReference{text(f.required(0))};
    }
    case 9: {
      const Fields f(v, kLabel);
      return VersionLabel{text(f.required(0))};
    }
    default: {
      const Fields f(v, kVersion);
      return VersionReference{text(f.required(0))};
    }
  }
}

std::size_t read_tag(const json::Value& v) {
  const std::string& tag = record::text(v);
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return i;
  unknown_variant(tag, kTags);
}

// {"type", "data"} in either order, or [tag, data].
PublicationAction read_action(const json::Value& v) {
  if (!v.is_array() && !v.is_object())
    json::invalid_type(v, "adjacently tagged enum PublicationAction with \"type\" and \"data\"");
  const Fields f(v, kAction);
  const std::size_t tag = read_tag(f.required(0));
  return read_data(tag, f.required(1));
}

json::Ordered opt_json(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }
json::Ordered opt_json(const std::optional<double>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

json::Ordered data_json(const PublicationAction& action) {
  struct Writer {
    json::Ordered operator()(const CreatePublicationCommand& c) const {
      json::Ordered o = json::ordered_object(4);
      o["title"] = c.title;
      o["pubType"] = opt_json(c.pub_type);
      o["widthMm"] = opt_json(c.width_mm);
      o["heightMm"] = opt_json(c.height_mm);
      return o;
    }
    json::Ordered operator()(const GeneratePublication& g) const {
      json::Ordered o = json::ordered_object(1);
      o["photosPerPage"] = g.photos_per_page;
      return o;
    }
    json::Ordered operator()(const FrameUpdate& u) const {
      json::Ordered o = json::ordered_object(11);
      o["frameId"] = u.frame_id;
      o["xMm"] = u.x_mm;
      o["yMm"] = u.y_mm;
      o["widthMm"] = u.width_mm;
      o["heightMm"] = u.height_mm;
      o["fitMode"] = u.fit_mode;
      o["cropX"] = u.crop_x;
      o["cropY"] = u.crop_y;
      o["cropZoom"] = u.crop_zoom;
      o["assetId"] = opt_json(u.asset_id);
      o["renditionId"] = opt_json(u.rendition_id);
      return o;
    }
    json::Ordered operator()(const PageUpdate& p) const {
      json::Ordered o = json::ordered_object(5);
      o["pageId"] = p.page_id;
      o["widthMm"] = p.width_mm;
      o["heightMm"] = p.height_mm;
      o["marginMm"] = p.margin_mm;
      o["bleedMm"] = p.bleed_mm;
      return o;
    }
    json::Ordered operator()(const StateChange& s) const {
      json::Ordered o = json::ordered_object(1);
      o["state"] = as_str(s.state);
      return o;
    }
    json::Ordered operator()(const ExhibitionSpec& s) const {
      json::Ordered o = json::ordered_object(2);
      o["viewingDistanceMm"] = opt_json(s.viewing_distance_mm);
      o["hangCenterMm"] = opt_json(s.hang_center_mm);
      return o;
    }
    json::Ordered operator()(const NewText& t) const {
      json::Ordered o = json::ordered_object(9);
      o["textId"] = t.text_id;
      o["pageId"] = t.page_id;
      o["xMm"] = t.x_mm;
      o["yMm"] = t.y_mm;
      o["widthMm"] = t.width_mm;
      o["heightMm"] = t.height_mm;
      o["text"] = t.text;
      o["sizePt"] = t.size_pt;
      o["align"] = t.align;
      return o;
    }
    json::Ordered operator()(const TextUpdate& t) const {
      json::Ordered o = json::ordered_object(8);
      o["textId"] = t.text_id;
      o["xMm"] = t.x_mm;
      o["yMm"] = t.y_mm;
      o["widthMm"] = t.width_mm;
      o["heightMm"] = t.height_mm;
      o["text"] = t.text;
      o["sizePt"] = t.size_pt;
      o["align"] = t.align;
      return o;
    }
    json::Ordered operator()(const TextReference& t) const {
      json::Ordered o = json::ordered_object(1);
      o["textId"] = t.text_id;
      return o;
    }
    json::Ordered operator()(const VersionLabel& l) const {
      json::Ordered o = json::ordered_object(1);
      o["label"] = l.label;
      return o;
    }
    json::Ordered operator()(const VersionReference& r) const {
      json::Ordered o = json::ordered_object(1);
      o["versionId"] = r.version_id;
      return o;
    }
  };
  return std::visit(Writer{}, action);
}

[[noreturn]] void invalid_envelope() { throw AppError("VALIDATION_ERROR", "这次出版操作无效，请重新打开后重试"); }

bool bytes_within(std::string_view text) { return !text.empty() && text.size() <= 160; }

}  // namespace

std::string_view as_str(PublicationState state) { return kStates[static_cast<std::size_t>(state)]; }

PublicationState parse_state(std::string_view text) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == text) return static_cast<PublicationState>(i);
  throw AppError("VALIDATION_ERROR", "出版物状态记录异常，请重新打开后再试");
}

std::string_view tag_of(const PublicationAction& action) { return kTags[action.index()]; }

bool is_layout_edit(const PublicationAction& action) {
  return std::holds_alternative<FrameUpdate>(action) || std::holds_alternative<PageUpdate>(action) ||
         std::holds_alternative<NewText>(action) || std::holds_alternative<TextUpdate>(action) ||
         std::holds_alternative<TextReference>(action);
}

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

CreatePublicationCommand read_create(const json::Value& value) {
  const Fields f(value, kCreate);
  return {record::text(f.required(0)), record::opt_text(f.optional(1)), record::opt_number(f.optional(2)),
          record::opt_number(f.optional(3))};
}

PublicationCommandRequest read_request(const json::Value& value) {
  const Fields f(value, kRequest);
  PublicationCommandRequest r;
  r.schema_version = record::integer(f.required(0));
  r.command_id = record::text(f.required(1));
  r.idempotency_key = record::text(f.required(2));
  r.project_id = record::text(f.required(3));
  r.publication_id = record::text(f.required(4));
  r.base_revision = record::integer(f.required(5));
  for (const json::Value& op : record::list(f.required(6))) {
    const Fields o(op, kOperation);
    std::string op_id = record::text(o.required(0));
    r.operations.push_back({std::move(op_id), read_action(o.required(1))});
  }
  return r;
}

PublicationReceipt read_receipt(const json::Value& value) {
  const Fields f(value, kReceipt);
  PublicationReceipt r;
  r.command_id = record::text(f.required(0));
  r.project_id = record::text(f.required(1));
  r.publication_id = record::text(f.required(2));
  r.base_revision = record::integer(f.required(3));
  r.revision = record::integer(f.required(4));
  r.changed = record::flag(f.required(5));
  for (const json::Value& v : record::list(f.required(6))) r.results.push_back(v);
  return r;
}

PublicationReceipt read_publication_receipt(std::string_view text) {
  return record::from_text(text, [](const json::Value& v) { return read_receipt(v); });
}

GenerateFromSequenceCommand read_generate_command(const json::Value& value) {
  const Fields f(value, kGenerateCommand, record::UnknownKeys::Skip);
  return {record::text(f.required(0)), record::opt_integer(f.optional(1))};
}

json::Ordered to_json(const PublicationCommandRequest& request) {
  json::Ordered ops = json::Ordered::array();
  for (const PublicationOperation& op : request.operations) {
    json::Ordered action = json::ordered_object(2);
    action["type"] = tag_of(op.action);
    action["data"] = data_json(op.action);
    json::Ordered o = json::ordered_object(2);
    o["opId"] = op.op_id;
    o["action"] = std::move(action);
    ops.push_back(std::move(o));
  }
  json::Ordered o = json::ordered_object(7);
  o["schemaVersion"] = request.schema_version;
  o["commandId"] = request.command_id;
  o["idempotencyKey"] = request.idempotency_key;
  o["projectId"] = request.project_id;
  o["publicationId"] = request.publication_id;
  o["baseRevision"] = request.base_revision;
  o["operations"] = std::move(ops);
  return o;
}

json::Ordered to_json(const PublicationReceipt& receipt) {
  json::Ordered results = json::Ordered::array();
  for (const json::Value& v : receipt.results) results.push_back(json::Ordered(v));
  json::Ordered o = json::ordered_object(7);
  o["commandId"] = receipt.command_id;
  o["projectId"] = receipt.project_id;
  o["publicationId"] = receipt.publication_id;
  o["baseRevision"] = receipt.base_revision;
  o["revision"] = receipt.revision;
  o["changed"] = receipt.changed;
  o["results"] = std::move(results);
  return o;
}

bool is_uuid_text(std::string_view text) { return base::parse_uuid(text).has_value(); }

void validate(const PublicationCommandRequest& r) {
  if (r.schema_version != 3 || !bytes_within(r.project_id) || !bytes_within(r.idempotency_key) ||
      r.base_revision < 0 || r.base_revision > 9007199254739000 || r.operations.empty() ||
      r.operations.size() > 100 || !is_uuid_text(r.command_id) || !is_uuid_text(r.publication_id))
    invalid_envelope();
  for (std::size_t i = 0; i < r.operations.size(); ++i) {
    const PublicationOperation& op = r.operations[i];
    bool repeated = !is_uuid_text(op.op_id);
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = r.operations[j].op_id == op.op_id;
    if (repeated) throw AppError("VALIDATION_ERROR", "请勿重复提交同一项版面操作");
    if (r.operations.size() > 1 && !is_layout_edit(op.action))
      throw AppError("VALIDATION_ERROR", "保存或恢复版本需要单独确认");
  }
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
  if (!std::isfinite(size_pt) || size_pt < 6.0 || size_pt > 72.0)
    throw AppError("VALIDATION_ERROR", "文字字号须为6–72磅");
  if (align != "left" && align != "center" && align != "right") throw AppError("VALIDATION_ERROR", "文字对齐方式无效");
}

std::pair<std::string, std::string> text_pair(std::string_view text, std::string_view align, double size_pt) {
  json::Value content = json::Value::object();
  content["text"] = std::string(text);
  json::Value style = json::Value::object();
  style["align"] = std::string(align);
  style["sizePt"] = size_pt;
  return {json::canonical(content), json::canonical(style)};
}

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
    return s != style.end() && s->is_number() && s->get<double>() == size_pt && a != style.end() && a->is_string() &&
           a->get_ref<const std::string&>() == align;
  } catch (const json::JsonError&) {
    return false;
  }
}

}  // namespace halvesta::publishing
