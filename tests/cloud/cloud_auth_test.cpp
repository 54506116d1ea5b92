// The cloud account client against a loopback fake of the cloud, with the login record in memory.
#include <gtest/gtest.h>

#include <future>

#include "base/base64.h"
#include "base/digest.h"
#include "base/http/url.h"
#include "base/uuid.h"
#include "cloud/cloud_auth.h"
#include "fakes/fake_cloud.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/plain_images.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace halvesta::cloud {
namespace {

using testing::error_of;
using testing::FakeCloud;
using testing::Scripted;

// Besides code and message, this requires that the failure is not marked retriable, which
// therefore holds for each failure checked through it.
void expect_error(const std::function<void()>& f, const std::string& code, const std::string& message,
                  const std::string& context = "") {
  const AppError e = error_of(f);
  EXPECT_EQ(e.code(), code) << context;
  EXPECT_EQ(e.message(), message) << context;
  EXPECT_FALSE(e.retriable()) << context;
}

// Gives the first value of the name in the query, or "" when it is missing. The address has to
// parse, since the result of parse_url is used without a test.
std::string query_value(const std::string& url, const std::string& name) {
  for (const auto& [k, v] : base::http::form_pairs(base::http::parse_url(url)->query.value_or(""))) {
    if (k == name) return v;
  }
  return "";
}

// Client, fake cloud and in-memory keychain for one test. The order of the members matters: auth
// is built by make(), which uses dir, fake and keys, so these must be declared before it. The
// clock handed to the client reads now, so a test moves time by adding to it instead of sleeping.
class CloudAccount : public ::testing::Test {
 protected:
  testing::TempDir dir{"halvesta-cloud"};
  FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> keys = std::make_shared<testing::MemoryCredentials>();
  std::shared_ptr<CloudAuth> auth = make();
  std::chrono::steady_clock::time_point now{};

  // Each call gives a client with its own memory but the same cloud, keychain and device file,
  // which lets a test act as a second process or a restart.
  std::shared_ptr<CloudAuth> make(base::http::ClientOptions http = {}) {
    auto a = CloudAuth::create(fake.origin(), "app.test", keys, std::move(http));
    a->set_device_file(dir / "cloud-device-id");
    a->set_avatar_cache(dir / "cache" / "avatars");
    a->set_monotonic_clock([this] { return now; });
    return a;
  }
  // An absent item reads as "", so a test can compare the stored text without first asking whether
  // there is any.
  std::string stored() {
    auto items = keys->items();
    return items.count("app.test.cloud-session") ? items["app.test.cloud-session"] : "";
  }
  // A whole browser sign-in; returns the callback link it completed with.
  std::string sign_in() {
    // begin() leaves a pending attempt and returns the page address. The state has to come from
    // that address, because the record keeps just its digest.
    const std::string page = auth->begin();
    const std::string state = query_value(page, "state");
    const std::string link = "halvesta://callback?code=" + fake.authorize(state) + "&state=" + state;
    auth->complete(link);
    return link;
  }
  // Needs a signed-in record: the session is used without a test.
  std::string token() { return auth->read().session->token; }
};

TEST(CloudOrigin, TrustedOrigins) {
  struct Case {
    const char* address;
    const char* origin;  // nullptr: refused
    const char* message = "登录只允许官方服务或精确的本机开发来源";
  };
  const Case cases[] = {
      {"https://cloud.corvalen.app", "https://cloud.corvalen.app"},
      {"https://cloud.corvalen.app/", "https://cloud.corvalen.app"},
      {"https://cloud.corvalen.app:443", "https://cloud.corvalen.app"},
      {"HTTPS://Cloud.Corvalen.App/", "https://cloud.corvalen.app"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:0", nullptr},
      {"https://localhost:8080", nullptr},
      {"http://localhost:8080/api", nullptr},
      {"http://localhost:8080/?a=1", nullptr},
      {"http://user@localhost:8080", nullptr},
      {"http://192.168.1.2:8080", nullptr},
      {"http://cloud.invalid:8080", nullptr},
      {"http://cloud.corvalen.app", nullptr},
      {"https://evil.example", nullptr},
      {"https://cloud.corvalen.app.evil.example", nullptr},
      {"https://cloud.corvalen.app#x", nullptr},
      {"https://cloud.corvalen.app:8443", nullptr},
      {"not a url", nullptr, "登录服务地址不合法"},
  };
  for (const auto& c : cases) {
    if (c.origin) {
      EXPECT_EQ(trusted_origin(c.address), c.origin) << c.address;
      continue;
    }
    expect_error([&] { trusted_origin(c.address); }, "CONFIG_INVALID", c.message, c.address);
  }
  // Creating a client applies the same normal form, so the trailing slash is gone from origin().
  // The keychain service is the application id plus ".cloud-session", the name stored() looks up.
  auto official = CloudAuth::create("https://cloud.corvalen.app/", "app.corvalen.halvesta.studio",
                                    std::make_shared<testing::MemoryCredentials>());
  EXPECT_EQ(official->origin(), "https://cloud.corvalen.app");
  EXPECT_EQ(official->session_service(), "app.corvalen.halvesta.studio.cloud-session");
}

TEST_F(CloudAccount, RequestsMapTheCloudsAnswers) {
  const std::string big_user = R"({"id":"u-1","email":"a@b.c","name":"A"})";
  struct Case {
    std::string path;
    Scripted answer;
    std::string code;  // empty: succeeds
    std::string message;
  };
  // Spaces after the value are legal JSON, so this pads a valid answer to exactly 131,072 bytes.
  // One more space gives 131,073 and must be refused for its size alone.
  const std::string at_cap = big_user + std::string(131'072 - big_user.size(), ' ');
  // A 401 wins over whatever code its body holds. For checkout, 402 and 409 pass on the cloud's
  // code if it is a non-empty string and otherwise fall back to BILLING_UNAVAILABLE. The oversized
  // 500 reports the size, not the rejection, so the limit applies before the status is judged.
  // Repeated members make an answer malformed, while a plain null is a valid one.
  const Case cases[] = {
      {"/billing/checkout", {401, R"({"error":{"code":"ALREADY_SUBSCRIBED"}})"}, "AUTH_REVOKED", "登录已失效，请重新登录"},
      {"/billing/checkout", {402, R"({"error":{"code":"ALREADY_SUBSCRIBED"}})"}, "ALREADY_SUBSCRIBED",
       "你已有订阅，请在管理订阅中调整方案"},
      {"/billing/checkout", {409, R"({"error":{"code":"SOMETHING_NEW"}})"}, "SOMETHING_NEW", "订阅操作未完成，请稍后重试"},
      {"/billing/checkout", {402, R"({"error":{"code":7}})"}, "BILLING_UNAVAILABLE", "订阅操作未完成，请稍后重试"},
      {"/billing/checkout", {402, R"({"error":{"code":""}})"}, "BILLING_UNAVAILABLE", "订阅操作未完成，请稍后重试"},
      {"/billing/checkout", {402, "ALREADY_SUBSCRIBED"}, "BILLING_UNAVAILABLE", "订阅操作未完成，请稍后重试"},
      {"/billing", {500, "{}"}, "CLOUD_REJECTED", "登录请求未完成，请重新发起"},
      {"/auth/me", {500, "{}"}, "CLOUD_REJECTED", "登录请求未完成，请重新发起"},
      {"/auth/me", {302, "{}"}, "CLOUD_REJECTED", "登录请求未完成，请重新发起"},
      {"/auth/me", {204, ""}, "CLOUD_PROTOCOL", "登录响应格式错误"},
      {"/auth/me", {200, ""}, "CLOUD_PROTOCOL", "登录响应格式错误"},
      {"/auth/me", {200, R"({"a":1,"a":2})"}, "CLOUD_PROTOCOL", "登录响应格式错误"},
      {"/auth/me", {200, "null"}, "", ""},
      {"/auth/me", {200, at_cap}, "", ""},
      {"/auth/me", {200, at_cap + " "}, "CLOUD_PROTOCOL", "登录响应超过上限"},
      {"/auth/me", {500, at_cap + " "}, "CLOUD_PROTOCOL", "登录响应超过上限"},
      {"/auth/me", {200, R"({"id":)", true}, "CLOUD_UNAVAILABLE", "登录响应中断，请重新发起"},
  };
  for (const auto& c : cases) {
    // Scripted as GET because the calls below pass no body.
    fake.script("GET " + c.path, c.answer);
    if (c.code.empty()) {
      const json::Value v = auth->request(c.path, std::nullopt, std::nullopt);
      // Tells the two succeeding rows apart: "null" must come back as a null value, the padded
      // answer as something else.
      EXPECT_EQ(v.is_null(), c.answer.body == "null") << c.answer.body.size();
    } else {
      expect_error([&] { auth->request(c.path, std::nullopt, std::nullopt); }, c.code, c.message,
                   c.path + " " + std::to_string(c.answer.status));
    }
  }
  // A token goes as the bearer credential; a body makes a POST, even {}.
  fake.script("POST /auth/logout", {200, "{}"});
  auth->request("/auth/logout", json::Ordered::object(), std::string(64, 'a'));
  const auto sent = fake.requests();
  // Stops before the last request, the one that was given a token. Writing i + 1 < size also
  // avoids the unsigned wrap that size - 1 would have on an empty list.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_FALSE(sent[i].authorization) << sent[i].path;
  EXPECT_EQ(sent.back().method, "POST");
  EXPECT_EQ(sent.back().body, "{}");
  EXPECT_EQ(sent.back().authorization, "Bearer " + std::string(64, 'a'));
  // With nobody listening the code is the same as for a cut-off answer, but the message speaks of
  // the connection.
  fake.stop();
  expect_error([&] { auth->request("/auth/me", std::nullopt, std::nullopt); }, "CLOUD_UNAVAILABLE",
               "无法连接云端，请检查网络后重试");
}

TEST_F(CloudAccount, TheLoginRecordReadsOnlyItsOwnForm) {
  struct Case {
    std::string text;
    bool ok;
    bool session = false;
  };
  const std::string user = R"("user":{"id":"u","email":"e","name":"n"})";
  // Absent members count as null, so "{}" is an empty record. A session needs a token and a
  // complete user, though the avatar may be missing. Repeated members are refused even when both
  // are null, and expires must be a whole number that is not negative.
  const Case cases[] = {
      {R"({"session":null})", true},
      {"{}", true},
      {"[]", false},
      {"no json", false},
      {R"({"pending":null,"session":{"token":"t",)" + user + "}}", true, true},
      {R"({"session":{"token":"t","user":{"id":"u","name":"n"}}})", false},
      {R"({"session":{"token":"t"}})", false},
      {R"({"session":null,"session":null})", false},
      {R"({"pending":{"origin":"o","request_id":"r","state_hash":"s","verifier":"v","expires":1.5}})", false},
      {R"({"pending":{"origin":"o","request_id":"r","state_hash":"s","verifier":"v","expires":-1}})", false},
  };
  for (const auto& c : cases) {
    // Written to the keychain directly, since save() could not produce the malformed texts.
    keys->write("app.test.cloud-session", c.text);
    if (!c.ok) {
      expect_error([&] { auth->read(); }, "KEYCHAIN_ERROR", "登录存储格式错误", c.text);
      EXPECT_EQ(stored(), c.text);  // left unchanged
      continue;
    }
    const Record r = auth->read();
    EXPECT_EQ(r.session.has_value(), c.session) << c.text;
    if (r.session) {
      EXPECT_FALSE(r.session->user.avatar);
    }
  }
  // Saving: the empty record deletes the item (also when there is none); a second save replaces.
  auth->save({});
  auth->save({});
  EXPECT_TRUE(keys->items().empty());
  auth->save({std::nullopt, Session{"t1", {"u", "e", "n", std::nullopt}}});
  auth->save({std::nullopt, Session{"t2", {"u", "e", "n", "https://x"}}});
  EXPECT_EQ(keys->items().size(), 1u);
  // The text is compared byte for byte: an absent pending attempt is written as null, not left
  // out, and the members keep this order.
  EXPECT_EQ(stored(),
            R"({"pending":null,"session":{"token":"t2","user":{"id":"u","email":"e","name":"n","avatar":"https://x"}}})");
}

TEST(CloudUserLimits, AreCountedInBytes) {
  auto user = [](std::string id, std::string email, std::string name) {
    return json::Value{{"id", id}, {"email", email}, {"name", name}};
  };
  // The first two rows reach the limits, 160 for the id, 254 for the email and 200 for the name,
  // and three later rows go one over each. The name may be empty; the id and the email may not.
  const std::pair<json::Value, bool> cases[] = {
      {user(std::string(160, 'i'), std::string(254, 'e'), ""), true},
      {user(std::string(53, 'i') + "\xe4\xb8\xad", "e", std::string(200, 'n')), true},
      {user("", "e", "n"), false},
      {user("i", "", "n"), false},
      {user(std::string(161, 'i'), "e", "n"), false},
      {user("i", std::string(255, 'e'), "n"), false},
      {user("i", "e", std::string(201, 'n')), false},
      {json::Value("text"), false},
      {json::Value(5), false},
  };
  for (const auto& [value, ok] : cases) {
    if (ok)
      EXPECT_NO_THROW(CloudAuth::user(value));
    else
      expect_error([&] { CloudAuth::user(value); }, "CLOUD_PROTOCOL", "账户响应格式错误", value.dump());
  }
}

TEST(LoginGuardCallback, IsTestedInOrder) {
  // Issued at second 1000 and good for 900 seconds, so expires is 1900. The table below passes a
  // link at 1899 and refuses the same link at 1900: the last second is not included.
  IssuedLogin issued = issue("http://localhost:8080", 1000);
  EXPECT_EQ(issued.guard.expires, 1900u);
  // A SHA-256 digest has 32 bytes, which is 43 characters of base64url without padding. The digest
  // is taken over the verifier's 64 hex characters as text, not over the bytes they stand for.
  EXPECT_EQ(issued.challenge.size(), 43u);
  EXPECT_EQ(issued.challenge, base::base64url_encode(base::sha256_bytes(issued.guard.verifier)));
  EXPECT_TRUE(base::is_sha256_hex(issued.state) && base::is_sha256_hex(issued.guard.verifier));
  // The guard keeps the digest of the state, so a link is checked by hashing the state it brings.
  EXPECT_EQ(issued.guard.state_hash, base::sha256_hex(issued.state));
  const std::string code(64, 'c');
  const std::string& state = issued.state;
  std::string escaped_state;
  // Writes each character as a percent escape, "a" becoming "%61". The row using it passes, so the
  // state is compared after decoding.
  for (char ch : state) escaped_state += "%" + base::hex_lower(std::string(1, ch));
  struct Case {
    std::string link;
    std::uint64_t now;
    std::string code;  // empty: passes
    std::string message;
  };
  const std::string ok = "halvesta://callback?code=" + code + "&state=" + state;
  // Faults in the address itself, such as scheme, host, port, user, path or fragment, give
  // AUTH_CALLBACK_INVALID. A sound address with wrong parameters gives AUTH_STATE_MISMATCH: an
  // extra one, a repeated one, a code that is not 64 lowercase hex characters, or another state.
  // The order of code and state does not matter, and a single "/" after the host is allowed.
  const Case cases[] = {
      {ok, 1899, "", ""},
      {"halvesta://callback/?state=" + state + "&code=" + code, 1000, "", ""},
      {"halvesta://callback?code=" + code + "&state=" + escaped_state, 1000, "", ""},
      {ok, 1900, "AUTH_EXPIRED", "登录已过期，请重新发起"},
      {"halvesta://callback:1?code=" + code + "&state=" + state, 1000, "AUTH_CALLBACK_INVALID", "登录回调不合法"},
      {"halvesta://u@callback?code=" + code + "&state=" + state, 1000, "AUTH_CALLBACK_INVALID", "登录回调不合法"},
      {ok + "#f", 1000, "AUTH_CALLBACK_INVALID", "登录回调不合法"},
      {"halvesta://callback/x?code=" + code + "&state=" + state, 1000, "AUTH_CALLBACK_INVALID", "登录回调不合法"},
      {"https://callback?code=" + code + "&state=" + state, 1000, "AUTH_CALLBACK_INVALID", "登录回调不合法"},
      {"not a link", 1000, "AUTH_CALLBACK_INVALID", "登录回调不合法"},
      {ok + "&x=1", 1000, "AUTH_STATE_MISMATCH", "登录回调与本次请求不匹配"},
      {"halvesta://callback?code=" + code + "&code=" + code, 1000, "AUTH_STATE_MISMATCH", "登录回调与本次请求不匹配"},
      {"halvesta://callback?code=" + std::string(64, 'C') + "&state=" + state, 1000, "AUTH_STATE_MISMATCH",
       "登录回调与本次请求不匹配"},
      {"halvesta://callback?code=" + std::string(63, 'c') + "&state=" + state, 1000, "AUTH_STATE_MISMATCH",
       "登录回调与本次请求不匹配"},
      {"halvesta://callback?code=" + code + "&state=" + std::string(64, 'a'), 1000, "AUTH_STATE_MISMATCH",
       "登录回调与本次请求不匹配"},
  };
  for (const auto& c : cases) {
    if (c.code.empty()) {
      // On success the caller gets the code and the decoded state, so the escaped row returns the
      // same pair as the plain one.
      EXPECT_EQ(validate(issued.guard, c.link, c.now), std::make_pair(code, state)) << c.link;
    } else {
      expect_error([&] { validate(issued.guard, c.link, c.now); }, c.code, c.message, c.link);
    }
  }
}

TEST_F(CloudAccount, BrowserSignInStoresTheConfirmedSessionAndRegistersTheDevice) {
  const std::string page = auth->begin();
  const std::string state = query_value(page, "state");
  const auto starts = fake.requests_to("POST /auth/desktop/start");
  ASSERT_EQ(starts.size(), 1u);
  const json::Value start = json::parse(starts[0].body);
  // The expected body is rebuilt from the challenge it contains. That pins the member order and
  // rules out extra members, while the challenge's length is checked on its own below.
  EXPECT_EQ(starts[0].body, R"({"state":")" + state + R"(","code_challenge":")" +
                                start["code_challenge"].get<std::string>() + "\"}");
  EXPECT_EQ(start["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(page, fake.origin() + "/shared?desktop=1&request=" + query_value(page, "request") + "&state=" + state);
  const Record waiting = auth->read();
  ASSERT_TRUE(waiting.pending);
  EXPECT_EQ(waiting.pending->request_id, query_value(page, "request"));
  EXPECT_EQ(stored().find(state), std::string::npos);  // only its digest is kept
  EXPECT_TRUE(auth->status().waiting);

  // A forged link with another state leaves the attempt waiting; the genuine one completes it.
  expect_error([&] { auth->complete("halvesta://callback?code=" + std::string(64, '1') + "&state=" + std::string(64, '2')); },
               "AUTH_STATE_MISMATCH", "登录回调与本次请求不匹配");
  // A mismatch must not use up the attempt, or any stray link could end a sign-in the user is
  // still completing in the browser.
  EXPECT_TRUE(auth->read().pending);
  auth->complete("halvesta://callback?state=" + state + "&code=" + fake.authorize(state));
  EXPECT_EQ(fake.last_challenge(), start["code_challenge"]);
  const Record signed_in = auth->read();
  EXPECT_FALSE(signed_in.pending);
  ASSERT_TRUE(signed_in.session);
  // The token in the record is the one token the cloud regards as live.
  EXPECT_EQ(fake.live_tokens(), std::vector<std::string>{signed_in.session->token});
  EXPECT_EQ(signed_in.session->user.email, "ana@example.com");
  EXPECT_EQ(auth->account_id(), "u-1");
  // Completing the sign-in created this file. Its 36 characters are the hyphenated form of a UUID,
  // and parsing and formatting it again must change nothing.
  const std::string key = testing::read_file(dir / "cloud-device-id");
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(key, base::format_uuid(*base::parse_uuid(key)));
  EXPECT_EQ(testing::mode_on_disk(dir / "cloud-device-id"), 0600u);  // the user's alone
  const auto devices = fake.requests_to("POST /devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].body, R"({"device_key":")" + key + R"(","name":"Halvesta Mac","platform":"mac"})");
  // The status registers again only for another token.
  const CloudStatus status = auth->status();
  EXPECT_TRUE(status.authenticated);
  EXPECT_FALSE(status.waiting);
  // A missing avatar and a missing error are written as null, so a reader of this text finds the
  // same members each time.
  EXPECT_EQ(json::write(to_json(status)),
            R"({"authenticated":true,"waiting":false,"origin":")" + fake.origin() +
                R"(","user":{"id":"u-1","email":"ana@example.com","name":"Ana","avatar":null},"error":null})");
  EXPECT_EQ(fake.requests_to("POST /devices").size(), 1u);
  // A second process registers the same key.
  auto other = make();
  // The new client does not remember the earlier registration and sends its own, but it reads the
  // key from the same file, so the cloud sees one device.
  other->register_device(token());
  EXPECT_EQ(fake.requests_to("POST /devices").back().body, devices[0].body);
}

TEST_F(CloudAccount, SignInFailuresStoreNothingOrSpendTheAttempt) {
  // A sign-in page the cloud names differently is never stored or opened.
  fake.login_url_edit = [](std::string url) { return url.replace(url.size() - 1, 1, url.back() == 'a' ? "b" : "a"); };
  expect_error([&] { auth->begin(); }, "CLOUD_PROTOCOL", "登录来源不匹配");
  EXPECT_TRUE(keys->items().empty());
  fake.login_url_edit = nullptr;
  // Here the request id itself has the wrong form, which gets a message of its own and likewise
  // leaves nothing stored.
  fake.script("POST /auth/desktop/start", {200, R"({"request_id":"ABC","login_url":"x"})"});
  expect_error([&] { auth->begin(); }, "CLOUD_PROTOCOL", "登录请求格式错误");
  EXPECT_TRUE(keys->items().empty());

  expect_error([&] { auth->complete("halvesta://callback?code=a&state=b"); }, "AUTH_NO_SESSION",
               "没有等待中的登录，请重新发起");

  // A refused exchange spends the attempt.
  std::string page = auth->begin();
  std::string state = query_value(page, "state");
  expect_error([&] { auth->complete("halvesta://callback?code=" + std::string(64, '0') + "&state=" + state); },
               "CLOUD_REJECTED", "登录请求未完成，请重新发起");
  EXPECT_TRUE(keys->items().empty());

  // A token of the wrong form, or an account that "/auth/me" does not confirm, stores no session.
  const std::pair<std::string, std::string> exchanges[] = {
      {R"({"token":"T","user":{"id":"u-1","email":"e","name":"n"}})", "登录凭据格式错误"},
      {R"({"token":")" + std::string(64, 'a') + R"(","user":{"id":"u-2","email":"e","name":"n"}})", "账户校验不匹配"},
  };
  for (const auto& [answer, message] : exchanges) {
    // The failure in the previous round removed the pending attempt, so each row needs a new one.
    page = auth->begin();
    state = query_value(page, "state");
    fake.script("POST /auth/desktop/exchange", {200, answer});
    fake.script("GET /auth/me", {200, R"({"id":"u-1","email":"e","name":"n"})"});
    expect_error([&] { auth->complete("halvesta://callback?code=" + std::string(64, '0') + "&state=" + state); },
                 "CLOUD_PROTOCOL", message);
    EXPECT_TRUE(keys->items().empty());
  }
  // The replaced attempt's link fails, the newer attempt still completes.
  const std::string first = auth->begin();
  const std::string first_code = fake.authorize(query_value(first, "state"));
  const std::string second = auth->begin();
  expect_error([&] { auth->complete("halvesta://callback?code=" + first_code + "&state=" + query_value(first, "state")); },
               "AUTH_STATE_MISMATCH", "登录回调与本次请求不匹配");
  const std::string second_state = query_value(second, "state");
  auth->complete("halvesta://callback?code=" + fake.authorize(second_state) + "&state=" + second_state);
  EXPECT_TRUE(auth->read().session);
  // Cancelling concerns a waiting attempt and leaves an existing session alone.
  auth->cancel();
  EXPECT_TRUE(auth->read().session);
}

TEST_F(CloudAccount, BearerIsVerifiedAtMostEveryTwentySeconds) {
  // The origin must match exactly, so even a trailing "/" is refused. Nobody is signed in yet,
  // which shows that the origin is compared before the session is looked up.
  expect_error([&] { auth->bearer(fake.origin() + "/"); }, "AUTH_ORIGIN_MISMATCH", "请使用当前登录账户绑定的共享服务");
  expect_error([&] { auth->bearer(fake.origin()); }, "AUTH_REQUIRED", "请先登录");
  expect_error([&] { auth->account_id(); }, "AUTH_REQUIRED", "请先登录 Halvesta");
  expect_error([&] { auth->ai_account(); }, "AUTH_REQUIRED", "请先登录 Halvesta");
  sign_in();
  auto me_calls = [&] { return fake.requests_to("GET /auth/me").size(); };
  // Signing in asks "/auth/me" itself, so the calls are counted from here.
  const std::size_t base = me_calls();
  EXPECT_EQ(auth->bearer(fake.origin()), token());
  // The first bearer asked the cloud at time 0. At 19.9 seconds its result is reused, and at
  // exactly 20.0 it is asked again, so the window excludes its end.
  now += std::chrono::milliseconds(19'900);
  EXPECT_EQ(auth->bearer(fake.origin()), token());
  EXPECT_EQ(me_calls(), base + 1);
  now += std::chrono::milliseconds(100);
  auth->bearer(fake.origin());
  EXPECT_EQ(me_calls(), base + 2);

  // The hosted-AI account is reused for 5 seconds.
  EXPECT_EQ(auth->ai_account(), json::parse(R"({"plan":"studio"})"));
  // Four seconds is inside the window, so the two calls make a single request.
  now += std::chrono::seconds(4);
  auth->ai_account();
  EXPECT_EQ(fake.requests_to("GET /ai/account").size(), 1u);

  // One cut-off answer is tried again once after a pause; two fail; a 401 is not tried again.
  now += std::chrono::seconds(30);
  fake.script("GET /auth/me", {200, "{", true});
  // Measured on the real clock, since the pause before the second try is a real wait that the
  // test's own clock does not show.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(auth->bearer(fake.origin()), token());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  now += std::chrono::seconds(30);
  fake.script("GET /auth/me", {200, "{", true});
  // The answer for the second try. It is cut off too, and that is what gets reported, not its
  // status 500.
  fake.script("GET /auth/me", {500, "{}", true});
  expect_error([&] { auth->bearer(fake.origin()); }, "CLOUD_UNAVAILABLE", "登录响应中断，请重新发起");
  // The failed checks renewed nothing, so the next bearer asks the cloud without the clock being
  // moved again.
  const std::size_t before_401 = me_calls();
  fake.script("GET /auth/me", {401, "{}"});
  expect_error([&] { auth->bearer(fake.origin()); }, "AUTH_REVOKED", "登录已失效，请重新登录");
  EXPECT_EQ(me_calls(), before_401 + 1);
  // A bearer refused with 401 keeps the stored session. Signing out locally is left to status(),
  // as a later test shows.
  EXPECT_TRUE(auth->read().session);

  // Another account behind the token: refused, and the AI account is asked again.
  fake.script("GET /auth/me", {200, R"({"id":"u-2","email":"e","name":"n"})"});
  expect_error([&] { auth->bearer(fake.origin()); }, "AUTH_REVOKED", "账户校验已失效");
  auth->ai_account();
  EXPECT_EQ(fake.requests_to("GET /ai/account").size(), 2u);
}

TEST_F(CloudAccount, DeviceIdentityFile) {
  const auto file = dir / "id";
  struct Case {
    std::string content;
    std::string message;  // empty: read as it is
  };
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // A valid key is returned as written, uppercase or in braces, and is not brought to a normal
  // form. A trailing line break makes it invalid. The 65 characters fail with the message about
  // the file, not the one about the format.
  const Case cases[] = {
      {upper, ""},
      {"{" + upper + "}", ""},
      {upper + "\n", "设备标识格式无效"},
      {std::string(65, 'a'), "设备标识文件无效"},
      {"not a uuid", "设备标识格式无效"},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.content);
    if (c.message.empty())
      EXPECT_EQ(CloudAuth::device_key(file), c.content);
    else
      expect_error([&] { CloudAuth::device_key(file); }, "DEVICE_IDENTITY", c.message, c.content);
  }
  std::filesystem::remove(file);
  // The link's target does not exist. It must be refused as a link, neither followed nor taken for
  // an absent file that may be created.
  std::filesystem::create_symlink(dir / "elsewhere", file);
  expect_error([&] { CloudAuth::device_key(file); }, "DEVICE_IDENTITY", "设备标识文件无效");
  // An empty file (a crash during a first write) counts as absent.
  std::filesystem::remove(file);
  testing::write_file(file, "");
  const std::string key = CloudAuth::device_key(file);
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(testing::read_file(file), key);
  // Reading again returns the stored key; a new one on each call would make this computer look
  // like many devices.
  EXPECT_EQ(CloudAuth::device_key(file), key);
  // Nobody signs in during this test, so the identity file is the only entry expected in the
  // directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
  // A missing parent directory is not created; the failure is reported as being unable to save.
  expect_error([&] { CloudAuth::device_key(dir / "missing" / "id"); }, "DEVICE_IDENTITY", "无法保存设备标识");
}

TEST_F(CloudAccount, AnInvalidDeviceAnswerIsTriedAgainLater) {
  sign_in();
  // Signing in has already registered the device, so the counts below are relative to this one.
  const std::size_t registered = fake.requests_to("POST /devices").size();
  for (const char* answer : {R"({})", R"({"id":5})", R"({"id":"not-a-uuid"})"}) {
    fake.script("POST /devices", {200, answer});
    // A new client for each answer, because one that had registered this token successfully would
    // not send again.
    expect_error([&] { make()->register_device(token()); }, "CLOUD_PROTOCOL", "设备登记响应无效", answer);
  }
  fake.script("POST /devices", {200, R"({})"});
  auto fresh = make();
  // A failed registration must not be remembered as done: the same client sends again on the next
  // call and stays quiet on the one after.
  EXPECT_ANY_THROW(fresh->register_device(token()));
  fresh->register_device(token());
  fresh->register_device(token());
  // Three from the loop, one that failed and one that succeeded make five; the last call sent
  // nothing.
  EXPECT_EQ(fake.requests_to("POST /devices").size(), registered + 5);
  // A request below "/devices/" follows a successful registration. The four invalid answers led to
  // none, so just one is added to those from the sign-in.
  std::size_t sessions = 0;
  for (const auto& r : fake.requests())
    if (r.path.starts_with("/devices/")) ++sessions;
  EXPECT_EQ(sessions, registered + 1);
}

TEST_F(CloudAccount, StatusFollowsTheCloudsAnswer) {
  sign_in();
  // The cloud down: the stored user with the failure's message.
  fake.script("GET /auth/me", {200, "{", true});
  // One cut-off answer is enough to fail here, whereas bearer() tries a second time.
  CloudStatus s = auth->status();
  EXPECT_FALSE(s.authenticated);
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->name, "Ana");
  EXPECT_EQ(s.error, "登录响应中断，请重新发起");
  // Another account: the status fails and the record stays.
  fake.script("GET /auth/me", {200, R"({"id":"u-2","email":"e","name":"n"})"});
  // A different user behind the token is an error for the caller, not a sign-out, so the session
  // is still stored afterwards.
  expect_error([&] { auth->status(); }, "CLOUD_PROTOCOL", "账户校验不匹配");
  EXPECT_TRUE(auth->read().session);
  // A revoked token signs out locally; the next status asks nothing.
  fake.revoke_all();
  // Being revoked is not shown as an error: the result looks like that of someone who never signed
  // in.
  s = auth->status();
  EXPECT_FALSE(s.user);
  EXPECT_FALSE(s.error);
  const std::size_t asked = fake.requests().size();
  s = auth->status();
  EXPECT_FALSE(s.authenticated);
  // With the record gone there is no token to check, so status() answers without the network.
  EXPECT_EQ(fake.requests().size(), asked);
  EXPECT_TRUE(keys->items().empty());

  // A waiting attempt is dropped in the second it expires; a failed completion shows until a
  // new attempt starts.
  auth->remember_error(AppError("AUTH_NO_SESSION", "没有等待中的登录，请重新发起"));
  EXPECT_EQ(auth->status().error, "没有等待中的登录，请重新发起");
  auth->begin();
  EXPECT_FALSE(auth->status().error);
  Record r = auth->read();
  // An attempt is expired once the time reaches expires, so the current second is enough and the
  // test stays right if the clock ticks on before status() runs.
  r.pending->expires = now_seconds();
  auth->save(r);
  EXPECT_FALSE(auth->status().waiting);
  // Dropping the attempt leaves an empty record, and saving that deletes the keychain item.
  EXPECT_TRUE(keys->items().empty());
}

TEST_F(CloudAccount, ProfileSendsOnlyTheMembersGiven) {
  expect_error([&] { auth->update_profile("x", std::nullopt); }, "AUTH_REQUIRED", "请先登录");
  sign_in();
  const std::pair<std::optional<std::string>, std::optional<std::string>> calls[] = {
      {std::nullopt, std::nullopt}, {"Ana B", std::nullopt}, {std::nullopt, "https://elsewhere.example/a.png"}};
  for (const auto& [name, avatar] : calls) {
    // An absent argument is left out of the body and not sent as null, so the cloud can tell
    // "unchanged" from a new value. With both absent the request is still made, with "{}".
    const CloudStatus s = auth->update_profile(name, avatar);
    EXPECT_TRUE(s.authenticated);
    EXPECT_FALSE(s.user->avatar);  // never a network address
  }
  const auto sent = fake.requests_to("POST /auth/profile");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[1].body, R"({"display_name":"Ana B"})");
  EXPECT_EQ(sent[2].body, R"({"avatar_url":"https://elsewhere.example/a.png"})");
  // The new name reached the stored record, and the later call that gave just an avatar did not
  // undo it.
  EXPECT_EQ(auth->read().session->user.name, "Ana B");
}

TEST_F(CloudAccount, SignOutAlwaysDeletesTheLocalRecord) {
  // Without a session there is nothing to tell the cloud, so this succeeds without a request.
  EXPECT_TRUE(auth->logout());
  EXPECT_TRUE(fake.requests().empty());
  sign_in();
  EXPECT_TRUE(auth->logout());
  EXPECT_TRUE(fake.live_tokens().empty());
  EXPECT_TRUE(keys->items().empty());
  sign_in();
  fake.revoke_all();
  // The cloud no longer knows the token, which counts as success, since the session is over there
  // already.
  EXPECT_TRUE(auth->logout());
  sign_in();
  // Starting a sign-in while signed in puts a pending attempt beside the session, and the logout
  // below has to remove both.
  auth->begin();
  fake.stop();
  // False says that the cloud could not be told. The local record is deleted all the same, so
  // being offline does not keep a user signed in on this computer.
  EXPECT_FALSE(auth->logout());
  EXPECT_TRUE(keys->items().empty());
  // A keychain failure is the one case here that throws, because then the local record cannot be
  // dealt with either.
  keys->fail = true;
  expect_error([&] { auth->logout(); }, "KEYCHAIN_ERROR", "无法读取登录钥匙串");
  expect_error([&] { auth->status(); }, "KEYCHAIN_ERROR", "无法读取登录钥匙串");
}

TEST_F(CloudAccount, TheSignInLockIsFirstComeAndAccountIdNeverWaits) {
  sign_in();
  // The status call holds the sign-in lock while its "/auth/me" is answered, and the answer waits
  // until the account id has been read: an account id that waited for the lock would never come.
  std::promise<void> asked, answer;
  // A shared_future can be copied, so the lambda holding it can be copied too, as a std::function
  // requires. A plain future would make the lambda move-only.
  std::shared_future<void> let_go = answer.get_future().share();
  Scripted held{200, fake.user.dump()};
  held.before_answer = [&asked, let_go] {
    asked.set_value();
    // Bounded, so a failing test ends instead of hanging. The 60 seconds exceed the 50 allowed for
    // the account id below, so a blocked account id is noticed while this answer is still held
    // back.
    let_go.wait_for(std::chrono::seconds(60));
  };
  fake.script("GET /auth/me", held);
  auto slow = std::async(std::launch::async, [&] { return auth->status(); });
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto id = std::async(std::launch::async, [&] { return auth->account_id(); });
  ASSERT_EQ(id.wait_for(std::chrono::seconds(50)), std::future_status::ready) << "waited for the sign-in lock";
  EXPECT_EQ(id.get(), "u-1");
  // The status call is still unfinished, which shows that the account id was read during it and
  // not after it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  answer.set_value();
  EXPECT_TRUE(slow.get().authenticated);

  SignInLock lock;
  {
    // Taking the lock again on the thread that holds it throws instead of blocking for ever.
    // Leaving the scope releases it for the part below.
    auto held = lock.take();
    EXPECT_THROW(lock.take(), std::logic_error);
  }
  std::vector<int> order;
  std::mutex order_mu;
  std::vector<std::thread> waiters;
  {
    // Held while the three threads start, so that they all queue up and none gets through early.
    auto held = lock.take();
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i] {
        auto g = lock.take();
        std::lock_guard l(order_mu);
        order.push_back(i);
      });
      // Each has drawn its turn before the next starts (bounded wait).
      for (int n = 0; n < 60000 && lock.waiting() < std::uint64_t(i + 1); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Guards the order check: if a thread had not queued within the bounded wait, the final
      // order would prove nothing.
      EXPECT_EQ(lock.waiting(), std::uint64_t(i + 1));
    }
  }
  // The scope above has released the lock, so the waiters run one after another. After the joins
  // order can be read without its mutex.
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Avatars come only from the four avatar origins, once per user and address, within bounds.
TEST_F(CloudAccount, AvatarsAreCachedFromTheAvatarOriginsOnly) {
  testing::AvatarHost host(dir.path());
  // The HTTP options are fixed when a client is created, so using the avatar host takes a new
  // client.
  auth = make(host.options());
  const std::string png = testing::flat_png(4, 4);
  std::string jpeg_at_cap = testing::flat_jpeg(8, 8);
  // Fills up a valid JPEG with zero bytes to exactly 1,048,576 bytes, the largest size accepted.
  // "/over.jpg" has one byte more and is refused.
  jpeg_at_cap.resize(1'048'576, '\0');
  host.serve("/a.png", png);
  host.serve("/cap.jpg", jpeg_at_cap);
  host.serve("/over.jpg", jpeg_at_cap + std::string(1, '\0'));
  host.serve("/a.gif", "GIF89a" + std::string(20, '\0'));
  host.serve("/a.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // A small file whose picture is 1025 pixels wide: it is refused for its dimensions, not its size
  // in bytes.
  host.serve("/wide.png", testing::flat_png(1025, 1));
  host.serve("/gone.png", png, 404);
  struct Case {
    std::string address;
    bool cached;
  };
  const Case cases[] = {
      {"https://avatars1.cdn.corvalen.app/a.png?size=64", true},
      {"https://avatars0.cdn.corvalen.app:443/cap.jpg", true},
      {"https://avatars2.cdn.corvalen.app/over.jpg", false},
      {"https://avatars3.cdn.corvalen.app/a.gif", false},
      {"https://avatars3.cdn.corvalen.app/a.svg", false},
      {"https://avatars3.cdn.corvalen.app/wide.png", false},
      {"https://avatars3.cdn.corvalen.app/gone.png", false},
      {"http://avatars0.cdn.corvalen.app/a.png", false},
      {"https://avatars0.cdn.corvalen.app:8443/a.png", false},
      {"https://u@avatars0.cdn.corvalen.app/a.png", false},
      {"https://avatars0.cdn.corvalen.app/a.png#x", false},
      {"https://avatars0.cdn.corvalen.app.evil.example/a.png", false},
      {"https://avatars0.cdn.corvalen.app/a.png?" + std::string(2048, 'q'), false},
  };
  for (const auto& c : cases) {
    const CloudUser user{"u-1", "e", "n", c.address};
    // A refused avatar does not throw, since a missing picture should not disturb the sign-in. The
    // outcome shows in cached_avatar alone.
    auth->refresh_avatar(user);
    EXPECT_EQ(auth->cached_avatar(user).has_value(), c.cached) << c.address;
  }
  std::size_t fetched = host.requested().size();
  // The first seven rows reach the host, two to be cached and five to be refused after the answer.
  // The other six are refused by their address, without a request.
  EXPECT_EQ(fetched, 7u);
  for (const std::string& r : host.requested()) EXPECT_NE(r.find("avatars"), std::string::npos) << r;
  const CloudUser ana{"u-1", "e", "n", cases[0].address};
  EXPECT_EQ(auth->cached_avatar(ana), "data:image/png;base64," + base::base64_encode(png));
  std::string key = "u-1";
  // The file name is the digest of the user id, a zero byte and the full address with its query.
  // The zero byte marks where the id ends, so "u-1" with "2x" cannot give the same key as "u-12"
  // with "x". It is appended as a char because a string literal would end there.
  key += '\0';
  key += cases[0].address;
  EXPECT_EQ(auth->avatar_path(ana), dir / "cache" / "avatars" / base::sha256_hex(key));
  // Cached entries are never fetched again; another user with the same address gets a file of its own.
  auth->refresh_avatar(ana);
  EXPECT_EQ(host.requested().size(), fetched);
  const CloudUser bo{"u-2", "e", "n", cases[0].address};
  auth->refresh_avatar(bo);
  EXPECT_TRUE(auth->cached_avatar(bo));
  EXPECT_NE(auth->avatar_path(bo), auth->avatar_path(ana));

  // The status shows the signed-in user's avatar as a data URL.
  fake.user["avatar"] = cases[0].address;
  sign_in();
  // The signed-in user has the same id and address as ana, so both lead to the same cached file.
  EXPECT_EQ(auth->status().user->avatar, auth->cached_avatar(ana));
}

}  // namespace
}  // namespace halvesta::cloud
