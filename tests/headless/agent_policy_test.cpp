// The AI settings, privacy consents, quality ratings and the engine's configuration at start-up,
// through halvesta-headless. No test here reaches a model service: the native provider's settings
// point at loopback addresses that nothing contacts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud/login_guard.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "policy/capabilities.h"
#include "store/db.h"
#include "store/json_text.h"
#include "support/project_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace agent_policy_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {


// Checks the settings, consent and rating commands by starting the headless program on a temporary
// home, sending JSON lines and comparing the replies, then reading the database once the program
// has ended. The fixture clears the environment and seeds two projects before a process starts,
// because the program inherits both. The call method gives a parsed reply for looking at single
// members, while call_text keeps the bytes for tests about member order. The tests that read
// tables close the input and wait for the exit first, so they see what the finished process left.
class HeadlessPolicy : public ::testing::Test {
 protected:
  // The variables are set in this process and inherited by each harness started later, so keys or
  // settings on the developer's machine cannot change the results. The store and its lease are
  // locals and close at the end of the constructor, before a harness opens the same database.
  HeadlessPolicy()
      : env_{{"CORVALEN_AI_ENGINE", std::nullopt},
             {"CORVALEN_ANTHROPIC_API_KEY", std::nullopt},
             {"CORVALEN_GEMINI_API_KEY", std::nullopt},
             {"CORVALEN_OPENAI_API_KEY", ""},
             {"CORVALEN_AI_BASE_URL", std::nullopt},
             {"CORVALEN_AI_MODEL", std::nullopt},
             {"CORVALEN_AI_CAPABILITY_PROFILE", std::nullopt},
             {"CORVALEN_CLOUD_ORIGIN", std::nullopt},
             // No Secret Service: nobody can be signed in.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvesta-no-bus"}} {
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    for (const char* id : {"proj-1", "proj-2"}) {
      ProjectRow p;
      p.id = id;
      insert_project(db, p);
    }
  }
  // Must match the folder the program works out from its home. Creating the directories again does
  // nothing, so the method may be called repeatedly.
  std::filesystem::path database() const {
    const auto root = home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen";
    std::filesystem::create_directories(root);
    return database_in(root);
  }
  json::Value call(HarnessProcess& h, const std::string& cmd, const json::Value& args) {
    // The ordered form keeps id, cmd and args in the order written here. The counter goes up
    // before it is used, so the first call of a test has id 1.
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    return h.reply_to(id_);
  }
  // The reply of a call as written, members in their order.
  std::string call_text(HarnessProcess& h, const std::string& cmd, const json::Value& args) {
    h.send(json::write(json::Ordered{{"id", ++id_}, {"cmd", cmd}, {"args", json::Ordered(args)}}));
    const std::string prefix = R"({"id":)" + std::to_string(id_) + R"(,"resolve":)";
    // Lines that do not start with the prefix, such as events, are passed over. The cut removes
    // the prefix and the closing brace of the envelope: from {"id":1,"resolve":{"ok":true}} with
    // 30 characters, 18 of prefix and 1 brace go, leaving the 11 of {"ok":true}. A rejected call
    // never matches, so the loop then reads until the output ends and the result is empty.
    while (auto l = h.line())
      if (l->starts_with(prefix)) return l->substr(prefix.size(), l->size() - prefix.size() - 1);
    return "";
  }
  std::string scalar(const std::string& sql) {
    store::Store s = store::Store::open_pool(database());
    store::Lease db = s.lease();
    // The query is wrapped as a subquery and cast to text, so counts and strings are both compared
    // as strings. It has to give a single column.
    auto st = db.prepare("SELECT CAST((" + sql + ") AS TEXT)");
    st.require_row();
    return st.text_at(0);
  }

  TempDir home{"halvesta-policy"};
  ScopedEnv env_;
  // Shared by the harnesses of one test, so ids go on rising when a test starts several processes.
  std::int64_t id_ = 0;
};

const std::string kHostedBase = std::string(cloud::kOfficialOrigin) + "/api/v2/ai/deepseek-flash-v1";

std::string hosted_recipient() {
  // Built here on its own from the parts a consent is bound to: account, adapter, endpoint digest,
  // model and version. A change in one of them gives another recipient, and a consent for the old
  // one no longer fits. The account part is "signed-out" because the fixture makes a login
  // impossible.
  return "openai@" + store::fingerprint({{"accountId", "signed-out"},
                                         {"adapter", "openai"},
                                         {"endpoint", agent::policy::endpoint_sha256(kHostedBase)},
                                         {"model", "deepseek-flash"},
                                         {"version", 1}});
}

TEST_F(HeadlessPolicy, TheAiSettingsOfTheStartUpEngine) {
  HarnessProcess h(home.path());
  const std::string caps = R"(["vision","tool_calling","structured_output","instruction_following"])";
  // The settings can be read for an empty or unknown project id as well; there is simply no
  // consent to show.
  for (const char* project : {"proj-1", "", "no-such-project"}) {
    const json::Value reply = call(h, "get_ai_config", {{"projectId", project}});
    ASSERT_TRUE(reply.contains("resolve")) << reply;
    const json::Value& c = reply["resolve"];
    // The account cannot be read without the keyring, and this is reported as text beside the
    // other settings instead of failing the call.
    EXPECT_TRUE(c["hostedError"].is_string()) << c;
    EXPECT_FALSE(c.contains("hostedAccount"));
    EXPECT_TRUE(c["consent"].is_null());
  }
  const std::string text = call_text(h, "get_ai_config", {{"projectId", "proj-1"}});
  const json::Value c = json::parse(text);
  // The value form: keys ascending at every level.
  const std::string expected_start =
      R"({"apiKeyTail":null,"baseUrl":")" + kHostedBase + R"(","capabilities":)" + caps +
      R"(,"capabilitySource":"official_documentation","configurationError":null,"consent":null,"consentProvider":")" +
      hosted_recipient() + R"(","hostedError":)";
  const std::string expected_end =
      R"(,"keySource":"halvesta","modelId":"deepseek-flash","observation":{"capabilities":)" + caps +
      R"(,"capabilitySource":"official_documentation","configurationError":null,"modelId":"deepseek-flash"},)"
      R"("promptVersion":"m3-openai-17","providerId":"openai","ready":true})";
  // The reply is compared from both ends because the wording of hostedError between them is left
  // open.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  // Sizes are unsigned, so a reply shorter than the expected end would make the subtraction below
  // wrap around.
  ASSERT_GT(text.size(), expected_end.size());
  EXPECT_EQ(text.substr(text.size() - expected_end.size()), expected_end);
  // Writing the parsed reply in canonical form gives the same bytes, which proves the key order
  // for the part in the middle too.
  EXPECT_EQ(text, json::canonical(c));
  // Seven characters of "openai@" and the 64 hex digits of the fingerprint.
  EXPECT_EQ(c["consentProvider"].get<std::string>().size(), 71u);
  const json::Value missing = call(h, "get_ai_config", json::Value::object());
  // A missing argument is rejected with plain text, not with an object of code and message.
  EXPECT_EQ(missing["reject"], "command get_ai_config missing required key projectId");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessPolicy, PrivacyConsents) {
  HarnessProcess h(home.path());
  const std::string recipient = hosted_recipient();
  // The quota is a JSON value and not an int, so that a case below can send 1.5.
  const auto req = [](const std::string& id, const std::string& mode, const std::string& provider, json::Value quota,
                      const std::string& project = "proj-1") {
    return json::Value{{"request", {{"requestId", id}, {"projectId", project}, {"mode", mode}, {"provider", provider},
                                    {"quota", std::move(quota)}}}};
  };
  // Deny, then grant: the grant revokes the deny.
  const std::string deny = call_text(h, "set_privacy_consent", req("d1", "deny", "openai", 0));
  // The time of the grant varies, so only the text before and after it is compared. Here id comes
  // first, unlike in the settings, where the keys are sorted.
  EXPECT_EQ(deny.substr(0, 65), R"({"id":1,"projectId":"proj-1","mode":"deny","provider":"openai","q)");
  EXPECT_EQ(deny.substr(deny.size() - 18), R"(,"revokedAt":null})");
  EXPECT_EQ(call(h, "get_ai_config", {{"projectId", "proj-1"}})["resolve"]["consent"]["mode"], "deny");
  // A quota of 10000 is still accepted; the first case in the table below shows that 10001 is not.
  const json::Value grant = call(h, "set_privacy_consent", req("g1", "project", recipient, 10000))["resolve"];
  EXPECT_EQ(grant["id"], 2);
  EXPECT_EQ(grant["quota"], 10000);
  EXPECT_EQ(grant["used"], 0);
  EXPECT_EQ(call(h, "get_ai_config", {{"projectId", "proj-1"}})["resolve"]["consent"], grant);
  // A replay gives the consent as it is now: the deny, revoked.
  const json::Value replay = call(h, "set_privacy_consent", req("d1", "deny", "openai", 0))["resolve"];
  // The same request id with the same parameters finds the first consent again and makes no new
  // one; the revocation by the grant shows in it.
  EXPECT_EQ(replay["id"], 1);
  EXPECT_TRUE(replay["revokedAt"].is_string());
  // Consents belong to one project, so proj-2 has none.
  EXPECT_EQ(call(h, "get_ai_config", {{"projectId", "proj-2"}})["resolve"]["consent"], nullptr);

  std::string upper = recipient;
  // Starts at index 7, past "openai@", so only the digest changes. The refusal then shows that the
  // recipient is compared exactly, letter case included.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  struct Case {
    const char* what;
    json::Value args;
    std::string code, message;
  };
  const std::string invalid = "授权参数不合法";
  const std::string changed = "图像授权对应的服务或模型已变化，请刷新服务信息并重新授权；未上传";
  // None of these may write a consent or use up an id, which the checks at the end of the test
  // confirm. A deny names the plain provider, so the full recipient that a grant needs is refused
  // there. The last case reuses g1 with quota 9 where 10000 was granted.
  const Case cases[] = {
      {"quota 10001", req("r1", "project", recipient, 10001), "VALIDATION_ERROR", invalid},
      {"quota -1", req("r2", "project", recipient, -1), "VALIDATION_ERROR", invalid},
      {"mode Task", req("r3", "Task", recipient, 1), "VALIDATION_ERROR", invalid},
      {"upper-case recipient", req("r4", "project", upper, 1), "CONSENT_TARGET_CHANGED", changed},
      {"a deny to a recipient", req("r5", "deny", recipient, 0), "CONSENT_TARGET_CHANGED", changed},
      {"an empty request id", req("", "project", recipient, 1), "VALIDATION_ERROR", invalid},
      {"a request id of 161 bytes", req(std::string(161, 'r'), "project", recipient, 1), "VALIDATION_ERROR", invalid},
      {"an unknown project", req("r6", "project", recipient, 1, "no-such-project"), "PERMISSION_DENIED", "项目不可访问"},
      {"a request id used with another quota", req("g1", "project", recipient, 9), "IDEMPOTENCY_CONFLICT",
       "授权请求 ID 已用于不同参数"},
  };
  for (const Case& c : cases) {
    const json::Value reply = call(h, "set_privacy_consent", c.args);
    EXPECT_EQ(reply["reject"]["code"], c.code) << c.what << reply;
    EXPECT_EQ(reply["reject"]["message"], c.message) << c.what;
  }
  // A request that does not read is refused by the command layer.
  for (const json::Value& bad : {req("x", "project", recipient, 1.5), json::Value{{"request", {{"requestId", "x"}}}}}) {
    const json::Value reply = call(h, "set_privacy_consent", bad);
    // The two layers can be told apart by the type of the rejection: text when the arguments
    // cannot be read, an object with a code when the command itself refuses.
    ASSERT_TRUE(reply["reject"].is_string()) << reply;
    EXPECT_EQ(reply["reject"].get<std::string>().rfind("invalid args `request` for command `set_privacy_consent`: ", 0), 0u);
  }
  // An unknown member makes the request unreadable too; it is not silently dropped.
  json::Value extra = req("x", "project", recipient, 1);
  extra["request"]["note"] = "n";
  EXPECT_TRUE(call(h, "set_privacy_consent", extra)["reject"].is_string());
  // A deny revokes the grant and shows in the settings.
  call(h, "set_privacy_consent", req("d2", "deny", "openai", 0));
  // The id is 3 although many requests were refused in between, so those took no ids.
  EXPECT_EQ(call(h, "get_ai_config", {{"projectId", "proj-1"}})["resolve"]["consent"]["id"], 3);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  // The last figure is 1 for a consent still in force. Both earlier ones are revoked and only the
  // newest deny stands.
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || mode || ':' || (revoked_at IS NULL), ' ') FROM privacy_consents"),
            "1:deny:0 2:project:0 3:deny:1");
  // One receipt each for d1, g1 and d2; the replay of d1 added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM consent_receipts"), "3");
}

TEST_F(HeadlessPolicy, TheLocalEngine) {
  // Set on top of the fixture's cleared value and before the harness starts, since the engine is
  // chosen at start-up.
  ScopedEnv local{{"CORVALEN_AI_ENGINE", "local"}};
  HarnessProcess h(home.path());
  EXPECT_EQ(call_text(h, "get_ai_config", {{"projectId", "proj-1"}}),
            R"({"apiKeyTail":null,"baseUrl":"","capabilities":[],"capabilitySource":null,"configurationError":null,)"
            R"("consent":null,"consentProvider":null,"keySource":null,"modelId":"metadata-mock-1","observation":null,)"
            R"("promptVersion":"m2-mock-2","providerId":"mock","ready":false})");
  // This recipient is valid for the hosted engine, but the local engine has no consent provider,
  // so there is nothing a grant could be bound to.
  const json::Value grant = call(h, "set_privacy_consent",
                                 {{"request", {{"requestId", "g"}, {"projectId", "proj-1"}, {"mode", "project"},
                                               {"provider", hosted_recipient()}, {"quota", 1}}}});
  EXPECT_EQ(grant["reject"]["code"], "CONSENT_TARGET_CHANGED");
  // A deny does not depend on the engine in use: "openai" may be denied while the local one runs.
  const json::Value deny = call(h, "set_privacy_consent",
                                {{"request", {{"requestId", "d"}, {"projectId", "proj-1"}, {"mode", "deny"},
                                              {"provider", "openai"}, {"quota", 0}}}});
  EXPECT_EQ(deny["resolve"]["mode"], "deny");
  const std::string with_deny = call_text(h, "get_ai_config", {{"projectId", "proj-1"}});
  // The refused grant above left no row, so the deny gets the first id.
  EXPECT_EQ(json::parse(with_deny)["consent"]["id"], 1);
  // The consent inside is in value form too.
  EXPECT_EQ(with_deny, json::canonical(json::parse(with_deny)));
  // In the sorted form grantedAt comes before id, while the reply to set_privacy_consent begins
  // with id.
  EXPECT_NE(with_deny.find(R"("consent":{"grantedAt":)"), std::string::npos) << with_deny;
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessPolicy, QualityRatings) {
  HarnessProcess h(home.path());
  // The valid rating from which the cases are made by changing one member, so each refusal has a
  // single cause. The spaces around the rationale are there on purpose and are looked for again in
  // the table.
  const json::Value ok = {{"providerId", "openai"}, {"modelId", "deepseek-flash"}, {"taskType", "curation"},
                          {"scoreVersion", "v1"},   {"scores", {4, 4, 5, 3, 4}},    {"sampleCount", 12},
                          {"hardFail", true},       {"rationale", "  节奏清楚  "}};
  // Works on a copy, so the base rating stays valid for the accepted calls at the end.
  const auto with = [&](const char* key, json::Value value) {
    json::Value v = ok;
    v[key] = std::move(value);
    return v;
  };
  json::Value no_rationale = ok;
  no_rationale.erase("rationale");
  struct Case {
    const char* what;
    json::Value args;
    std::string code;     // empty: an argument rejection (a text)
    std::string message;  // the code's message, or the start of the rejection
  };
  const Case cases[] = {
      {"upper-case task type", with("taskType", "Curation"), "VALIDATION_ERROR", "未知任务类型：Curation"},
      {"a score of 6", with("scores", {5, 5, 5, 5, 6}), "VALIDATION_ERROR", "五维评分须在 1–5 之间"},
      {"a score of 0", with("scores", {0, 5, 5, 5, 5}), "VALIDATION_ERROR", "五维评分须在 1–5 之间"},
      {"the score check before the rationale", [&] {
         // Both the scores and the rationale are wrong here; the answer about the scores shows
         // which is checked first.
         json::Value v = with("scores", {5, 5, 5, 5, 6});
         v["rationale"] = " ";
         return v;
       }(), "VALIDATION_ERROR", "五维评分须在 1–5 之间"},
      {"no samples", with("sampleCount", 0), "VALIDATION_ERROR", "样本量至少为 1"},
      {"a blank rationale", with("rationale", "   "), "VALIDATION_ERROR", "评审理由不能为空（可核验性硬要求）"},
      {"four scores", with("scores", {1, 1, 1, 1}), "",
       "invalid args `scores` for command `import_quality_score`: invalid length 4, expected an array of length 5"},
      {"six scores", with("scores", {1, 1, 1, 1, 1, 1}), "", "invalid args `scores` for command `import_quality_score`"},
      {"a fractional score", with("scores", {1, 1, 1, 1, 1.5}), "", "invalid args `scores` for command"},
      {"no rationale", no_rationale, "", "command import_quality_score missing required key rationale"},
  };
  for (const Case& c : cases) {
    const json::Value reply = call(h, "import_quality_score", c.args);
    // An empty code marks the cases stopped while the arguments are read. Their text is compared
    // only from its start, because the rest may hold details of the reader.
    if (c.code.empty()) {
      ASSERT_TRUE(reply["reject"].is_string()) << c.what << reply;
      EXPECT_EQ(reply["reject"].get<std::string>().rfind(c.message, 0), 0u) << c.what << reply;
    } else {
      EXPECT_EQ(reply["reject"]["code"], c.code) << c.what << reply;
      EXPECT_EQ(reply["reject"]["message"], c.message) << c.what;
    }
  }
  EXPECT_EQ(call_text(h, "import_quality_score", ok), R"({"ok":true})");
  // A rating of 1 in all five places is the lowest allowed, next to the refused 0 above.
  EXPECT_EQ(call_text(h, "import_quality_score", with("scores", {1, 1, 1, 1, 1})), R"({"ok":true})");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  // Only the two accepted ratings are stored, none of the refused ones.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM model_quality_scores"), "2");
  // The five scores 4, 4, 5, 3, 4 are joined to 44534, which also proves that each went into its
  // own column in the order sent. The rationale keeps its spaces, and the hardFail value true is
  // stored as 1. In the LIKE pattern an underscore stands for one character and the percent sign
  // leaves room for fractions of a second; the time must end in +00:00.
  EXPECT_EQ(scalar("SELECT provider_id || '|' || model_id || '|' || task_type || '|' || score_version || '|' || "
                   "intent_score || narrative_score || rationale_score || fact_score || review_score || '|' || rationale "
                   "|| '|' || sample_count || '|' || hard_fail || '|' || (evaluated_at LIKE '____-__-__T__:__:__%+00:00') "
                   "FROM model_quality_scores ORDER BY id LIMIT 1"),
            "openai|deepseek-flash|curation|v1|44534|  节奏清楚  |12|1|1");
}

// Start-up with an Anthropic key: a capability profile that does not resolve is one line on
// standard error and the start goes on.
TEST_F(HeadlessPolicy, TheNativeProvidersCapabilityProfileAtStartUp) {
  const std::string endpoint = "http://127.0.0.1:9/v1";
  // Taken from the endpoint in its plain form, without the blanks and the final slash that the
  // variable carries below.
  const std::string digest = agent::policy::endpoint_sha256(endpoint);
  // The version is inserted as bare text and so becomes a JSON number.
  const auto profile = [&](const std::string& extra, const std::string& version, const std::string& hash) {
    return R"({"version":)" + version + R"(,"endpointSha256":")" + hash +
           R"(","modelId":"claude-test","capabilities":["tool_calling","instruction_following"])" + extra + "}";
  };
  // The temporary stream closes at the end of its statement, so the file is complete before a
  // harness reads it. Binary mode keeps its size to the byte.
  const auto file = [&](const std::string& name, const std::string& text) {
    const auto path = home / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  };
  std::string exact = profile("", "1", digest);
  // JSON allows blanks after the value, so the padded profile still parses and only its size is
  // tested; the next case adds a single byte.
  exact.resize(16384, ' ');
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::filesystem::create_directory(home / "folder");
  // The same line covers an unreadable, oversized or unsuitable profile; the one below is for no
  // profile having been named at all.
  const std::string line =
      "[agent] 原生供应商能力配置无效：能力配置无效：模型能力配置无效或与当前端点/模型不符；请由部署端检查后重启，"
      "未使用默认配置代替\n";
  const std::string no_row =
      "[agent] 原生供应商能力配置无效：能力配置无效：当前端点与模型缺少可信能力配置；请由部署端配置后重启，"
      "任务不会自动切换服务方\n";
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    std::string expected;  // standard error
  };
  // A variable that is set but empty counts as a profile that does not resolve, while an absent
  // one leads to the lookup in the table and its different message.
  const Case cases[] = {
      {"exactly 16,384 bytes", file("exact.json", exact), ""},
      {"16,385 bytes", file("big.json", exact + " "), line},
      {"an extra member", file("extra.json", profile(R"(,"region":"cn")", "1", digest)), line},
      {"version 2", file("v2.json", profile("", "2", digest)), line},
      {"an upper-case digest", file("upper.json", profile("", "1", upper)), line},
      {"an empty variable", std::string(), line},
      {"a directory", (home / "folder").string(), line},
      {"no variable and an endpoint outside the table", std::nullopt, no_row},
  };
  for (const Case& c : cases) {
    // The variables are set anew for each case, and a fresh process is started after them, because
    // the profile is read at start-up. The blanks and the slash around the endpoint must be
    // trimmed away, or the digest in the first, valid profile would not match.
    ScopedEnv env{{"CORVALEN_ANTHROPIC_API_KEY", "test-key"},
            {"CORVALEN_AI_BASE_URL", " " + endpoint + "/ "},
            {"CORVALEN_AI_MODEL", "claude-test"},
            {"CORVALEN_AI_CAPABILITY_PROFILE", c.variable}};
    HarnessProcess h(home.path());
    const json::Value reply = call(h, "get_ai_config", {{"projectId", "proj-1"}});
    EXPECT_EQ(reply["resolve"]["providerId"], "openai") << c.what;  // the start went on
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << c.what;
    // Read after the exit, so the output is complete. The comparison is exact: a valid profile
    // prints nothing, and a bad one prints its line once.
    EXPECT_EQ(h.error_output(), c.expected) << c.what;
  }
}

}  // namespace

}  // namespace agent_policy_test
