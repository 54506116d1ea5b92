/*
 * Exercises turning link names into fixed page addresses and handing addresses to a browser
 * opener. A recording opener stands in for the real one and can refuse or throw, so a test sees
 * both what was sent and how a failure is reported. Both kinds of failure, and an address that is
 * not accepted, must end in the same AppError.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/product_links.h"
#include "store/domain.h"

namespace halvesta::shell::product_links {
namespace {

struct FakeBrowser : platform::BrowserOpener {
  std::vector<std::string> opened;
  bool result = true;
  bool throws = false;
  // The address is recorded before the throw, so an empty list proves that open was not called at
  // all.
  bool open(const std::string& url) override {
    opened.push_back(url);
    if (throws) throw std::runtime_error("worker failed");
    return result;
  }
};

// Returning normally fails the test through ADD_FAILURE; an exception of another type is not
// caught here and fails it too.
void expect_browser_failure(const std::function<void()>& fn) {
  try {
    fn();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BROWSER_OPEN_FAILED");
    EXPECT_EQ(e.message(), "无法打开系统浏览器，请重试");
    EXPECT_FALSE(e.retriable());
    EXPECT_FALSE(e.current_revision());
    EXPECT_FALSE(e.details());
  }
}

TEST(ProductLinks, NamesMapToFixedHttpsPages) {
  EXPECT_EQ(parse("website"), ProductLink::Website);
  EXPECT_EQ(parse("instagram"), ProductLink::Instagram);
  EXPECT_EQ(parse("plugins"), ProductLink::Plugins);
  // Matching is exact: a capital letter or a trailing space is enough to miss.
  for (const char* bad : {"Website", "WEBSITE", "", "https://evil.example/", "plugins ", "billing"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  EXPECT_EQ(url_of(ProductLink::Website), "https://corvalen.app/");
  EXPECT_EQ(url_of(ProductLink::Plugins), "https://corvalen.app/plugins/");
  EXPECT_EQ(url_of(ProductLink::Instagram).substr(0, 26), "https://www.instagram.com/");
}

TEST(ProductLinks, EachCallOpensThePageOnce) {
  FakeBrowser browser;
  open_product_link(browser, ProductLink::Website);
  open_product_link(browser, ProductLink::Plugins);
  EXPECT_EQ(browser.opened, (std::vector<std::string>{"https://corvalen.app/", "https://corvalen.app/plugins/"}));
}

TEST(ProductLinks, FailuresBecomeBrowserOpenFailed) {
  FakeBrowser refusing;
  refusing.result = false;
  expect_browser_failure([&] { open_product_link(refusing, ProductLink::Instagram); });
  FakeBrowser crashing;
  crashing.throws = true;
  expect_browser_failure([&] { open_system_url(crashing, "https://corvalen.app/"); });
}

TEST(ProductLinks, AddressesThatAreNotHttpsNeverReachTheBrowser) {
  FakeBrowser browser;
  // Besides other schemes, https addresses with a space or a user part must be refused.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "http://corvalen.app/", "ssh://host",
                          "https://corvalen.app/ --flag", "-h", "https://user@corvalen.app/"}) {
    expect_browser_failure([&] { open_system_url(browser, url); });
  }
  EXPECT_TRUE(browser.opened.empty());
}

}  // namespace
}  // namespace halvesta::shell::product_links
