// The agent-store services the formal write paths call: stale marking, draft items, the promotion
// gate and the proposal view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drafts.h"
#include "agent/promotion.h"
#include "agent/proposals.h"
#include "agent/store.h"
#include "support/project_store.h"

using namespace halvesta;
using halvesta::testing::ProjectStore;

TEST(MarkStaleTest, OnlyReviewReadyTasksOnAnotherBaseBecomeStaleWithTheirStep) {
  ProjectStore ps;
  ps.add_project("p");
  ps.add_project("other");
  ps.add_task("p", "old", "review_ready", 7);
  ps.add_task("p", "current", "review_ready", 8);
  ps.add_task("p", "ahead", "review_ready", 9);
  ps.add_task("p", "running", "running", 1);
  ps.add_task("other", "elsewhere", "review_ready", 1);
  {
    store::Lease db = ps.store().lease();
    store::Transaction tx(db);
    agent::mark_stale(db, "p", 8);
    tx.commit();
  }
  EXPECT_EQ(ps.scalar("SELECT group_concat(id || ':' || state, ',') FROM (SELECT id,state FROM agent_tasks ORDER BY id)"),
            "ahead:stale,current:review_ready,elsewhere:review_ready,old:stale,running:running");
  EXPECT_EQ(ps.scalar("SELECT reason FROM agent_tasks WHERE id='old'"), "正式项目已更新，草案需重新比较基线");
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM agent_steps"), "2");
  EXPECT_EQ(ps.scalar("SELECT kind || '|' || body_json || '|' || summary FROM agent_steps WHERE task_id='old'"),
            "state|{\"from\":\"review_ready\",\"to\":\"stale\"}|正式项目已更新，草案需重新比较基线");

  // Nothing left to mark writes nothing.
  {
    store::Lease db = ps.store().lease();
    agent::mark_stale(db, "p", 8);
  }
  EXPECT_EQ(ps.scalar("SELECT COUNT(*) FROM agent_steps"), "2");
}

TEST(DraftItemsTest, ReplacedItemsReadBackInPositionOrder) {
  ProjectStore ps;
  ps.add_project("p");
  ps.add_photos("p", {"a", "b", "c"});
  ps.add_task("p", "t", "review_ready", 1);
  ps.exec("INSERT INTO drafts VALUES('d','p','t','draft',1,1,'pending','s','x','x')");
  store::Lease db = ps.store().lease();
  agent::replace_items(db, "d", {{"c", "keep", 0, "first"}, {"a", "reject", 2, ""}, {"b", "undecided", 1, "r"}});
  EXPECT_THAT(agent::items(db, "d"),
              ::testing::ElementsAre(agent::DraftItem{"c", "keep", 0, "first"}, agent::DraftItem{"b", "undecided", 1, "r"},
                                     agent::DraftItem{"a", "reject", 2, ""}));
  agent::replace_items(db, "d", {{"a", "keep", 0, ""}});
  EXPECT_THAT(agent::items(db, "d"), ::testing::ElementsAre(agent::DraftItem{"a", "keep", 0, ""}));
  EXPECT_TRUE(agent::items(db, "missing").empty());
}

TEST(PromotionGateTest, StateFollowsTheCountingPromotions) {
  struct Case {
    std::vector<std::string> states;
    agent::PromotionState expected;
  } cases[] = {
      {{}, agent::PromotionState::Local},
      {{"aborted", "failed"}, agent::PromotionState::Local},
      {{"verifying"}, agent::PromotionState::Promoting},
      {{"pending", "failed"}, agent::PromotionState::Promoting},
      {{"completed", "pending"}, agent::PromotionState::Shared},
  };
  int n = 0;
  for (const auto& c : cases) {
    ProjectStore ps;
    ps.add_project("p");
    ps.add_project("q");
    ps.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
            "VALUES('other','q','me','completed',1,'x','x')");
    int rev = 0;
    for (const auto& s : c.states) {
      ++rev;
      ps.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
              "VALUES('r" + std::to_string(rev) + "','p','me','" + s + "'," + std::to_string(rev) + ",'x','x')");
    }
    store::Lease db = ps.store().lease();
    SCOPED_TRACE(n++);
    EXPECT_EQ(agent::local_state(db, "p"), c.expected);
  }
  EXPECT_EQ(agent::as_str(agent::PromotionState::Promoting), "local-promoting");
  AppError refusal = agent::authority_mismatch();
  EXPECT_EQ(refusal.code(), "AUTHORITY_MISMATCH");
  EXPECT_FALSE(refusal.retriable());
}

TEST(ProposalViewTest, ReadsOperationsInStoredOrderAndAMissingProposalIsADatabaseError) {
  ProjectStore ps;
  ps.add_project("p");
  ps.add_photos("p", {"a", "b"});
  ps.exec("INSERT INTO proposals(id,project_id,author,title,base_revision,state,approval_nonce,created_at,updated_at) "
          "VALUES('pr','p','me','t',3,'submitted','n','c','u');"
          "INSERT INTO proposal_operations VALUES('pr','z','b','add',0,'why');"
          "INSERT INTO proposal_operations(proposal_id,operation_id,photo_id,op) VALUES('pr','a','a','remove');");
  store::Lease db = ps.store().lease();
  agent::Proposal p = agent::view_tx(db, "pr");
  EXPECT_EQ(p.project_id, "p");
  EXPECT_FALSE(p.task_id);
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.state, "submitted");
  ASSERT_EQ(p.operations.size(), 2u);
  EXPECT_EQ(p.operations[0].operation_id, "z");
  EXPECT_EQ(p.operations[0].to_index, 0);
  EXPECT_EQ(p.operations[1].op, "remove");
  EXPECT_FALSE(p.operations[1].to_index);
  EXPECT_EQ(p.operations[1].reason, "");
  try {
    agent::view_tx(db, "nope");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "DATABASE");
    EXPECT_EQ(e.message(), "本地数据库操作失败：no rows returned by a query that expected to return at least one row");
  }
}
