// The publication envelope: reading its records in both forms, its canonical text, the envelope
// rules in their order, and the text, state and page-size helpers.
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "store/json_text.h"
#include "publishing/publication_commands.h"
#include "publishing/publishing.h"

namespace envelope_test {

using namespace halvesta;
using namespace halvesta::publishing;
using json::Value;

namespace {

// Both ids are generated anew on each call, so two envelopes built separately never write the same
// text. Tests that compare texts must copy one envelope and change the copy.
Value envelope(Value operations) {
  return {{"schemaVersion", 3},        {"commandId", base::uuid_v4()}, {"idempotencyKey", "key"},
          {"projectId", "p"},          {"publicationId", base::uuid_v4()}, {"baseRevision", 0},
          {"operations", std::move(operations)}};
}
Value op(Value action) { return {{"opId", base::uuid_v4()}, {"action", std::move(action)}}; }
// Whole and fractional number notations are mixed on purpose: 210 and 297.0 are both read as
// doubles, and the written text shows 210.0 and 297.0.
Value page_action() {
  return {{"type", "UpdatePage"},
          {"data", {{"pageId", "pg"}, {"widthMm", 210}, {"heightMm", 297.0}, {"marginMm", 10}, {"bleedMm", 3}}}};
}

std::string request_text(const Value& v) { return store::encode(to_json(read_request(v))); }

// An empty result means the action was read. Only JsonError is caught, so another exception type
// escapes and fails the calling test.
std::string read_fault(const Value& action) {
  try {
    read_request(envelope({op(action)}));
  } catch (const json::JsonError& e) {
    return e.what();
  }
  return "";
}

TEST(PublicationEnvelope, ActionsReadInEitherFormAndWriteTypeFirst) {
  const Value forward = envelope({op(page_action())});
  // Copying keeps the generated ids equal, so the action is the only part spelled differently and
  // the complete texts can be compared.
  Value backward = forward;
  backward["operations"][0]["action"] = Value::parse(
      R"({"data":{"bleedMm":3.0,"heightMm":297,"marginMm":10.0,"pageId":"pg","widthMm":210.0},"type":"UpdatePage"})");
  Value array = forward;
  // The array form gives the type first and then the fields by position: "pg" is pageId, 210
  // widthMm, 297 heightMm, 10 marginMm and 3 bleedMm.
  array["operations"][0]["action"] = Value::parse(R"(["UpdatePage",["pg",210,297,10,3]])");
  const std::string text = request_text(forward);
  EXPECT_EQ(request_text(backward), text);
  EXPECT_EQ(request_text(array), text);
  EXPECT_NE(text.find(R"({"type":"UpdatePage","data":{"pageId":"pg","widthMm":210.0,"heightMm":297.0,"marginMm":10.0,"bleedMm":3.0}})"),
            std::string::npos)
      << text;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix. The same idiom serves the fault checks below.
  EXPECT_EQ(text.rfind(R"({"schemaVersion":3,"commandId":)", 0), 0u);

  // Optional fields read as absent when missing or null and are written as null.
  const Value frame = {{"type", "UpdateFrame"},
                       {"data", {{"frameId", "f"}, {"xMm", 1}, {"yMm", 2}, {"widthMm", 3}, {"heightMm", 4},
                                 {"fitMode", "fit"}, {"cropX", 0.5}, {"cropY", 0.5}, {"cropZoom", 1}, {"assetId", nullptr}}}};
  const PublicationCommandRequest r = read_request(envelope({op(frame)}));
  const auto& u = std::get<FrameUpdate>(r.operations[0].action);
  // The frame gives assetId as null and leaves renditionId out. Both end up absent, and writing
  // turns both into explicit nulls.
  EXPECT_FALSE(u.asset_id);
  EXPECT_FALSE(u.rendition_id);
  EXPECT_NE(store::encode(to_json(r)).find(R"("assetId":null,"renditionId":null)"), std::string::npos);

  // This action accepts an array shorter than its field list: [1500] fills the viewing distance
  // and leaves the hang centre absent, and [] leaves both absent.
  const std::vector<std::pair<Value, std::optional<double>>> specs = {
      {Value::parse("{}"), std::nullopt}, {Value::parse("[]"), std::nullopt}, {Value::parse("[1500]"), 1500.0}};
  for (const auto& [data, distance] : specs) {
    const auto req = read_request(envelope({op({{"type", "UpdateSpec"}, {"data", data}})}));
    const auto& s = std::get<ExhibitionSpec>(req.operations[0].action);
    EXPECT_EQ(s.viewing_distance_mm, distance);
    EXPECT_FALSE(s.hang_center_mm);
  }
  // A state may also be written as an object with one key, the state name, whose value is null. It
  // reads the same as the plain string.
  const auto state = read_request(envelope({op(Value::parse(R"(["UpdateState",{"state":{"in_review":null}}])"))}));
  EXPECT_EQ(std::get<StateChange>(state.operations[0].action).state, PublicationState::InReview);
}

TEST(PublicationEnvelope, UnreadableRecords) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::parse(R"({"type":"UpdatePage"})"), "missing field `data`"},
      {Value::parse(R"({"data":{}})"), "missing field `type`"},
      {Value::parse(R"({"type":"DeleteText","data":{"textId":"t"},"extra":1})"), "unknown field `extra`, expected `type` or `data`"},
      {Value::parse(R"({"type":"updatePage","data":{}})"), "unknown variant `updatePage`, expected one of `Create`, `Generate`, `UpdateFrame`, `UpdatePage`, `UpdateState`, `UpdateSpec`, `AddText`, `UpdateText`, `DeleteText`, `CaptureVersion`, `RestoreVersion`"},
      {Value::parse(R"({"type":"UpdateState","data":{"state":"In_review"}})"), "unknown variant `In_review`"},
      {Value::parse(R"({"type":"UpdateState","data":{"state":"in-review"}})"), "unknown variant `in-review`"},
      {Value::parse(R"({"type":"Generate","data":{"photosPerPage":2.0}})"), "invalid type: floating point `2.0`, expected i64"},
      {Value::parse(R"(["UpdatePage",["pg",210,297,10]])"), "invalid length 4, expected struct PageUpdate with 5 elements"},
      {Value::parse(R"(["UpdateSpec",[1,2,3]])"), "invalid length 3"},
      {Value::parse(R"(["Create",["title"]])"), "invalid length 1, expected struct CreatePublicationCommand with 4 elements"},
      {Value::parse(R"({"type":"DeleteText","data":{"textId":"t","note":1}})"), "unknown field `note`, expected `textId`"},
  };
  // The expected text is only a prefix, so the tail of a message may vary. A case that reads
  // without fault yields an empty string, in which no prefix is found, so it fails here too.
  for (const auto& [action, fault] : cases) EXPECT_EQ(read_fault(action).rfind(fault, 0), 0u) << read_fault(action);
  // The positional form of this action needs all four elements even where null is allowed:
  // ["title"] is refused above for length 1, while the same title with three nulls is read.
  EXPECT_EQ(read_fault(Value::parse(R"(["Create",["title",null,null,null]])")), "");
}

TEST(PublicationEnvelope, RulesApplyInOrder) {
  const auto single = [](Value e) { return e; };
  std::string chinese;
  // The character takes three bytes in UTF-8, so 54 of them make 162 bytes. That is over the 160
  // allowed although there are far fewer than 160 characters, which shows that the limit counts
  // bytes.
  for (int i = 0; i < 54; ++i) chinese += "字";
  Value ops100 = Value::array();
  // Calling op for each entry gives every operation its own opId. Pushing one operation 100 times
  // would be refused as a repeat instead of testing the count.
  for (int i = 0; i < 100; ++i) ops100.push_back(op(page_action()));
  const std::string invalid = "这次出版操作无效，请重新打开后重试";
  // The second operation reuses the first opId, and a state change sits beside page edits. The
  // duplicate message is the one expected, so the repeat check has to run before the rule on
  // mixing kinds.
  const Value repeat_then_state = [&] {
    Value first = op(page_action());
    Value second = op(page_action());
    second["opId"] = first["opId"];
    return envelope({first, second, op({{"type", "UpdateState"}, {"data", {{"state", "draft"}}}})});
  }();
  // With a space on each side this makes 121 characters and is refused. Trimmed, it would be 119
  // and pass, so the label is measured with its surrounding spaces.
  std::string label119(119, 'x');
  struct Case {
    std::string name;
    Value request;
    std::string message;  // empty: passes
  };
  // Each call starts from a valid one-operation envelope and overwrites a single top-level key, so
  // a refusal can only come from that key.
  const auto set = [&](const char* key, Value v) {
    Value e = envelope({op(page_action())});
    e[key] = std::move(v);
    return e;
  };
  // Limits are tested on both sides where possible: base 9007199254739000 passes and one more is
  // refused. Ids are accepted in braces, in upper case or with a urn prefix in any case, but 31
  // digits are too few.
  const std::vector<Case> cases = {
      {"160-byte project", set("projectId", std::string(160, 'p')), ""},
      {"162-byte project", set("projectId", chinese), invalid},
      {"largest base", set("baseRevision", 9007199254739000LL), ""},
      {"base over", set("baseRevision", 9007199254739001LL), invalid},
      {"100 operations", single(envelope(ops100)), ""},
      {"braced upper id", set("commandId", "{" + std::string("A1B2C3D4-0000-4000-8000-000000000000") + "}"), ""},
      {"urn id", set("commandId", "URN:uuid:a1b2c3d4-0000-4000-8000-000000000000"), ""},
      {"31 digits", set("publicationId", std::string(31, 'a')), invalid},
      {"repeat before kind", repeat_then_state, "请勿重复提交同一项版面操作"},
      {"text then capture", envelope({op(page_action()), op({{"type", "CaptureVersion"}, {"data", {{"label", "v"}}}})}),
       "保存或恢复版本需要单独确认"},
      {"create alone", envelope({op({{"type", "Create"}, {"data", {{"title", "t"}}}})}), ""},
      {"label 120", envelope({op({{"type", "CaptureVersion"}, {"data", {{"label", std::string(120, 'x')}}}})}), ""},
      {"label 121 with spaces", envelope({op({{"type", "CaptureVersion"}, {"data", {{"label", " " + label119 + " "}}}})}),
       "版本名称须为1–120个字符"},
      {"restore any id", envelope({op({{"type", "RestoreVersion"}, {"data", {{"versionId", "v"}}}})}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      // Reading and validating are separate steps with separate exception types. Only AppError is
      // caught, so a request that cannot even be read fails the test instead of passing for a rule
      // refusal.
      validate(read_request(c.request));
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALIDATION_ERROR");
      EXPECT_FALSE(e.retriable());
      got = e.message();
    }
    // When nothing was thrown, got is still empty, which is how a passing case is listed.
    EXPECT_EQ(got, c.message);
  }
}

TEST(PublicationEnvelope, TextStateAndPageHelpers) {
  const auto message = [](auto&& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.message();
    }
    return std::string();
  };
  // Both the text and the size 1 are wrong here, and the text message is expected, so the length
  // check comes before the size check.
  EXPECT_EQ(message([] { check_text("", "left", 1); }), "图注须为1–300个字符");
  // Text made only of spaces counts as empty, although spaces around real text are accepted below.
  EXPECT_EQ(message([] { check_text("   ", "left", 12); }), "图注须为1–300个字符");
  EXPECT_EQ(message([] { check_text(std::string(301, 'x'), "left", 12); }), "图注须为1–300个字符");
  EXPECT_EQ(message([] { check_text("a", "left", 5.99); }), "文字字号须为6–72磅");
  EXPECT_EQ(message([] { check_text("a", "left", 72.01); }), "文字字号须为6–72磅");
  EXPECT_EQ(message([] { check_text("a", "Center", 12); }), "文字对齐方式无效");
  // Both ends of the size range, 6 and 72, are allowed.
  EXPECT_EQ(message([] { check_text(" a ", "right", 6); check_text("a", "center", 72); }), "");
  EXPECT_EQ(message([] { text_reference("nope"); }), "文字框编号无效，请重新打开出版物");

  // The content keeps its outer spaces and escapes the quote, and the size 12 is stored as 12.0.
  const auto [content, style] = text_pair(" a\"b ", "left", 12);
  EXPECT_EQ(content, R"({"text":" a\"b "})");
  EXPECT_EQ(style, R"({"align":"left","sizePt":12.0})");
  // The comparison works on parsed values, so another key order and 12 in place of 12.0 still
  // count as the same text.
  EXPECT_TRUE(same_text(content, std::string(R"({"sizePt":12,"align":"left"})"), " a\"b ", 12.0, "left"));
  EXPECT_FALSE(same_text(content, std::nullopt, " a\"b ", 12.0, "left"));
  // A stored style that cannot be parsed compares as different; it does not throw. The same goes
  // for a missing style and for content that is an array.
  EXPECT_FALSE(same_text(content, std::string("not json"), " a\"b ", 12.0, "left"));
  EXPECT_FALSE(same_text(content, style, " a\"b ", 12.0, "center"));
  EXPECT_FALSE(same_text("[]", style, " a\"b ", 12.0, "left"));

  EXPECT_EQ(parse_state("finalized"), PublicationState::Finalized);
  EXPECT_EQ(message([] { parse_state("Draft"); }), "出版物状态记录异常，请重新打开后再试");
  EXPECT_EQ(message([] { validate_page_size(50, 2000); }), "");
  EXPECT_EQ(message([] { validate_page_size(49.9, 100); }), "页面宽高须为 50–2000 毫米");
  EXPECT_EQ(message([] { validate_page_size(100, 2000.1); }), "页面宽高须为 50–2000 毫米");

  const PublicationCommandRequest made = PublicationCommandRequest::make("p", "pub", 4, GeneratePublication{2});
  EXPECT_EQ(made.schema_version, 3);
  // One generated id serves as both command id and idempotency key, while the operation gets an id
  // of its own.
  EXPECT_EQ(made.command_id, made.idempotency_key);
  EXPECT_NE(made.operations[0].op_id, made.command_id);
  EXPECT_TRUE(is_uuid_text(made.command_id));

  // `Publication` skips unlisted keys but needs all seven.
  const Value row = Value::parse(
      R"({"id":"i","project_id":"p","pub_type":"photobook","title":"t","state":"draft","created_at":"c","revision":1,"spec_json":"{}"})");
  EXPECT_EQ(read_publication(row).revision, 1);
  Value no_revision = row;
  // A missing revision must be an error. A silent default would give the row a revision it never
  // had.
  no_revision.erase("revision");
  EXPECT_THROW(read_publication(no_revision), json::JsonError);
}

TEST(PublicationEnvelope, StoredReceiptsReadStrictly) {
  const std::string stored =
      R"({"commandId":"c","projectId":"p","publicationId":"b","baseRevision":1,"revision":2,"changed":true,"results":[{"k":1},3,null]})";
  // Whitespace after the stored object is tolerated. The results may be any JSON values, here an
  // object, a number and a null, and writing them back gives the original bytes.
  const PublicationReceipt r = read_publication_receipt(stored + "\n");
  EXPECT_EQ(r.results.size(), 3u);
  EXPECT_EQ(store::encode(to_json(r)), stored);
  try {
    read_publication_receipt(R"({"commandId":"c","projectId":"p","publicationId":"b","baseRevision":1,"revision":2,"results":[]})");
    // Reached only if the incomplete receipt was accepted. The exception then never came, and
    // without this line the test would pass unnoticed.
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("missing field `changed` at line 1, column", 0), 0u) << e.what();
  }
}

}  // namespace

}  // namespace envelope_test
