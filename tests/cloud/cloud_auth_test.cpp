#include <gtest/gtest.h>

#include "cloud/cloud_auth.h"

namespace halvesta::cloud {
namespace {

TEST(CloudAuth, TrustedOrigins) {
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
      {"http://cloud.corvalen.app", nullptr},
      {"https://evil.example", nullptr},
      {"https://cloud.corvalen.app.evil.example", nullptr},
      {"https://cloud.corvalen.app#x", nullptr},
      {"not a url", nullptr, "登录服务地址不合法"},
  };
  for (const auto& c : cases) {
    if (c.origin) {
      EXPECT_EQ(trusted_origin(c.address), c.origin) << c.address;
      continue;
    }
    try {
      trusted_origin(c.address);
      ADD_FAILURE() << c.address;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "CONFIG_INVALID") << c.address;
      EXPECT_EQ(e.message(), c.message) << c.address;
    }
  }
}

TEST(CloudAuth, ASignedOutClientRemembersTheFailedCompletion) {
  auto cloud = CloudAuth::create("https://cloud.corvalen.app/", "app.corvalen.halvesta.studio");
  EXPECT_EQ(cloud->origin(), "https://cloud.corvalen.app");
  EXPECT_EQ(cloud->session_service(), "app.corvalen.halvesta.studio.cloud-session");
  cloud->set_avatar_cache("/data/cache/avatars");
  cloud->set_device_file("/data/cloud-device-id");
  EXPECT_EQ(cloud->avatar_cache(), "/data/cache/avatars");
  EXPECT_EQ(cloud->device_file(), "/data/cloud-device-id");
  EXPECT_FALSE(cloud->last_error());
  try {
    cloud->complete("halvesta://callback?code=c&state=s");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "AUTH_NO_SESSION");
    EXPECT_EQ(e.message(), "没有等待中的登录，请重新发起");
    cloud->remember_error(e);
  }
  EXPECT_EQ(cloud->last_error(), "没有等待中的登录，请重新发起");
}

}  // namespace
}  // namespace halvesta::cloud
