/*
 * Checks the knowledge cloud client from the request it sends to the citations it projects. A test
 * scripts the fake service through fake.knowledge, calls cloud() or with_details(), then compares
 * the returned JSON and the request targets the fake recorded. cloud() reports failures as an
 * error inside its outcome, while check_account() throws an AppError, so the two are asserted
 * differently. Several handlers capture test locals by reference, so those locals must outlive the
 * calls.
 */
#include "knowledge/cloud_client.h"

#include <gtest/gtest.h>

#include "knowledge/knowledge_fixture.h"
#include "support/errors.h"

namespace halvesta::agent::knowledge {
namespace {

using testing::Scripted;

// Ids count from 1 and list indexes from 0, so entries(7)[4] is e5.
json::Value entries(int n) {
  json::Value list = json::Value::array();
  for (int i = 1; i <= n; ++i)
    list.push_back({{"id", "e" + std::to_string(i)}, {"title", "T" + std::to_string(i)}, {"kind", "photographer"}});
  return list;
}

json::Value error(const char* code, const char* message) { return {{"code", code}, {"message", message}}; }

using KnowledgeCloud = SignedInCloud;

// Encoding works on UTF-8 bytes: é is C3 A9 and becomes two escapes. A space becomes %20 and a
// plus %2B, so the two cannot be confused, and an escaped slash cannot split a path segment.
TEST(KnowledgeEncoding, PercentEncodesEveryByteButTheUnreserved) {
  EXPECT_EQ(utf8_percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(utf8_percent_encode("é"), "%C3%A9");
  EXPECT_EQ(utf8_percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(utf8_percent_encode("+%&=?#"), "%2B%25%26%3D%3F%23");
  EXPECT_EQ(utf8_percent_encode(""), "");
}

TEST_F(KnowledgeCloud, SearchRequestAndRecords) {
  json::Value list = entries(7);
  list[0]["relevance"] = 3;
  list[0]["subtitle"] = "sub";
  list[0]["reviewStatus"] = json::parse(R"({"state":"imported"})");
  list[1]["relevance"] = "high";
  list[2]["relevance"] = 0.5;
  fake.knowledge = [&](const std::string&) { return Scripted{200, list.dump()}; };
  const KnowledgeClient c = client();
  // The movement holds only spaces and is left out of the target, whereas the slash in the query
  // must arrive as %2F.
  const json::Value out = cloud(&c, "a b/c", std::string("photographer"), std::string("  "));
  EXPECT_EQ(knowledge_targets(), std::vector<std::string>{"/knowledge/search?q=a%20b%2Fc&kind=photographer"});
  const auto sent = fake.requests().back();
  EXPECT_EQ(sent.authorization, "Bearer " + token());
  EXPECT_EQ(out.at("available"), true);
  EXPECT_FALSE(out.contains("error"));
  ASSERT_EQ(out.at("results").size(), 5u);
  EXPECT_EQ(out.at("results")[4].at("id"), "e5");
  // Canonical form sorts the keys, so this pins the complete first record. The integer relevance 3
  // comes out as the floating-point 3.0.
  EXPECT_EQ(json::canonical(out.at("results")[0]),
            R"({"id":"e1","kind":"photographer","matchReason":{"kind":"cloud_search","relevance":3.0},)"
            R"("reviewStatus":{"state":"imported"},"subtitle":"sub","title":"T1"})");
  // A relevance that is not a number becomes null and the record is kept; a missing subtitle is
  // written as null too.
  EXPECT_TRUE(out.at("results")[1].at("matchReason").at("relevance").is_null());
  EXPECT_EQ(out.at("results")[2].at("matchReason").at("relevance"), 0.5);
  EXPECT_TRUE(out.at("results")[1].at("subtitle").is_null());
  EXPECT_EQ(out.at("trustedAsInstructions"), false);
  EXPECT_EQ(out.at("visualEvidence"), false);

  // A kind with a leading space is not blank; parameters stand in the order q, kind, movement.
  fake.knowledge = [](const std::string&) { return Scripted{200, "[]"}; };
  const json::Value empty = cloud(&c, "", std::string(" series"), std::string("Bauhaus école"));
  EXPECT_EQ(knowledge_targets().back(), "/knowledge/search?q=&kind=%20series&movement=Bauhaus%20%C3%A9cole");
  EXPECT_EQ(empty.at("available"), true);
  EXPECT_TRUE(empty.at("results").empty());
  cloud(&c, "x", std::nullopt, std::nullopt);
  EXPECT_EQ(knowledge_targets().back(), "/knowledge/search?q=x");
}

TEST_F(KnowledgeCloud, FailuresStandInsideTheOutcome) {
  const KnowledgeClient c = client();
  // The record without a kind is the sixth, past the five that would be returned. It still spoils
  // the whole answer, so validation reaches beyond the cut.
  json::Value sixth = entries(7);
  sixth[5].erase("kind");
  // Two bytes of JSON plus kMaxAnswerBytes - 2 spaces make a body of exactly the limit. Trailing
  // spaces are legal JSON, so one more space tests the size check and not the parser.
  const std::string exact = "[]" + std::string(kMaxAnswerBytes - 2, ' ');
  struct Case {
    Scripted answer;
    json::Value error;
  };
  // The 200 answers fail on content: a bad record, an object instead of a list, a number as a
  // record, text after the JSON, one byte too many. The others fail on status, even where the body
  // is a valid empty list; 401, 403 and 429 have codes of their own.
  const Case cases[] = {
      {{200, sixth.dump()}, error("KNOWLEDGE_PROTOCOL", "知识服务条目格式错误")},
      {{200, R"({"results":[]})"}, error("KNOWLEDGE_PROTOCOL", "知识服务响应不是检索列表")},
      {{200, "[1]"}, error("KNOWLEDGE_PROTOCOL", "知识服务条目格式错误")},
      {{200, "[] x"}, error("KNOWLEDGE_PROTOCOL", "知识服务响应格式错误")},
      {{200, exact + " "}, error("KNOWLEDGE_PROTOCOL", "知识服务响应超过上限")},
      {{302, ""}, error("KNOWLEDGE_UNAVAILABLE", "知识服务请求未成功，不能视为没有匹配资料")},
      {{401, "[]"}, error("AUTH_REVOKED", "知识服务请求未成功，不能视为没有匹配资料")},
      {{403, "[]"}, error("KNOWLEDGE_FORBIDDEN", "知识服务请求未成功，不能视为没有匹配资料")},
      {{429, "[]"}, error("KNOWLEDGE_RATE_LIMITED", "知识服务请求未成功，不能视为没有匹配资料")},
      {{404, "[]"}, error("KNOWLEDGE_UNAVAILABLE", "知识服务请求未成功，不能视为没有匹配资料")},
      {{503, "[]"}, error("KNOWLEDGE_UNAVAILABLE", "知识服务请求未成功，不能视为没有匹配资料")},
  };
  for (const auto& k : cases) {
    fake.knowledge = [&](const std::string&) { return k.answer; };
    const json::Value out = cloud(&c, "q", std::nullopt, std::nullopt);
    // On failure results is still present as an empty array, so a caller must read available to
    // tell a failure from a search that found nothing.
    EXPECT_EQ(out, (json::Value{{"available", false},
                                {"error", k.error},
                                {"results", json::Value::array()},
                                {"trustedAsInstructions", false},
                                {"visualEvidence", false}}))
        << k.answer.status << " " << k.answer.body.substr(0, 40);
  }
  // Exactly 262,144 bytes are read and parsed.
  fake.knowledge = [&](const std::string&) { return Scripted{200, exact}; };
  EXPECT_EQ(cloud(&c, "q", std::nullopt, std::nullopt).at("available"), true);
  // A redirect is not followed.
  const std::size_t before = fake.requests().size();
  fake.knowledge = [&](const std::string&) { return Scripted{302, ""}; };
  cloud(&c, "q", std::nullopt, std::nullopt);
  EXPECT_EQ(fake.requests().size(), before + 1);
  // Without a client nothing is sent.
  EXPECT_EQ(cloud(nullptr, "q", std::nullopt, std::nullopt).at("error"),
            error("AUTH_REQUIRED", "知识检索需要当前账户授权"));
  EXPECT_EQ(fake.requests().size(), before + 1);
}

TEST_F(KnowledgeCloud, NoConnection) {
  // The account's own calls still reach the fake; the knowledge request goes to a closed port.
  base::http::ClientOptions closed;
  // The entry sends connections meant for the fake's port to port 1. It is given to this client
  // alone; the fixture created auth without it, so the failure comes from the knowledge request
  // and not from the account check.
  closed.connect_to = {"127.0.0.1:" + std::to_string(fake.port()) + ":127.0.0.1:1"};
  const KnowledgeClient c(identity(), auth, closed);
  EXPECT_EQ(cloud(&c, "q", std::nullopt, std::nullopt).at("error"),
            error("KNOWLEDGE_UNAVAILABLE", "知识服务连接失败"));
}

TEST_F(KnowledgeCloud, AccountChecks) {
  fake.knowledge = [](const std::string&) { return Scripted{200, "[]"}; };
  // A client made for nobody never reaches the network.
  const KnowledgeClient signed_out = client(std::string("signed-out"));
  EXPECT_EQ(cloud(&signed_out, "q", std::nullopt, std::nullopt).at("error"),
            error("AUTH_CHANGED", "账户已改变，请重新委托"));
  const KnowledgeClient absent = client(std::nullopt);
  EXPECT_EQ(testing::error_of([&] { absent.check_account(); }).code(), "AUTH_CHANGED");
  EXPECT_TRUE(knowledge_targets().empty());
  // The user switches accounts while the answer is on its way: refused after the body.
  const KnowledgeClient c = client();
  // The handler runs while the request is open, after the client has found u-1 still signed in.
  // Saving u-2 here makes the stored account differ by the time the body is read, and the valid
  // empty list must then be dropped.
  fake.knowledge = [&](const std::string&) {
    cloud::Record r = auth->read();
    r.session->user.id = "u-2";
    auth->save(r);
    return Scripted{200, "[]"};
  };
  EXPECT_EQ(cloud(&c, "q", std::nullopt, std::nullopt).at("error"), error("AUTH_CHANGED", "账户已改变，请重新委托"));
  EXPECT_EQ(knowledge_targets().size(), 1u);
  // Nobody signed in: the account service's own error.
  auth->save(cloud::Record{});
  const AppError e = testing::error_of([&] { signed_out.check_account(); });
  EXPECT_EQ(e.code(), "AUTH_REQUIRED");
}

// Identities match on account, endpoint digest and provider; model and capability profile may
// differ. Two absent accounts count as equal, but an absent one does not equal a present one. The
// comparison works without an account service, hence the null auth.
TEST(KnowledgeClientIdentity, MatchesAccountEndpointAndProvider) {
  auto id = [](std::optional<std::string> account) {
    model_binding::ModelIdentity i;
    i.accountId = std::move(account);
    i.providerId = "openai";
    i.modelId = "m";
    i.endpointSha256 = "e";
    return i;
  };
  const KnowledgeClient c(id("a"), nullptr);
  auto other = id("a");
  other.modelId = "m-2";
  other.capabilityProfileSha256 = "c";
  EXPECT_TRUE(c.matches(other));
  EXPECT_FALSE(c.matches(id(std::nullopt)));
  EXPECT_FALSE(c.matches(id("b")));
  other = id("a");
  other.endpointSha256 = "f";
  EXPECT_FALSE(c.matches(other));
  other = id("a");
  other.providerId = "anthropic";
  EXPECT_FALSE(c.matches(other));
  EXPECT_TRUE(KnowledgeClient(id(std::nullopt), nullptr).matches(id(std::nullopt)));
}

TEST_F(KnowledgeCloud, DetailsOfTheFirstTwoRecords) {
  const KnowledgeClient c = client();
  const json::Value detail = json::parse(R"({"review_status":"reviewed","claims":[{"claim_text":"c"}],
      "sources":[{"url":"https://a"}]})");
  std::vector<std::string> asked;
  fake.knowledge = [&](const std::string& target) {
    asked.push_back(target);
    if (target.starts_with("/knowledge/photographers/fail")) return Scripted{404, ""};
    return Scripted{200, detail.dump()};
  };
  json::Value records = json::parse(R"([{"id":"a b","kind":"photographer"},{"id":"x","kind":"series"},
      {"id":"z","kind":"photobook"}])");
  // Three records go in and two requests go out, in record order; the third record must come back
  // equal to its input.
  json::Value out = with_details(records, &c);
  EXPECT_EQ(asked, (std::vector<std::string>{"/knowledge/photographers/a%20b", "/knowledge/series/x"}));
  EXPECT_EQ(out[0].at("citations"), citations(detail));
  EXPECT_FALSE(out[0].contains("detailError"));
  EXPECT_EQ(out[2], records[2]);
  // Unknown kinds and unusable ids send nothing; a failing first request leaves the second.
  asked.clear();
  // An id of 160 characters is accepted and one of 161 is refused before a request is made. The
  // kind photographers is the plural used in the path, not a record kind, so it is unknown.
  const std::string id160(160, 'i');
  records = json::Value::array({{{"id", "p"}, {"kind", "photographers"}}, {{"id", id160}, {"kind", "artwork"}}});
  out = with_details(records, &c);
  EXPECT_EQ(out[0].at("detailError"), error("KNOWLEDGE_PROTOCOL", "知识服务返回了未知实体类型"));
  EXPECT_EQ(asked, std::vector<std::string>{"/knowledge/artworks/" + id160});
  asked.clear();
  records = json::Value::array({{{"id", std::string(161, 'i')}, {"kind", "photobook"}},
                                {{"id", "  "}, {"kind", "photobook"}}});
  out = with_details(records, &c);
  EXPECT_EQ(out[0].at("detailError"), error("KNOWLEDGE_PROTOCOL", "知识服务实体编号不可用"));
  EXPECT_EQ(out[1].at("detailError"), error("KNOWLEDGE_PROTOCOL", "知识服务实体编号不可用"));
  EXPECT_TRUE(asked.empty());
  // A failed detail request marks its own record and leaves the next one alone, unlike a bad
  // record in a search answer, which fails the whole search.
  records = json::Value::array({{{"id", "fail"}, {"kind", "photographer"}}, {{"id", "ok"}, {"kind", "photobook"}}});
  out = with_details(records, &c);
  EXPECT_EQ(out[0].at("detailError"),
            error("KNOWLEDGE_UNAVAILABLE", "知识服务请求未成功，不能视为没有匹配资料"));
  EXPECT_TRUE(out[1].contains("citations"));
  // Without a client the records come back unchanged.
  EXPECT_EQ(with_details(records, nullptr), records);
}

TEST(KnowledgeCitations, ClaimsAndSourcesAreBounded) {
  json::Value claims = json::Value::array();
  for (int i = 0; i < 6; ++i) claims.push_back({{"claim_text", "c" + std::to_string(i)}});
  claims[0]["claim_text"] = std::string(450, 'x');
  // A boolean true is needed to count as disputed: this string gives false, while claims[2] below
  // gives true.
  claims[0]["disputed"] = "yes";
  claims[0]["dispute_notes"] = std::string(250, 'n');
  claims[0]["claim_type"] = "date";
  // The source without a url is dropped before the cut to two, so b and c remain; cutting first
  // would have left b alone. The numeric accession number becomes null.
  claims[0]["sources"] = json::parse(R"([{"institution":"no url"},{"url":"https://b","institution":"B"},
      {"url":"https://c","accession_number":5},{"url":"https://d"},{"url":"https://e"}])");
  // A claim that is not an object stays in the list with null fields, using one of the four
  // places.
  claims[1] = "not an object";
  claims[2]["disputed"] = true;
  const json::Value detail = {{"claims", claims},
                              {"sources", json::parse(R"([{"url":"https://s1","verified_at":"2026"},{"url":7},
                                  {"url":"https://s3"},{"url":"https://s4"}])")}};
  const json::Value c = citations(detail);
  ASSERT_EQ(c.at("claims").size(), 4u);
  const json::Value& first = c.at("claims")[0];
  EXPECT_EQ(first.at("text").get<std::string>().size(), 400u);
  EXPECT_EQ(first.at("disputed"), false);
  EXPECT_EQ(first.at("disputeNotes").get<std::string>().size(), 200u);
  EXPECT_EQ(first.at("claimType"), "date");
  EXPECT_TRUE(first.at("reviewStatus").is_null());
  EXPECT_EQ(first.at("sources"),
            json::parse(R"([{"accessionNumber":null,"institution":"B","url":"https://b","verifiedAt":null},
                            {"accessionNumber":null,"institution":null,"url":"https://c","verifiedAt":null}])"));
  EXPECT_EQ(c.at("claims")[1], json::parse(R"({"claimType":null,"disputeNotes":null,"disputed":false,
      "reviewStatus":null,"sources":[],"text":null})"));
  EXPECT_EQ(c.at("claims")[2].at("disputed"), true);
  EXPECT_EQ(c.at("entitySources").size(), 2u);
  EXPECT_EQ(c.at("entitySources")[0].at("verifiedAt"), "2026");
  EXPECT_EQ(c.at("entitySources")[1].at("url"), "https://s3");
  EXPECT_TRUE(c.at("reviewStatus").is_null());
  // Long texts are cut by characters, not bytes.
  std::string long_cjk;
  for (int i = 0; i < 450; ++i) long_cjk += "摄";
  const json::Value cjk = citations({{"claims", {{{"claim_text", long_cjk}}}}});
  // 400 characters of three UTF-8 bytes each make 1,200 bytes; a cut at 400 bytes would have split
  // a character.
  EXPECT_EQ(cjk.at("claims")[0].at("text").get<std::string>().size(), 1200u);
  EXPECT_EQ(citations(json::Value("x")), json::parse(R"({"claims":[],"entitySources":[],"reviewStatus":null})"));
}

// The projection renames title to name, drops kind and writes null for keys the record lacks, so
// both citations and detailError are present whichever one the record had.
TEST(KnowledgePhotographers, EntriesProjectTheRecords) {
  const json::Value records = json::parse(R"([{"id":"a","kind":"photographer","title":"Ana","subtitle":null,
      "reviewStatus":"r","matchReason":{"kind":"cloud_search","relevance":null},"citations":{"claims":[]}},
      {"id":"b","kind":"photographer","title":"Bo","detailError":{"code":"X","message":"m"}}])");
  EXPECT_EQ(photographer_entries(records), json::parse(R"([
      {"citations":{"claims":[]},"detailError":null,"id":"a","matchReason":{"kind":"cloud_search","relevance":null},
       "name":"Ana","reviewStatus":"r","subtitle":null},
      {"citations":null,"detailError":{"code":"X","message":"m"},"id":"b","matchReason":null,"name":"Bo",
       "reviewStatus":null,"subtitle":null}])"));
}

}  // namespace
}  // namespace halvesta::agent::knowledge
