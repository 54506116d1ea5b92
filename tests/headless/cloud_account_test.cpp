// The cloud account through the harness: the origin seam, browser sign-in completed by a deep
// link, the login record in the desktop keyring, status, profile and sign-out, against a loopback
// fake of the cloud. The keyring scenarios need the session bus with an unlocked keyring that
// scripts/test.sh provides (HALVESTA_TEST_KEYRING=1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/digest.h"
#include "base/http/url.h"
#include "cloud/cloud_credentials.h"
#include "fakes/fake_cloud.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/keyring_item.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace cloud_account_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

const std::string kCloudAccountService = std::string(platform::kApplicationIdentifier) + ".cloud-session";

std::string query_value(const std::string& url, const std::string& name) {
  for (const auto& [k, v] : base::http::form_pairs(base::http::parse_url(url)->query.value_or(""))) {
    if (k == name) return v;
  }
  return "";
}

// Lines up to and including the first "cloud-login-updated" event.
std::vector<std::string> until_login_event(HarnessProcess& h) {
  std::vector<std::string> lines;
  while (auto l = h.line()) {
    lines.push_back(*l);
    if (l->find(R"({"event":"cloud-login-updated","payload":null})") != std::string::npos) break;
  }
  return lines;
}

TEST(HeadlessCloud, ARefusedCloudOriginStopsStartUp) {
  for (const char* origin : {"http://cloud.invalid:8080", "http://localhost:0"}) {
    TempDir home{"halvesta-cloud-origin"};
    const ScopedEnv refused{{"CORVALEN_CLOUD_ORIGIN", origin}};
    HarnessProcess h(home.path());
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 1) << origin;
    EXPECT_NE(h.error_output().find("登录只允许官方服务或精确的本机开发来源"), std::string::npos) << h.error_output();
  }
}

constexpr const char* kNoKeyring = "本机没有系统钥匙串（Secret Service），需要一个钥匙串才能保存登录信息和 API 密钥。";

// A machine without a keyring (no session bus at the address, no address and nothing to start
// one, a bus on which no Secret Service runs or can start) has nothing stored: nobody is signed
// in and nothing is an error, also with a key of the user's own; only what would write says why
// it cannot. A keyring that runs but refuses the write keeps its own error.
TEST(HeadlessCloud, WithoutASecretServiceNobodyIsSignedIn) {
  enum class Bus { Nowhere, Unset, WithoutSecrets, LockedKeyring };
  for (const Bus kind : {Bus::Nowhere, Bus::Unset, Bus::WithoutSecrets, Bus::LockedKeyring}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir home{"halvesta-cloud-nokeyring"};
    std::optional<PrivateBus> bus;
    std::optional<std::string> address = "unix:path=" + (home / "no-bus").string();
    if (kind == Bus::Unset) address.reset();
    if (kind == Bus::WithoutSecrets || kind == Bus::LockedKeyring) {
      bus.emplace(home / "bus");
      ASSERT_TRUE(bus->started());
      if (kind == Bus::LockedKeyring) {
        ASSERT_TRUE(bus->start_keyring());
      }
      address = bus->address();
    }
    // Without an address, nothing may start a bus of its own (no display, no runtime folder).
    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", address}, {"DISPLAY", std::nullopt},
                  {"XDG_RUNTIME_DIR", std::nullopt}, {"CORVALEN_OPENAI_API_KEY", "sk-own-key-1234"}};
    HarnessProcess h(home.path());
    std::int64_t id = 0;
    const auto call = [&](const std::string& cmd, const std::string& args) {
      h.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
      return h.reply_to(id);
    };
    const json::Value status = call("cloud_login_status", "{}");
    EXPECT_EQ(status["resolve"]["authenticated"], false) << status.dump();
    EXPECT_TRUE(status["resolve"]["error"].is_null()) << status.dump();
    const json::Value projection = call("get_agent_projection", R"({"projectId":"demo-first-walk"})");
    EXPECT_TRUE(projection["resolve"].is_object()) << projection.dump();
    EXPECT_EQ(call("delete_api_key", "{}")["resolve"]["ok"], true);
    const json::Value key = call("store_api_key", R"({"key":"sk-secret-value"})");
    EXPECT_EQ(key["reject"]["code"], "KEYCHAIN_ERROR") << key.dump();
    EXPECT_EQ(key.dump().find("sk-secret-value"), std::string::npos);
    if (kind == Bus::LockedKeyring) {
      EXPECT_TRUE(key["reject"]["message"].get<std::string>().starts_with("钥匙串写入失败：")) << key.dump();
    } else {
      EXPECT_EQ(key["reject"]["message"], kNoKeyring);
      // Said before the cloud is asked for a sign-in page.
      const json::Value open = call("cloud_login_open", "{}");
      EXPECT_EQ(open["reject"]["code"], "KEYCHAIN_ERROR") << open.dump();
      EXPECT_EQ(open["reject"]["message"], kNoKeyring);
    }
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  }
}

class HeadlessKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KeyringItem::available()) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
    ASSERT_TRUE(item.take());
    env_.emplace(ScopedEnv::Vars{{"CORVALEN_CLOUD_ORIGIN", " " + fake.origin() + " "}});
  }
  json::Value call(HarnessProcess& h, const std::string& cmd, const std::string& args = "{}",
                   std::vector<std::string>* others = nullptr) {
    h.send(R"({"id":)" + std::to_string(++id_) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    return h.reply_to(id_, others);
  }
  // Opens the sign-in page; returns its address.
  std::string open(HarnessProcess& h) {
    std::vector<std::string> others;
    EXPECT_TRUE(call(h, "cloud_login_open", "{}", &others)["resolve"].is_null());
    const json::Value opened = json::parse(others.at(0));
    EXPECT_EQ(others.at(1), R"({"event":"cloud-login-updated","payload":null})");
    return opened["openedUrl"].get<std::string>();
  }
  // The harness hands a link to the listener and the completion announces its end.
  void deep_link(HarnessProcess& h, const std::string& link) {
    h.send(json::write(json::Ordered{{"deepLink", link}}));
    until_login_event(h);
  }
  json::Value status(HarnessProcess& h) { return call(h, "cloud_login_status")["resolve"]; }
  // The status reply as written, members in their order.
  std::string status_text(HarnessProcess& h) {
    h.send(R"({"id":)" + std::to_string(++id_) + R"(,"cmd":"cloud_login_status"})");
    const std::string prefix = R"({"id":)" + std::to_string(id_) + R"(,"resolve":)";
    while (auto l = h.line()) {
      if (l->starts_with(prefix)) return l->substr(prefix.size(), l->size() - prefix.size() - 1);
    }
    return "";
  }
  std::string sign_in(HarnessProcess& h) {
    const std::string page = open(h);
    const std::string state = query_value(page, "state");
    deep_link(h, "halvesta://callback/?state=" + state + "&code=" + fake.authorize(state));
    return page;
  }

  TempDir home{"halvesta-cloud-keyring"};
  FakeCloud fake;
  KeyringItem item;
  cloud::SystemCredentials& keyring = item.keyring;
  std::optional<ScopedEnv> env_;
  int id_ = 0;
};

TEST_F(HeadlessKeyring, SignInThroughTheBrowserAndTheDeepLink) {
  const std::string origin = fake.origin();
  HarnessProcess h(home.path());
  EXPECT_EQ(status_text(h),
            R"({"authenticated":false,"waiting":false,"origin":")" + origin + R"(","user":null,"error":null})");

  // A sign-in page that differs in one character: nothing opened, announced or stored.
  fake.login_url_edit = [](std::string url) { return url.replace(url.size() - 1, 1, url.back() == 'a' ? "b" : "a"); };
  std::vector<std::string> others;
  const json::Value refused = call(h, "cloud_login_open", "{}", &others);
  EXPECT_EQ(refused["reject"]["code"], "CLOUD_PROTOCOL");
  EXPECT_EQ(refused["reject"]["message"], "登录来源不匹配");
  EXPECT_TRUE(others.empty());
  EXPECT_FALSE(keyring.read(kCloudAccountService));
  fake.login_url_edit = nullptr;

  const std::string page = open(h);
  const std::string state = query_value(page, "state");
  EXPECT_EQ(page, origin + "/shared?desktop=1&request=" + query_value(page, "request") + "&state=" + state);
  const json::Value start = json::parse(fake.requests_to("POST /auth/desktop/start").back().body);
  EXPECT_EQ(start["state"], state);
  EXPECT_EQ(start["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_TRUE(status(h)["waiting"]);

  // Links that do not complete: the message shows in the status, the attempt keeps waiting.
  const std::string code = fake.authorize(state);
  deep_link(h, "halvesta://callback:9?code=" + code + "&state=" + state);
  EXPECT_EQ(status(h)["error"], "登录回调不合法");
  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  deep_link(h, "halvesta://callback?code=" + upper + "&state=" + state);
  json::Value s = status(h);
  EXPECT_EQ(s["error"], "登录回调与本次请求不匹配");
  EXPECT_TRUE(s["waiting"]);

  deep_link(h, "halvesta://callback/?state=" + state + "&code=" + code);
  EXPECT_EQ(fake.last_challenge(), start["code_challenge"]);  // the verifier's S256 is the challenge
  EXPECT_EQ(status_text(h), R"({"authenticated":true,"waiting":false,"origin":")" + origin +
                                R"(","user":{"id":"u-1","email":"ana@example.com","name":"Ana","avatar":null},)"
                                R"("error":null})");
  const std::optional<std::string> item = keyring.read(kCloudAccountService);
  ASSERT_TRUE(item);
  EXPECT_NE(item->find(R"("user":{"id":"u-1","email":"ana@example.com","name":"Ana","avatar":null})"),
            std::string::npos);
  EXPECT_NE(item->find(fake.live_tokens().at(0)), std::string::npos);
  const std::string key = read_file(home / std::string(platform::kApplicationIdentifier) / "Corvalen" / "cloud-device-id");
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(fake.requests_to("POST /devices").size(), 1u);  // once per token

  // Answers up to 131,072 bytes are read; one byte more is refused.
  const std::string user = fake.user.dump();
  fake.script("GET /auth/me", {200, user + std::string(131'072 - user.size(), ' ')});
  EXPECT_TRUE(status(h)["authenticated"]);
  fake.script("GET /auth/me", {200, user + std::string(131'073 - user.size(), ' ')});
  s = status(h);
  EXPECT_FALSE(s["authenticated"]);
  EXPECT_EQ(s["user"]["name"], "Ana");
  EXPECT_EQ(s["error"], "登录响应超过上限");

  // An avatar outside the four avatar origins is never fetched.
  fake.user["avatar"] = origin + "/avatar.png";
  s = status(h);
  EXPECT_TRUE(s["user"]["avatar"].is_null());
  EXPECT_TRUE(fake.requests_to("GET /avatar.png").empty());

  // The profile sends only the members given and answers a fresh status, announcing nothing.
  others.clear();
  s = call(h, "cloud_login_profile", R"({"displayName":"Ana B","avatarUrl":null})", &others)["resolve"];
  EXPECT_EQ(s["user"]["name"], "Ana B");
  EXPECT_TRUE(s["authenticated"]);
  EXPECT_TRUE(others.empty());
  EXPECT_EQ(fake.requests_to("POST /auth/profile").back().body, R"({"display_name":"Ana B"})");

  // A link with no attempt waiting.
  deep_link(h, "halvesta://callback?code=" + std::string(64, 'a') + "&state=" + std::string(64, 'b'));
  EXPECT_EQ(status(h)["error"], "没有等待中的登录，请重新发起");

  // A revoked token signs out; the next status asks the cloud nothing.
  fake.revoke_all();
  s = status(h);
  EXPECT_TRUE(s["user"].is_null());
  EXPECT_FALSE(keyring.read(kCloudAccountService));
  const std::size_t asked = fake.requests().size();
  EXPECT_TRUE(status(h)["user"].is_null());
  EXPECT_EQ(fake.requests().size(), asked);

  // Signed in again, with the cloud gone: the stored user with the network's message; sign-out
  // answers false, still removes the item and announces it; without a session it answers true.
  sign_in(h);
  fake.stop();
  s = status(h);
  EXPECT_EQ(s["user"]["name"], "Ana B");
  EXPECT_EQ(s["error"], "无法连接云端，请检查网络后重试");
  others.clear();
  EXPECT_EQ(call(h, "cloud_login_logout", "{}", &others)["resolve"], false);
  EXPECT_EQ(others, std::vector<std::string>{R"({"event":"cloud-login-updated","payload":null})"});
  EXPECT_FALSE(keyring.read(kCloudAccountService));
  // Without a session nothing is asked of the cloud, and the change is still announced.
  others.clear();
  EXPECT_EQ(call(h, "cloud_login_logout", "{}", &others)["resolve"], true);
  EXPECT_EQ(others, std::vector<std::string>{R"({"event":"cloud-login-updated","payload":null})"});
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace

}  // namespace cloud_account_test
