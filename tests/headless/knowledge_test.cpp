// The photography-knowledge tools of a signed-in conversation through halvesta-headless: the
// built-in method notes ahead of the cloud records, the method document that asks nothing of the
// cloud, the photographer look-up with its details and the service's failures inside the result,
// and a series comparison whose second search fails. Needs the keyring session of scripts/test.sh.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "knowledge/corpus.h"
#include "signed_in_harness.h"

namespace knowledge_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

class HeadlessKnowledge : public SignedInHarness {
 protected:
  // The answers of a round fill more than the default context.
  HeadlessKnowledge() : SignedInHarness("halvesta-knowledge") { context_tokens = 128000; }
  static Value general(const std::string& call_id, const std::string& query, int limit) {
    return function_call(call_id, "search_photography_knowledge",
                         {{"project_id", kDemoProject}, {"query", query}, {"limit", limit}});
  }
  static Value photographers(const std::string& call_id, const std::string& query, const std::string& movement = "") {
    return function_call(call_id, "search_photographers",
                         {{"project_id", kDemoProject}, {"query", query}, {"movement", movement}});
  }
  // The receipt's result of a call of the task.
  Value result(const std::string& task, const std::string& call_id) {
    const Value receipt = json::parse(scalar("SELECT result_json FROM tool_calls WHERE task_id='" + task +
                                             "' AND call_id='" + call_id + "'"));
    EXPECT_TRUE(receipt["ok"].get<bool>()) << receipt;
    return receipt["result"];
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const Recorded& r : fake.requests())
      if (r.path.starts_with("/knowledge/")) out.push_back(r.target);
    return out;
  }
  std::size_t asked(const std::string& target) const {
    std::size_t n = 0;
    for (const std::string& t : targets()) n += t == target;
    return n;
  }
};

Value entries(int n, const char* kind) {
  Value list = Value::array();
  for (int i = 1; i <= n; ++i)
    list.push_back({{"id", "e" + std::to_string(i)}, {"title", "T" + std::to_string(i)}, {"kind", kind}});
  return list;
}

// A detail record of six claims and five sources, every text longer than is kept.
std::string detail() {
  Value sources = Value::array();
  for (int i = 1; i <= 5; ++i) sources.push_back({{"url", "https://example.org/s" + std::to_string(i)}});
  Value claims = Value::array();
  for (int i = 1; i <= 6; ++i)
    claims.push_back({{"claim_type", "biography"}, {"claim_text", std::string(500, 'a' + i)}, {"sources", sources}});
  return Value{{"claims", claims}, {"sources", sources}, {"review_status", "reviewed"}}.dump();
}

// The SHA-256 of the canonical text of a built-in note, read from the embedded notes.
std::string note_sha256(const std::string& id) {
  const Value notes = json::parse(std::string(agent::knowledge::corpus_text()));
  for (const Value& e : notes["entries"])
    if (e["id"] == id) return base::sha256_hex(json::canonical(e));
  return "no note " + id;
}

std::vector<std::string> ids_of(const Value& results, const char* key) {
  std::vector<std::string> out;
  for (const Value& r : results) out.push_back(r.value(key, ""));
  return out;
}

}  // namespace

TEST_F(HeadlessKnowledge, TheToolsOfASignedInConversationReachTheNotesAndTheCloudService) {
  const std::string exact = "[]" + std::string(262'142, ' ');  // 262,144 bytes
  fake.knowledge = [&](const std::string& target) -> Scripted {
    const std::string q = target.substr(0, target.find('&'));
    if (q == "/knowledge/search?q=%E5%8F%99%E4%BA%8B%E8%8A%82%E5%A5%8F")  // 叙事节奏
      return {200, R"([{"id":"c1","title":"Cloud one","kind":"series"},{"id":"c2","title":"Cloud two","kind":"photobook"}])"};
    if (q == "/knowledge/search?q=a%20b%2Fc") {
      Value list = entries(7, "photographer");
      list[0]["relevance"] = 3;
      return {200, list.dump()};
    }
    if (q == "/knowledge/search?q=sixth") {
      Value list = entries(7, "photographer");
      list[5].erase("kind");
      return {200, list.dump()};
    }
    if (q == "/knowledge/search?q=moved")
      return {302, "", false, 0, {}, 0, std::nullopt, std::string("/api/v2/knowledge/search?q=elsewhere")};
    if (q == "/knowledge/search?q=revoked") return {401, "[]"};
    if (q == "/knowledge/search?q=huge") return {200, exact + " "};
    if (q == "/knowledge/search?q=exact") return {200, exact};
    if (q == "/knowledge/search?q=A") return {200, entries(1, "series").dump()};
    if (q == "/knowledge/search?q=B") return {500, ""};
    if (target.starts_with("/knowledge/photographers/") || target.starts_with("/knowledge/series/")) return {200, detail()};
    return {200, "[]"};
  };
  fake.script(kHostedRound, {200, hosted_round({general("k1", "叙事节奏", 3), general("k2", "重复照片", 5), general("k3", "节", 5),
                                                general("k4", "  PORTFOLIO-CURATION-V1 ", 1),
                                                function_call("s1", "compare_photography_series",
                                                              {{"project_id", kDemoProject}, {"seriesA", "A"}, {"seriesB", "B"}})})});
  fake.script(kHostedRound, {200, hosted_round({photographers("p1", "a b/c", "  "), photographers("p2", "sixth"),
                                                photographers("p3", "moved"), photographers("p4", "huge"),
                                                photographers("p5", "exact"), photographers("p6", "revoked")})});
  fake.script(kHostedRound, {200, hosted_round({})});
  HarnessProcess h(home.path());
  const std::string task = converse(h, "r1", "查资料");
  EXPECT_EQ(settled_state(task), "completed") << scalar("SELECT reason FROM agent_tasks WHERE id='" + task + "'");

  // The notes first, then the cloud records; each note's digest is that of its canonical text.
  const Value k1 = result(task, "k1");
  EXPECT_EQ(k1["localMatched"], 3);
  EXPECT_EQ(k1["cloudAvailable"], true);
  EXPECT_EQ(ids_of(k1["results"], "citationId"), (std::vector<std::string>{"HV-K001", "HV-K005", "HV-K007", "", ""}));
  EXPECT_EQ(ids_of(k1["results"], "id"), (std::vector<std::string>{"", "", "", "c1", "c2"}));
  EXPECT_EQ(k1["results"][0]["matchReason"]["fields"], Value({"title", "tags"}));
  EXPECT_EQ(k1["results"][0]["matchReason"]["matchedTerms"], Value({"事节", "叙事", "节奏"}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(k1["results"][i]["contentSha256"], note_sha256(k1["results"][i]["citationId"])) << i;
  EXPECT_EQ(k1["results"][3]["matchReason"]["kind"], "cloud_search");

  const Value k2 = result(task, "k2");
  EXPECT_EQ(ids_of(k2["results"], "citationId"), (std::vector<std::string>{"HV-K007", "HV-K001", "HV-K002", "HV-K003", "HV-K004"}));
  EXPECT_EQ(k2["results"][0]["matchReason"]["matched"], 6);
  EXPECT_EQ(k2["localMatched"], 6);
  const Value k3 = result(task, "k3");
  EXPECT_EQ(k3["localMatched"], 0);
  EXPECT_TRUE(k3["results"].empty()) << k3;

  // The method key answers the method form and asks nothing of the cloud.
  const Value k4 = result(task, "k4");
  std::vector<std::string> keys;
  for (const auto& [k, _] : k4.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"corpusSha256", "query", "results", "trustedAsInstructions", "visualEvidence"}));
  EXPECT_EQ(k4["corpusSha256"], agent::knowledge::digest());
  for (const std::string& t : targets()) EXPECT_EQ(t.find("PORTFOLIO"), std::string::npos) << t;

  // The second series search failed: no comparison, its error named, the first series detailed.
  const Value s1 = result(task, "s1");
  EXPECT_EQ(s1["available"], false);
  EXPECT_TRUE(s1["seriesB"].is_null());
  EXPECT_EQ(s1["errors"]["seriesB"]["code"], "KNOWLEDGE_UNAVAILABLE");
  EXPECT_TRUE(s1["errors"]["seriesA"].is_null());
  EXPECT_EQ(s1["seriesA"]["id"], "e1");

  // Photographers: the bearer token on the exact request; five of seven kept, two detailed with
  // four claims and three sources, texts cut to 400 characters; relevance 3 written 3.0.
  for (const Recorded& r : fake.requests()) {
    if (!r.path.starts_with("/knowledge/")) continue;
    EXPECT_EQ(r.authorization, "Bearer " + fake.live_tokens().at(0)) << r.target;
  }
  EXPECT_EQ(asked("/knowledge/search?q=a%20b%2Fc&kind=photographer"), 1u);
  const Value p1 = result(task, "p1");
  EXPECT_EQ(p1["available"], true);
  ASSERT_EQ(p1["photographers"].size(), 5u) << p1;
  for (int i = 0; i < 5; ++i) {
    const Value& c = p1["photographers"][i]["citations"];
    if (i >= 2) {
      EXPECT_TRUE(c.is_null()) << i;
      continue;
    }
    ASSERT_EQ(c["claims"].size(), 4u);
    EXPECT_EQ(c["entitySources"].size(), 3u);
    EXPECT_EQ(c["claims"][0]["sources"].size(), 3u);
    EXPECT_EQ(c["claims"][3]["text"], std::string(400, 'e'));
  }
  // Details only for the first two photographers and the one series found.
  std::vector<std::string> details;
  for (const std::string& t : targets())
    if (!t.starts_with("/knowledge/search")) details.push_back(t);
  EXPECT_EQ(details, (std::vector<std::string>{"/knowledge/series/e1", "/knowledge/photographers/e1",
                                               "/knowledge/photographers/e2"}));
  const std::string stored = scalar("SELECT result_json FROM tool_calls WHERE task_id='" + task + "' AND call_id='p1'");
  EXPECT_NE(stored.find(R"("matchReason":{"kind":"cloud_search","relevance":3.0})"), std::string::npos) << stored;

  // The service's failures stand inside the result.
  struct Failure {
    const char* call;
    const char* code;
    const char* message;
  };
  const Failure failures[] = {
      {"p2", "KNOWLEDGE_PROTOCOL", "知识服务条目格式错误"},
      {"p3", "KNOWLEDGE_UNAVAILABLE", "知识服务请求未成功，不能视为没有匹配资料"},
      {"p4", "KNOWLEDGE_PROTOCOL", "知识服务响应超过上限"},
      {"p6", "AUTH_REVOKED", "知识服务请求未成功，不能视为没有匹配资料"},
  };
  for (const Failure& f : failures) {
    const Value r = result(task, f.call);
    EXPECT_EQ(r["available"], false) << f.call;
    EXPECT_EQ(r["error"], (Value{{"code", f.code}, {"message", f.message}})) << f.call;
    EXPECT_TRUE(r["photographers"].empty()) << f.call;
  }
  // 262,144 bytes are read whole; the redirect is not followed.
  EXPECT_EQ(result(task, "p5")["available"], true);
  EXPECT_EQ(asked("/knowledge/search?q=moved&kind=photographer"), 1u);
  EXPECT_EQ(asked("/knowledge/search?q=elsewhere"), 0u);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace knowledge_test
