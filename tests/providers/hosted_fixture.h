#pragma once
// A hosted provider signed in as the fake cloud's user "u-1" and bound to that account.
#include <memory>

#include "fakes/fake_cloud.h"
#include "providers/openai.h"

namespace halvesta::testing {

struct HostedFixture {
  HostedFixture() {
    cloud = cloud::CloudAuth::create(fake.origin(), "app.test", credentials);
    sign_in("u-1");
    provider = std::make_shared<agent::providers::OpenAiProvider>(
        agent::providers::OpenAiProvider::hosted(cloud).bind_account());
  }
  // Replaces the keyring's session with one for `user` (a live token of the fake).
  void sign_in(const std::string& user) {
    fake.user["id"] = user;
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{user, "a@example.com", "A", std::nullopt}};
    cloud->save(record);
    cloud->drop_reuse();
  }
  void sign_out() { cloud->save(cloud::Record{}); }
  // The hosted endpoint's path below "/api/v2", as the fake records it.
  static std::string path(const std::string& rest) { return "/ai/deepseek-flash-v1" + rest; }

  FakeCloud fake;
  std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
  std::shared_ptr<cloud::CloudAuth> cloud;
  std::shared_ptr<agent::providers::OpenAiProvider> provider;
};

}  // namespace halvesta::testing
