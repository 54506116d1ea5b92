// The promotion of a project into the shared workspace against a loopback fake of the review
// service: the request rules, the promotion rows and their transitions, the workflow with its
// failure paths, and the status, review link and author memories that read the stored record.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "cloud/shared_cloud.h"
#include "engine/promotion/promotion.h"
#include "fakes/fake_cloud.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/plain_images.h"
#include "support/project_store.h"

namespace halvesta::agent::shared_cloud {
namespace {

using testing::error_of;
using testing::FakeCloud;
using testing::Scripted;

// The id the fake hands to a registered project unless a test sets cloud_project_id. Request paths
// and review links in the tests below are built from it, so the fake's default and this constant
// must stay equal.
constexpr const char* kCloudProject = "0b9f2a64-5d7e-4c1a-9e3b-7f21c8d4a6e0";

// Runs f through error_of and compares both code and message exactly, so rewording a user-visible
// message fails these tests. The context is printed on a mismatch and names the table row or loop
// value at fault.
void expect_error(const std::function<void()>& f, const std::string& code, const std::string& message,
                  const std::string& context = "") {
  const AppError e = error_of(f);
  EXPECT_EQ(e.code(), code) << context;
  EXPECT_EQ(e.message(), message) << context;
}

TEST(SharedService, EndpointAcceptsOnlyBareOrigins) {
  const struct {
    const char* address;
    const char* origin;  // nullptr: refused as not a bare origin
  } cases[] = {
      {"https://review.example.com", "https://review.example.com"},
      {"https://review.example.com/", "https://review.example.com"},
      {"https://review.example.com:443/", "https://review.example.com"},
      {"https://Review.Example.com:8443", "https://review.example.com:8443"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://review.example.com", nullptr},
      {"https://review.example.com/api", nullptr},
      {"https://ana:pw@review.example.com", nullptr},
      {"https://review.example.com/?a=1", nullptr},
      {"https://review.example.com/#top", nullptr},
      {"ftp://review.example.com", nullptr},
  };
  for (const auto& c : cases) {
    if (c.origin) {
      EXPECT_EQ(endpoint(c.address), c.origin) << c.address;
    } else {
      expect_error([&] { endpoint(c.address); }, "CONFIG_INVALID",
                   "服务地址须为 HTTPS 来源（本机开发允许 HTTP），不得含凭证或路径", c.address);
    }
  }
  // Text that does not parse as an address has the same code as a refused origin but a message of
  // its own, which is why it stands outside the table.
  expect_error([] { endpoint("not a url"); }, "CONFIG_INVALID", "共享服务地址不合法");
}

// The body is parsed before the status is judged: the 404 with an HTML page is a protocol error,
// not a rejection, while a 403 with valid JSON goes on to have its error code read.
TEST(SharedService, ResponseReadsJsonWhateverTheStatus) {
  const std::string rejected = "共享服务拒绝请求；请检查账户、权限或网络后重试，迁移冻结不会自动解除";
  EXPECT_EQ(response(200, R"({"a":1})"), json::parse(R"({"a":1})"));
  // Two quotes plus kAnswerLimit - 2 letters make a body of exactly kAnswerLimit bytes, the
  // largest accepted; the decoded string is two shorter. One space after it is still valid JSON,
  // so in the first failing case nothing but the size can be the cause.
  const std::string exact = "\"" + std::string(kAnswerLimit - 2, 'x') + "\"";
  EXPECT_EQ(response(200, exact).get<std::string>().size(), kAnswerLimit - 2);
  const struct {
    long status;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {200, exact + " ", "CLOUD_PROTOCOL", "云端回包超过上限"},
      {404, "<html>not here</html>", "CLOUD_PROTOCOL", "云端协议错误；迁移状态保留"},
      {200, "", "CLOUD_PROTOCOL", "云端协议错误；迁移状态保留"},
      {403, R"({"error":{"code":"WORKSPACE_LOCKED"}})", "WORKSPACE_LOCKED", rejected},
      {403, R"({"error":{"code":""}})", "", rejected},
      {403, R"({"error":{"code":7}})", "CLOUD_REJECTED", rejected},
      {500, "[]", "CLOUD_REJECTED", rejected},
      {409, R"({"error":{"code":"REVISION_CONFLICT"}})", "REVISION_CONFLICT", rejected},
  };
  // An error code that is a string is passed on as it is, even an empty one. A numeric code, or a
  // body such as [] with no error object, falls back to CLOUD_REJECTED.
  for (const auto& c : cases) expect_error([&] { response(c.status, c.body); }, c.code, c.message, c.body.substr(0, 40));
  // A cloud code keeps the retriable rule of its name.
  EXPECT_TRUE(error_of([] { response(409, R"({"error":{"code":"REVISION_CONFLICT"}})"); }).retriable());
  EXPECT_FALSE(error_of([] { response(403, R"({"error":{"code":"X"}})"); }).retriable());
}

TEST(SharedService, ExchangeCapsTheAnswerAndMapsFailures) {
  FakeCloud fake;
  const auto client = make_client();
  // The request carries the /api/v2 prefix, while scripts and recorded paths of the fake are
  // written without it: "GET /author-memory" answers this address.
  const std::string url = fake.origin() + "/api/v2/author-memory";
  const base::http::Request get{url, std::nullopt, {}, std::nullopt};
  const std::string exact = "\"" + std::string(kAnswerLimit - 2, 'x') + "\"";
  fake.script("GET /author-memory", {200, exact});
  EXPECT_EQ(exchange(*client, get).get<std::string>().size(), kAnswerLimit - 2);
  fake.script("GET /author-memory", {200, exact + " "});
  expect_error([&] { exchange(*client, get); }, "CLOUD_PROTOCOL", "云端回包超过上限");
  // Announced larger than the cap: refused before the body (which never comes).
  Scripted announced{200, ""};
  announced.announce = kAnswerLimit + 1;
  fake.script("GET /author-memory", announced);
  expect_error([&] { exchange(*client, get); }, "CLOUD_PROTOCOL", "云端回包超过上限");
  Scripted cut{200, "[1,2"};
  // The connection ends in the middle of the body. The fragment "[1,2" would not parse either, but
  // the broken transfer is reported first, as CLOUD_UNAVAILABLE, the same answer as for a stopped
  // server below.
  cut.cut_off = true;
  fake.script("GET /author-memory", cut);
  expect_error([&] { exchange(*client, get); }, "CLOUD_UNAVAILABLE",
               "共享服务连接失败；已有迁移保留冻结，请恢复连接后继续或显式取消");
  fake.stop();
  expect_error([&] { exchange(*client, get); }, "CLOUD_UNAVAILABLE",
               "共享服务连接失败；已有迁移保留冻结，请恢复连接后继续或显式取消");
}

// As an object the request is matched by key, and the unknown key "other" is ignored. As an array
// it is matched by position: projectId, expectedRevision, baseUrl, webUrl, action,
// previewUploadAuthorized. Reordering the fields therefore changes what the array form means.
TEST(SharedService, RequestReadsObjectOrArray) {
  const ShareRequest r = read_request(json::parse(
      R"({"projectId":"p","expectedRevision":3,"baseUrl":"b","webUrl":"w","action":"resume","previewUploadAuthorized":true,"other":1})"));
  EXPECT_EQ(r.projectId, "p");
  EXPECT_EQ(r.expectedRevision, 3);
  EXPECT_TRUE(r.previewUploadAuthorized);
  EXPECT_EQ(read_request(json::parse(R"(["p",4,"b","w","abort",false])")).action, "abort");
  try {
    // The consent flag has no default: leaving it out is an error, not a refusal of consent. The
    // failure is a JsonError and not an AppError, hence the try block in place of expect_error.
    read_request(json::parse(R"({"projectId":"p","expectedRevision":3,"baseUrl":"b","webUrl":"w","action":"resume"})"));
    ADD_FAILURE() << "a missing key was accepted";
  } catch (const json::JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "missing field `previewUploadAuthorized`");
  }
  // The revision must be a JSON number; the text "4" is not converted.
  EXPECT_THROW(read_request(json::parse(R"(["p","4","b","w","abort",false])")), json::JsonError);
}

// ---------------------------------------------------------------------------------------------

class Promotions : public ::testing::Test {
 protected:
  // Revision 7 is what begin() freezes into from_revision, and the expected values below repeat
  // it.
  Promotions() { s.add_project("p", 7); }
  std::string state(const std::string& id) { return s.scalar("SELECT state FROM v2_promotions WHERE id='" + id + "'"); }
  // Starts a promotion for "p" and returns its row id. The new row is in state "pending", and a
  // second call fails while that row is active or once it has completed.
  std::string begin_pending() { return agent::begin(s.store(), "p", "u-1")["promotion_id"].get<std::string>(); }
  testing::ProjectStore s;
};

TEST_F(Promotions, TransitionsFollowTheTable) {
  // The path lists the steps taken after "pending" before the tested move. Completion needs both
  // the state "verifying" and a non-empty receipt: a missing or empty one is refused, while "x" is
  // enough, so the receipt is not parsed here. A completed or aborted row does not move on to the
  // targets tried.
  const struct {
    std::vector<std::string> path;  // states reached first
    std::string target;
    std::optional<std::string> receipt;
    bool allowed;
  } cases[] = {
      {{}, "uploading", std::nullopt, true},
      {{}, "verifying", std::nullopt, false},
      {{}, "completed", "{}", false},
      {{"uploading"}, "completed", "{}", false},
      {{"uploading", "verifying"}, "completed", std::nullopt, false},
      {{"uploading", "verifying"}, "completed", "", false},
      {{"uploading", "verifying"}, "completed", "x", true},
      {{"uploading", "verifying"}, "failed", std::nullopt, true},
      {{"uploading", "verifying", "completed"}, "aborted", std::nullopt, false},
      {{"aborted"}, "pending", std::nullopt, false},
      {{}, "aborted", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The row left by the previous case would make begin() refuse, so the table is emptied first.
    s.exec("DELETE FROM v2_promotions");
    const std::string id = begin_pending();
    std::string from = "pending";
    for (const std::string& step : c.path) {
      // Every step gets a receipt because "completed" is among the steps in one path and would be
      // refused without it; the earlier states accept one too.
      advance(s.store(), id, step, std::string("receipt"));
      from = step;
    }
    const std::string context = from + " to " + c.target;
    if (c.allowed) {
      const json::Value out = transition(s.store(), id, c.target, c.receipt);
      EXPECT_EQ(out, json::parse(R"({"from_revision":7,"project_id":"p","promotion_id":")" + id + R"(","state":")" +
                                 c.target + "\"}"))
          << context;
      // The move is also recorded in detail_json, for example "verifying->completed". This stored
      // form uses an ASCII arrow, whereas the error message below uses "→".
      EXPECT_EQ(s.scalar("SELECT json_extract(detail_json,'$.last_transition') FROM v2_promotions"), from + "->" + c.target);
    } else {
      expect_error([&] { transition(s.store(), id, c.target, c.receipt); }, "INVALID_TRANSITION",
                   from + "→" + c.target + " 不合法；completed 需要云侧确认回执", context);
      // A refused move must leave the row in the state it had.
      EXPECT_EQ(state(id), from) << context;
    }
  }
}

TEST_F(Promotions, ASameStateTransitionWritesNothingAndRemoteSurvives) {
  const std::string id = begin_pending();
  // Seeds the part of detail_json that sharing stores, to show that a transition merges its own
  // record into the object. Overwriting the column would lose the binding that resume and abort
  // depend on.
  s.exec(R"(UPDATE v2_promotions SET detail_json='{"remote":{"binding":{"a":1}}}')");
  transition(s.store(), id, "uploading");
  // Time stamp and details are joined into one string, so a repeated "uploading" that touched
  // either column would show up in the comparison below.
  const std::string after = s.scalar("SELECT updated_at || detail_json FROM v2_promotions");
  EXPECT_EQ(s.scalar("SELECT json_extract(detail_json,'$.remote.binding.a') FROM v2_promotions"), "1");
  EXPECT_EQ(transition(s.store(), id, "uploading")["state"], "uploading");
  EXPECT_EQ(s.scalar("SELECT updated_at || detail_json FROM v2_promotions"), after);
  // The two functions differ on an unknown id: transition reports a retriable DATABASE error,
  // advance reports NOT_FOUND.
  const AppError missing = error_of([&] { transition(s.store(), "nope", "uploading"); });
  EXPECT_EQ(missing.code(), "DATABASE");
  EXPECT_TRUE(missing.retriable());
  expect_error([&] { advance(s.store(), "nope", "uploading", std::nullopt); }, "NOT_FOUND", "迁移不存在");
}

// An active promotion and a completed one both block a new one, with the same message; an aborted
// one does not. Its row stays in the table, which is why two rows with from_revision 7 are
// counted.
TEST_F(Promotions, BeginRefusesFrozenSharedAndArchivedProjects) {
  const std::string first = begin_pending();
  expect_error([&] { begin_pending(); }, "INVALID_TRANSITION", "已有迁移或项目已共享，不能重新发起");
  transition(s.store(), first, "aborted");
  // Another attempt at the same revision after an abort.
  const std::string second = begin_pending();
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM v2_promotions WHERE from_revision=7"), 2);
  for (const char* step : {"uploading", "verifying"}) transition(s.store(), second, step);
  transition(s.store(), second, "completed", std::string("{}"));
  expect_error([&] { begin_pending(); }, "INVALID_TRANSITION", "已有迁移或项目已共享，不能重新发起");
  s.add_project("old");
  // Archiving is a set deleted_at. Such a project shares the code NOT_FOUND with one that does not
  // exist, but has its own message.
  s.exec("UPDATE projects SET deleted_at='2024-01-01T00:00:00+00:00' WHERE id='old'");
  expect_error([&] { agent::begin(s.store(), "old", "u-1"); }, "NOT_FOUND", "项目已归档");
  expect_error([&] { agent::begin(s.store(), "ghost", "u-1"); }, "NOT_FOUND", "项目不存在");
}

// ---------------------------------------------------------------------------------------------

class Sharing : public ::testing::Test {
 protected:
  // The photos are added as ph-b, ph-a, ph-c so that their stored order differs from the order of
  // their ids, and an upload sorted by id would be noticed. Each photo gets a real JPEG file on
  // disk, because sharing reads it to make the preview it uploads.
  Sharing() {
    s.add_project("p", 7, "清晨");
    s.add_photos("p", {"ph-b", "ph-a", "ph-c"});
    for (const char* id : {"ph-b", "ph-a", "ph-c"}) {
      const auto path = s.root() / (std::string(id) + ".jpg");
      testing::write_file(path, testing::flat_jpeg(64, 48));
      s.exec("UPDATE photos SET preview_path='" + path.string() + "' WHERE id='" + id + "'");
    }
    token = fake.issue_token();
  }
  // Defaults to a request that succeeds: consent given, action "resume" and revision 7 as in the
  // constructor. Tests pass "abort", a wrong action or the stale revision 6 to leave that path.
  ShareRequest request(const std::string& action = "resume", std::int64_t revision = 7) {
    return {"p", revision, fake.origin(), "https://review.corvalen.app", action, true};
  }
  json::Value run(const ShareRequest& r) { return share(s.store(), token, r); }
  // Evaluates a column or SQL expression on the promotion with the latest created_at, so after an
  // abort and a new start it describes the newer attempt.
  std::string row(const std::string& what) { return s.scalar("SELECT " + what + " FROM v2_promotions ORDER BY created_at DESC LIMIT 1"); }
  // Lists the fake's recorded requests in order as "METHOD /path", which lets a test check the
  // sequence as well as the set.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  testing::ProjectStore s;
  FakeCloud fake;
  std::string token;
};

// The order matters: identity and workspace are read first, then the manifest is registered, which
// yields the cloud project id that the preview and finalize paths contain. Finalising comes after
// the last upload.
TEST_F(Sharing, APromotionRegistersUploadsInPhotoOrderAndFinalises) {
  const json::Value status = run(request());
  const std::string promotion = row("id");
  const std::string link = std::string("https://review.corvalen.app/shared#project=") + kCloudProject;
  const std::string prefix = std::string("/projects/") + kCloudProject;
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /auth/me", "GET /workspaces", "POST /promotions",
                                               "PUT " + prefix + "/previews/ph-b", "PUT " + prefix + "/previews/ph-a",
                                               "PUT " + prefix + "/previews/ph-c", "POST " + prefix + "/finalize"}));
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.authorization, "Bearer " + token) << r.path;
    if (r.method == "PUT") {
      EXPECT_EQ(r.content_type, "image/jpeg");
      EXPECT_TRUE(r.body.starts_with("\xFF\xD8\xFF"));
    } else if (r.method == "POST") {
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
  EXPECT_EQ(fake.last_manifest()["promotion_id"], promotion);
  EXPECT_EQ(fake.last_manifest()["workspace_id"], "w-1");  // the user's own, not the first listed
  // The digest sent on finalising is the SHA-256 of the registration body exactly as it was sent.
  // Any change in how that body is serialised changes the digest, even with equal content.
  EXPECT_EQ(fake.requests_to("POST " + prefix + "/finalize").at(0).body,
            R"({"manifest_digest":")" + base::sha256_hex(fake.requests_to("POST /promotions").at(0).body) + "\"}");
  const std::string digest = base::sha256_hex(fake.requests_to("POST /promotions").at(0).body);
  EXPECT_EQ(json::canonical(status),
            R"({"authority":"shared","project_id":"p","promotionId":")" + promotion +
                R"(","remote":{"binding":{"baseUrl":")" + fake.origin() +
                R"(","userId":"u-1","webUrl":"https://review.corvalen.app","workspaceId":"w-1"},"manifestDigest":")" +
                digest + R"(","projectId":")" + kCloudProject + R"(","webUrl":")" + link + R"("},"state":"completed"})");
  EXPECT_EQ(row("json_extract(detail_json,'$.last_transition')"), "verifying->completed");
  EXPECT_EQ(review_link(status), link);
  {
    // The block ends the lease before the next run uses the store. Local writes stay refused after
    // completion, because the project is then shared and no longer local.
    store::Lease db = s.store().lease();
    expect_error([&] { agent::require_local(db, "p"); }, "AUTHORITY_MISMATCH",
                 "迁移中的项目暂停本地写入；共享项目由云端持有写入权威");
  }
  // A completed promotion answers its status after the two reads, whatever the action.
  const std::size_t before = fake.requests().size();
  EXPECT_EQ(run(request("abort")), status);
  EXPECT_EQ(fake.requests().size(), before + 2);
  // The user is the same but now owns w-2, while the stored binding says w-1. The binding is
  // compared even for a completed promotion, so the status is not returned.
  fake.workspaces = json::parse(R"([{"id":"w-2","owner_id":"u-1"}])");
  expect_error([&] { run(request()); }, "SHARE_BINDING_CHANGED",
               "迁移已绑定其他服务、账户或工作区；须用原配置恢复，不能静默转移素材");
}

TEST_F(Sharing, RefusalsBeforeAnyRequest) {
  const std::string consent = "须明确授权派生预览共享，并选择继续或取消迁移";
  ShareRequest no_consent = request("abort");
  no_consent.previewUploadAuthorized = false;
  expect_error([&] { run(no_consent); }, "CONSENT_REQUIRED", consent);
  expect_error([&] { run(request("Resume")); }, "CONSENT_REQUIRED", consent);
  ShareRequest path = request();
  path.webUrl = "https://review.corvalen.app/app";
  expect_error([&] { run(path); }, "CONFIG_INVALID", "服务地址须为 HTTPS 来源（本机开发允许 HTTP），不得含凭证或路径");
  // One token is a character short at 63; the other has 64 characters but ends in an upper-case
  // letter. Both are refused locally, as the empty request list below shows.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "A"}) {
    expect_error([&] { share(s.store(), bad, request()); }, "AUTH_REQUIRED", "请先登录");
  }
  EXPECT_TRUE(fake.requests().empty());
  // Checked after the request list, so nothing is claimed here about requests. An abort must not
  // start a promotion just to cancel it, hence the row count of 0.
  expect_error([&] { run(request("abort")); }, "INVALID_TRANSITION", "没有可取消的共享迁移");
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM v2_promotions"), 0);
}

TEST_F(Sharing, IdentityAndWorkspaceAnswers) {
  // A scripted answer serves one request. The numeric id is not accepted as an identity, and the
  // next run gets the fake's ordinary identity again and moves on to the workspaces.
  fake.script("GET /auth/me", {200, R"({"id":42})"});
  expect_error([&] { run(request()); }, "CLOUD_PROTOCOL", "登录回包缺少身份");
  // The object would match as an element, but the answer must be a list, so it counts as having no
  // workspace. In the next list one entry belongs to someone else and the other has a numeric id;
  // neither qualifies.
  fake.workspaces = json::parse(R"({"id":"w-1","owner_id":"u-1"})");
  expect_error([&] { run(request()); }, "PERMISSION_DENIED", "当前账户没有自己的云工作区");
  fake.workspaces = json::parse(R"([{"id":"w-x","owner_id":"other"},{"id":3,"owner_id":"u-1"}])");
  expect_error([&] { run(request()); }, "PERMISSION_DENIED", "当前账户没有自己的云工作区");
  // Identity and workspace are settled before a promotion is begun, so these failures leave no
  // frozen project behind.
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM v2_promotions"), 0);
}

TEST_F(Sharing, AStaleRevisionAbortsOnlyAFreshPromotion) {
  // The project is at revision 7 and the request expects 6. A run that has just begun a promotion
  // aborts it again on this mismatch, so the two runs leave two aborted rows and the project is
  // back to local.
  expect_error([&] { run(request("resume", 6)); }, "REVISION_CONFLICT", "本地版本已变化，请重新打开共享窗口");
  EXPECT_TRUE(error_of([&] { run(request("resume", 6)); }).retriable());
  EXPECT_EQ(s.scalar("SELECT group_concat(state) FROM v2_promotions"), "aborted,aborted");
  EXPECT_EQ(status(s.store(), "p"), json::parse(R"({"authority":"local","project_id":"p"})"));
  // An uploading promotion stays frozen.
  fake.script(std::string("POST /projects/") + kCloudProject + "/finalize", {503, R"({"error":{"code":"BUSY"}})"});
  // The failure at finalize comes after the uploads, so the row stays in "verifying". The stale
  // request that follows finds this existing promotion and is refused without aborting it, since
  // the cloud may already hold its data.
  expect_error([&] { run(request()); }, "BUSY", "共享服务拒绝请求；请检查账户、权限或网络后重试，迁移冻结不会自动解除");
  EXPECT_EQ(row("state"), "verifying");
  expect_error([&] { run(request("resume", 6)); }, "REVISION_CONFLICT", "本地版本已变化，请重新打开共享窗口");
  EXPECT_EQ(row("state"), "verifying");
}

TEST_F(Sharing, ASharedRegistrationSkipsTheUploadsButPassesUploading) {
  // The service already reports the project as shared, so no previews are sent. The row must still
  // pass through "uploading" and "verifying", because the transition table allows no direct step
  // from "pending" to "completed".
  fake.promotion_state = "SHARED";
  EXPECT_EQ(run(request())["state"], "completed");
  for (const auto& c : calls()) EXPECT_FALSE(c.starts_with("PUT")) << c;
  EXPECT_EQ(s.scalar_int("SELECT COUNT(*) FROM v2_promotions WHERE state='completed'"), 1);
}

TEST_F(Sharing, AMismatchedConfirmationKeepsTheFreezeUntilAbort) {
  // 7.0 equals 7 as a number but is a different JSON value, and the confirmation is refused. A
  // confirmation has to match in type as well as in amount.
  fake.finalize_edit = [](json::Value& v) { v["from_revision"] = 7.0; };
  expect_error([&] { run(request()); }, "CLOUD_PROTOCOL", "云端确认与冻结迁移不匹配；继续保留本地冻结");
  EXPECT_EQ(row("state"), "verifying");
  EXPECT_EQ(status(s.store(), "p")["authority"], "local-promoting");
  // Resumed: registers again, uploads again (not "pending", so no second "uploading") and finalises.
  fake.finalize_edit = [](json::Value& v) { v["workspace_id"] = "w-other"; };
  expect_error([&] { run(request()); }, "CLOUD_PROTOCOL", "云端确认与冻结迁移不匹配；继续保留本地冻结");
  EXPECT_EQ(fake.requests_to("POST /promotions").size(), 2u);
  EXPECT_EQ(row("state"), "verifying");
  // With a cloud project registered, aborting also posts to that project's /abort. The returned
  // status is that of a plain local project, without a promotion id.
  const json::Value aborted = run(request("abort"));
  EXPECT_EQ(aborted, json::parse(R"({"authority":"local","project_id":"p"})"));
  EXPECT_EQ(fake.requests_to(std::string("POST /projects/") + kCloudProject + "/abort").size(), 1u);
  EXPECT_EQ(row("state"), "aborted");
}

TEST_F(Sharing, ARegistrationWithoutAUuidProjectStopsWithTheBindingStored) {
  // The id becomes part of later request paths, so anything but a UUID is refused, including a
  // valid one followed by a single "#". The binding is stored before registration, which is why it
  // is present without a projectId while the row is still "pending".
  for (const char* id : {"../../auth/logout", "a/b", "x?y", "", "0b9f2a64-5d7e-4c1a-9e3b-7f21c8d4a6e0#"}) {
    s.exec("DELETE FROM v2_promotions");
    fake.cloud_project_id = id;
    expect_error([&] { run(request()); }, "CLOUD_PROTOCOL", "共享回包缺少项目", id);
    EXPECT_EQ(row("json_extract(detail_json,'$.remote')"),
              R"({"binding":{"baseUrl":")" + fake.origin() +
                  R"(","userId":"u-1","webUrl":"https://review.corvalen.app","workspaceId":"w-1"}})");
    EXPECT_EQ(row("state"), "pending");
  }
  fake.cloud_project_id = kCloudProject;
  // "ab" is not a well-formed digest. The next answer has one of 64 characters, so what stops that
  // run is its CANCELLED state. The row has reached "uploading" by then and keeps the project id
  // that an explicit abort puts in its path.
  fake.script("POST /promotions", {200, std::string(R"({"project_id":")") + kCloudProject + R"(","manifest_digest":"ab","state":"STAGING"})"});
  expect_error([&] { run(request()); }, "CLOUD_PROTOCOL", "共享回包缺少清单校验");
  fake.script("POST /promotions", {200, std::string(R"({"project_id":")") + kCloudProject +
                                            R"(","manifest_digest":")" + std::string(64, 'f') + R"(","state":"CANCELLED"})"});
  expect_error([&] { run(request()); }, "INVALID_TRANSITION", "云端迁移已取消，请显式取消本地迁移后重新开始");
  EXPECT_EQ(row("state"), "uploading");
  EXPECT_EQ(row("json_extract(detail_json,'$.remote.projectId')"), kCloudProject);
}

TEST_F(Sharing, APreviewThatCannotBeMadeStopsTheUpload) {
  // A folder where the preview should be.
  s.exec("UPDATE photos SET preview_path='" + s.root().string() + "' WHERE id='ph-a'");
  expect_error([&] { run(request()); }, "MEDIA_POLICY", "预览必须为普通文件");
  EXPECT_EQ(row("state"), "uploading");
  EXPECT_EQ(calls().back(), std::string("PUT /projects/") + kCloudProject + "/previews/ph-b");
  ShareHooks failing;
  // An exception that is not an AppError must not escape from the preview step as it is; it
  // reaches the caller as BACKGROUND with a fixed message, without the text "worker gone".
  failing.preview = [](const std::string&) -> std::string { throw std::runtime_error("worker gone"); };
  expect_error([&] { share(s.store(), token, request(), failing); }, "BACKGROUND", "预览处理失败");
}

// ---------------------------------------------------------------------------------------------

TEST_F(Sharing, StatusFollowsTheNewestActiveRow) {
  EXPECT_EQ(status(s.store(), "nobody"), json::parse(R"({"authority":"local","project_id":"nobody"})"));
  // An aborted row counts as no promotion at all: the status is the same as for a project without
  // rows.
  s.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
         "VALUES('a1','p','u','aborted',7,'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')");
  EXPECT_EQ(status(s.store(), "p"), json::parse(R"({"authority":"local","project_id":"p"})"));
  // Details that do not parse give "remote": null instead of an error, so the status can still
  // tell that the project is frozen. The review link and the memories need a completed promotion
  // and refuse this row.
  s.exec("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,detail_json,created_at,updated_at) "
         "VALUES('n1','p','u','pending',7,'not json','2024-02-01T00:00:00Z','2024-02-01T00:00:00Z')");
  const json::Value frozen = status(s.store(), "p");
  EXPECT_EQ(frozen, json::parse(R"({"authority":"local-promoting","project_id":"p","promotionId":"n1","remote":null,"state":"pending"})"));
  expect_error([&] { review_link(frozen); }, "AUTHORITY_MISMATCH", "项目尚未完成共享迁移");
  expect_error([&] { author_memory_binding(s.store(), "p"); }, "AUTHORITY_MISMATCH", "云端作者记忆仅对共享项目开放");
}

TEST(SharedReviewLink, IsRebuiltAndComparedByteForByte) {
  const std::string id = "0B9F2A64-5D7E-4C1A-9E3B-7F21C8D4A6E0";
  const auto status_with = [](const std::string& remote) {
    return json::parse(R"({"authority":"shared","project_id":"p","promotionId":"x","state":"completed","remote":)" +
                       remote + "}");
  };
  // The link is put together from the binding's webUrl, "/shared#project=" and the projectId, then
  // compared with the stored webUrl. An upper-case UUID is accepted and keeps its case.
  const std::string good = R"({"binding":{"webUrl":"https://review.corvalen.app","baseUrl":"https://api.corvalen.app"},"projectId":")" +
                           id + R"(","webUrl":"https://review.corvalen.app/shared#project=)" + id + "\"}";
  EXPECT_EQ(review_link(status_with(good)), "https://review.corvalen.app/shared#project=" + id);
  const std::string changed = "共享评片地址与已确认绑定不符";
  // In turn: no remote record, a binding without webUrl, a link whose id is the same UUID in lower
  // case, and a link that agrees with its id where that id is not a UUID. All four give the same
  // error.
  for (const std::string& remote :
       {std::string("null"), std::string(R"({"binding":{},"projectId":"x"})"),
        R"({"binding":{"webUrl":"https://review.corvalen.app"},"projectId":")" + id +
            R"(","webUrl":"https://review.corvalen.app/shared#project=0b9f2a64-5d7e-4c1a-9e3b-7f21c8d4a6e0"})",
        std::string(R"({"binding":{"webUrl":"https://review.corvalen.app"},"projectId":"not-a-uuid","webUrl":"https://review.corvalen.app/shared#project=not-a-uuid"})")}) {
    expect_error([&] { review_link(status_with(remote)); }, "SHARE_BINDING_CHANGED", changed, remote);
  }
}

TEST_F(Sharing, AuthorMemoriesComeFromTheBoundService) {
  // The memories are looked up through the stored record, so a completed promotion has to exist
  // first. The calls below pass no service address; it comes from the binding.
  run(request());
  EXPECT_EQ(author_memories(s.store(), "p", token), fake.author_memories);
  EXPECT_EQ(fake.requests().back().path, std::string("/author-memory?project=") + kCloudProject);
  EXPECT_EQ(fake.requests().back().authorization, "Bearer " + token);
  // The answer must be a list: an object wrapping one is refused, while an empty list is a valid
  // result.
  fake.author_memories = json::parse(R"({"items":[]})");
  expect_error([&] { author_memories(s.store(), "p", token); }, "CLOUD_PROTOCOL", "云端作者记忆回包不是列表");
  fake.author_memories = json::Value::array();
  EXPECT_EQ(author_memories(s.store(), "p", token), json::Value::array());
  fake.script(std::string("GET /author-memory?project=") + kCloudProject, {403, R"({"error":{"code":"NOT_A_MEMBER"}})"});
  EXPECT_EQ(error_of([&] { author_memories(s.store(), "p", token); }).code(), "NOT_A_MEMBER");
  expect_error([&] { author_memories(s.store(), "p", "ABC"); }, "AUTH_REQUIRED", "请先登录");
  // A project id that is not a UUID still binds the memories (only the review link needs one).
  s.exec(R"(UPDATE v2_promotions SET detail_json=json_set(detail_json,'$.remote.projectId','plain-id'))");
  // The binding is the pair of service origin and cloud project id. If the origin is missing, as
  // after the next statement, the call fails and does not fall back to another address.
  EXPECT_EQ(author_memory_binding(s.store(), "p"), std::make_pair(fake.origin(), std::string("plain-id")));
  s.exec(R"(UPDATE v2_promotions SET detail_json=json_remove(detail_json,'$.remote.binding.baseUrl'))");
  expect_error([&] { author_memory_binding(s.store(), "p"); }, "SHARE_BINDING_CHANGED",
               "共享绑定信息不完整，请重新打开共享评片");
}

}  // namespace
}  // namespace halvesta::agent::shared_cloud
