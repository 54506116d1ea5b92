// Chat mode through halvesta-headless, signed in through the desktop keyring against the fake
// cloud: the checks, the hosted job under the interface's request id, the stream to "onDelta"
// and the job look-up. Needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1).
#include <gtest/gtest.h>

#include "cloud/cloud_auth.h"
#include "fakes/fake_cloud.h"
#include "harness_process.h"
#include "support/keyring_item.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent_chat_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// Lower case matters: the same id in capitals is refused below. It also forms the end of the
// look-up path and the jobId of the scripted answers.
constexpr const char* kId = "3a0f6c1e-8b2d-4c7e-9f10-2b3c4d5e6f70";
// The account state that lets a chat through: enabled, verified and with a quota above zero. The
// checks test varies the last two.
constexpr const char* kGoodAccount = R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":5})";
const std::string kAi = "/ai/deepseek-flash-v1";

// The defaults give a result that is accepted, with 10 + 5 = 15 tokens and the expected model.
// Passing a different total or model makes one that is not.
json::Value reply(const std::string& text, const std::string& model = "deepseek-flash", int total = 15) {
  return {{"status", "completed"},
          {"model", model},
          {"output", json::Value::array({{{"type", "message"},
                                          {"content", json::Value::array({{{"type", "output_text"}, {"text", text}}})}}})},
          {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", total}}}};
}
// For states that carry no result; completed() builds the answer that has one.
std::string job(const std::string& state) {
  return json::canonical(json::Value{{"jobId", kId}, {"state", state}});
}
std::string completed(const json::Value& r) {
  return json::canonical(json::Value{{"jobId", kId}, {"state", "COMPLETED"}, {"result", r}});
}
// Ends with a single LF, which the stream test removes from its last frame to cut it short.
std::string frame(const json::Value& v) { return "data: " + json::canonical(v) + "\n"; }

// Alternating user and assistant turns; `last_role` replaces the last one's role.
json::Value turns(int n, const std::string& content = "光线怎么读？", const std::string& last_role = "") {
  // Even positions are the user's, so turns(1) ends with a user turn and turns(2) with an
  // assistant one. A last_role needs n of at least 1, as it overwrites the last element.
  json::Value out = json::Value::array();
  for (int i = 0; i < n; ++i) out.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", content}});
  if (!last_role.empty()) out.back()["role"] = last_role;
  return out;
}

// Each test gets its own fake cloud, home folder and keyring item. A test starts its
// HarnessProcess in its body, after the environment below is set, so the process inherits the
// fake's address.
class HeadlessChat : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a keyring session the tests are skipped, not failed.
    if (!KeyringItem::available()) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
    ASSERT_TRUE(item.take());
    fake.ai_account = json::parse(kGoodAccount);
  }
  // Signing in means writing the session record straight to the keyring, with a token issued by
  // the same fake cloud the harness will talk to. No sign-in command is sent.
  void sign_in() {
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "ana@example.com", "Ana", std::nullopt}};
    item.keyring.write(item.service, json::write(cloud::to_json(record)));
  }
  json::Value call(HarnessProcess& h, const std::string& cmd, const json::Value& args,
                   std::vector<std::string>* others = nullptr) {
    // The id is raised before use and belongs to the fixture, so it stays unique within a test
    // even when several processes are started one after the other.
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    return h.reply_to(id_, others);
  }
  json::Value chat(HarnessProcess& h, const json::Value& t, const std::string& id = kId) {
    return call(h, "agent_chat", {{"turns", t}, {"requestId", id}});
  }
  // The reply and the "onDelta" messages before it.
  std::pair<json::Value, std::vector<std::string>> stream(HarnessProcess& h, const json::Value& t = turns(1)) {
    // Lines read while waiting for the reply are collected here. Those with a "channel" are the
    // deltas, and they must carry the channel number 9 given in the request; lines without one are
    // passed over.
    std::vector<std::string> others;
    const json::Value r =
        call(h, "agent_chat_stream", {{"turns", t}, {"requestId", kId}, {"onDelta", {{"__halvestaChannel", 9}}}}, &others);
    std::vector<std::string> deltas;
    for (const std::string& l : others) {
      const json::Value v = json::parse(l);
      if (v.contains("channel")) {
        EXPECT_EQ(v["channel"], "onDelta");
        EXPECT_EQ(v["id"], 9);
        deltas.push_back(v["message"].get<std::string>());
      }
    }
    return {r, deltas};
  }
  // Turns a rejection into "CODE message" for one comparison. An unexpected success becomes
  // "resolved ..." with its value, so a failed check shows what came back.
  static std::string refusal(const json::Value& r) {
    if (!r.contains("reject")) return "resolved " + json::canonical(r["resolve"]);
    return r["reject"]["code"].get<std::string>() + " " + r["reject"]["message"].get<std::string>();
  }
  // Counts from the start of the test, not since the last call, so expected numbers add up over
  // the steps before.
  std::size_t sent(const std::string& method_path) const { return fake.requests_to(method_path).size(); }

  // Must stay above env, which reads its origin while the members are being built in this order.
  FakeCloud fake;
  ScopedEnv env{{"CORVALEN_CLOUD_ORIGIN", fake.origin()},
                {"CORVALEN_AI_ENGINE", std::nullopt},
                {"CORVALEN_OPENAI_API_KEY", ""}};
  TempDir home{"halvesta-chat"};
  KeyringItem item;
  int id_ = 0;
};

TEST_F(HeadlessChat, TheChecksBeforeAnythingIsSent) {
  {
    // The block ends this process before the account states are tried, since those need fresh
    // ones.
    HarnessProcess h(home.path());
    // Signed out.
    EXPECT_EQ(refusal(chat(h, turns(1))), "AUTH_REQUIRED 请先登录 Halvesta");
    sign_in();
    // One case per check: 41 turns are too many, 4001 characters in a turn are too long, and the
    // role "User" is not "user".
    EXPECT_EQ(refusal(chat(h, turns(41))), "VALIDATION_ERROR 聊天历史长度不合法");
    EXPECT_EQ(refusal(chat(h, turns(1, std::string(4001, 'a')))), "VALIDATION_ERROR 聊天内容不合法");
    EXPECT_EQ(refusal(chat(h, turns(2, "hi", "User"))), "VALIDATION_ERROR 聊天内容不合法");
    // An upper-case request id: refused with nothing sent to the AI endpoint.
    EXPECT_EQ(refusal(chat(h, turns(1), "3A0F6C1E-8B2D-4C7E-9F10-2B3C4D5E6F70")), "RECOVERY_ERROR 无法识别这次分析，请联系支持");
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
  }
  // The account answer is reused for a few seconds: one harness per account state.
  for (const auto& [account, expect] : std::vector<std::pair<std::string, std::string>>{
           {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":false,"available":5})", "AI_EMAIL_UNVERIFIED 请先验证邮箱"},
           {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":0})", "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta"},
           {R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":2.5})", "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta"}}) {
    fake.ai_account = json::parse(account);
    HarnessProcess h(home.path());
    EXPECT_EQ(refusal(chat(h, turns(1))), expect) << account;
    // Both ways of asking have to refuse in the same words. The quota of 2.5 is above zero and is
    // still treated as exhausted, so a number that is not whole does not count as quota.
    EXPECT_EQ(refusal(stream(h).first), expect) << account;
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
  }
  // Runs over the requests of all four processes. Account requests may be among them; what must
  // not appear is a path under the AI prefix.
  for (const Recorded& r : fake.requests()) EXPECT_FALSE(r.path.starts_with(kAi)) << r.path;
}

TEST_F(HeadlessChat, AnAnswerIsOneJobUnderTheInterfacesId) {
  sign_in();
  HarnessProcess h(home.path());
  // The submit itself returns the finished job, so no look-up follows. The blanks and the line
  // break in the text have to reach the interface unchanged.
  fake.script("POST " + kAi + "/responses/async", {200, completed(reply("  先看光的方向。\n"))});
  EXPECT_EQ(chat(h, turns(2))["resolve"], "  先看光的方向。\n");
  const auto submits = fake.requests_to("POST " + kAi + "/responses/async");
  ASSERT_EQ(submits.size(), 1u);
  // The whole map is compared, so an extra header of this family fails the test as much as a
  // missing one.
  EXPECT_EQ(submits[0].halvesta_headers, (std::map<std::string, std::string>{{"x-halvesta-ai-policy", "deepseek-flash-v1"},
                                                                             {"x-halvesta-image-consent", "granted"},
                                                                             {"x-halvesta-request-id", kId}}));
  const json::Value body = json::parse(submits[0].body);
  EXPECT_EQ(json::canonical(body), submits[0].body);  // sorted and compact
  // The assistant's turn also has the part type "input_text"; only the role tells the two apart.
  EXPECT_EQ(body["input"], json::parse(R"([{"content":[{"text":"光线怎么读？","type":"input_text"}],"role":"user"},)"
                                       R"({"content":[{"text":"光线怎么读？","type":"input_text"}],"role":"assistant"}])"));
  EXPECT_EQ(body["max_output_tokens"], 1024);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["tools"], json::Value::array());
  EXPECT_EQ(body["model"], "deepseek-flash");
  EXPECT_TRUE(body["instructions"].is_string());
  // The plain endpoint must stay unused: an answer goes through the job API, where it can be
  // looked up by its id.
  EXPECT_EQ(sent("POST " + kAi + "/responses"), 0u);

  // 402; a result whose usage does not add up or that names another model.
  fake.script("POST " + kAi + "/responses/async", {402, "{}"});
  EXPECT_EQ(refusal(chat(h, turns(1))), "AI_QUOTA_EXHAUSTED AI 额度不足，请联系 Halvesta");
  // The first has a total of 16 against 10 + 5; the second adds up but names a different model.
  // Both end as an unknown result with the request id in the details, which is what agent_chat_job
  // takes for a later look-up.
  for (const json::Value& bad : {reply("x", "deepseek-flash", 16), reply("x", "gpt-4o")}) {
    fake.script("POST " + kAi + "/responses/async", {200, completed(bad)});
    const json::Value r = chat(h, turns(1));
    EXPECT_EQ(r["reject"]["code"], "AI_RESULT_UNKNOWN");
    EXPECT_EQ(r["reject"]["details"], json::Value({{"requestId", kId}}));
  }

  // A 503 submit is followed at once by a look-up; three failed look-ups end with the id.
  fake.script("POST " + kAi + "/responses/async", {503, "{}"});
  // One scripted failure for each of the three look-ups expected below.
  for (int i = 0; i < 3; ++i) fake.script("GET " + kAi + "/responses/async/" + kId, {500, "{}"});
  const json::Value open = chat(h, turns(1));
  EXPECT_EQ(refusal(open), "AI_RESULT_UNKNOWN 暂未取得照片分析结果，请勿重复提交");
  EXPECT_EQ(open["reject"]["details"], json::Value({{"requestId", kId}}));
  EXPECT_EQ(sent("GET " + kAi + "/responses/async/" + kId), 3u);
  // One good answer, the 402, the two bad results and the 503 make five. A sixth would mean that a
  // request with an open outcome had been submitted again.
  EXPECT_EQ(sent("POST " + kAi + "/responses/async"), 5u);

  // The look-up of that answer later.
  for (const auto& [answer, view] : std::vector<std::pair<std::string, std::string>>{
           {job("PENDING"), R"({"state":"pending","text":null})"},
           {completed(reply(" 好 ")), R"({"state":"completed","text":" 好 "})"},
           {json::canonical(json::Value{{"jobId", kId}, {"state", "COMPLETED"}, {"error", "AI_RESULT_EXPIRED"}}),
            R"({"state":"expired","text":null})"},
           {job("REJECTED"), R"({"state":"rejected","text":null})"}}) {
    fake.script("GET " + kAi + "/responses/async/" + kId, {200, answer});
    // Both sides are put in canonical form, so the order of keys plays no part.
    EXPECT_EQ(json::canonical(call(h, "agent_chat_job", {{"requestId", kId}})["resolve"]), json::canonical(json::parse(view)));
  }
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessChat, TheStreamGoesToOnDelta) {
  sign_in();
  HarnessProcess h(home.path());
  const std::string path = "POST " + kAi + "/responses/stream";
  const std::string start = frame({{"type", "start"}, {"request_id", kId}});
  const std::string d1 = frame({{"type", "delta"}, {"text", "先看"}});
  const std::string d2 = frame({{"type", "delta"}, {"text", "光的方向"}});
  const std::string done = frame({{"type", "done"}, {"reply", reply("先看光的方向")}});
  // The pieces do not follow the frames. The start frame is cut after "data: {", the first delta
  // after 9 bytes, and the second delta shares a piece with the done frame. The reader has to
  // gather bytes up to an LF and then take several lines from one piece. The comment line and
  // [DONE] end in CRLF and must produce nothing.
  fake.script(path, {200, "", false, 0,
                     {": comment\r\n" + start.substr(0, 7), start.substr(7) + d1.substr(0, 9), d1.substr(9), d2 + done,
                      "data: [DONE]\r\n"},
                     5});
  auto [r, deltas] = stream(h);
  EXPECT_EQ(r["resolve"], "先看光的方向");
  // Two entries show that the start and done frames are not passed on as deltas.
  EXPECT_EQ(deltas, (std::vector<std::string>{"先看", "光的方向"}));

  // No final LF: unconfirmed, with the id, even after deltas.
  fake.script(path, {200, "", false, 0, {d1, done.substr(0, done.size() - 1)}, 0});
  std::tie(r, deltas) = stream(h);
  EXPECT_EQ(refusal(r), "AI_RESULT_UNKNOWN 暂未取得回复，请勿重复提交");
  EXPECT_EQ(r["reject"]["details"], json::Value({{"requestId", kId}}));
  EXPECT_EQ(deltas, std::vector<std::string>{"先看"});

  // An error frame with a blank message.
  fake.script(path, {200, "", false, 0, {frame({{"type", "error"}, {"code", "AI_QUOTA_EXHAUSTED"}, {"message", "  "}})}, 0});
  // The code is kept from the frame, while the blank message is replaced by a default text.
  EXPECT_EQ(refusal(stream(h).first), "AI_QUOTA_EXHAUSTED 模型结果无法确认，请勿重复提交");

  // No stream offered: the job API answers and no delta is sent.
  fake.script(path, {404, "{}"});
  fake.script("POST " + kAi + "/responses/async", {200, completed(reply("整段回答"))});
  std::tie(r, deltas) = stream(h);
  EXPECT_EQ(r["resolve"], "整段回答");
  EXPECT_TRUE(deltas.empty());
  // The fallback uses the interface's id again, so a later look-up finds the job under the id the
  // interface already knows.
  EXPECT_EQ(fake.requests_to("POST " + kAi + "/responses/async").at(0).halvesta_headers.at("x-halvesta-request-id"), kId);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

}  // namespace

}  // namespace agent_chat_test
