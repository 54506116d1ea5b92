// The cloud account's commands: which replies they give and when they announce
// "cloud-login-updated", against a loopback fake of the cloud.
#include <gtest/gtest.h>

#include "fakes/fake_cloud.h"
#include "support/command_calls.h"

namespace halvesta::shell {
namespace {

class RefusingBrowser : public platform::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

class CloudCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    h.backend.cloud = cloud::CloudAuth::create(fake.origin(), "app.test", keys);
  }
  std::size_t login_events() const {
    std::size_t n = 0;
    for (const auto& e : h.events.events()) n += e.name == "cloud-login-updated" && e.text == "null";
    return n;
  }
  testing::FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> keys = std::make_shared<testing::MemoryCredentials>();
  testing::CommandHarness h;
};

TEST_F(CloudCommands, OpeningTheSignInPage) {
  const CommandReply opened = h.call("cloud_login_open", json::Value::object());
  EXPECT_TRUE(opened.ok);
  EXPECT_TRUE(opened.value.is_null());
  ASSERT_EQ(h.browser.opened.size(), 1u);
  EXPECT_TRUE(h.browser.opened[0].starts_with(fake.origin() + "/shared?desktop=1&request="));
  EXPECT_EQ(login_events(), 1u);
  EXPECT_EQ(h.call("cloud_login_status", json::Value::object()).value["waiting"], true);

  // A browser that does not open the page: the attempt is given up and the change announced.
  RefusingBrowser refusing;
  CommandTable table(h.backend, AppHandle{h.events, h.dialogs, refusing, h.assets}, h.runtime);
  const CommandReply failed = h.call(table, "cloud_login_open", json::Value::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "BROWSER_OPEN_FAILED");
  EXPECT_EQ(failed.value["message"], "无法打开系统浏览器，请重试");
  EXPECT_EQ(login_events(), 2u);
  EXPECT_EQ(h.call("cloud_login_status", json::Value::object()).value["waiting"], false);
  EXPECT_TRUE(keys->items().empty());

  // The profile of nobody signed in fails and announces nothing.
  const CommandReply profile = h.call("cloud_login_profile", json::Value{{"displayName", "A"}});
  EXPECT_EQ(profile.value["code"], "AUTH_REQUIRED");
  EXPECT_EQ(login_events(), 2u);
}

TEST_F(CloudCommands, CancelAndSignOutAnnounceEvenWhenTheyFail) {
  EXPECT_TRUE(h.call("cloud_login_cancel", json::Value::object()).ok);
  EXPECT_EQ(h.call("cloud_login_logout", json::Value::object()).value, true);
  EXPECT_EQ(login_events(), 2u);
  keys->fail = true;
  for (const char* command : {"cloud_login_cancel", "cloud_login_logout"}) {
    const CommandReply reply = h.call(command, json::Value::object());
    EXPECT_EQ(reply.value["code"], "KEYCHAIN_ERROR") << command;
  }
  EXPECT_EQ(login_events(), 4u);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace halvesta::shell
