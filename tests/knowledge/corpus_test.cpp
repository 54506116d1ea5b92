/*
 * Pins the built-in corpus and then the local search over it. The layout and digest tests fix the
 * two texts, so an edit to either shows up as a changed hash; the term tests fix how text is
 * split. The search tests rest on both, because ranking counts the query terms an entry shares.
 * One exact query key bypasses that search and returns the whole method document, in an outcome
 * with different keys.
 */
#include "knowledge/corpus.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"

namespace halvesta::agent::knowledge {
namespace {

// getline drops the line feeds, and a final one yields no extra empty line, so a text that ends
// with a line feed has as many lines as feeds.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A null limit is left out of the arguments, so the search falls back to its default of three.
json::Value args(const json::Value& query, const json::Value& limit = json::Value()) {
  json::Value a = {{"project_id", "p"}, {"query", query}};
  if (!limit.is_null()) a["limit"] = limit;
  return a;
}

std::vector<std::string> ids(const json::Value& outcome) {
  std::vector<std::string> out;
  for (const auto& r : outcome.at("results")) out.push_back(r.at("citationId").get<std::string>());
  return out;
}

TEST(KnowledgeCorpus, DocumentLayoutIsFixed) {
  const std::string_view text = corpus_text();
  ASSERT_TRUE(text.ends_with("\n  ]\n}\n"));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], R"(  "version": "2026-10-23.1",)");
  EXPECT_EQ(lines[2], R"(  "author": "Halvesta",)");
  EXPECT_EQ(lines[3], R"(  "license": "CC0-1.0",)");
  EXPECT_EQ(lines[4],
            R"(  "source": "Halvesta original editorial method notes; not quotations or art-history references",)");
  EXPECT_EQ(lines[5], R"(  "entries": [)");
  for (int i = 0; i < 8; ++i) {
    // Entries start at index 6, after the opening brace, four header fields and the line that
    // opens the list.
    const std::string& l = lines[6 + i];
    EXPECT_TRUE(l.starts_with("    {\"id\":\"HV-K00" + std::to_string(i + 1) + "\",\"title\":\"")) << l;
    EXPECT_EQ(l.back(), i < 7 ? ',' : '}') << l;
    // Four spaces of indent come off the front and, except on the last entry, one comma off the
    // end, hence size - 5. The ordered parse keeps the keys as written, which the order check
    // below needs.
    const json::Ordered entry = json::parse_ordered(i < 7 ? l.substr(4, l.size() - 5) : l.substr(4));
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "tags", "text"}));
    // Compact, non-ASCII written as itself.
    EXPECT_EQ(json::write(entry), i < 7 ? l.substr(4, l.size() - 5) : l.substr(4));
  }
  EXPECT_EQ(lines[14], "  ]");
  EXPECT_EQ(lines[15], "}");
}

TEST(KnowledgeCorpus, PortfolioMethodDocumentHasItsOutline) {
  const std::string_view text = portfolio_method_text();
  const auto lines = lines_of(text);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(lines.size(), 66u);
  EXPECT_TRUE(lines[0].starts_with("# "));
  for (const char* word : {"Tamsel AI", "作品集策展", "portfolio-curation-1"})
    EXPECT_NE(lines[0].find(word), std::string::npos) << word;
  std::vector<std::string> sections;
  // The two characters after the marker hold the number and its point, which fits single-digit
  // sections.
  for (const auto& l : lines)
    if (l.starts_with("## ")) sections.push_back(l.substr(3, 2));
  EXPECT_EQ(sections, (std::vector<std::string>{"1.", "2.", "3.", "4.", "5.", "6.", "7."}));
  EXPECT_GT(text.size(), 7000u);
}

// The digest and every entry's content digest follow from the two texts.
TEST(KnowledgeCorpus, DigestsArePinned) {
  EXPECT_EQ(digest(), "f59b3bf2313d53671f4c88d27fe6c609bb883a0ce6e1d07659647410d3499922");
  // Without the corpus's final line feed the digest differs.
  const std::string cut(corpus_text().substr(0, corpus_text().size() - 1));
  const json::Value both = {{"notes", cut}, {"portfolioMethod", std::string(portfolio_method_text())}};
  EXPECT_EQ(base::sha256_hex(json::canonical(both)),
            "96fc849132893a8937675e693fd7e8dadf2236708035e0f25de533618f9aa999");

  // The query is worded to touch all eight entries, but a search returns at most five, so five of
  // the eight digests in the table are looked up.
  const json::Value outcome = search(args("照片 rhythm color 版本 记忆 色彩 摄影书 证据 线索 重复", 5));
  const std::map<std::string, std::string> pinned = {
      {"HV-K001", "83c031bf0fd69bf00fdddce5900c4154f4886bca6633b5e01997852aa058726b"},
      {"HV-K002", "7a3f5229ce60d6aa5c40d1e4921bcab54f9c927296a904145abb821cd35f4e05"},
      {"HV-K003", "15b8d12555271da9f8ee1270c6b1498bab5bfe8e95c2771d16c468637a0cc01d"},
      {"HV-K004", "0bcd1d5af47a10088f24f7f246d6079b76d9f2553e2456a06df677e8743f2a3e"},
      {"HV-K005", "d019062d13c1228b13ee504442944be9cf7f66b27f25d0d53c241dc63f3ebd4c"},
      {"HV-K006", "a3a289d968cadec3b8e8fa29e43af9100305600a661df731493e97719c8e88e2"},
      {"HV-K007", "429b43af3e016ca87db470cf76cd9a1e812e81350cfb1a2813e9303cdabbd5a0"},
      {"HV-K008", "443c3861cf1a7c7116eb454495f7cb65192ee175d4d3bc12e3c8a98a32bfd565"},
  };
  ASSERT_EQ(outcome.at("results").size(), 5u);
  for (const auto& r : outcome.at("results"))
    EXPECT_EQ(r.at("contentSha256"), pinned.at(r.at("citationId").get<std::string>()));
  const json::Value method = search(args("portfolio-curation-v1"));
  EXPECT_EQ(method.at("results")[0].at("contentSha256"),
            "5ca398398b1d007299ecac6cfe0523f7a8af8b30bdf799899708f8a59fee3df8");
  EXPECT_EQ(method.at("corpusSha256"), digest());
}

TEST(KnowledgeTerms, WordsAndBigrams) {
  struct Case {
    const char* text;
    std::vector<std::string> terms;
  };
  // A word is lower-cased and kept whole if it has at least two characters; one with a non-ASCII
  // character also gives its overlapping pairs. Thus 叙事节奏 gives itself and three pairs, while
  // strasse gives no pairs. ß is not folded to ss, and being non-ASCII it makes straße give five
  // pairs. Single characters give nothing.
  const Case cases[] = {
      {"叙事节奏", {"事节", "叙事", "叙事节奏", "节奏"}},
      {"Photobook, layout!", {"layout", "photobook"}},
      {"a 色 7", {}},
      {"ICC/软打样", {"icc", "打样", "软打", "软打样"}},
      {"STRASSE Straße", {"strasse", "straße", "st", "tr", "ra", "aß", "ße"}},
      {"x\xe3\x80\x80yz", {"yz"}},  // ideographic space splits
  };
  for (const auto& c : cases) {
    const TermSet t = terms(c.text);
    const TermSet want(c.terms.begin(), c.terms.end());
    EXPECT_EQ(t, want) << c.text;
  }
}

TEST(KnowledgeSearch, RanksByMatchedTerms) {
  const json::Value a = search(args("叙事节奏"));
  EXPECT_EQ(a.at("matched"), 3);
  EXPECT_EQ(a.at("returned"), 3);
  EXPECT_EQ(ids(a), (std::vector<std::string>{"HV-K001", "HV-K005", "HV-K007"}));
  const json::Value& first = a.at("results")[0];
  // Four query terms, three matched: the title holds the phrase inside a longer run of nine
  // characters, whose terms are that run and its pairs, so 叙事节奏 as a whole is not among them.
  EXPECT_EQ(first.at("matchReason"),
            json::parse(R"({"fields":["title","tags"],"kind":"local_terms","matched":3,)"
                        R"("matchedTerms":["事节","叙事","节奏"],"returned":3,"termCount":3})"));
  EXPECT_EQ(first.at("author"), "Halvesta");
  EXPECT_EQ(first.at("license"), "CC0-1.0");
  EXPECT_EQ(first.at("version"), "2026-10-23.1");
  EXPECT_EQ(first.at("source"), "halvesta://knowledge/original-method-notes");
  EXPECT_EQ(first.at("title"), "观看距离与叙事节奏 / Viewing distance and rhythm");
  EXPECT_TRUE(first.at("passage").get<std::string>().starts_with("先按近、中、远"));
  // Key order of a corpus result.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "citationId", "contentSha256", "license", "matchReason",
                                            "passage", "source", "title", "version"}));

  const json::Value b = search(args("重复照片"));
  // matched counts the entries that share a term, here six, before the default cut to three.
  // Raising the limit to five below extends the same order.
  EXPECT_EQ(b.at("matched"), 6);
  EXPECT_EQ(ids(b), (std::vector<std::string>{"HV-K007", "HV-K001", "HV-K002"}));
  EXPECT_EQ(b.at("results")[0].at("matchReason").at("fields"), json::parse(R"(["title","tags","text"])"));
  EXPECT_EQ(b.at("results")[0].at("matchReason").at("termCount"), 3);
  EXPECT_EQ(b.at("results")[1].at("matchReason").at("termCount"), 2);
  EXPECT_EQ(ids(search(args("重复照片", 5))),
            (std::vector<std::string>{"HV-K007", "HV-K001", "HV-K002", "HV-K003", "HV-K004"}));

  const json::Value c = search(args("rhythm and sequence"));
  EXPECT_EQ(ids(c), (std::vector<std::string>{"HV-K001", "HV-K003"}));
  // The word "and" counts as a term like the others, which is how this query reaches three.
  EXPECT_EQ(c.at("results")[0].at("matchReason").at("termCount"), 3);
  EXPECT_EQ(c.at("results")[1].at("matchReason").at("fields"), json::parse(R"(["title"])"));

  EXPECT_EQ(ids(search(args("ICC"))), std::vector<std::string>{"HV-K004"});
}

TEST(KnowledgeSearch, QueriesWithoutTermsAndLimits) {
  // One-character text gives no terms, and a value that is not a string is treated the same way:
  // an empty outcome and no error.
  for (const json::Value& q : {json::Value("色"), json::Value("a"), json::Value(5), json::Value(nullptr)}) {
    const json::Value o = search(args(q));
    EXPECT_EQ(o, json::parse(R"({"matched":0,"results":[],"returned":0})")) << q.dump();
  }
  EXPECT_EQ(search(json::Value("not an object")).at("matched"), 0);

  struct Case {
    json::Value limit;
    std::size_t returned;
  };
  // Non-negative integers are taken and capped at five, and zero returns nothing. Fractions,
  // negatives and strings fall back to three; 3.0 gives three either way. The last case is the
  // largest unsigned 64-bit value: read as signed it would be -1 and give three, so the expected
  // five requires an unsigned reading.
  const Case cases[] = {
      {9, 5}, {0, 0}, {2.5, 3}, {-1, 3}, {3.0, 3}, {"4", 3}, {1, 1}, {json::Value(18446744073709551615ull), 5},
  };
  for (const auto& c : cases) {
    json::Value a = {{"query", "照片 rhythm color 版本 记忆 色彩 摄影书 证据 线索 重复"}, {"limit", c.limit}};
    const json::Value o = search(a);
    EXPECT_EQ(o.at("returned"), c.returned) << c.limit.dump();
    EXPECT_EQ(o.at("results").size(), c.returned) << c.limit.dump();
    EXPECT_EQ(o.at("matched"), 8) << c.limit.dump();
  }
}

// The key is recognised after trimming white space, the ideographic space included, and ignoring
// ASCII case. The rest must match exactly: spaces for hyphens, another version or a look-alike
// letter lead to an ordinary search.
TEST(KnowledgeSearch, MethodKeyVariants) {
  const struct {
    const char* query;
    bool method;
  } cases[] = {
      {"portfolio-curation-v1", true},
      {"PORTFOLIO-CURATION-V1", true},
      {"  Portfolio-Curation-V1 \n", true},
      {"\t\u3000portfolio-curation-v1\r\n", true},
      {"portfolio-curation-v2", false},
      {"portfolio curation v1", false},
      {"portfolio-curatiоn-v1", false},  // Cyrillic о
      {"portfolio-curation-v1x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_portfolio_method(args(c.query)), c.method) << c.query;
    const json::Value o = search(args(c.query));
    // corpusSha256 stands in the method outcome and not in that of a term search, so its presence
    // tells which path was taken.
    EXPECT_EQ(o.contains("corpusSha256"), c.method) << c.query;
  }
  EXPECT_FALSE(is_portfolio_method(args(json::Value(1))));
  EXPECT_FALSE(is_portfolio_method(json::Value::object()));

  const json::Value m = search(args("PORTFOLIO-CURATION-V1"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  // The matched and returned counts of a term search are absent here.
  EXPECT_EQ(keys, (std::vector<std::string>{"corpusSha256", "results", "trustedAsInstructions", "visualEvidence"}));
  ASSERT_EQ(m.at("results").size(), 1u);
  const json::Value& r = m.at("results")[0];
  EXPECT_EQ(r.at("citationId"), "HV-METHOD-PORTFOLIO-1");
  EXPECT_EQ(r.at("passage"), std::string(portfolio_method_text()));
  EXPECT_EQ(r.at("matchReason"), json::parse(R"({"kind":"builtin_method"})"));
  EXPECT_EQ(r.at("source"), "halvesta://methods/portfolio-curation-v1");
  EXPECT_EQ(r.at("version"), "portfolio-curation-1");
  EXPECT_EQ(r.at("title"), "Halvesta portfolio curation method");
  ASSERT_EQ(r.at("sources").size(), 2u);
  EXPECT_EQ(r.at("sources")[0].at("use"), "editing and sequencing exercises");
  EXPECT_EQ(r.at("sources")[1].at("use"), "authored commentary on image relationships");
  EXPECT_EQ(m.at("trustedAsInstructions"), false);
  EXPECT_EQ(m.at("visualEvidence"), false);
}

}  // namespace
}  // namespace halvesta::agent::knowledge
