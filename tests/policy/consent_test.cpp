// Privacy consents: recipient ids, grants and denies with their revocations and replays, the
// effective consent of a project, and which consent covers a task's image request.
#include <gtest/gtest.h>

#include "agent/store.h"
#include "policy/binding/model_binding.h"
#include "policy/consent.h"
#include "support/errors.h"
#include "support/project_store.h"

namespace halvesta::agent::policy::consent {
namespace {

using testing::error_of;

// A recipient is a lowercase provider name, an @ and 64 lowercase hex digits. The two constants
// share the provider and differ only in the digits, so a deny for "openai" concerns both.
const std::string kRecipient = "openai@" + std::string(64, 'a');
const std::string kOther = "openai@" + std::string(64, 'b');

ConsentRequest request(const std::string& id, const std::string& mode, const std::string& provider,
                       std::int64_t quota = 5, const std::string& project = "proj-1") {
  // The fields are filled by position, and their order differs from this function's parameters:
  // the project comes second.
  return {id, project, mode, provider, quota};
}

TEST(Consent, RecipientIds) {
  EXPECT_TRUE(is_recipient(kRecipient));
  for (const std::string& bad : {"openai@" + std::string(64, 'A'), "openai@" + std::string(63, 'a'),
                                 "openai@" + std::string(65, 'a'), "OpenAI@" + std::string(64, 'a'),
                                 "openai@" + std::string(63, 'a') + "g", std::string("openai")})
    EXPECT_FALSE(is_recipient(bad)) << bad;
}

// With a quota of 3 and 2 used, one more image makes 3 and is covered by consent 7, while two
// would make 4 and are refused. A deny covers nothing, not even a count of zero.
TEST(Consent, GrantCountsAgainstTheQuota) {
  ConsentRow row{7, "p", std::nullopt, "project", kRecipient, 3, 2, "t", std::nullopt};
  EXPECT_EQ(grant(row, 1), 7);
  EXPECT_FALSE(grant(row, 2));
  row.mode = "deny";
  EXPECT_FALSE(grant(row, 0));
}

// Gives each test a fresh store with one live project and one marked deleted, plus two text
// snapshots of the tables that make changes easy to compare.
class ConsentStore : public ::testing::Test {
 protected:
  ConsentStore() {
    db_.add_project("proj-1");
    db_.add_project("gone");
    db_.exec("UPDATE projects SET deleted_at='t' WHERE id='gone'");
  }
  std::string in_force() {
    // Lists unrevoked rows as id:mode in id order, such as "2:project 3:task". The inner query
    // sorts because group_concat promises no order of its own, and ifnull turns the null of an
    // empty table into an empty string.
    return db_.scalar(
        "SELECT ifnull(group_concat(id || ':' || mode, ' '), '') FROM (SELECT * FROM privacy_consents WHERE revoked_at "
        "IS NULL ORDER BY id)");
  }
  // Every consent row and receipt: equal before and after exactly when nothing was written.
  std::string rows() {
    // A null operand makes a whole || expression null, and group_concat skips null rows. Without
    // the ifnull around revoked_at, every consent still in force would vanish from the snapshot.
    return db_.scalar(
        "SELECT ifnull((SELECT group_concat(id || mode || provider || quota || used || ifnull(revoked_at, '-'), ';') "
        "FROM privacy_consents), '') || '|' || ifnull((SELECT group_concat(request_id || consent_id, ';') FROM "
        "consent_receipts), '')");
  }
  testing::ProjectStore db_;
};

TEST_F(ConsentStore, GrantsDeniesAndReplays) {
  const ConsentView first = set(db_.store(), request("r1", "project", kRecipient));
  EXPECT_EQ(first.mode, "project");
  EXPECT_EQ(first.used, 0);
  EXPECT_FALSE(first.revokedAt);
  // Usage is set by hand so that the replay of r1 further down can be told from a newly made
  // consent, whose used count would be 0.
  db_.exec("UPDATE privacy_consents SET used=2 WHERE id=" + std::to_string(first.id));
  set(db_.store(), request("r2", "project", kRecipient));  // the same recipient again: one row in force
  set(db_.store(), request("r3", "task", kOther));         // another recipient stays
  // Row 1 was revoked by r2 for the same recipient, yet it keeps its count of 2; the new row does
  // not take it over.
  EXPECT_EQ(in_force(), "2:project 3:task");
  EXPECT_EQ(db_.scalar("SELECT used FROM privacy_consents WHERE id=1"), "2");

  // A deny names the bare provider and revokes the grants of both its recipients, rows 2 and 3.
  const ConsentView deny = set(db_.store(), request("r4", "deny", "openai", 0));
  EXPECT_EQ(in_force(), "4:deny");
  set(db_.store(), request("r5", "project", kRecipient));  // a later grant revokes the deny
  EXPECT_EQ(in_force(), "5:project");

  // A replay returns the consent as it is now and writes nothing.
  const std::string before = rows();
  // The request is identical to the first r1, so it finds row 1 again, by now revoked, instead of
  // granting anew.
  const ConsentView replay = set(db_.store(), request("r1", "project", kRecipient));
  EXPECT_EQ(replay.id, first.id);
  EXPECT_EQ(replay.used, 2);
  EXPECT_TRUE(replay.revokedAt);
  EXPECT_EQ(set(db_.store(), request("r4", "deny", "openai", 0)).id, deny.id);
  // The same id with a quota of 6 instead of 5 is a conflict, not a replay, and must write nothing
  // either.
  const AppError conflict = error_of([&] { set(db_.store(), request("r1", "project", kRecipient, 6)); });
  EXPECT_EQ(conflict.code(), "IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(conflict.message(), "授权请求 ID 已用于不同参数");
  EXPECT_EQ(rows(), before);
}

TEST_F(ConsentStore, Refusals) {
  struct Case {
    ConsentRequest request;
    const char* code;
    const char* message;
  };
  // Each case breaks one rule: quota above 10000 or below 0, a mode in the wrong letter case, a
  // grant to a bare provider, an empty id, an id over 160 characters, and then an unknown and a
  // deleted project.
  const Case cases[] = {
      {request("q1", "project", kRecipient, 10001), "VALIDATION_ERROR", "授权参数不合法"},
      {request("q2", "project", kRecipient, -1), "VALIDATION_ERROR", "授权参数不合法"},
      {request("q3", "Task", kRecipient), "VALIDATION_ERROR", "授权参数不合法"},
      {request("q4", "project", "openai"), "VALIDATION_ERROR", "授权参数不合法"},
      {request("", "project", kRecipient), "VALIDATION_ERROR", "授权参数不合法"},
      {request(std::string(161, 'r'), "project", kRecipient), "VALIDATION_ERROR", "授权参数不合法"},
      {request("q5", "project", kRecipient, 5, "nope"), "PERMISSION_DENIED", "项目不可访问"},
      {request("q6", "deny", "openai", 0, "gone"), "PERMISSION_DENIED", "项目不可访问"},
  };
  const std::string before = rows();
  for (const Case& c : cases) {
    const AppError e = error_of([&] { set(db_.store(), c.request); });
    EXPECT_EQ(e.code(), c.code) << c.request.requestId << c.request.mode;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(rows(), before);
  // The upper limits themselves are accepted: an id of 160 characters and a quota of 10000.
  EXPECT_EQ(set(db_.store(), request(std::string(160, 'r'), "project", kRecipient, 10000)).quota, 10000);
  EXPECT_EQ(set(db_.store(), request("deny-recipient", "deny", kRecipient, 0)).mode, "deny");  // the engine refuses it first
  // view reads through a lease the caller holds, so the lease is taken first and released when the
  // lambda unwinds.
  const AppError missing = error_of([&] {
    store::Lease l = db_.store().lease();
    view(l, 99);
  });
  EXPECT_EQ(missing.code(), "NOT_FOUND");
  EXPECT_EQ(missing.message(), "授权不存在");
}

TEST_F(ConsentStore, TheEffectiveConsentOfAProject) {
  EXPECT_FALSE(effective_view(db_.store(), "proj-1", kRecipient));
  set(db_.store(), request("a", "project", kRecipient));
  const ConsentView task_mode = set(db_.store(), request("b", "task", kRecipient));
  // The newer consent for the same recipient wins even though its mode differs, because granting
  // it revoked consent a.
  EXPECT_EQ(effective_view(db_.store(), "proj-1", kRecipient)->id, task_mode.id);
  // Once linked to a task, a task-mode consent no longer shows; the earlier one was revoked.
  db_.add_task("proj-1", "t1", "running", 1);
  db_.exec("UPDATE privacy_consents SET task_id='t1' WHERE id=" + std::to_string(task_mode.id));
  // Nothing is left to show: a is revoked and b now belongs to task t1.
  EXPECT_FALSE(effective_view(db_.store(), "proj-1", kRecipient));
  EXPECT_FALSE(effective_view(db_.store(), "proj-1", "openai"));  // no recipient, no deny
  const ConsentView deny = set(db_.store(), request("c", "deny", "openai", 0));
  EXPECT_EQ(effective_view(db_.store(), "proj-1", kRecipient)->id, deny.id);
  // One deny answers for the provider's recipient and for the bare provider name alike.
  EXPECT_EQ(effective_view(db_.store(), "proj-1", "openai")->id, deny.id);
  EXPECT_FALSE(effective_view(db_.store(), "", "openai"));
}

// Builds up what authorize needs step by step: a model binding on the task, an unrevoked consent
// for that exact recipient, room in its quota, and a match between consent and task. Each missing
// piece gives an empty result rather than an error.
TEST_F(ConsentStore, WhichConsentCoversATaskImageRequest) {
  db_.add_task("proj-1", "t1", "running", 1);
  db_.add_task("proj-1", "t2", "paused", 1);
  model_binding::ModelIdentity identity;
  identity.providerId = "openai";
  identity.modelId = "m";
  identity.endpointSha256 = std::string(64, 'e');
  // The recipient is derived from the same identity that is later stored as the task's binding, so
  // the consents below match it.
  const std::string recipient = model_binding::consent_provider(identity);
  Task task;
  task.id = "t1";
  task.projectId = "proj-1";
  task.providerId = "openai";
  // Every call takes its own lease and returns it at the end, so none is held here while the
  // following set and exec calls use the store.
  const auto authorize_now = [&](const Task& t, std::int64_t n) {
    store::Lease l = db_.store().lease();
    return authorize(l, t, n);
  };
  EXPECT_FALSE(authorize_now(task, 1));  // no binding
  {
    // The binding is recorded as a step of the task, and the block ends the lease before
    // authorize_now takes another.
    store::Lease l = db_.store().lease();
    agent::step(l, "t1", "model_binding", json::Value(model_binding::text(identity)), "s");
  }
  EXPECT_FALSE(authorize_now(task, 1));  // no consent
  const ConsentView unlinked = set(db_.store(), request("k1", "task", recipient, 3));
  EXPECT_FALSE(authorize_now(task, 1));  // never an unlinked task-mode consent without consentId
  const ConsentView project = set(db_.store(), request("k2", "project", recipient, 3));
  // Without a consentId a project-mode consent is used. Its quota of 3 with nothing spent covers
  // three images but not four.
  EXPECT_EQ(authorize_now(task, 3), project.id);
  EXPECT_FALSE(authorize_now(task, 4));
  Task other_provider = task;
  // The task now names a provider other than the one in its stored binding, so the project consent
  // no longer helps.
  other_provider.providerId = "mock";
  EXPECT_FALSE(authorize_now(other_provider, 1));

  // This grant also revokes k2, as both name the same recipient, so from here no project consent
  // can cover the request by itself.
  const ConsentView linked = set(db_.store(), request("k3", "task", recipient, 3));
  db_.exec("UPDATE privacy_consents SET task_id='t2' WHERE id=" + std::to_string(linked.id));
  Task named = task;
  named.consentId = linked.id;
  EXPECT_FALSE(authorize_now(named, 1));  // linked to another task
  db_.exec("UPDATE privacy_consents SET task_id='t1' WHERE id=" + std::to_string(linked.id));
  // The named consent counts once its task_id is this task's own.
  EXPECT_EQ(authorize_now(named, 1), linked.id);
  named.consentId = unlinked.id;
  EXPECT_FALSE(authorize_now(named, 1));  // revoked by the later grants
  set(db_.store(), request("k4", "deny", "openai", 0));
  named.consentId = linked.id;
  // The id still names the consent linked to t1, but the deny has revoked it, so naming it
  // explicitly does not get past the deny.
  EXPECT_FALSE(authorize_now(named, 1));
}

}  // namespace
}  // namespace halvesta::agent::policy::consent
