// Sharing, the subscription pages and the provider key through halvesta-headless, signed in through
// the desktop keyring against the loopback fake cloud. Needs the keyring session of
// scripts/test.sh (HALVESTA_TEST_KEYRING=1); every test takes the keyring tests' lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/uuid.h"
#include "cloud/cloud_auth.h"
#include "cloud/cloud_credentials.h"
#include "cloud/keychain.h"
#include "fakes/fake_cloud.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "support/keyring_item.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

namespace sharing_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// The keyring service under which sign_in() writes the login record; the harness has to look under
// the same name to count as signed in.
const std::string kSession = std::string(platform::kApplicationIdentifier) + ".cloud-session";
// This project is found in a fresh home without any seeding by the tests.
constexpr const char* kSharingDemo = "demo-first-walk";
constexpr const char* kReview = "https://review.corvalen.app";
// The project id the fake cloud assigns; the upload, finalize and abort paths and the review link
// are built from it.
constexpr const char* kCloudProject = "0b9f2a64-5d7e-4c1a-9e3b-7f21c8d4a6e0";

// Returns what the command wrote to its standard output. The exit status is dropped, so a failed
// lookup and an empty result both give "". The timeout keeps a keyring that waits for an answer
// from hanging the test.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("timeout 30 " + command).c_str(), "r");
  if (!p) return out;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

class HeadlessSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the lock is taken, and gtest still runs TearDown. That is why
    // TearDown asks whether the lock is held before it removes anything from the keyring.
    if (!std::getenv("HALVESTA_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
    ASSERT_TRUE(lock_.take());
    // A key left behind by an earlier run would change which provider the harness reports, so it
    // is removed, but not before the lock is held.
    cloud::keychain::remove(cloud::keychain::kApiKeyService);
    // Must be set before a test starts its HarnessProcess, which takes its environment at the
    // start. The key variable is unset, not blank: a blank one keeps the stored key from being
    // read, as the last test shows.
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_CLOUD_ORIGIN", fake.origin()}, {"CORVALEN_OPENAI_API_KEY", std::nullopt}});
  }
  void TearDown() override {
    if (!lock_.holds()) return;
    keyring.remove(kSession);
    cloud::keychain::remove(cloud::keychain::kApiKeyService);
  }
  // The login record of a finished sign-in, in the keyring.
  void sign_in() {
    // The token comes from the fake cloud, which can therefore recognise it. This may be called
    // while a harness is already running; the subscription test does so, and the next command sees
    // the sign-in.
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudAuth::user(fake.user)};
    keyring.write(kSession, json::write(cloud::to_json(record)));
  }
  // One call; the reply line as written, and the lines before it.
  std::string call_text(HarnessProcess& h, const std::string& cmd, const json::Value& args,
                        std::vector<std::string>* others = nullptr) {
    const int id = ++id_;
    h.send(json::canonical(json::Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
    // The comma is part of the prefix, so that id 1 doesn't match a reply with id 12. The test
    // relies on "id" being the first key of a reply line.
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    while (auto l = h.line()) {
      if (l->starts_with(prefix)) return *l;
      // Lines ahead of the reply, such as events and opened addresses, are kept in the order they
      // came. Without `others` they are dropped.
      if (others) others->push_back(*l);
    }
    // The output ended without a reply. call() then has an empty string to parse.
    return "";
  }
  json::Value call(HarnessProcess& h, const std::string& cmd, const json::Value& args = json::Value::object(),
                   std::vector<std::string>* others = nullptr) {
    return json::parse(call_text(h, cmd, args, others));
  }
  // The defaults make a request that is accepted; a test of a refusal changes one argument and
  // leaves the rest valid.
  json::Value share_args(std::int64_t revision, const std::string& action = "resume", bool consent = true) {
    return {{"request",
             {{"projectId", kSharingDemo},
              {"expectedRevision", revision},
              {"baseUrl", fake.origin()},
              {"webUrl", kReview},
              {"action", action},
              {"previewUploadAuthorized", consent}}}};
  }
  std::int64_t demo_revision(HarnessProcess& h) {
    return call(h, "get_project", {{"projectId", kSharingDemo}})["resolve"]["revision"].get<std::int64_t>();
  }
  // A formal edit of the demo project's first photo.
  json::Value note_edit(HarnessProcess& h) {
    // The revision is read just before the edit, so a refusal can't be due to an old revision. The
    // read has also raised id_, which gives each edit its own command id and idempotency key.
    const json::Value project = call(h, "get_project", {{"projectId", kSharingDemo}})["resolve"];
    const std::string n = std::to_string(id_);
    return call(h, "execute_gui_command",
                {{"request",
                  {{"commandId", "c-" + n},
                   {"projectId", kSharingDemo},
                   {"expectedProjectRevision", project["revision"]},
                   {"causationId", nullptr},
                   {"idempotencyKey", "k-" + n},
                   {"command", {{"type", "SetPhotoNote"}, {"photoId", project["photos"][0]["id"]}, {"note", "x"}}}}}});
  }
  // Methods and paths in the order the fake received them, for checks on the sequence of a whole
  // run.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Destruction runs in reverse, so env_ goes first, ahead of the lock, the keyring access and the
  // fake cloud.
  TempDir home{"halvesta-sharing"};
  FakeCloud fake;
  cloud::SystemCredentials keyring;
  KeyringLock lock_;
  std::optional<ScopedEnv> env_;
  int id_ = 0;
};

// Compared as raw text with the output line, so the order of its keys matters.
const std::string kChanged = std::string(R"({"event":"project:changed","payload":{"projectId":")") + kSharingDemo + "\"}}";

TEST_F(HeadlessSharing, TheDemoProjectIsPromotedAndItsReviewOpens) {
  sign_in();
  HarnessProcess h(home.path());
  // This call takes id 1, and the sharing call after it gets the id 2 that the expected reply text
  // below begins with.
  const json::Value project = call(h, "get_project", {{"projectId", kSharingDemo}})["resolve"];
  const std::int64_t revision = project["revision"].get<std::int64_t>();
  std::vector<std::string> others;
  const std::string reply = call_text(h, "share_project", share_args(revision), &others);
  const std::string prefix = std::string("/projects/") + kCloudProject;
  // The full sequence: the account is asked for twice, then the workspaces, then the promotion is
  // opened. One preview per photo follows in the project's order, and finalize comes after the
  // last of them.
  std::vector<std::string> expected = {"GET /auth/me", "GET /auth/me", "GET /workspaces", "POST /promotions"};
  // Fatal, because photos[0] is read below.
  ASSERT_FALSE(project["photos"].empty());
  for (const auto& photo : project["photos"]) expected.push_back("PUT " + prefix + "/previews/" + photo["id"].get<std::string>());
  expected.push_back("POST " + prefix + "/finalize");
  EXPECT_EQ(paths(), expected);
  for (const auto& r : fake.requests_to("PUT " + prefix + "/previews/" + project["photos"][0]["id"].get<std::string>())) {
    EXPECT_EQ(r.content_type, "image/jpeg");
    // The three bytes with which a JPEG file starts, so the body is checked as well as its
    // declared type.
    EXPECT_TRUE(r.body.starts_with("\xFF\xD8\xFF"));
  }
  EXPECT_EQ(fake.last_manifest()["local_project_id"], kSharingDemo);
  const std::string link = std::string(kReview) + "/shared#project=" + kCloudProject;
  // Compared as text to hold the order of the keys. The promotion id and the manifest digest
  // differ from run to run, so the checks stop before each value and take up the text again after
  // it.
  EXPECT_TRUE(reply.starts_with(R"({"id":2,"resolve":{"authority":"shared","project_id":")" + std::string(kSharingDemo) +
                                R"(","promotionId":")"))
      << reply;
  EXPECT_NE(reply.find(R"("remote":{"binding":{"baseUrl":")" + fake.origin() +
                       R"(","userId":"u-1","webUrl":"https://review.corvalen.app","workspaceId":"w-1"},"manifestDigest":")"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"("webUrl":")" + link + R"("},"state":"completed"}})"), std::string::npos) << reply;
  // The whole run gives one change event, however many requests it makes.
  EXPECT_EQ(others, std::vector<std::string>{kChanged});

  // The cloud holds the write authority now.
  const json::Value edit = note_edit(h);
  EXPECT_NE(edit.dump().find("AUTHORITY_MISMATCH"), std::string::npos) << edit.dump();
  // The status read later is the same object that the sharing call returned.
  EXPECT_EQ(call(h, "get_sharing_status", {{"projectId", kSharingDemo}})["resolve"], json::parse(reply)["resolve"]);

  others.clear();
  EXPECT_TRUE(call(h, "open_shared_review", {{"projectId", kSharingDemo}}, &others)["resolve"].is_null());
  // The harness reports the address as a line of output ahead of the reply, and the reply itself
  // is null.
  EXPECT_EQ(others, std::vector<std::string>{json::canonical(json::Value{{"openedUrl", link}})});

  EXPECT_EQ(call(h, "cloud_author_memories", {{"projectId", kSharingDemo}})["resolve"], fake.author_memories);
  // The list is wrapped in an object here. That is refused as a protocol error and not unpacked.
  fake.author_memories = json::parse(R"({"memories":[]})");
  const json::Value refused = call(h, "cloud_author_memories", {{"projectId", kSharingDemo}});
  EXPECT_EQ(refused["reject"]["code"], "CLOUD_PROTOCOL");
  EXPECT_EQ(refused["reject"]["message"], "云端作者记忆回包不是列表");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessSharing, RefusedRunsAndAKeptFreeze) {
  sign_in();
  HarnessProcess h(home.path());
  const std::int64_t revision = demo_revision(h);
  // `event` says whether a change event must come before the refusal. The reply is returned for
  // checks beyond code and message.
  const auto expect_reject = [&](const json::Value& args, const std::string& code, const std::string& message,
                                 bool event) {
    std::vector<std::string> others;
    const json::Value reply = call(h, "share_project", args, &others);
    EXPECT_EQ(reply["reject"]["code"], code) << reply.dump();
    EXPECT_EQ(reply["reject"]["message"], message);
    EXPECT_EQ(others, event ? std::vector<std::string>{kChanged} : std::vector<std::string>{}) << code;
    return reply;
  };
  const std::string consent = "须明确授权派生预览共享，并选择继续或取消迁移";
  expect_reject(share_args(revision, "resume", false), "CONSENT_REQUIRED", consent, true);
  // The action is matched with its case, so "Resume" is not "resume" and is treated like missing
  // consent.
  expect_reject(share_args(revision, "Resume"), "CONSENT_REQUIRED", consent, true);
  json::Value slash = share_args(revision);
  // One slash at the end is enough for the address to differ from the service of the signed-in
  // account. This refusal comes without a change event.
  slash["request"]["baseUrl"] = fake.origin() + "/";
  expect_reject(slash, "AUTH_ORIGIN_MISMATCH", "请使用当前登录账户绑定的共享服务", false);
  const json::Value stale =
      expect_reject(share_args(revision - 1), "REVISION_CONFLICT", "本地版本已变化，请重新打开共享窗口", true);
  EXPECT_EQ(stale["reject"]["retriable"], true);
  // None of the four refusals has started a freeze: the status is still plain "local", with no
  // state beside it.
  EXPECT_EQ(call(h, "get_sharing_status", {{"projectId", kSharingDemo}})["resolve"],
            json::parse(std::string(R"({"authority":"local","project_id":")") + kSharingDemo + "\"}"));

  // A mismatched confirmation keeps the freeze; edits are refused until "abort".
  fake.promotion_state = "SHARED";
  // Turns the revision into a floating-point number of the same value. The confirmation must match
  // in type too, so it is not accepted.
  fake.finalize_edit = [](json::Value& v) { v["from_revision"] = v["from_revision"].get<double>(); };
  expect_reject(share_args(revision), "CLOUD_PROTOCOL", "云端确认与冻结迁移不匹配；继续保留本地冻结", true);
  // The fake reports the promotion as already shared, so the run goes to the confirmation without
  // uploading a preview.
  for (const auto& p : paths()) EXPECT_FALSE(p.starts_with("PUT")) << p;
  const json::Value frozen = call(h, "get_sharing_status", {{"projectId", kSharingDemo}})["resolve"];
  EXPECT_EQ(frozen["authority"], "local-promoting");
  EXPECT_EQ(frozen["state"], "verifying");
  const json::Value edit = note_edit(h);
  EXPECT_NE(edit.dump().find("AUTHORITY_MISMATCH"), std::string::npos) << edit.dump();
  const json::Value review = call(h, "open_shared_review", {{"projectId", kSharingDemo}});
  EXPECT_EQ(review["reject"]["message"], "项目尚未完成共享迁移");

  std::vector<std::string> others;
  // The revision from the start still holds, since the edit tried during the freeze was refused.
  const json::Value aborted = call(h, "share_project", share_args(revision, "abort"), &others);
  EXPECT_EQ(aborted["resolve"], json::parse(std::string(R"({"authority":"local","project_id":")") + kSharingDemo + "\"}"));
  EXPECT_EQ(others, std::vector<std::string>{kChanged});
  // The cloud is told once that the migration is given up, and after that local edits work again.
  EXPECT_EQ(fake.requests_to(std::string("POST /projects/") + kCloudProject + "/abort").size(), 1u);
  EXPECT_EQ(note_edit(h)["resolve"]["ok"], true);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessSharing, SharedAnswersAreCheckedForSizeAndForm) {
  sign_in();
  HarnessProcess h(home.path());
  const std::int64_t revision = demo_revision(h);
  // 2,097,150 letters and the two quotes make exactly 2 MiB, the largest answer that is still
  // read.
  const std::string body = "\"" + std::string(2'097'150, 'x') + "\"";  // 2,097,152 bytes in all
  // The first answer is at the limit, so it is parsed and fails for its form; a single space more
  // fails for its size. A 404 with HTML has no error code to pass on and becomes a protocol error,
  // while the code in the 403 answer is passed on as it stands.
  const struct {
    Scripted answer;
    std::string code;
    std::string message;
  } cases[] = {
      {{200, body}, "PERMISSION_DENIED", "当前账户没有自己的云工作区"},  // read whole, then not an array
      {{200, body + " "}, "CLOUD_PROTOCOL", "云端回包超过上限"},
      {{404, "<html><body>Not Found</body></html>"}, "CLOUD_PROTOCOL", "云端协议错误；迁移状态保留"},
      {{403, R"({"error":{"code":"WORKSPACE_SUSPENDED"}})"}, "WORKSPACE_SUSPENDED",
       "共享服务拒绝请求；请检查账户、权限或网络后重试，迁移冻结不会自动解除"},
  };
  for (const auto& c : cases) {
    fake.script("GET /workspaces", c.answer);
    // The same revision serves every round, because the run stops at the workspaces request,
    // before a promotion is opened.
    const json::Value reply = call(h, "share_project", share_args(revision));
    EXPECT_EQ(reply["reject"]["code"], c.code) << c.answer.body.substr(0, 30);
    EXPECT_EQ(reply["reject"]["message"], c.message);
  }
  Scripted announced{200, ""};
  // The body is empty and just the announced length is one byte over the limit, so the refusal
  // must rest on the announcement.
  announced.announce = 2'097'153;
  fake.script("GET /workspaces", announced);
  EXPECT_EQ(call(h, "share_project", share_args(revision))["reject"]["message"], "云端回包超过上限");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessSharing, SubscriptionPages) {
  HarnessProcess h(home.path());
  EXPECT_EQ(call(h, "billing_catalog")["resolve"], fake.catalog);
  // The catalog can be read without signing in, and the request carries no authorization.
  EXPECT_FALSE(fake.requests_to("GET /billing/catalog").at(0).authorization);
  const std::string request_id = base::uuid_v4();
  // The request id is invalid as well, but the missing sign-in is reported first.
  json::Value signed_out = call(h, "billing_checkout", {{"priceId", "price-1"}, {"requestId", "nope"}});
  EXPECT_EQ(signed_out["reject"]["message"], "请先登录 Halvesta");

  sign_in();
  // Now the request id is valid and the price is the one thing wrong. It is refused locally: the
  // fake receives no checkout request.
  json::Value bad = call(h, "billing_checkout", {{"priceId", "price-1"}, {"requestId", request_id}});
  EXPECT_EQ(bad["reject"]["code"], "VALIDATION_ERROR");
  EXPECT_EQ(bad["reject"]["message"], "请重新选择订阅方案");
  EXPECT_TRUE(fake.requests_to("POST /billing/checkout").empty());

  // The default port is written out here and is gone from the address that is opened.
  fake.checkout_url = "https://checkout.pay.corvalen.app:443/c/pay/cs_9";
  std::vector<std::string> others;
  EXPECT_TRUE(call(h, "billing_checkout", {{"priceId", "studio_monthly"}, {"requestId", request_id}}, &others)["resolve"].is_null());
  EXPECT_EQ(others, std::vector<std::string>{R"({"openedUrl":"https://checkout.pay.corvalen.app/c/pay/cs_9"})"});
  // The portal's address is not accepted as a checkout page, nor is a path in another letter case
  // on the right host. In both cases nothing may be opened.
  for (const std::string& url : {fake.portal_url, std::string("https://checkout.pay.corvalen.app/C/pay")}) {
    fake.checkout_url = url;
    others.clear();
    const json::Value r = call(h, "billing_checkout", {{"priceId", "studio_monthly"}, {"requestId", request_id}}, &others);
    EXPECT_EQ(r["reject"]["code"], "BILLING_URL_INVALID") << url;
    EXPECT_TRUE(others.empty());
  }
  fake.script("POST /billing/checkout", {402, R"({"error":{"code":"ALREADY_SUBSCRIBED"}})"});
  const json::Value subscribed = call(h, "billing_checkout", {{"priceId", "studio_monthly"}, {"requestId", request_id}});
  EXPECT_EQ(subscribed["reject"]["code"], "ALREADY_SUBSCRIBED");
  EXPECT_EQ(subscribed["reject"]["message"], "你已有订阅，请在管理订阅中调整方案");

  EXPECT_EQ(call(h, "billing_overview")["resolve"]["plan"], "studio");
  EXPECT_EQ(call(h, "cloud_stats_overview")["resolve"]["photos"], 42);
  EXPECT_TRUE(call(h, "billing_cancel_checkout")["resolve"].is_null());

  // Another account signs in while the cloud prepares the page (its answer held until then):
  // nothing opens.
  Scripted slow{200, R"({"url":"https://billing.pay.corvalen.app/p/s"})"};
  std::promise<void> signed_in;
  // The future is shared so that the lambda can be copied. The wait ends after two minutes at the
  // latest, so a test that fails before releasing it doesn't hang.
  slow.before_answer = [done = signed_in.get_future().share()] { done.wait_for(std::chrono::minutes(2)); };
  fake.script("POST /billing/manage", slow);
  // Sent by hand, because call() would block on a reply that is being held back until the account
  // has changed.
  const int id = ++id_;
  h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"billing_manage","args":{}})");
  while (fake.requests_to("POST /billing/manage").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The fake has the request by now, so the harness started it under the first account. Writing
  // the record for "u-2" at this point puts the change between request and answer.
  cloud::Record other;
  json::Value someone = fake.user;
  someone["id"] = "u-2";
  other.session = cloud::Session{fake.issue_token(), cloud::CloudAuth::user(someone)};
  keyring.write(kSession, json::write(cloud::to_json(other)));
  // Releases the answer, and must come after the keyring write, or the harness could finish under
  // the old account.
  signed_in.set_value();
  others.clear();
  const json::Value changed = h.reply_to(id, &others);
  EXPECT_EQ(changed["reject"]["message"], "账户已变更，请重新打开订阅页面");
  EXPECT_TRUE(others.empty());

  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_F(HeadlessSharing, TheProviderKeyLivesInTheKeyringOnly) {
  HarnessProcess h(home.path());
  // Spaces around the key are cut off, the wide space U+3000 included, so the keyring holds
  // "sk-test".
  const std::string stored = call_text(h, "store_api_key", {{"key", "  sk-test\u3000"}});
  EXPECT_EQ(stored, R"({"id":1,"resolve":{"ok":true,"keySource":"keychain"}})");
  // Looked up with a separate tool, so the check doesn't depend on what the harness says about
  // itself.
  EXPECT_EQ(run("secret-tool lookup service corvalen.openai account api-key"), "sk-test");
  // One key is too long at 4,097 characters, the other is blank once trimmed. Neither may replace
  // the key stored before, which the lookup after the loop confirms.
  for (const std::string& bad : {std::string(4097, 'k'), std::string(" \t ")}) {
    const json::Value r = call(h, "store_api_key", {{"key", bad}});
    EXPECT_EQ(r["reject"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(r["reject"]["message"], "API key 不合法");
  }
  EXPECT_EQ(run("secret-tool lookup service corvalen.openai account api-key"), "sk-test");
  EXPECT_EQ(call_text(h, "delete_api_key", json::Value::object()), R"({"id":4,"resolve":{"ok":true,"keySource":null}})");
  EXPECT_EQ(run("secret-tool lookup service corvalen.openai account api-key"), "");
  // Deleting when no key is stored gives the same answer as the first deletion.
  EXPECT_EQ(call_text(h, "delete_api_key", json::Value::object()), R"({"id":5,"resolve":{"ok":true,"keySource":null}})");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  // Checked after the exit, so that the error output is complete.
  EXPECT_EQ(h.error_output().find("sk-test"), std::string::npos);
}

TEST_F(HeadlessSharing, TheLocalEngineOfTheNextStartUsesTheStoredKey) {
  {
    HarnessProcess h(home.path());
    EXPECT_EQ(call(h, "store_api_key", {{"key", "sk-stored-5566"}})["resolve"]["keySource"], "keychain");
    // The first process must be gone before the next starts, so the key can reach the later one
    // through the keyring alone.
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
  }
  // Covers both runs below, so they differ in the key variable and in nothing else set here.
  const ScopedEnv engine{{"CORVALEN_AI_ENGINE", "local"}};
  json::Value settings, pinned;
  {
    HarnessProcess h(home.path());
    settings = call(h, "get_ai_config", {{"projectId", "demo-first-walk"}});
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_EQ(h.error_output().find("sk-stored"), std::string::npos);
  }
  {
    // The blank variable the test suites run with: the stored key is not read.
    const ScopedEnv blank{{"CORVALEN_OPENAI_API_KEY", ""}};
    // Started inside the scope of `blank`, so this process gets the empty variable while the one
    // before ran with it unset.
    HarnessProcess h(home.path());
    pinned = call(h, "get_ai_config", {{"projectId", "demo-first-walk"}});
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
  }
  EXPECT_EQ(settings["resolve"]["providerId"], "openai");
  EXPECT_EQ(settings["resolve"]["keySource"], "keychain");
  // The settings show the last four characters of "sk-stored-5566" and the source of the key; the
  // rest of it must not appear in the reply.
  EXPECT_EQ(settings["resolve"]["apiKeyTail"], "5566");
  EXPECT_EQ(settings.dump().find("sk-stored"), std::string::npos);
  // With the stored key left unread there is no key at all, so the provider is "mock" and the
  // source null.
  EXPECT_EQ(pinned["resolve"]["providerId"], "mock");
  EXPECT_TRUE(pinned["resolve"]["keySource"].is_null());
}

}  // namespace

}  // namespace sharing_test
