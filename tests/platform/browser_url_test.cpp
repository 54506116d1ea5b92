/*
 * A table test of which addresses may be handed to the browser. Each row pairs a string with the
 * answer expected from is_openable_url: https with a host passes, plain http passes only for
 * loopback hosts, and other schemes, user info, malformed ports, spaces, newlines and backslashes
 * are refused.
 */
#include <gtest/gtest.h>

#include "platform/browser.h"

namespace halvesta::platform {
namespace {

TEST(BrowserUrl, OnlyHttpsAndLoopbackHttpAreOpened) {
  struct Case {
    const char* url;
    bool openable;
  };
  // The host counts as a whole: localhost.evil.example and 127.0.0.1.nip.io merely begin like
  // loopback hosts and are refused over http. The scheme is matched without regard to case.
  const Case cases[] = {
      {"https://corvalen.app/", true},
      {"https://corvalen.app", true},
      {"HTTPS://Corvalen.App/plugins/?a=1#x", true},
      {"https://checkout.pay.example:8443/session/abc", true},
      {"https://[2001:db8::1]/", true},
      {"http://localhost:8080/shared", true},
      {"http://127.0.0.1/shared", true},
      {"http://[::1]:9000/shared", true},
      {"http://corvalen.app/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.nip.io/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://corvalen.app/", false},
      {"halvesta://callback?code=1", false},
      {"https://user:pw@corvalen.app/", false},
      {"https://corvalen.app@evil.example/", false},
      {"https:///path", false},
      {"https://", false},
      {"https://corvalen.app:/", false},
      {"https://corvalen.app:12x/", false},
      {"https://corvalen.app/ a", false},
      {"https://corvalen.app/\n", false},
      {"https://corvalen.app\\@evil.example/", false},
      {"--help", false},
      {"-- https://corvalen.app/", false},
      {"", false},
      {"https://corvalen.app/;$(id)&x=`id`", true},  // an address passed on as one argument, never to a shell
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

}  // namespace
}  // namespace halvesta::platform
