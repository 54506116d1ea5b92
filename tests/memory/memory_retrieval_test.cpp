// Retrieval of hypotheses for a task: the project list, author memory from other local projects,
// the filter of stated preferences for a task, and saving a memory suggestion.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "bridges/preference_proposal.h"
#include "memory/memory.h"
#include "memory/memory_control.h"
#include "memory/memory_fixture.h"

namespace memory_retrieval_test {

using namespace halvesta;
using namespace halvesta::agent;
using halvesta::json::Value;

namespace {

// Keeps a running task `t` in project `p` and reaches retrieval in three ways: the project's own
// list for a goal, author memory from other projects, and the task's list, which draws on both.
class Retrieval : public halvesta::testing::MemoryFixture {
 protected:
  Retrieval() { db_.add_task("p", "t", "running", 1); }
  // The ranker is set through a free function and outlives the fixture, so it is taken out here.
  // Otherwise a lambda from one test would score the texts of the next.
  ~Retrieval() override { memory::set_semantic_ranker(nullptr); }
  void goal(const std::string& text) { db_.exec("UPDATE agent_tasks SET goal='" + text + "' WHERE id='t'"); }
  Task task() {
    store::Lease db = db_.store().lease();
    return load(db, "t");
  }
  Value for_goal(const std::string& goal_text, std::size_t limit = 10) {
    store::Lease db = db_.store().lease();
    return memory::retrievable_for_goal(db, "p", goal_text, limit);
  }
  // "id:reason" of every item.
  static std::string picked(const Value& result) {
    std::string out;
    for (const Value& h : result["hypotheses"])
      out += (out.empty() ? "" : ",") + std::to_string(h["memory_id"].get<std::int64_t>()) + ":" +
             h["retrieval_reason"].get<std::string>();
    return out;
  }
  std::vector<memory::HypothesisView> author(const std::string& goal_text) {
    store::Lease db = db_.store().lease();
    return memory::author_hypotheses(db, "p", goal_text, 10);
  }
  Value as_author(std::size_t limit) {
    // The task is loaded first because `task()` takes a lease of its own, which is given back
    // before the next one is taken. `for_task` and `filter` keep the same order.
    const Task t = task();
    store::Lease db = db_.store().lease();
    return memory::retrievable_author(db, t, limit);
  }
  Value for_task(std::size_t limit) {
    const Task t = task();
    store::Lease db = db_.store().lease();
    return memory::retrievable_for_task(db, t, limit);
  }
  void filter(Value& list) {
    const Task t = task();
    store::Lease db = db_.store().lease();
    preference_proposal::filter_for_task(db, t, list);
  }
  void cross_project_on() {
    // Goes through `execute` and not through SQL, since a settings row without its journal row
    // does not count as switched on.
    memory_control::execute(db_.store(), {"on", "p", memory_control::SetCrossProjectMemory{true}});
  }
};

}  // namespace

// Learning recomputes every list from the evidence, so the lists here come from real notes.
TEST_F(Retrieval, ABlankGoalRanksConfirmedThenEvidenceThenNewest) {
  const std::int64_t one = hypothesis(memory::learnt_statement("春天"), "confirmed");
  note("春天");
  // Unconfirmed with a single note. Neither this row nor the confirmed one without evidence below
  // may appear in the result.
  hypothesis(memory::learnt_statement("夏天"));
  note("夏天");
  hypothesis("「戊」", "confirmed");
  const std::int64_t off = hypothesis(memory::learnt_statement("白天"), "confirmed");
  note("白天"), note("白天");
  // Confirmed and backed by two notes, so the disabled flag is the one thing that keeps it out.
  db_.exec("UPDATE preference_hypotheses SET disabled_for_retrieval=1 WHERE id=" + std::to_string(off));
  note("秋天"), note("秋天"), note("冬天"), note("冬天"), note("冬天");
  const Value r = for_goal("  ");
  // Learning inside `for_goal` makes these two rows, so their ids can be read only after that
  // call. The expected order is the confirmed row with one note, then 冬天 with three notes, then 秋天
  // with two.
  const std::int64_t three = db_.scalar_int("SELECT id FROM preference_hypotheses WHERE statement LIKE '%冬天%'");
  const std::int64_t two = db_.scalar_int("SELECT id FROM preference_hypotheses WHERE statement LIKE '%秋天%'");
  EXPECT_EQ(picked(r), std::to_string(one) + ":confirmed_priority," + std::to_string(three) + ":evidence_priority," +
                           std::to_string(two) + ":evidence_priority");
  EXPECT_EQ(r["mode"], "evidence_backed");
  EXPECT_EQ(r["notice"], memory::kEvidenceBackedNotice);
  EXPECT_EQ(for_goal("", 2)["hypotheses"].size(), 2u);
}

TEST_F(Retrieval, AStatementKeyIsTakenOnceAndBlockedByACorrection) {
  const std::int64_t bare = hypothesis("「暖色」", "confirmed");
  hypothesis("「暖色」（夜景）", "confirmed");
  note("暖色");
  // Both statements have the keyword 暖色 between their first brackets, so they count as one and a
  // single item is returned.
  EXPECT_EQ(for_goal("")["hypotheses"].size(), 1u);
  db_.exec("UPDATE preference_hypotheses SET status='corrected' WHERE id=" + std::to_string(bare));
  // The second statement is still confirmed, but the correction of the first blocks the key they
  // share.
  EXPECT_EQ(for_goal("")["hypotheses"].size(), 0u);
}

TEST_F(Retrieval, KeywordAndSimilaritySignalsRankBeforeUnscoredOnes) {
  note("暖色"), note("暖色"), note("冷调"), note("冷调"), note("夜景"), note("夜景");
  // A fixed scorer: 0.5 for texts with 冷调 and no score for the others. `keys` runs parallel to
  // `texts`, and the scores are returned by key.
  memory::set_semantic_ranker([](std::string_view, const std::vector<std::string>& texts,
                                 const std::vector<std::string>& keys, std::uint32_t budget) {
    EXPECT_EQ(budget, 300u);
    std::map<std::string, std::optional<double>> out;
    for (std::size_t i = 0; i < texts.size(); ++i)
      out[keys[i]] = texts[i].find("冷调") != std::string::npos ? std::optional<double>(0.5) : std::nullopt;
    return out;
  });
  // The goal contains 暖色, so that row leads by keyword. 冷调 follows by its similarity score, and
  // 夜景, with neither signal, comes last. Evidence cannot decide this order, as the three have two
  // notes each.
  const Value r = for_goal("想要暖色");
  ASSERT_EQ(r["hypotheses"].size(), 3u);
  EXPECT_EQ(r["hypotheses"][0]["statement"], memory::learnt_statement("暖色"));
  EXPECT_EQ(r["hypotheses"][0]["retrieval_reason"], "keyword_ranked");
  EXPECT_EQ(r["hypotheses"][1]["retrieval_reason"], "semantic_ranked");
  EXPECT_EQ(r["hypotheses"][2]["retrieval_reason"], "evidence_priority");
  memory::set_semantic_ranker(nullptr);
  EXPECT_EQ(for_goal("想要暖色")["hypotheses"][1]["retrieval_reason"], "evidence_priority");
}

TEST_F(Retrieval, AuthorMemoryOffersOtherProjectsConfirmedHypotheses) {
  db_.add_project("r");
  hypothesis("「暖色」", "confirmed", "[]", "q");
  note("暖色", "keep", "q");
  // Two notes here against one in `q`: for a keyword found in both projects, the better supported
  // row is the one offered.
  const std::int64_t r_warm = hypothesis("「暖色」", "confirmed", "[]", "r");
  note("暖色", "keep", "r"), note("暖色", "keep", "r");
  const std::int64_t r_night = hypothesis("「夜景」", "confirmed", "[]", "r");
  note("夜景", "keep", "r");
  // Two notes, but unconfirmed, which is not enough to be offered to another project.
  hypothesis("「冷调」", "unconfirmed", "[]", "q");
  note("冷调", "keep", "q"), note("冷调", "keep", "q");
  EXPECT_TRUE(author("").empty());  // the switch is off
  EXPECT_EQ(error_of([&] { as_author(5); }),
            "PERMISSION_DENIED 跨项目记忆仅供明确授权的本地离线任务使用");
  cross_project_on();
  const auto offered = author("");
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].id, r_warm);
  EXPECT_EQ(offered[0].scope, "cross_project");
  EXPECT_EQ(offered[1].id, r_night);
  // A goal that is not blank but yields no term matches nothing, unlike the empty goal, which
  // lists by priority.
  EXPECT_TRUE(author("！").empty());
  EXPECT_EQ(author("夜景").size(), 1u);
  goal("夜景");
  const Value item = as_author(5)["hypotheses"][0];
  EXPECT_EQ(item["retrieval_reason"], "author_keyword_ranked");
  EXPECT_EQ(item["source_project_id"], "r");
  EXPECT_EQ(item["scope"], "cross_project");
  // A keyword retired in the current project keeps it out everywhere; so does a tombstone.
  hypothesis("「暖色」", "retired", "[]", "p");
  EXPECT_EQ(author("").size(), 1u);
  // The tombstone lies in `q` and the hypothesis in `r`: a deletion in one project keeps the
  // keyword of another out as well.
  db_.exec("INSERT INTO memory_tombstones(project_id,kind,ref_key,created_at) VALUES('q','hypothesis','夜景','t')");
  EXPECT_TRUE(author("").empty());
  db_.exec("UPDATE agent_tasks SET provider_id='openai'");
  EXPECT_EQ(error_of([&] { as_author(5); }),
            "PERMISSION_DENIED 跨项目记忆仅供明确授权的本地离线任务使用");
}

TEST_F(Retrieval, ATasksListIsToppedUpWithDistinctAuthorKeywords) {
  db_.add_project("r");
  hypothesis("「暖色」", "confirmed", "[]", "p");
  note("暖色", "keep", "p");
  for (const char* project : {"q", "r"})
    for (const char* term : {"暖色", "夜景"}) {
      hypothesis(std::string("「") + term + "」", "confirmed", "[]", project);
      note(term, "keep", project);
    }
  goal(" ");
  cross_project_on();
  // Three places but two items: 暖色 is taken by the project's own row, and 夜景 is added once
  // although two projects offer it.
  const Value r = for_task(3);
  ASSERT_EQ(r["hypotheses"].size(), 2u);
  EXPECT_EQ(r["hypotheses"][0]["source_project_id"], "p");
  EXPECT_EQ(r["hypotheses"][1]["statement"], "「夜景」");
  EXPECT_EQ(r["hypotheses"][1]["source_project_id"], "r");
  EXPECT_EQ(r["hypotheses"][1]["retrieval_reason"], "confirmed_author_priority");
  EXPECT_EQ(r["mode"], "evidence_backed");
  EXPECT_EQ(for_task(1)["hypotheses"].size(), 1u);
}

TEST_F(Retrieval, StatedPreferencesOfAnotherAccountOrOutsidePhotosAreHidden) {
  db_.exec("UPDATE agent_tasks SET allowed_ids_json='[\"a\"]'");
  auto stated = [&](const Value& owner, const Value& photos) {
    const std::int64_t e = evidence("note", {{"explicitPreference", true}, {"note", "x"}, {"owner", owner}, {"photoIds", photos}});
    return Value{{"evidence_ids", Value::array({e})}, {"id", e}};
  };
  // Braced elements are evaluated left to right, so the evidence ids are 1 to 5. Entry 2 falls by
  // its owner and entry 3 by photo `b`, which the task does not allow. Entry 4 names no photos and
  // the last is not a stated preference, so both stay with entry 1.
  Value list = {{"hypotheses", Value::array({stated(nullptr, Value::array({"a"})), stated("other", Value::array()),
                                             stated(nullptr, Value::array({"b"})), stated(nullptr, nullptr),
                                             Value{{"evidence_ids", Value::array({keep("暖色")})}}})}};
  filter(list);
  ASSERT_EQ(list["hypotheses"].size(), 3u);
  EXPECT_EQ(list["hypotheses"][0]["id"], 1);
  EXPECT_EQ(list["hypotheses"][1]["id"], 4);
  // An object without the list gets an empty one, so a caller can read `hypotheses` afterwards
  // without a check.
  Value odd = Value::object();
  filter(odd);
  EXPECT_EQ(odd["hypotheses"], Value::array());
}

TEST_F(Retrieval, SavingASuggestionLetsTheDatabaseChooseTheIds) {
  db_.exec(R"(INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('t','conversation_context','{"owner":"acct","recipient":"r","promptSha256":"x","focusPhotoIds":[],"history":[]}','t'))");
  db_.exec(R"(INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('t','preference_proposal',)"
           R"('{"applicability":"夜景","id":"s1","photoIds":["a"],"sources":[]}','有一条偏好建议等待确认','t'))");
  auto confirm = [&](const std::optional<std::string>& statement, const std::optional<std::string>& account,
                     const std::string& proposal = "s1", const std::string& project = "p") {
    return error_of([&] {
      store::Lease db = db_.store().lease();
      // Turning a false result into an error lets one text comparison cover refusals and calls
      // that save nothing. The space in `UNCHANGED ` comes from joining the code to the empty
      // message.
      if (!preference_proposal::confirm(db, project, "t", proposal, statement, account)) throw AppError("UNCHANGED", "");
    });
  };
  EXPECT_EQ(confirm("x", "acct", "s1", "q"), "PERMISSION_DENIED 记忆建议不属于本项目");
  EXPECT_EQ(confirm("x", std::nullopt), "AUTH_REQUIRED 账户已改变，请重新打开这条建议");
  EXPECT_EQ(confirm("x", "acct", "s2"), "NOT_FOUND 记忆建议不存在");
  EXPECT_EQ(confirm(std::nullopt, "acct"), "UNCHANGED ");
  EXPECT_EQ(confirm("   ", "acct"), "VALIDATION_ERROR 偏好说明须为 1–500 字符");
  // The newest hypothesis was deleted: a saved suggestion must not take its id.
  const std::int64_t kept = hypothesis("「甲」");
  const std::int64_t gone = hypothesis("「乙」");
  memory_control::execute(db_.store(), {"del", "p", memory_control::DeleteHypothesis{gone}});
  EXPECT_EQ(memory_control::execute(db_.store(), {"rem", "p", memory_control::RememberPreference{"t", "s1", " 夜景偏暖 ", "acct"}})
                .changed,
            true);
  const std::int64_t saved = db_.scalar_int("SELECT MAX(id) FROM preference_hypotheses");
  // Taking the largest remaining id plus one would give `gone` again here, and an older reference
  // to the deleted row would then point at the new one.
  EXPECT_GT(saved, gone);
  EXPECT_GT(gone, kept);
  EXPECT_EQ(db_.scalar("SELECT statement||status||evidence_ids_json FROM preference_hypotheses WHERE id=" + std::to_string(saved)),
            "夜景偏暖confirmed[" + db_.scalar("SELECT MAX(id) FROM preference_evidence") + "]");
  // The evidence names the hypothesis and the hypothesis lists the evidence, so each row holds an
  // id that the database gave to the other. The note is stored trimmed.
  EXPECT_EQ(db_.scalar("SELECT detail_json FROM preference_evidence ORDER BY id DESC LIMIT 1"),
            R"({"applicability":"夜景","explicitPreference":true,"hypothesisId":)" + std::to_string(saved) +
                R"(,"note":"夜景偏暖","owner":"acct","photoIds":["a"],"proposalId":"s1","scope":"project_local","sources":[],"taskId":"t"})");
  // A fresh request id with another text: the suggestion is already saved, so the command itself
  // reports no change and the journal plays no part.
  EXPECT_EQ(memory_control::execute(db_.store(), {"rem2", "p", memory_control::RememberPreference{"t", "s1", "别的", "acct"}})
                .changed,
            false);
  store::Lease db = db_.store().lease();
  EXPECT_EQ(memory::row_view(db, saved).origin, "user_stated");
}

}  // namespace memory_retrieval_test
