#include <gtest/gtest.h>

#include "base/digest.h"
#include "shell/deep_links.h"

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
    for (const auto& d : c.deliveries) handler.handle(d);
    EXPECT_EQ(started, c.handed_on);
    EXPECT_EQ(handler.last_link(), base::sha256_hex(c.handed_on.back()));
  }
}

}  // namespace
}  // namespace halvesta::shell
