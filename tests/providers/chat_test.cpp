// Chat mode: the body built from the turns, the one-answer request (hosted job or send step), the
// command checks, the stream's framing and frames, the streamed answer against the fake cloud and
// the job look-up.
#include <gtest/gtest.h>

#include "base/text.h"
#include "hosted_fixture.h"
#include "providers/chat.h"
#include "providers/hosted_stream.h"
#include "support/errors.h"

namespace halvesta::agent::providers::chat {
namespace {

using testing::error_of;
using namespace std::chrono_literals;

// A UUID in lower case, which matters: the same id in upper case is refused before anything is
// submitted.
constexpr const char* kId = "0b9e5a52-2c6d-4e8f-9a1b-3c4d5e6f7a8b";

// Joins code and message so that one comparison covers both. The message is not trimmed; one that
// starts with a space shows up with two spaces after the code.
std::string code_message(const AppError& e) { return e.code() + " " + e.message(); }
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An answer that passes the checks on a reply. The status, the model name and the array form of
// the output all matter, and the failure cases for the stream change them one at a time. The
// default model is the one accepted for a hosted answer.
json::Value reply(const std::string& text, const std::string& model = "deepseek-flash") {
  return {{"status", "completed"},
          {"model", model},
          {"output", json::Value::array({{{"type", "message"},
                                          {"content", json::Value::array({{{"type", "output_text"}, {"text", text}}})}}})},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}};
}
// The envelope of a finished job, with the reply as its result. The job carries the same id as the
// request that created it.
std::string completed(const json::Value& r, const std::string& id = kId) {
  return json::canonical(json::Value{{"jobId", id}, {"state", "COMPLETED"}, {"result", r}});
}
// Ends in a single line feed with no blank line after it, which is enough because the reader works
// line by line. Without that line feed the frame would not be read at all.
std::string frame(const json::Value& v) { return "data: " + json::canonical(v) + "\n"; }
std::string delta(const std::string& text) { return frame({{"type", "delta"}, {"text", text}}); }
std::string done(const json::Value& r) { return frame({{"type", "done"}, {"reply", r}}); }

// Ends with an assistant turn, and the calls accept that, so the history need not finish with a
// user turn.
const std::vector<ChatTurn> kTwo = {{"user", "什么是黄金时刻？"}, {"assistant", "日出后和日落前的一段时间。"}};

TEST(ChatBody, OneInputTextMessagePerTurnAndNoTools) {
  const OpenAiProvider p = OpenAiProvider::build(OpenAiConfig{"https://api.example.com/v1", "sk", "gpt-4o-mini"}, ConfigError{});
  // The instructions go through json::canonical so that their line breaks and quotes are escaped
  // exactly as in the body. The keys are in sorted order, and an assistant turn is sent as
  // input_text just like a user turn.
  const std::string expected =
      R"({"input":[{"content":[{"text":"什么是黄金时刻？","type":"input_text"}],"role":"user"},)"
      R"({"content":[{"text":"日出后和日落前的一段时间。","type":"input_text"}],"role":"assistant"}],"instructions":)" +
      json::canonical(json::Value(std::string(instructions()))) +
      R"(,"max_output_tokens":1024,"model":"gpt-4o-mini","store":false,"tools":[]})";
  EXPECT_EQ(json::canonical(chat_body(p, kTwo, kOutputLimit)), expected);
  const std::string_view text = instructions();
  EXPECT_NE(text.find("聊天模式"), std::string_view::npos);
  // Together these three checks pin the numbered rules: they begin with 1 right after the heading,
  // reach 6 and have no 7.
  EXPECT_NE(text.find("\n边界：\n1. "), std::string_view::npos);
  EXPECT_NE(text.find("\n6. "), std::string_view::npos);
  EXPECT_EQ(text.find("\n7. "), std::string_view::npos);
}

// The reader judges form only: exactly the keys role and content, both text, inside an array. An
// empty content passes here, and which roles and lengths are allowed is decided later by
// prepare(). Failures are JsonError, not AppError.
TEST(ChatTurns, TheArgumentReader) {
  EXPECT_EQ(read_turns(json::parse(R"([{"role":"user","content":""}])")).at(0).role, "user");
  for (const char* bad : {R"([{"role":"user","content":"a","x":1}])", R"([{"role":"user"}])", R"([{"role":1,"content":"a"}])",
                          R"({"role":"user","content":"a"})", R"(["user"])"}) {
    EXPECT_THROW(read_turns(json::parse(bad)), json::JsonError) << bad;
  }
}

// prepare() gets no provider, so turns that pass their checks run on into AI_NOT_CONFIGURED. That
// error is therefore the sign of success here, and it also shows that the turns are checked first.
TEST(ChatChecks, TurnsInOrderBeforeTheProvider) {
  const std::string length = "VALIDATION_ERROR 聊天历史长度不合法";
  const std::string content = "VALIDATION_ERROR 聊天内容不合法";
  const std::string passed = "AI_NOT_CONFIGURED Tamsel AI 暂未开放，请先登录或检查服务配置";
  const ChatTurn ok{"user", "hi"};
  struct Case {
    std::string label;
    std::vector<ChatTurn> turns;
    std::string expect;
  };
  // The list with 41 turns also has a bad role, yet the length is reported, so the count is
  // checked before the contents. The limit of 4,000 is in characters: the repeated one takes three
  // bytes in UTF-8, so the accepted text is 12,000 bytes long. Role names are case-sensitive.
  const std::vector<Case> cases = {
      {"no turn", {}, length},
      {"one", {ok}, passed},
      {"forty", std::vector<ChatTurn>(40, ok), passed},
      {"forty-one with a bad role", [&] {
         std::vector<ChatTurn> t(41, ok);
         t[0].role = "system";
         return t;
       }(), length},
      {"4,000 characters", {{"user", repeat("光", 4000)}}, passed},
      {"4,001 characters", {ok, {"assistant", repeat("光", 4001)}}, content},
      {"empty content", {{"assistant", ""}}, passed},
      {"system", {{"system", "x"}}, content},
      {"User", {ok, {"User", "x"}}, content},
  };
  for (const Case& c : cases) EXPECT_EQ(code_message(error_of([&] { prepare(nullptr, c.turns); })), c.expect) << c.label;
}

// Starts with an account that passes all checks, so a test has to spoil it on purpose to see a
// refusal.
struct Chat : ::testing::Test {
  Chat() { f.fake.ai_account = json::parse(R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":3})"); }
  // Must be declared before the provider below, which is built from its cloud; members are
  // initialised in the order of declaration.
  testing::HostedFixture f;
  std::shared_ptr<const OpenAiProvider> hosted = std::make_shared<const OpenAiProvider>(OpenAiProvider::hosted(f.cloud));
  // These keys, method and path, are used both to script the fake server's answers and to count
  // what reached it. The poll key includes the job id, so a look-up of another job would not be
  // counted under it.
  const std::string submit = "POST " + testing::HostedFixture::path("/responses/async");
  const std::string poll = "GET " + testing::HostedFixture::path("/responses/async/") + kId;
  const std::string sync = "POST " + testing::HostedFixture::path("/responses");
  const std::string stream = "POST " + testing::HostedFixture::path("/responses/stream");
  // The sleep does nothing, so repeated polls cost no time. The two stream limits are real waits
  // of 300 ms, far below the delays of 1500 ms used to exceed them.
  hosted_jobs::Timing timing() {
    hosted_jobs::Timing t = hosted_jobs::system_timing();
    t.sleep = [](std::chrono::milliseconds) {};
    t.stream_head = 300ms;
    t.stream_chunk = 300ms;
    return t;
  }
  std::size_t count(const std::string& key) const { return f.fake.requests_to(key).size(); }
  // Grows over all calls within a test, so a test that counts deltas per call has to clear it
  // first.
  std::vector<std::string> deltas;
  std::string run_stream(const std::vector<ChatTurn>& turns = kTwo) {
    return agent_chat_stream(hosted, turns, kId, [this](const std::string& d) { deltas.push_back(d); }, timing());
  }
  // Deltas that arrived before the failure stay in the list, which lets a test check how far the
  // stream got.
  AppError stream_failure() {
    return error_of([&] { run_stream(); });
  }
};

// A hosted answer with an id is submitted as a job under that id. The text comes back with its
// surrounding spaces: blankness is only tested for, and nothing is trimmed.
TEST_F(Chat, AHostedAnswerIsAJobUnderTheInterfacesId) {
  f.fake.script(submit, {200, completed(reply("  光线 \n"))});
  EXPECT_EQ(agent_chat(hosted, kTwo, kId, timing()), "  光线 \n");
  const auto sent = f.fake.requests_to(submit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, json::canonical(chat_body(*hosted, kTwo, kOutputLimit)));
  EXPECT_EQ(sent[0].halvesta_headers.at("x-halvesta-request-id"), kId);
  // A first submission must not carry the recovery consent header.
  EXPECT_EQ(sent[0].halvesta_headers.count("x-halvesta-recovery-consent"), 0u);
  EXPECT_EQ(count(sync), 0u);

  // Blank texts and answers made only of function calls are refused; the job path's own errors pass.
  json::Value calls = reply("");
  // Replaces the output with a lone function call, which holds no text and so ends in the same
  // error as a blank answer.
  calls["output"] = json::parse(R"([{"type":"function_call","name":"x","call_id":"c","arguments":"{}"}])");
  for (const json::Value& r : {reply(" \n\t"), calls}) {
    f.fake.script(submit, {200, completed(r)});
    EXPECT_EQ(code_message(error_of([&] { agent_chat(hosted, kTwo, kId, timing()); })), "MODEL_UNAVAILABLE 模型没有返回文字，请重试");
  }
  f.fake.script(submit, {402, "{}"});
  EXPECT_EQ(code_message(error_of([&] { agent_chat(hosted, kTwo, kId, timing()); })), "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta");
  // After a 503 it is open whether the job was accepted, so the id is looked up. Once three
  // look-ups fail too, the error is an unknown result that carries the request id, with which the
  // caller can ask again later.
  f.fake.script(submit, {503, "{}"});
  for (int i = 0; i < 3; ++i) f.fake.script(poll, {500, "{}"});
  const AppError open = error_of([&] { agent_chat(hosted, kTwo, kId, timing()); });
  EXPECT_EQ(open.code(), "AI_RESULT_UNKNOWN");
  EXPECT_EQ(open.details(), json::Value({{"requestId", kId}}));
  // An upper-case id sends nothing.
  const std::size_t before = f.fake.requests().size() - count("GET /auth/me") - count("GET /ai/account");
  EXPECT_EQ(code_message(error_of([&] { agent_chat(hosted, kTwo, "0B9E5A52-2C6D-4E8F-9A1B-3C4D5E6F7A8B", timing()); })),
            "RECOVERY_ERROR 无法识别这次分析，请联系支持");
  // Account requests are left out of the count, since they may happen before the id is checked and
  // submit nothing.
  EXPECT_EQ(f.fake.requests().size() - count("GET /auth/me") - count("GET /ai/account"), before);
}

// Both the job path and the stream go through the account checks, and a refusal there means that
// neither kind of request is sent. An available amount of 2.5 is above zero but not a whole
// number, and it is treated as no quota.
TEST_F(Chat, TheAccountIsCheckedBeforeAnything) {
  f.sign_out();
  EXPECT_EQ(code_message(error_of([&] { agent_chat(hosted, kTwo, kId); })), "AUTH_REQUIRED 请先登录 Halvesta");
  f.sign_in("u-1");
  for (const auto& [account, expect] : std::vector<std::pair<std::string, std::string>>{
           {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":false,"available":3})", "AI_EMAIL_UNVERIFIED 请先验证邮箱"},
           {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":0})", "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta"},
           {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":2.5})", "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta"}}) {
    f.fake.ai_account = json::parse(account);
    // The account answer has just been changed, so the next call must ask for it again and not
    // reuse the earlier one.
    f.cloud->drop_reuse();
    EXPECT_EQ(code_message(error_of([&] { agent_chat(hosted, kTwo, kId); })), expect);
    EXPECT_EQ(code_message(error_of([&] { run_stream(); })), expect);
  }
  EXPECT_EQ(count(submit) + count(stream), 0u);
}

// Without an id there is no job to find again, so the provider is asked directly and waits for the
// whole answer. A direct provider takes this path even with an id.
TEST_F(Chat, TheSendStepWithoutAJobPath) {
  // A hosted provider without an id asks "/responses" under a new id.
  f.fake.script(sync, {200, json::canonical(reply("ok"))});
  EXPECT_EQ(chat_text_inner(hosted->bind_account(), kTwo, kOutputLimit, std::nullopt), "ok");
  const std::string made = f.fake.requests_to(sync).at(0).halvesta_headers.at("x-halvesta-request-id");
  // Throws for an ill-formed id, which would fail the test; the new id must obey the same rule as
  // one given by the caller.
  hosted_jobs::validate_id(made);
  EXPECT_EQ(count(submit), 0u);

  // A direct provider ignores the job API even with an id; an ill-formed id still fails.
  const auto direct = std::make_shared<const OpenAiProvider>(
      OpenAiProvider::build(OpenAiConfig{f.fake.origin() + "/api/v2/direct", "sk-1", "gpt-4o-mini"}, ConfigError{}));
  f.fake.script("POST /direct/responses", {200, json::canonical(reply(" 直接 ", "gpt-4o-mini"))});
  EXPECT_EQ(agent_chat(direct, kTwo, kId), " 直接 ");
  f.fake.script("POST /direct/responses", {200, json::canonical(reply("流", "gpt-4o-mini"))});
  // The streaming call works with a direct provider too, but the answer comes as one piece in the
  // return value and the delta callback is not called.
  EXPECT_EQ(agent_chat_stream(direct, kTwo, kId, [this](const std::string& d) { deltas.push_back(d); }), "流");
  EXPECT_TRUE(deltas.empty());
  EXPECT_EQ(f.fake.requests_to("POST /direct/responses").at(0).authorization, "Bearer sk-1");
  EXPECT_EQ(code_message(error_of([&] { agent_chat(direct, kTwo, "not-an-id"); })), "RECOVERY_ERROR 无法识别这次分析，请联系支持");
  // Still the two requests from above, so the ill-formed id was refused before anything was sent.
  EXPECT_EQ(f.fake.requests_to("POST /direct/responses").size(), 2u);
}

// The framer hands out lines with their endings and keeps an unfinished rest for the next piece.
// Here "data: a" waits until "b" and its line end arrive, and the "y" after the blank line stays
// pending.
TEST(StreamFraming, LinesAcrossPiecesAndTheBufferLimit) {
  hosted_stream::LineFramer framer(16);
  std::vector<std::string> lines;
  const auto take = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_TRUE(framer.push("data: a", take));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(framer.push("b\r\nx\n\ny", take));
  EXPECT_EQ(lines, (std::vector<std::string>{"data: ab\r\n", "x\n", "\n"}));
  EXPECT_TRUE(framer.pending());
  EXPECT_TRUE(framer.push("\n", take));
  EXPECT_FALSE(framer.pending());
  // Sixteen bytes without a line end just fit the limit of 16, and one more makes push() return
  // false.
  EXPECT_TRUE(framer.push(std::string(16, 'z'), take));
  EXPECT_FALSE(framer.push("z", take));
  hosted_stream::LineFramer exact(16);
  // The line feed counts towards the limit: 15 bytes and the line feed make 16 and pass.
  EXPECT_TRUE(exact.push(std::string(15, 'z') + "\n", take));
  EXPECT_EQ(lines.back().size(), 16u);
}

TEST(StreamFrames, EachLine) {
  struct Case {
    std::string line;
    std::string expect;  // deltas joined by "|", then "=reply" when the slot is set, or the error
  };
  // Comments, other fields and unknown types are skipped, while a start frame with a missing or
  // different id, broken JSON and invalid UTF-8 end the stream. An error frame keeps its code if
  // that is text, and its message, spaces included, unless it is blank. A done frame without a
  // reply sets the slot to null, which differs from a slot not set.
  const std::vector<Case> cases = {
      {"data: {\"type\":\"delta\",\"text\":\"光\"}\r\n", "光"},
      {"data:{\"type\":\"delta\",\"text\":\"a\"}\n", "a"},
      {"   data: {\"type\":\"delta\",\"text\":\" b \"}  \n", " b "},
      {"data: {\"type\":\"delta\",\"text\":\"\"}\n", ""},
      {"data: [DONE]\n", ""},
      {"data:\n", ""},
      {": keep-alive\n", ""},
      {"event: delta\n", ""},
      {"id: 7\n", ""},
      {"\n", ""},
      {"data: {\"type\":7,\"text\":\"x\"}\n", ""},
      {"data: {\"type\":\"ping\"}\n", ""},
      {"data: {\"text\":\"x\"}\n", ""},
      {std::string("data: {\"type\":\"start\",\"request_id\":\"") + kId + "\"}\n", ""},
      {"data: {\"type\":\"start\",\"request_id\":\"00000000-0000-4000-8000-000000000000\"}\n",
       "AI_RESULT_UNKNOWN 暂未取得回复，请勿重复提交"},
      {"data: {\"type\":\"start\"}\n", "AI_RESULT_UNKNOWN 暂未取得回复，请勿重复提交"},
      {"data: {\"type\":\"done\",\"reply\":{\"a\":1}}\n", "={\"a\":1}"},
      {"data: {\"type\":\"done\"}\n", "=null"},
      {"data: {\"type\":\"error\",\"code\":\"AI_QUOTA_EXHAUSTED\",\"message\":\"   \"}\n",
       "AI_QUOTA_EXHAUSTED 模型结果无法确认，请勿重复提交"},
      {"data: {\"type\":\"error\",\"message\":\" 排队已满 \"}\n", "AI_RESULT_UNKNOWN  排队已满 "},
      {"data: {\"type\":\"error\",\"code\":5}\n", "AI_RESULT_UNKNOWN 模型结果无法确认，请勿重复提交"},
      {"data: {\"type\":\"delta\"\n", "AI_RESULT_UNKNOWN 流式响应帧已损坏"},
      {"data: \xff\n", "AI_RESULT_UNKNOWN 流式响应不是合法文本"},
  };
  for (const Case& c : cases) {
    std::string got;
    // A fresh slot for each case, so a reply from an earlier line cannot show up in this one.
    std::optional<json::Value> slot;
    try {
      std::vector<std::string> ds;
      hosted_stream::handle_line(c.line, kId, [&](const std::string& d) { ds.push_back(d); }, slot);
      // One empty delta and no delta at all both come out as an empty string here.
      for (std::size_t i = 0; i < ds.size(); ++i) got += (i ? "|" : "") + ds[i];
      if (slot) got += "=" + json::canonical(*slot);
    } catch (const AppError& e) {
      got = code_message(e);
    }
    EXPECT_EQ(got, c.expect) << c.line;
  }
}

TEST_F(Chat, StreamedDeltasInOrderAndTheFinalReply) {
  // Frames split across pieces, CRLF ends, comments and "[DONE]"; two "done" frames leave the second.
  const std::string start = frame({{"type", "start"}, {"request_id", kId}});
  const std::string d1 = delta("黄金"), d2 = delta("时刻");
  // The first cut falls inside the JSON of the start frame and the second right after "data:" of
  // the first delta, so neither frame can be read until the pieces are joined. The last number is
  // the delay between pieces in milliseconds.
  f.fake.script(stream, {200, "", false, 0,
                         {": hello\r\n" + start.substr(0, 10), start.substr(10) + d1.substr(0, 5), d1.substr(5) + "\r\n",
                          d2, done(reply("旧")), done(reply(" 黄金时刻 ")) + "data: [DONE]\n"}, 2});
  // The result is the text of the last done frame with its spaces kept, not the deltas joined
  // together.
  EXPECT_EQ(run_stream(), " 黄金时刻 ");
  EXPECT_EQ(deltas, (std::vector<std::string>{"黄金", "时刻"}));
  const auto sent = f.fake.requests_to(stream);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, json::canonical(chat_body(*hosted, kTwo, kOutputLimit)));
  // Compares the whole map, so any further header of this family would fail the test.
  EXPECT_EQ(sent[0].halvesta_headers, (std::map<std::string, std::string>{{"x-halvesta-ai-policy", "deepseek-flash-v1"},
                                                                          {"x-halvesta-image-consent", "granted"},
                                                                          {"x-halvesta-request-id", kId}}));
}

// Deltas are passed on as they arrive and cannot be taken back when the stream fails later. The
// last column counts them, and a caller has to expect partial text followed by an error.
TEST_F(Chat, StreamFailures) {
  const std::string unknown = "AI_RESULT_UNKNOWN 暂未取得回复，请勿重复提交";
  struct Case {
    std::string label;
    std::vector<std::string> chunks;
    std::string expect;
    std::size_t deltas;
  };
  json::Value other_model = reply("x", "gpt-4o"), not_completed = reply("x"), object_output = reply("x"), errored = reply("x");
  // Each of these replies breaks one property and is sound otherwise, so a case fails for that
  // reason alone.
  not_completed["status"] = "in_progress";
  object_output["output"] = json::Value::object();
  errored["error"] = "boom";
  // The first case holds a complete done frame that lacks only its line feed; the unfinished line
  // is not read, and the result stays unknown. Deltas without a done frame are no answer either.
  // After a broken frame reading stops, so the delta behind it does not arrive.
  const std::vector<Case> cases = {
      {"no final LF", {delta("a"), done(reply("a")).substr(0, done(reply("a")).size() - 1)}, unknown, 1},
      {"no done", {delta("a"), delta("b")}, unknown, 2},
      {"another model", {done(other_model)}, unknown, 0},
      {"not completed", {done(not_completed)}, unknown, 0},
      {"output object", {done(object_output)}, unknown, 0},
      {"reply error", {done(errored)}, unknown, 0},
      {"blank reply text", {delta(" "), done(reply("  "))}, "MODEL_UNAVAILABLE 模型没有返回文字，请重试", 1},
      {"error frame", {delta("a"), frame({{"type", "error"}, {"code", "AI_QUOTA_EXHAUSTED"}, {"message", " "}})},
       "AI_QUOTA_EXHAUSTED 模型结果无法确认，请勿重复提交", 1},
      {"start for another id", {frame({{"type", "start"}, {"request_id", "00000000-0000-4000-8000-000000000000"}}), delta("a")}, unknown, 0},
      {"broken frame", {"data: {\n", delta("a")}, "AI_RESULT_UNKNOWN 流式响应帧已损坏", 0},
  };
  for (const Case& c : cases) {
    // The list belongs to the fixture, and deltas left from the previous case would spoil the
    // count.
    deltas.clear();
    f.fake.script(stream, {200, "", false, 0, c.chunks, 0});
    const AppError e = stream_failure();
    EXPECT_EQ(code_message(e), c.expect) << c.label;
    if (e.message() == "暂未取得回复，请勿重复提交") {
      EXPECT_EQ(e.details(), json::Value({{"requestId", kId}})) << c.label;
    }
    EXPECT_EQ(deltas.size(), c.deltas) << c.label;
  }
}

TEST_F(Chat, StreamStatusesAndLimits) {
  // No stream offered: the job API answers, and no delta is sent.
  for (int status : {404, 405, 501}) {
    // These three statuses mean that the server has no stream, so the question goes to the job API
    // and its answer is returned whole.
    f.fake.script(stream, {status, "{}"});
    f.fake.script(submit, {200, completed(reply("整段"))});
    EXPECT_EQ(run_stream(), "整段") << status;
  }
  EXPECT_TRUE(deltas.empty());
  EXPECT_EQ(count(submit), 3u);
  // Other failures do not fall back. A 402 is a clear refusal, whereas after a 500 the outcome is
  // open, so the caller is told that the result is unknown.
  f.fake.script(stream, {402, "{}"});
  EXPECT_EQ(code_message(stream_failure()), "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta");
  f.fake.script(stream, {500, "{}"});
  EXPECT_EQ(code_message(stream_failure()), "AI_RESULT_UNKNOWN 暂未取得处理结果，请勿重复提交");

  // The head waited for too long, then a piece waited for too long.
  f.fake.script(stream, {200, "", false, 1500, {done(reply("a"))}, 0});
  EXPECT_EQ(stream_failure().details(), json::Value({{"requestId", kId}}));
  deltas.clear();
  // The head comes at once here, and the 1500 ms delay now lies between the pieces, so this
  // exceeds stream_chunk and not stream_head.
  f.fake.script(stream, {200, "", false, 0, {delta("a"), done(reply("a"))}, 1500});
  EXPECT_EQ(stream_failure().details(), json::Value({{"requestId", kId}}));
  // The line buffer is bounded.
  f.fake.script(stream, {200, "", false, 0, {"data: " + std::string(hosted_stream::kLineBufferLimit, 'x')}, 0});
  EXPECT_EQ(stream_failure().details(), json::Value({{"requestId", kId}}));
}

TEST_F(Chat, TheJobLookUp) {
  struct Case {
    std::string answer;
    std::string view;
  };
  // The server's state is turned into lower case, with one exception: a completed job whose error
  // says the result has expired becomes "expired". A completed job with an empty text stays
  // completed with "", although agent_chat() refuses such an answer.
  const std::vector<Case> cases = {
      {std::string(R"({"jobId":")") + kId + R"(","state":"PENDING"})", R"({"state":"pending","text":null})"},
      {completed(reply(" 好 ")), R"({"state":"completed","text":" 好 "})"},
      {completed(reply("")), R"({"state":"completed","text":""})"},
      {std::string(R"({"jobId":")") + kId + R"(","state":"COMPLETED","error":"AI_RESULT_EXPIRED"})", R"({"state":"expired","text":null})"},
      {std::string(R"({"jobId":")") + kId + R"(","state":"REJECTED"})", R"({"state":"rejected","text":null})"},
      {std::string(R"({"jobId":")") + kId + R"(","state":"UNKNOWN"})", R"({"state":"unknown","text":null})"},
  };
  for (const Case& c : cases) {
    f.fake.script(poll, {200, c.answer});
    EXPECT_EQ(json::write(agent_chat_job(hosted, kId)), c.view);
  }
  // Each look-up sends exactly one request, even for a pending job; asking again is up to the
  // caller.
  EXPECT_EQ(count(poll), cases.size());
  const auto direct = std::make_shared<const OpenAiProvider>(
      OpenAiProvider::build(OpenAiConfig{"https://api.example.com/v1", "sk", "m"}, ConfigError{}));
  // The id is ill-formed too, but the answer concerns the provider, so the provider is checked
  // first: a reply obtained with one's own key has no job to look up.
  EXPECT_EQ(code_message(error_of([&] { agent_chat_job(direct, "NOT AN ID"); })), "RECOVERY_ERROR 自备密钥的回复不经过服务端，无法核对");
  EXPECT_EQ(code_message(error_of([&] { agent_chat_job(nullptr, kId); })), "AI_NOT_CONFIGURED Tamsel AI 暂未开放，请先登录或检查服务配置");
  f.sign_out();
  EXPECT_EQ(code_message(error_of([&] { agent_chat_job(hosted, kId); })), "AUTH_REQUIRED 请先登录 Halvesta");
}

}  // namespace
}  // namespace halvesta::agent::providers::chat
