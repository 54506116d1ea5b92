/*
 * Follows a proposal through its life in the store: agent::create_tx writes a draft with its
 * operations, agent::transition submits it, and agent::list returns a project's proposals as JSON.
 * Two revisions are in play and must not be confused: base_revision has to equal the project's
 * revision at creation, while the expected value given to transition is the proposal's own
 * revision, which starts at 1. Operation::from_json is also tested alone, since it decides which
 * operation lists are well formed.
 */
#include "bridges/records/proposals.h"

#include <string>
#include <vector>

#include "agent/agent_fixture.h"
#include "store/domain.h"

namespace proposals_test {

using namespace halvesta;
using agent::Operation;
using agent::Proposal;
using json::Value;

namespace {

// Operations come in as JSON text, so a case can hand over a list of the wrong shape that the
// Operation type could not express.
Value payload(std::int64_t base, const std::string& title, const char* operations) {
  Value p = Value::object();
  p["base_revision"] = base;
  p["title"] = title;
  p["operations"] = json::parse(operations);
  return p;
}

// The ids are out of sequence, so operations returned sorted by id would be caught. The remove has
// neither an index nor a reason, which covers both defaults.
const char* const kOps = R"([{"operation_id":"o2","photo_id":"p2","op":"move","to_index":0,"reason":"pace"},
                              {"operation_id":"o1","photo_id":"p1","op":"remove"},
                              {"operation_id":"o3","photo_id":"p3","op":"add","to_index":1}])";

// Besides code and message, the error must carry no current revision, and this holds for the
// REVISION_CONFLICT cases too.
void expect_error(const std::function<void()>& call, const char* code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
    EXPECT_FALSE(e.current_revision().has_value());
  }
}

}  // namespace

class ProposalsTest : public halvesta::testing::AgentStoreTest {
 protected:
  Proposal create(const Value& p, const std::string& author = "user:local-owner") {
    return in_tx([&](store::Lease& db) { return agent::create_tx(db, "proj-1", author, p); });
  }
  // Expected is the revision of the proposal the caller last saw, not that of the project.
  Proposal submit(const std::string& id, std::int64_t expected, const std::string& project = "proj-1") {
    return in_tx([&](store::Lease& db) { return agent::transition(db, project, id, expected); });
  }
};

TEST_F(ProposalsTest, CreateWritesADraftWithItsOperationsInOrder) {
  // 200 characters as given and 198 once trimmed. The author below is padded as well and is
  // trimmed the same way.
  const std::string title = " " + std::string(198, 't') + " ";
  const Proposal p = create(payload(4, title, kOps), " user:local-owner ");
  EXPECT_EQ(p.project_id, "proj-1");
  EXPECT_FALSE(p.task_id.has_value());
  EXPECT_EQ(p.author, "user:local-owner");
  EXPECT_EQ(p.title, std::string(198, 't'));
  EXPECT_EQ(p.base_revision, 4);
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.state, "draft");
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_NE(p.approval_nonce, p.id);
  ASSERT_EQ(p.operations.size(), 3u);
  EXPECT_EQ(p.operations[0].operation_id, "o2");
  EXPECT_EQ(p.operations[0].reason, "pace");
  EXPECT_EQ(p.operations[1].operation_id, "o1");
  EXPECT_FALSE(p.operations[1].to_index.has_value());
  EXPECT_EQ(p.operations[1].reason, "");
  EXPECT_EQ(p.operations[2].to_index, 1);

  // The same operations may be proposed twice: operation ids may repeat across proposals, and each
  // proposal gets its own id and nonce.
  const Proposal again = create(payload(4, "Same", kOps));
  EXPECT_NE(again.id, p.id);
  EXPECT_NE(again.approval_nonce, p.approval_nonce);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 2);
  EXPECT_EQ(count("SELECT revision FROM projects WHERE id='proj-1'"), 4);  // proposals leave the revision alone
}

TEST_F(ProposalsTest, CreateRefusalsWriteNothing) {
  std::string many = "[";
  // 201 operations, one over the maximum. Their op "x" is invalid too, so the expected message
  // shows that the count is checked before the operation types.
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"operation_id":"o","photo_id":"p1","op":"x"})";
  many += "]";
  struct Case {
    Value payload;
    const char* code;
    const char* message;
  };
  // Several cases pin down which fault is reported. In the list with "swap", the move after it
  // lacks an index, but the unknown type is what comes back. A null reason makes the structure
  // invalid, whereas a null to_index passes as absent and is refused later, because move needs
  // one. q1 belongs to the other project, so one foreign photo rejects the whole proposal. The
  // last case is based on revision 3 while the project is at 4.
  const Case cases[] = {
      {payload(4, "T", R"({"operation_id":"o1"})"), "VALIDATION_ERROR", "操作列表结构不合法"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1"}])"), "VALIDATION_ERROR", "操作列表结构不合法"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1","op":"add","to_index":1.5}])"), "VALIDATION_ERROR",
       "操作列表结构不合法"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1","op":"remove","reason":null}])"), "VALIDATION_ERROR",
       "操作列表结构不合法"},
      {payload(4, "T", R"([5])"), "VALIDATION_ERROR", "操作列表结构不合法"},
      {payload(4, "T", "[]"), "VALIDATION_ERROR", "提案须含 1–200 个操作"},
      {payload(4, "T", many.c_str()), "VALIDATION_ERROR", "提案须含 1–200 个操作"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1","op":"remove"},
                           {"operation_id":"o2","photo_id":"p1","op":"swap"},
                           {"operation_id":"o3","photo_id":"p1","op":"move"}])"),
       "VALIDATION_ERROR", "操作类型不合法"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1","op":"Add","to_index":0}])"), "VALIDATION_ERROR",
       "操作类型不合法"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1","op":"move","to_index":null}])"), "VALIDATION_ERROR",
       "add/move 操作必须带 to_index"},
      {payload(4, "  ", kOps), "VALIDATION_ERROR", "提案标题不合法"},
      {payload(4, std::string(201, 't'), kOps), "VALIDATION_ERROR", "提案标题不合法"},
      {payload(4, "T", R"([{"operation_id":"o1","photo_id":"p1","op":"remove"},
                           {"operation_id":"o2","photo_id":"q1","op":"remove"}])"),
       "PERMISSION_DENIED", "操作引用了不属于此项目的照片"},
      {payload(3, "T", kOps), "REVISION_CONFLICT", "提案必须基于当前项目版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::canonical(c.payload).substr(0, 120));
    expect_error([&] { create(c.payload); }, c.code, c.message);
  }
  // Both tables are counted, so a refusal that left a proposal or stray operations behind would be
  // seen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposals"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proposal_operations"), 0);
}

TEST_F(ProposalsTest, SubmitMovesOnlyADraftAtItsRevision) {
  const Proposal p = create(payload(4, "T", kOps));
  // An existing proposal asked for through the wrong project gets the same answer as an id that
  // does not exist.
  expect_error([&] { submit(p.id, 1, "proj-2"); }, "NOT_FOUND", "提案不属于此项目");
  expect_error([&] { submit("missing", 1); }, "NOT_FOUND", "提案不属于此项目");
  expect_error([&] { submit(p.id, 2); }, "REVISION_CONFLICT", "提案版本不匹配");
  const Proposal submitted = submit(p.id, 1);
  EXPECT_EQ(submitted.state, "submitted");
  // Submitting raises the proposal's revision from 1 to 2 but keeps its approval nonce.
  EXPECT_EQ(submitted.revision, 2);
  EXPECT_EQ(submitted.approval_nonce, p.approval_nonce);
  EXPECT_EQ(submitted.operations.size(), 3u);
  // Both wrong: the state is what is reported.
  expect_error([&] { submit(p.id, 1); }, "INVALID_TRANSITION", "提案状态为 submitted，不能执行此操作");
  // Here the revision is right, so the state alone blocks a second submit.
  expect_error([&] { submit(p.id, 2); }, "INVALID_TRANSITION", "提案状态为 submitted，不能执行此操作");
}

TEST(OperationTest, ReadsFromJson) {
  // Unknown keys such as "extra" are ignored, and a missing reason becomes an empty string.
  auto op = Operation::from_json(json::parse(R"({"operation_id":"o1","photo_id":"p1","op":"add","to_index":3,"extra":1})"));
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->to_index, 3);
  EXPECT_EQ(op->reason, "");
  // A null to_index reads the same as a missing one.
  op = Operation::from_json(json::parse(R"({"operation_id":"o1","photo_id":"p1","op":"remove","to_index":null})"));
  ASSERT_TRUE(op.has_value());
  EXPECT_FALSE(op->to_index.has_value());
  // Malformed input gives an empty optional, not an exception. The long number is 2^64-1, which
  // does not fit a signed 64-bit index and must be rejected instead of wrapping to -1.
  for (const char* bad : {R"({"operation_id":1,"photo_id":"p1","op":"add"})", R"({"photo_id":"p1","op":"add"})",
                          R"({"operation_id":"o","photo_id":"p1","op":"add","to_index":"1"})",
                          R"({"operation_id":"o","photo_id":"p1","op":"add","to_index":18446744073709551615})", "[]"})
    EXPECT_FALSE(Operation::from_json(json::parse(bad)).has_value()) << bad;
}

TEST_F(ProposalsTest, TheListShowsTheFiftyMostRecentlyChangedWithASubmittedOneOnTop) {
  // A project without proposals yields an empty array under the same key, not a missing key or an
  // error.
  EXPECT_EQ(agent::list(db_.store(), "proj-1", 50), Value({{"proposals", Value::array()}}));
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(create(payload(4, "P" + std::to_string(i), kOps)).id);
  create(payload(4, "elsewhere", kOps));  // proj-1 too: 61 in all
  // Newer than the others but in another project, so it would show up near the top if the list
  // were not limited to proj-1.
  in_tx([&](store::Lease& db) { return agent::create_tx(db, "proj-2", "a", payload(1, "other", R"([{"operation_id":"o","photo_id":"q1","op":"remove"}])")); });
  // An early draft is chosen: by creation order it would fall outside the fifty, so its presence
  // at the top comes from the submit.
  submit(ids[3], 1);

  const Value listed = agent::list(db_.store(), "proj-1", 50);
  const Value& proposals = listed["proposals"];
  ASSERT_EQ(proposals.size(), 50u);
  EXPECT_EQ(proposals[0]["id"], ids[3]);
  EXPECT_EQ(proposals[0]["state"], "submitted");
  EXPECT_EQ(proposals[0]["revision"], 2);
  EXPECT_EQ(proposals[1]["title"], "elsewhere");
  EXPECT_EQ(proposals[2]["id"], ids[59]);
  // From position 2 on, position k holds ids[61-k]: 2 gives ids[59] and 49 gives ids[12]. Of the
  // 61 proposals, 50 are shown.
  EXPECT_EQ(proposals[49]["id"], ids[12]);  // the oldest eleven are left out (ids[3] moved up)
  for (const auto& p : proposals) EXPECT_NE(p["title"], "other");

  const Value& first = proposals[2];
  std::vector<std::string> keys;
  for (const auto& [k, _] : first.items()) keys.push_back(k);
  // The complete key list is fixed here. The project id is not among the keys, and taskId is
  // present as null when no task made the proposal.
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalNonce", "author", "baseRevision", "createdAt", "id",
                                            "operations", "revision", "state", "taskId", "title", "updatedAt"}));
  EXPECT_TRUE(first["taskId"].is_null());
  ASSERT_EQ(first["operations"].size(), 3u);
  EXPECT_EQ(first["operations"][0], Value({{"op", "move"}, {"operationId", "o2"}, {"photoId", "p2"}, {"reason", "pace"}, {"toIndex", 0}}));
  EXPECT_TRUE(first["operations"][1]["toIndex"].is_null());  // "remove"
  EXPECT_EQ(first["operations"][2]["operationId"], "o3");
}

}  // namespace proposals_test
