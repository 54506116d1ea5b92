// The vision observation request: its body, the instructions, the strict observation schema and
// the reading of answers, with a diagnostic that never carries the model's text.
#include <gtest/gtest.h>

#include "providers/observation.h"
#include "support/errors.h"

namespace halvesta::agent::providers {
namespace {

using json::Value;
using testing::error_of;

// Passes a ready policy::ResolvedProfile, so the declared capabilities come from the argument and
// not from the environment. Without an argument the list holds all of policy::kAllCapabilities; a
// test of a refusal passes a shorter list.
OpenAiProvider provider(std::vector<policy::Capability> caps = {std::begin(policy::kAllCapabilities),
                                                               std::end(policy::kAllCapabilities)}) {
  return OpenAiProvider::build({"https://x.test/v1", "sk", "vm"},
                               policy::ResolvedProfile{policy::declared("https://x.test/v1", "vm", caps), "operator_declaration"});
}

TEST(Observation, TheRequestBody) {
  // The photo pairs are an id and image data that is already base64: "QUFB" must come back
  // unchanged behind the data URL prefix. 700 is the output limit checked further down.
  const Value body = observation::body(provider(), "城市夜景", "哪张最安静？", {{"a", "QUFB"}, {"b", "QkJC"}}, 700);
  // The order of the parts carries meaning: one text part with intent, question and photo count,
  // then for each photo its id line directly before its image. Swapping a label with its image
  // would tie the observations to the wrong photo.
  const std::string content =
      R"([{"content":[{"text":"项目意图：城市夜景\n观察问题：哪张最安静？\n共 2 张照片，每张图像前一行标注其 photo_id；输出时原样引用。","type":"input_text"},)"
      R"({"text":"photo_id: a","type":"input_text"},{"image_url":"data:image/jpeg;base64,QUFB","type":"input_image"},)"
      R"({"text":"photo_id: b","type":"input_text"},{"image_url":"data:image/jpeg;base64,QkJC","type":"input_image"}],"role":"user"}])";
  EXPECT_EQ(json::canonical(body["input"]), content);
  // The instructions travel beside the input and not inside it, so the user text in "input" stays
  // apart from them.
  EXPECT_EQ(body["instructions"], std::string(observation::instructions()));
  EXPECT_EQ(body["max_output_tokens"], 700);
  EXPECT_EQ(body["model"], "vm");
  EXPECT_EQ(body["store"], false);
  // The expected text embeds observation::schema() itself, so this check covers the wrapper around
  // it (name, strict, type); the schema's own wording is pinned in the next test.
  EXPECT_EQ(json::canonical(body["text"]),
            R"({"format":{"name":"photo_observations","schema":)" + json::canonical(observation::schema()) +
                R"(,"strict":true,"type":"json_schema"}})");
  // Collecting the member names catches an extra member, which the single checks above would let
  // through.
  std::vector<std::string> members;
  for (const auto& [k, v] : body.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"input", "instructions", "max_output_tokens", "model", "store", "text"}));

  // With no photos the content shrinks to the one text part with a count of 0. A question that
  // looks like JSON goes in as it stands: it is neither parsed nor escaped a second time.
  const Value none = observation::body(provider(), "i", "{\"operation\":\"observe\"}", {}, 1);
  ASSERT_EQ(none["input"][0]["content"].size(), 1u);
  EXPECT_EQ(none["input"][0]["content"][0]["text"],
            "项目意图：i\n观察问题：{\"operation\":\"observe\"}\n共 0 张照片，每张图像前一行标注其 photo_id；输出时原样引用。");

  // Without vision nothing is built.
  const AppError e = error_of([] {
    // Photo data is supplied, but Vision is not among the declared capabilities, so the call
    // throws where it would otherwise return a body.
    observation::body(provider({policy::Capability::StructuredOutput, policy::Capability::InstructionFollowing}), "i", "q",
                      {{"a", "QUFB"}}, 1);
  });
  EXPECT_EQ(e.code(), "MODEL_CAPABILITY_MISSING");
  EXPECT_EQ(e.message(), "当前模型能力配置不支持该请求；未发送数据或切换提供方");
}

TEST(Observation, TheInstructionsAndTheSchema) {
  // The example is found through the last newline, so it has to stay on one line at the very end
  // of the text. A trailing newline would leave an empty string to parse.
  const std::string_view text = observation::instructions();
  // size() counts bytes, and a Chinese character takes three in UTF-8. Any edit of the
  // instructions therefore moves this number, and the version tag in the first line is checked
  // right beside it.
  EXPECT_EQ(text.size(), 2004u);
  EXPECT_EQ(text.substr(0, text.find('\n')), "# Vision Observation · m3-vision-5");
  for (const char* word : {"language_reference", "comparison_focus", "operation", "visible_facts", "interpretation",
                           "uncertainty", "observations", "禁止："})
    EXPECT_NE(text.find(word), std::string_view::npos) << word;
  // The example line at the end is itself valid observation JSON.
  EXPECT_TRUE(observation::valid(json::parse(text.substr(text.rfind('\n') + 1))));

  // Canonical writing sorts object members but keeps array order, so "required" appears in its
  // declared order. The schema has no rule against a repeated photo_id; observation::valid checks
  // that on its own, as the next test shows.
  EXPECT_EQ(json::canonical(observation::schema()),
            R"({"additionalProperties":false,"properties":{"observations":{"items":{"additionalProperties":false,)"
            R"("properties":{"interpretation":{"type":"string"},"photo_id":{"type":"string"},"uncertainty":{"type":"string"},)"
            R"("visible_facts":{"items":{"type":"string"},"minItems":1,"type":"array"}},)"
            R"("required":["photo_id","visible_facts","interpretation","uncertainty"],"type":"object"},"type":"array"}},)"
            R"("required":["observations"],"type":"object"})");
}

// `facts` is spliced in as raw JSON, so a caller can pass a wrong shape such as [] or [1]. The id
// is not escaped and must be plain text.
std::string one(const std::string& id, const std::string& facts = R"(["f"])") {
  return R"({"photo_id":")" + id + R"(","visible_facts":)" + facts + R"(,"interpretation":"i","uncertainty":"u"})";
}

TEST(Observation, WhatCountsAsValid) {
  // An empty observation list is valid, while an empty visible_facts list is not. Extra members
  // are refused at the top level and inside an observation, a missing "uncertainty" is refused
  // too, and two observations of photo "a" fail although each is valid alone.
  const std::pair<std::string, bool> cases[] = {
      {R"({"observations":[]})", true},
      {R"({"observations":[)" + one("a") + "," + one("b", R"(["1","2","3","4"])") + "]}", true},
      {R"({"observations":[],"note":"x"})", false},
      {R"({"observations":[],"model_id":"vm"})", false},
      {R"({"observations":[)" + one("a", "[]") + "]}", false},
      {R"({"observations":[)" + one("a", "[1]") + "]}", false},
      {R"({"observations":[)" + one("a") + "," + one("a") + "]}", false},
      {R"({"observations":[{"photo_id":"a","visible_facts":["f"],"interpretation":"i"}]})", false},
      {R"({"observations":[{"photo_id":"a","visible_facts":["f"],"interpretation":"i","uncertainty":"u","x":1}]})", false},
      {R"({"observations":{}})", false},
      {R"([])", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(observation::valid(json::parse(text)), ok) << text;
}

// Builds the smallest answer that holds text: one output item with one output_text part. `usage`
// is JSON text, so a case can write numbers that no C++ integer type would hold, and an empty
// string leaves the member out altogether.
Value answer(const std::string& text, const std::string& usage = "") {
  Value a = {{"output", Value::array({{{"content", Value::array({{{"text", text}, {"type", "output_text"}}})}}})}};
  if (!usage.empty()) a["usage"] = json::parse(usage);
  return a;
}

TEST(Observation, ReadingAnswers) {
  const std::string good = R"({"observations":[)" + one("a") + "]}";
  const observation::Parsed p = observation::parse(provider(), answer(good, R"({"total_tokens":42})"));
  EXPECT_EQ(p.tokens, 42u);
  // The answer has no model_id; parse adds it from the provider's configured model. A model_id
  // sent by the model is refused in the cases below.
  EXPECT_EQ(p.observations["model_id"], "vm");
  EXPECT_EQ(p.observations["observations"][0]["photo_id"], "a");

  // A bad count never fails the reading here: negative, fractional and text values count as 0, and
  // values above 32 bits stop at 4294967295. Plain truncation would turn 5000000000 into
  // 705032704.
  const std::pair<std::string, std::uint32_t> tokens[] = {
      {"", 0}, {R"({"total_tokens":-1})", 0}, {R"({"total_tokens":1.5})", 0}, {R"({"total_tokens":"9"})", 0},
      {R"({"total_tokens":4294967295})", 4294967295u}, {R"({"total_tokens":5000000000})", 4294967295u},
      {R"({"total_tokens":18446744073709551615})", 4294967295u},
  };
  for (const auto& [usage, count] : tokens) EXPECT_EQ(observation::parse(provider(), answer(good, usage)).tokens, count) << usage;

  const std::string tail = "）；原文未记录";
  // Positions count from 1 and sizes are in bytes. The fence adds 10 bytes before the JSON and 4
  // after it, hence 14, and the error sits at column 3 behind two spaces. Seven Chinese characters
  // make 21 bytes. For Eof the position is one past the last character. The repeated member starts
  // after 19 characters, at column 20. The last two cases are readable JSON that breaks the
  // schema, so their message has no position.
  const std::pair<std::string, std::string> refusals[] = {
      {"  ```json\n" + good + "\n```", "视觉观察输出不符合 JSON 结构（类别 Syntax，行 1 列 3，字节数 " +
                                          std::to_string(good.size() + 14) + "，代码围栏 true" + tail},
      {"秘密的照片描述", "视觉观察输出不符合 JSON 结构（类别 Syntax，行 1 列 1，字节数 21，代码围栏 false" + tail},
      {"{\"observations\":\n[", "视觉观察输出不符合 JSON 结构（类别 Eof，行 2 列 2，字节数 18，代码围栏 false" + tail},
      {"", "视觉观察输出不符合 JSON 结构（类别 Eof，行 1 列 1，字节数 0，代码围栏 false" + tail},
      {R"({"observations":[],"observations":[]})", "视觉观察输出不符合 JSON 结构（类别 Data，行 1 列 20，字节数 37，代码围栏 false" + tail},
      {R"({"observations":[)" + one("a") + "," + one("a") + "]}", "视觉观察不符合严格 schema 或包含重复照片"},
      {R"({"observations":[],"model_id":"other"})", "视觉观察不符合严格 schema 或包含重复照片"},
  };
  for (const auto& [text, message] : refusals) {
    const AppError e = error_of([&] { observation::parse(provider(), answer(text)); });
    EXPECT_EQ(e.code(), "MODEL_UNAVAILABLE");
    // Comparing the whole message also proves that no piece of the answer has slipped into it.
    EXPECT_EQ(e.message(), message) << text;
    EXPECT_FALSE(e.retriable());
  }
  // The answer's text is all "output_text" parts together.
  Value split = answer(R"({"observations":)");
  // Neither half is JSON by itself: the texts `{"observations":` and `[]}` come from two output
  // items and must be joined without a separator.
  split["output"].push_back({{"content", Value::array({{{"text", "[]}"}, {"type", "output_text"}}})}});
  // The two members are "observations" and the added "model_id".
  EXPECT_EQ(observation::parse(provider(), split).observations.size(), 2u);
}

}  // namespace
}  // namespace halvesta::agent::providers
