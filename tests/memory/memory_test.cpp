// The shown forms and loaders of preference memory, hypothesis learning, the projection and the
// trace view of retrieval items.
#include <gtest/gtest.h>

#include "memory/memory.h"
#include "memory/memory_fixture.h"
#include "store/json_text.h"

namespace memory_test {

using namespace halvesta;
using namespace halvesta::agent;
using halvesta::json::Value;

namespace {

// Adds learning and reading helpers to the shared fixture. Each helper takes a lease for one call,
// so learning and the later reads meet only in the database, as separate requests would.
class Memory : public halvesta::testing::MemoryFixture {
 protected:
  void learn(const std::string& project = "p") {
    store::Lease db = db_.store().lease();
    memory::materialize(db, project);
  }
  std::vector<memory::HypothesisView> hypotheses(const std::string& project = "p") {
    store::Lease db = db_.store().lease();
    return memory::load_hypotheses(db, project);
  }
  // Joins the keys in load order, newest first, so a comparison checks both which terms were
  // learnt and the order in which they were added. Explanations after a statement are cut off by
  // statement_key.
  std::string statements() {
    std::string out;
    for (const auto& h : hypotheses()) out += (out.empty() ? "" : ",") + std::string(memory::statement_key(h.statement));
    return out;
  }
  // Built with the learner's own function, so the tests follow its wording.
  const std::string warm = memory::learnt_statement("暖色");
};

}  // namespace

TEST_F(Memory, ViewsKeepTheirDeclaredOrderAndOrigins) {
  const std::int64_t e1 = keep("暖色");
  const std::int64_t stated = hypothesis("我喜欢低饱和", "retired");
  // The link is made from the evidence side: this row names the hypothesis, which makes its origin
  // user_stated although its status is retired.
  evidence("note", {{"explicitPreference", true}, {"hypothesisId", stated}, {"note", "我喜欢低饱和"}});
  const std::int64_t confirmed = hypothesis("「夜景」", "confirmed", "[1]");
  // An evidence list that cannot be parsed reads as empty and does not stop the load.
  const std::int64_t learnt = hypothesis("「冷色」", "corrected", "not json");
  // Breaks the stored detail of the first row, which is then shown as null below.
  db_.exec("UPDATE preference_evidence SET detail_json='{' WHERE id=" + std::to_string(e1));
  // A cross_project row is left out of the project's list, hence three entries, but row_view still
  // finds it by id. It is the second insert after confirmed, so its id is confirmed + 2.
  db_.exec("INSERT INTO preference_hypotheses(project_id,scope,statement,created_at,updated_at) VALUES('p','cross_project','x','t','t')");
  store::Lease db = db_.store().lease();
  const auto list = memory::load_hypotheses(db, "p");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, learnt);
  EXPECT_EQ(list[0].origin, "rule_inferred");
  EXPECT_TRUE(list[0].evidenceIds.empty());
  EXPECT_EQ(list[1].origin, "user_confirmed");
  EXPECT_EQ(list[2].origin, "user_stated");
  EXPECT_EQ(memory::row_view(db, confirmed + 2).scope, "cross_project");
  // The text form writes fields in declared order and is compared byte for byte, so reordering the
  // fields changes this output.
  EXPECT_EQ(json::write(memory::text(list[1])),
            R"({"id":)" + std::to_string(confirmed) +
                R"(,"projectId":"p","scope":"project_local","origin":"user_confirmed","statement":"「夜景」","evidenceIds":[1],)"
                R"("counterexampleIds":[],"status":"confirmed","confidence":"tentative","userCorrection":null,"disabled":false,)"
                R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:00+00:00"})");
  const auto evidence = memory::load_evidence(db, "p");
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(json::write(memory::text(evidence[1])),
            R"({"id":1,"projectId":"p","photoId":null,"kind":"keep","detail":null,"createdAt":"2026-01-01T00:00:00+00:00","excluded":false})");
  EXPECT_TRUE(memory::load_evidence(db, "q").empty());
  // Only the first eight characters, the start of the error code, are compared, since the rest of
  // the message is not fixed here.
  EXPECT_EQ(error_of([&] { memory::row_view(db, 999); }).substr(0, 8), "DATABASE");
}

TEST_F(Memory, AStatedHypothesisWhoseEvidenceIsExcludedFallsThrough) {
  const std::int64_t h = hypothesis("我喜欢低饱和", "confirmed", "[1]");
  const std::int64_t e = evidence("note", {{"explicitPreference", true}, {"hypothesisId", h}, {"note", "x"}});
  EXPECT_EQ(hypotheses()[0].origin, "user_stated");
  // Once its explicit evidence is excluded, the hypothesis no longer counts as stated, and its
  // confirmed status decides the origin instead.
  exclude(e);
  EXPECT_EQ(hypotheses()[0].origin, "user_confirmed");
}

TEST(MemoryRecords, StatementKeyCutsAtTheFirstExplanation) {
  // The cut comes only where a full-width bracket directly follows the closing quote. A half-width
  // bracket or a space in between leaves the statement whole, and with two explanations the first
  // one decides.
  const std::pair<const char*, const char*> cases[] = {
      {"「暖色」（因为夜景）", "「暖色」"},
      {"「暖色」(half)", "「暖色」(half)"},
      {"「暖色」 （space）", "「暖色」 （space）"},
      {"「a」（1）「b」（2）", "「a」"},
      {"plain", "plain"},
  };
  for (const auto& [s, key] : cases) EXPECT_EQ(memory::statement_key(s), key) << s;
}

TEST(MemoryRecords, SummaryCarriesReferencesOfItsOwnProject) {
  memory::HypothesisView h;
  h.id = 4;
  h.projectId = "p";
  h.scope = "project_local";
  h.origin = "rule_inferred";
  h.statement = "s";
  // Deliberately not ascending: both the ids and the references must keep the order of the view.
  h.evidenceIds = {9, 3};
  h.status = "unconfirmed";
  h.confidence = "tentative";
  // The canonical form sorts keys, unlike the declared order of the text form. Each reference
  // pairs an id with the hypothesis's own project.
  EXPECT_EQ(json::canonical(memory::summary(h)),
            R"({"confidence":"tentative","counterexample_ids":[],"counterexample_refs":[],"evidence_ids":[9,3],)"
            R"("evidence_refs":[{"evidence_id":9,"project_id":"p"},{"evidence_id":3,"project_id":"p"}],"memory_id":4,)"
            R"("origin":"rule_inferred","scope":"project_local","source_project_id":"p","statement":"s",)"
            R"("status":"unconfirmed","user_correction":null})");
}

TEST_F(Memory, TwoExplanationsOfATermAreLearntNewestFirst) {
  const std::int64_t a = keep("偏爱暖色的夜景");
  const std::int64_t b = note("暖色");
  keep("两张暖色");  // a decision whose joined notes name the term once
  learn();
  auto list = hypotheses();
  ASSERT_FALSE(list.empty());
  // Looked up by statement because the same notes could also yield other terms.
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.statement == warm; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->status, "unconfirmed");
  // The list holds evidence rows, newest first: the last keep is b + 1, then the note b, then a.
  EXPECT_EQ(it->evidenceIds, (std::vector<std::int64_t>{b + 1, b, a}));
  const std::int64_t c = note("暖色");
  learn();
  // Uses the position found before the second pass. This works because that pass extends the
  // existing hypothesis and does not insert a second one for the same term.
  EXPECT_EQ(hypotheses()[std::distance(list.begin(), it)].evidenceIds.front(), c);
}

TEST_F(Memory, TheTermRulesOfLearning) {
  struct Case {
    const char* name;
    std::function<void()> record;
    const char* learnt;  // statement keys, newest first
  };
  // A term needs two supporting evidence rows. Most cases below arrange for one of two rows not to
  // count, so an empty result shows which kind of text was ignored. In the Latin case the notes
  // share ar and rm, while wa occurs once and is not learnt; rm was added after ar and so comes
  // first.
  const Case cases[] = {
      {"one decision on two photos is one row",
       [&] {
         // Two notes inside one decision still make one row, so the count is 1.
         evidence("keep", {{"notes", Value::array({{{"note", "暖色"}, {"photo_id", "a"}}, {{"note", "暖色"}, {"photo_id", "b"}}})},
                           {"status", "keep"}});
       },
       ""},
      {"a keep note and a reject note",
       [&] {
         // The reject note speaks against the term, which leaves one supporting row.
         keep("暖色");
         evidence("reject", {{"notes", Value::array({{{"note", "暖色"}, {"photo_id", "a"}}})}, {"status", "reject"}});
       },
       ""},
      {"notes are joined with a space",
       [&] {
         // Recorded twice so that the number of rows is not what prevents learning: the joined
         // text is 暖 色, and the space keeps the two characters from forming a pair.
         for (int i = 0; i < 2; ++i)
           evidence("keep", {{"notes", Value::array({{{"note", "暖"}, {"photo_id", "a"}}, {{"note", "色"}, {"photo_id", "b"}}})},
                             {"status", "keep"}});
       },
       ""},
      {"a note on a rejected photo is counter evidence", [&] { note("暖色", "reject"), note("暖色", "reject"); }, ""},
      {"an uncertain comparison adds nothing",
       [&] {
         // Leaves the single note below as the only support, one short of two.
         evidence("comparison", {{"preference", "uncertain"}, {"reason", "暖色"}});
         note("暖色");
       },
       ""},
      {"a decided comparison's reason supports",
       [&] {
         // The reason of the decided comparison and the note together reach two.
         evidence("comparison", {{"preference", "left"}, {"reason", "暖色"}});
         note("暖色");
       },
       "本项目多次人工判断的说明中出现「暖色」"},
      {"drafts carry no text", [&] { evidence("draft_apply", {{"draft_id", "暖色"}}), evidence("draft_reject", {{"draft_id", "暖色"}}); }, ""},
      {"Latin pairs are terms", [&] { note("Warm"), note("arm"); },
       "本项目多次人工判断的说明中出现「rm」,本项目多次人工判断的说明中出现「ar」"},
      {"stated preferences are never learnt from",
       [&] {
         // The ids name no existing hypothesis. The rows are skipped because they are marked as
         // explicit preferences, not because a matching hypothesis was found.
         evidence("note", {{"explicitPreference", true}, {"hypothesisId", 99}, {"note", "暖色"}});
         evidence("note", {{"explicitPreference", true}, {"hypothesisId", 98}, {"note", "暖色"}});
       },
       ""},
  };
  for (const Case& c : cases) {
    // Every case starts from empty tables; rows left by an earlier case would add to the counts of
    // the next.
    db_.exec("DELETE FROM memory_search; DELETE FROM preference_hypotheses; DELETE FROM preference_evidence;");
    c.record();
    learn();
    EXPECT_EQ(statements(), c.learnt) << c.name;
  }
}

TEST_F(Memory, CounterEvidenceIsListedAndDoesNotStopLearning) {
  note("暖色"), note("暖色");
  std::vector<std::int64_t> against;
  // Inserting at the front builds the newest-first order in which the list is expected. Five rows
  // against and two in favour still leave the term learnt.
  for (int i = 0; i < 5; ++i) against.insert(against.begin(), note("暖色", "reject"));
  learn();
  ASSERT_EQ(hypotheses().size(), 1u);
  EXPECT_EQ(hypotheses()[0].counterexampleIds, against);
}

TEST_F(Memory, APassAddsAtMostTheTopFiveCandidates) {
  // Six candidates of equal count; the first five in byte order already have hypotheses.
  for (const char* t : {"aa", "bb", "cc", "dd", "ee", "ff"}) note(t), note(t);
  // The existing hypotheses are retired but still hold their places among the top five.
  for (const char* t : {"aa", "bb", "cc", "dd", "ee"}) hypothesis(memory::learnt_statement(t), "retired");
  learn();
  // It stays at five because the candidates are cut to five before those already known are
  // dropped. In the other order, ff would have been added as a sixth.
  EXPECT_EQ(hypotheses().size(), 5u);
}

TEST_F(Memory, DeletedCorrectedAndRetiredTermsAreNotLearntAgain) {
  note("暖色"), note("暖色"), note("冷调"), note("冷调");
  // The user's addition follows in full-width brackets, so the statement key still equals the
  // learnt statement and the term counts as known.
  hypothesis(memory::learnt_statement("冷调") + "（用户说明）", "corrected");
  // The tombstone is keyed by the bare term, not by the whole statement.
  db_.exec("INSERT INTO memory_tombstones(project_id,kind,ref_key,created_at) VALUES('p','hypothesis','暖色','t')");
  learn();
  EXPECT_EQ(statements(), "本项目多次人工判断的说明中出现「冷调」");
}

TEST_F(Memory, AFailedTombstoneReadFailsThePass) {
  note("暖色"), note("暖色");
  db_.exec("DROP TABLE memory_tombstones");
  // The error has to surface: if a failed read passed for an empty list, terms the user deleted
  // could be learnt again.
  EXPECT_EQ(error_of([&] { learn(); }).substr(0, 8), "DATABASE");
}

TEST_F(Memory, ExclusionShortensTheListsAndNothingIsWrittenOnUnchangedData) {
  const std::int64_t a = note("暖色");
  const std::int64_t b = note("暖色");
  learn();
  const std::string before = memory_dump();
  learn();
  // A second pass over the same data must leave the dump identical, so repeated reads that trigger
  // learning do not alter rows.
  EXPECT_EQ(memory_dump(), before);
  exclude(a);
  learn();
  // One row is fewer than a new hypothesis needs, yet an existing one stays and only its list
  // shrinks.
  EXPECT_EQ(hypotheses()[0].evidenceIds, (std::vector<std::int64_t>{b}));
  exclude(b);
  learn();
  EXPECT_TRUE(hypotheses()[0].evidenceIds.empty());
  EXPECT_EQ(hypotheses()[0].status, "unconfirmed");
  // Exclusion is kept apart from the evidence rows, so clearing that state brings both ids back on
  // the next pass.
  db_.exec("DELETE FROM memory_evidence_state");
  learn();
  EXPECT_EQ(hypotheses()[0].evidenceIds, (std::vector<std::int64_t>{b, a}));
}

TEST_F(Memory, AStatedHypothesisKeepsItsOwnExplicitEvidence) {
  const std::int64_t h = hypothesis("我喜欢低饱和", "confirmed", "[]");
  const std::int64_t e1 = evidence("note", {{"explicitPreference", true}, {"hypothesisId", h}, {"note", "x"}});
  const std::int64_t e2 = evidence("note", {{"explicitPreference", true}, {"hypothesisId", h}, {"note", "y"}});
  learn();
  // The list was stored empty. Learning fills it from the rows that name this hypothesis, not from
  // terms found in their text.
  EXPECT_EQ(hypotheses()[0].evidenceIds, (std::vector<std::int64_t>{e2, e1}));
  exclude(e2), exclude(e1);
  learn();
  EXPECT_TRUE(hypotheses()[0].evidenceIds.empty());
}

TEST_F(Memory, TheProjectionLearnsFiltersAndCommits) {
  note("暖色"), note("暖色"), note("冷调"), note("冷调");
  // Cuts the text to 401 ASCII characters, one over the limit of 400.
  EXPECT_EQ(error_of([&] { memory::projection_for_query(db_.store(), "p", std::string(401 * 3, 'x').substr(0, 401)); }),
            "VALIDATION_ERROR 检索词过长");
  std::string chinese;
  for (int i = 0; i < 400; ++i) chinese += "色";
  // These 400 characters take 1200 bytes in UTF-8 and are accepted, so the limit counts characters
  // and not bytes.
  EXPECT_NO_THROW(memory::projection_for_query(db_.store(), "p", chinese));
  EXPECT_EQ(error_of([&] { memory::projection_for_query(db_.store(), "p", chinese + "色"); }), "VALIDATION_ERROR 检索词过长");
  EXPECT_EQ(error_of([&] { memory::projection_for_query(db_.store(), "nope", ""); }), "NOT_FOUND 项目不存在");
  db_.exec("UPDATE projects SET deleted_at='t' WHERE id='q'");
  // A deleted project gives the same answer as one that never existed.
  EXPECT_EQ(error_of([&] { memory::projection_for_query(db_.store(), "q", ""); }), "NOT_FOUND 项目不存在");
  // No learning pass was run before this call; the projection runs one itself, which is why two
  // hypotheses are already there.
  const json::Ordered all = memory::projection_for_query(db_.store(), "p", "");
  EXPECT_EQ(all["hypotheses"].size(), 2u);
  EXPECT_EQ(all["evidence"].size(), 4u);
  EXPECT_EQ(all["notice"], memory::kProjectionNotice);
  EXPECT_EQ(all["crossProjectEnabled"], false);
  EXPECT_EQ(all["authorHypotheses"], json::Ordered::array());
  EXPECT_EQ(all["authorMemoryNotice"], memory::kAuthorMemoryNotice);
  // The query shares the pair 暖色 with one statement and nothing with 冷调, so one hypothesis
  // remains.
  const json::Ordered warm_only = memory::projection_for_query(db_.store(), "p", "Warm tones, 暖色调!");
  ASSERT_EQ(warm_only["hypotheses"].size(), 1u);
  EXPECT_EQ(warm_only["hypotheses"][0]["statement"], warm);
  // A single character matches no hypothesis, although 色 occurs in one of the statements. The
  // evidence list is not filtered by the query and keeps all four rows.
  EXPECT_EQ(memory::projection_for_query(db_.store(), "p", "色")["hypotheses"].size(), 0u);
  EXPECT_EQ(memory::projection_for_query(db_.store(), "p", "色")["evidence"].size(), 4u);
  // A query of spaces behaves like an empty one and does not filter.
  EXPECT_EQ(memory::projection_for_query(db_.store(), "p", "   ")["hypotheses"].size(), 2u);
}

TEST_F(Memory, TheProjectionShowsTheSourceLimitAsItsNotice) {
  db_.exec("INSERT INTO memory_scope_settings VALUES('local',1,'t')");
  db_.exec(R"(INSERT INTO memory_commands VALUES('s','p','f','{"type":"SetCrossProjectMemory","enabled":true}',1,'{}','t'))");
  for (int i = 0; i < 100; ++i) db_.add_project("z" + std::to_string(i));
  // Too many sources do not make the projection fail. The project's own memory is still returned,
  // the author list is empty, and the message of the limit error takes the place of the usual
  // notice.
  const json::Ordered over = memory::projection_for_query(db_.store(), "p", "");
  EXPECT_EQ(over["crossProjectEnabled"], true);
  EXPECT_EQ(over["authorHypotheses"], json::Ordered::array());
  EXPECT_EQ(over["authorMemoryNotice"], "本地来源项目超过 100 个；请关闭跨项目记忆后重新委托");
}

TEST(MemoryTrace, ReadTraceTurnsItemsIntoCamelCaseEntries) {
  EXPECT_EQ(memory::read_trace(Value::object()), Value::array());
  Value items = Value::array();
  for (int i = 0; i < 15; ++i) items.push_back({{"memory_id", i}});
  // Fifteen items are cut to the first ten.
  EXPECT_EQ(memory::read_trace(items).size(), 10u);
  Value refs = Value::array();
  // Odd ids belong to p and even ones to q. With p as the source project, 75 of the 150 qualify,
  // of which 50 are kept, so the first id is 1 and the truncation mark is set.
  for (int i = 0; i < 150; ++i) refs.push_back({{"evidence_id", i}, {"project_id", i % 2 ? "p" : "q"}});
  const Value item = {{"evidence_refs", refs}, {"memory_id", 4},        {"origin", "rule_inferred"},
                      {"retrieval_reason", "keyword_ranked"},      {"scope", "project_local"},
                      {"source_project_id", "p"},                  {"statement", "「暖色」"},
                      {"status", "unconfirmed"}};
  const Value entry = memory::read_trace(Value::array({item}))[0];
  EXPECT_EQ(entry["evidenceIds"].size(), 50u);
  EXPECT_EQ(entry["evidenceIds"][0], 1);
  EXPECT_EQ(entry["evidenceRefsTruncated"], true);
  EXPECT_EQ(entry["selectionReason"], "keyword_ranked");
  // The entry holds a hash of the statement, which later allows a comparison with the current
  // text.
  EXPECT_EQ(entry["statementSha256"], store::fingerprint(Value("「暖色」")));
  // Missing fields become null and do not fail. A statement that is not a string gets no hash
  // either.
  const Value bare = memory::read_trace(Value::array({{{"statement", 5}}}))[0];
  EXPECT_TRUE(bare["evidenceIds"].is_null());
  EXPECT_EQ(bare["evidenceRefsTruncated"], false);
  EXPECT_TRUE(bare["statementSha256"].is_null());
  EXPECT_TRUE(bare["memoryId"].is_null());
}

}  // namespace memory_test
