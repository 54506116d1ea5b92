/*
 * Runs a full sign-in before each test, then hands out clients that share the resulting session
 * through auth. Tests script the fake, call a client and read back which requests arrived. Saving
 * a different record to auth changes the account under clients that already exist.
 */
#pragma once
// A signed-in account against the loopback fake cloud, and knowledge clients bound to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/url.h"
#include "cloud/cloud_auth.h"
#include "fakes/fake_cloud.h"
#include "knowledge/cloud_client.h"
#include "support/temp_dir.h"

namespace halvesta::agent::knowledge {

class SignedInCloud : public ::testing::Test {
 protected:
  testing::TempDir dir{"halvesta-knowledge"};
  testing::FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> keys = std::make_shared<testing::MemoryCredentials>();
  // Members are built in the order they are declared: auth needs the fake's origin and keys, so
  // both must stand above it.
  std::shared_ptr<cloud::CloudAuth> auth = cloud::CloudAuth::create(fake.origin(), "app.test", keys);

  void SetUp() override {
    auth->set_device_file(dir / "cloud-device-id");
    const std::string page = auth->begin();
    // The fake issues a code for the state found in the page's query, and the callback has to
    // repeat that same state.
    std::string state;
    for (const auto& [k, v] : base::http::form_pairs(base::http::parse_url(page)->query.value_or("")))
      if (k == "state") state = v;
    auth->complete("halvesta://callback?code=" + fake.authorize(state) + "&state=" + state);
  }
  // Precondition: a session is stored, as SetUp leaves it.
  std::string token() { return auth->read().session->token; }

  static model_binding::ModelIdentity identity(std::optional<std::string> account = std::string("u-1")) {
    model_binding::ModelIdentity id;
    id.accountId = std::move(account);
    id.providerId = "openai";
    id.modelId = "m-1";
    id.endpointSha256 = std::string(64, 'e');
    return id;
  }
  KnowledgeClient client(std::optional<std::string> account = std::string("u-1")) {
    return KnowledgeClient(identity(std::move(account)), auth);
  }
  // Requests that reached the knowledge service, as their targets.
  std::vector<std::string> knowledge_targets() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.path.starts_with("/knowledge/")) out.push_back(r.target);
    return out;
  }
};

}  // namespace halvesta::agent::knowledge
