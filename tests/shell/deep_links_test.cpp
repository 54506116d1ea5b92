/*
 * Checks how links from the system reach the sign-in: a handler takes deliveries of one or more
 * links, drops a link equal to the one before it, and passes the others to its callback. The
 * second test joins the handler to the real completion callback, a worker pool and an event
 * recorder.
 */
#include <gtest/gtest.h>

#include "base/digest.h"
#include "fakes/fake_cloud.h"
#include "shell/deep_links.h"
#include "support/recording_platform.h"

namespace halvesta::shell {
namespace {

TEST(DeepLinks, TheSameLinkTwiceInARowIsHandedOnOnce) {
  const std::string a = "halvesta://callback?code=abc&state=s1";
  const std::string b = "halvesta://callback?code=def&state=s2";
  struct Case {
    std::vector<std::vector<std::string>> deliveries;
    std::vector<std::string> handed_on;
  };
  const Case cases[] = {
      {{{a}, {a}}, {a}},           // the launch link, then the same link as an event
      {{{a, a}}, {a}},             // twice in one delivery
      {{{a}, {b}, {a}}, {a, b, a}},  // a different link in between makes it new again
      {{{a, b}, {b, a}}, {a, b, a}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> started;
    DeepLinkHandler handler([&started](const std::string& url) { started.push_back(url); });
    EXPECT_FALSE(handler.last_link());
    // The comparison carries over from one delivery to the next: for {a, b} then {b, a} the second
    // b is dropped, and the final a counts as new.
    for (const auto& d : c.deliveries) handler.handle(d);
    EXPECT_EQ(started, c.handed_on);
    // What can be read back is the SHA-256 of the last link handed on, not the link with its code.
    EXPECT_EQ(handler.last_link(), base::sha256_hex(c.handed_on.back()));
  }
}

TEST(DeepLinks, AFailedSignInCompletionIsRememberedAndStillAnnounced) {
  auto cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.corvalen.halvesta.studio",
                                        std::make_shared<halvesta::testing::MemoryCredentials>());
  halvesta::testing::RecordingEvents events;
  base::WorkerPool runtime(2);
  DeepLinkHandler handler(sign_in_completion(cloud, events, runtime));
  handler.handle({"halvesta://callback?code=c&state=s"});
  // The error and the event are read only once the pool is idle, so that completion work still
  // queued there cannot be missed.
  ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(cloud->last_error(), "没有等待中的登录，请重新发起");
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "cloud-login-updated");
  EXPECT_EQ(events.events()[0].text, "null");
}

}  // namespace
}  // namespace halvesta::shell
