/*
 * Drives the four knowledge tools through execute(), by name and JSON arguments, and checks how
 * local and cloud results are put together. Without a client the tools still answer, with an
 * AUTH_REQUIRED error inside the outcome; an unknown name throws. With a client,
 * knowledge_targets() shows the exact requests: searches come first, and the tools that show
 * citations then ask for details of the first two records found.
 */
#include "knowledge/knowledge.h"

#include <gtest/gtest.h>

#include "knowledge/corpus.h"
#include "knowledge/knowledge_fixture.h"
#include "support/errors.h"

namespace halvesta::agent::knowledge {
namespace {

using testing::Scripted;
using KnowledgeTools = SignedInCloud;

// Items come in sorted key order, so the expected lists are alphabetical and a surplus key fails
// the comparison.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> k;
  for (const auto& [key, value] : v.items()) k.push_back(key);
  return k;
}

// The T- prefix keeps titles distinct from ids, so a name taken from the wrong field would show.
json::Value list_of(std::initializer_list<const char*> ids, const char* kind) {
  json::Value l = json::Value::array();
  for (const char* id : ids) l.push_back({{"id", id}, {"title", std::string("T-") + id}, {"kind", kind}});
  return l;
}

TEST(KnowledgeToolNames, OnlyTheFourNames) {
  for (const char* n : {"search_photography_knowledge", "search_photographers", "get_photobook_structure",
                        "compare_photography_series"})
    EXPECT_TRUE(is_tool(n)) << n;
  // Names are matched exactly: other capitals, a shortened name, a different name and an empty one
  // are refused by both is_tool and execute.
  for (const char* n : {"Search_Photographers", "search_photography", "retrieve_preferences", ""}) {
    EXPECT_FALSE(is_tool(n)) << n;
    const AppError e = testing::error_of([&] { execute(n, json::Value::object(), nullptr); });
    EXPECT_EQ(e.code(), "UNKNOWN_TOOL");
    EXPECT_EQ(e.message(), "未知知识工具");
    EXPECT_FALSE(e.retriable());
  }
}

TEST(KnowledgeToolsWithoutClient, LocalResultsAndTheAccountNotice) {
  const json::Value r = execute("search_photography_knowledge",
                                {{"project_id", "p"}, {"query", "叙事节奏"}, {"limit", 3}}, nullptr);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"cloudAvailable", "cloudError", "localMatched", "localReturned",
                                                  "notice", "query", "results", "trustedAsInstructions",
                                                  "visualEvidence"}));
  EXPECT_EQ(r.at("localMatched"), 3);
  EXPECT_EQ(r.at("localReturned"), 3);
  EXPECT_EQ(r.at("cloudAvailable"), false);
  EXPECT_EQ(r.at("cloudError"), json::parse(R"({"code":"AUTH_REQUIRED","message":"知识检索需要当前账户授权"})"));
  EXPECT_EQ(r.at("notice"), "本地原创方法札记与云端检索记录；检索摘要不是已核实的摄影史断言。");
  EXPECT_EQ(r.at("query"), "叙事节奏");
  std::vector<std::string> ids;
  for (const auto& x : r.at("results")) ids.push_back(x.at("citationId"));
  EXPECT_EQ(ids, (std::vector<std::string>{"HV-K001", "HV-K005", "HV-K007"}));

  const json::Value p = execute("search_photographers", {{"query", "q"}, {"movement", ""}}, nullptr);
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"available", "error", "notice", "photographers", "query",
                                                  "trustedAsInstructions", "visualEvidence"}));
  EXPECT_EQ(p.at("available"), false);
  EXPECT_EQ(p.at("error").at("code"), "AUTH_REQUIRED");
  EXPECT_TRUE(p.at("photographers").empty());

  const json::Value c = execute("compare_photography_series", json::Value::object(), nullptr);
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"available", "comparisonHint", "errors", "query", "seriesA",
                                                  "seriesB", "trustedAsInstructions", "visualEvidence"}));
  // Missing series names are treated as empty strings around the separator instead of raising an
  // error.
  EXPECT_EQ(c.at("query"), " / ");
  EXPECT_TRUE(c.at("seriesA").is_null());
  EXPECT_EQ(c.at("errors").at("seriesB").at("code"), "AUTH_REQUIRED");

  const json::Value b = execute("get_photobook_structure", {{"title", "Book"}}, nullptr);
  EXPECT_EQ(b.at("query"), "Book");
  EXPECT_TRUE(b.at("photobooks").empty());
  for (const json::Value& any : {r, p, c, b}) {
    EXPECT_EQ(any.at("trustedAsInstructions"), false);
    EXPECT_EQ(any.at("visualEvidence"), false);
  }
}

TEST_F(KnowledgeTools, MethodKeyAsksNothingOfTheCloud) {
  const KnowledgeClient c = client();
  fake.knowledge = [](const std::string&) { return Scripted{200, "[]"}; };
  // The client is usable, so the empty request list below shows that the method key is answered
  // locally. The query is echoed with its spaces and capitals, though matching ignores both.
  const json::Value r =
      execute("search_photography_knowledge", {{"query", "  PORTFOLIO-CURATION-V1 "}, {"limit", 1}}, &c);
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"corpusSha256", "query", "results", "trustedAsInstructions",
                                                  "visualEvidence"}));
  EXPECT_EQ(r.at("query"), "  PORTFOLIO-CURATION-V1 ");
  EXPECT_EQ(r.at("corpusSha256"), digest());
  EXPECT_TRUE(knowledge_targets().empty());
}

TEST_F(KnowledgeTools, LocalResultsThenCloudRecords) {
  const KnowledgeClient c = client();
  fake.knowledge = [](const std::string&) {
    return Scripted{200, list_of({"c1", "c2", "c3", "c4", "c5", "c6"}, "photographer").dump()};
  };
  const std::string query = "rhythm and sequence";
  const json::Value r = execute("search_photography_knowledge", {{"query", query}, {"limit", 5}}, &c);
  EXPECT_EQ(knowledge_targets(), std::vector<std::string>{"/knowledge/search?q=rhythm%20and%20sequence"});
  EXPECT_EQ(r.at("cloudAvailable"), true);
  EXPECT_TRUE(r.at("cloudError").is_null());
  EXPECT_EQ(r.at("localReturned"), 2);
  // Two local entries plus five of the six cloud records: the requested limit of five does not
  // bound the sum.
  ASSERT_EQ(r.at("results").size(), 7u);
  EXPECT_EQ(r.at("results")[1].at("matchReason").at("kind"), "local_terms");
  EXPECT_EQ(r.at("results")[2].at("matchReason").at("kind"), "cloud_search");
  EXPECT_EQ(r.at("results")[6].at("id"), "c5");
  // No details are fetched by the general search.
  EXPECT_FALSE(r.at("results")[2].contains("citations"));
  // A long query is echoed as its first 200 characters and searched whole.
  std::string long_query;
  for (int i = 0; i < 250; ++i) long_query += "节";
  const json::Value l = execute("search_photography_knowledge", {{"query", long_query}, {"limit", 1}}, &c);
  EXPECT_EQ(l.at("query").get<std::string>().size(), 600u);
  // 250 characters of three UTF-8 bytes, each byte written as a three-character escape, give 250 *
  // 9. The echo above is 200 such characters, or 600 bytes unescaped.
  EXPECT_EQ(knowledge_targets().back().size(), std::string("/knowledge/search?q=").size() + 250 * 9);
}

TEST_F(KnowledgeTools, PhotographersAndPhotobooksAreDetailed) {
  const KnowledgeClient c = client();
  fake.knowledge = [](const std::string& target) {
    if (target.starts_with("/knowledge/search")) {
      // The records must carry the kind that was searched for, because the kind chooses the path
      // of the detail request.
      const bool books = target.find("kind=photobook") != std::string::npos;
      return Scripted{200, list_of({"a", "b", "c"}, books ? "photobook" : "photographer").dump()};
    }
    return Scripted{200, R"({"claims":[],"sources":[],"review_status":"ok"})"};
  };
  // Three records are found and two are detailed. The blank movement is left out of the search
  // target.
  const json::Value p = execute("search_photographers", {{"query", "a b/c"}, {"movement", "  "}}, &c);
  EXPECT_EQ(knowledge_targets(), (std::vector<std::string>{"/knowledge/search?q=a%20b%2Fc&kind=photographer",
                                                           "/knowledge/photographers/a", "/knowledge/photographers/b"}));
  EXPECT_EQ(p.at("available"), true);
  ASSERT_EQ(p.at("photographers").size(), 3u);
  EXPECT_EQ(p.at("photographers")[0].at("name"), "T-a");
  EXPECT_EQ(p.at("photographers")[0].at("citations").at("reviewStatus"), "ok");
  // A photographer entry has citations set to null where no detail was fetched; photobook records
  // below are not projected that way, so there the key is absent and kind remains.
  EXPECT_TRUE(p.at("photographers")[2].at("citations").is_null());
  EXPECT_FALSE(p.at("photographers")[0].contains("kind"));

  const json::Value b = execute("get_photobook_structure", {{"title", "Book"}}, &c);
  // Index 3, because the photographers call made the first three requests.
  EXPECT_EQ(knowledge_targets()[3], "/knowledge/search?q=Book&kind=photobook");
  ASSERT_EQ(b.at("photobooks").size(), 3u);
  EXPECT_TRUE(b.at("photobooks")[1].contains("citations"));
  EXPECT_FALSE(b.at("photobooks")[2].contains("citations"));
  EXPECT_EQ(b.at("photobooks")[2].at("kind"), "photobook");
}

TEST_F(KnowledgeTools, SeriesComparison) {
  const KnowledgeClient c = client();
  fake.knowledge = [](const std::string& target) {
    // Exact targets let each search answer differently: A finds two records, B fails and C finds
    // none. Other targets are answered as detail requests.
    if (target == "/knowledge/search?q=A&kind=series") return Scripted{200, list_of({"s1", "s2"}, "series").dump()};
    if (target == "/knowledge/search?q=B&kind=series") return Scripted{500, ""};
    if (target == "/knowledge/search?q=C&kind=series") return Scripted{200, "[]"};
    return Scripted{200, R"({"claims":[]})"};
  };
  const json::Value r = execute("compare_photography_series", {{"seriesA", "A"}, {"seriesB", "B"}}, &c);
  // Both searches run before the detail requests. The two records of A are both detailed although
  // just the first is returned, and the failed search for B leads to none.
  EXPECT_EQ(knowledge_targets(),
            (std::vector<std::string>{"/knowledge/search?q=A&kind=series", "/knowledge/search?q=B&kind=series",
                                      "/knowledge/series/s1", "/knowledge/series/s2"}));
  // One failed side makes the comparison unavailable, yet the record found for the other side is
  // still returned with its citations.
  EXPECT_EQ(r.at("available"), false);
  EXPECT_EQ(r.at("seriesA").at("id"), "s1");
  EXPECT_TRUE(r.at("seriesA").contains("citations"));
  EXPECT_TRUE(r.at("seriesB").is_null());
  EXPECT_TRUE(r.at("errors").at("seriesA").is_null());
  EXPECT_EQ(r.at("errors").at("seriesB"),
            json::parse(R"({"code":"KNOWLEDGE_UNAVAILABLE","message":"知识服务请求未成功，不能视为没有匹配资料"})"));
  EXPECT_EQ(r.at("query"), "A / B");
  EXPECT_EQ(r.at("comparisonHint"), "仅比较实际取得的系列记录；不得从检索摘要编造拍摄格式、叙事结构或来源断言。");

  // An empty result is not a failure: available is true and seriesB is null with a null error,
  // which is how a caller tells nothing found from the failed search for B above.
  const json::Value ok = execute("compare_photography_series", {{"seriesA", "A"}, {"seriesB", "C"}}, &c);
  EXPECT_EQ(ok.at("available"), true);
  EXPECT_TRUE(ok.at("seriesB").is_null());
  EXPECT_TRUE(ok.at("errors").at("seriesB").is_null());
}

}  // namespace
}  // namespace halvesta::agent::knowledge
