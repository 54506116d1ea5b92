// The login record's keyring item in a real Secret Service (the keyring session of
// scripts/test.sh, HALVESTA_TEST_KEYRING=1), checked against secret-tool, which finds items by
// their attributes alone. A keyring without a Secret Service is tried through the harness, which
// has a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <functional>

#include "base/uuid.h"
#include "cloud/cloud_credentials.h"
#include "cloud/keychain.h"

namespace halvesta::cloud {
namespace {

// Runs a shell command (bounded) and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("timeout 30 " + command).c_str(), "r");
  if (!p) return out;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(SystemCredentials, KeepOneItemPerServiceFoundByItsAttributes) {
  if (!std::getenv("HALVESTA_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
  const std::string service = "app.test." + base::uuid_v4() + ".cloud-session";
  SystemCredentials keys;
  EXPECT_FALSE(keys.read(service));
  keys.remove(service);  // deleting an absent item succeeds
  keys.write(service, R"({"pending":null,"session":"first"})");
  keys.write(service, R"({"pending":null,"session":"二"})");
  EXPECT_EQ(keys.read(service), R"({"pending":null,"session":"二"})");
  EXPECT_EQ(run("secret-tool lookup service " + service + " account cloud-session"),
            R"({"pending":null,"session":"二"})");
  // One item, not two.
  const std::string listed = run("secret-tool search --all service " + service + " account cloud-session 2>&1");
  EXPECT_EQ(listed.find("secret = "), listed.rfind("secret = ")) << listed;
  // An item another tool stored under the same attributes is the same item.
  run("sh -c 'printf elsewhere | secret-tool store --label=x service " + service + " account cloud-session'");
  EXPECT_EQ(keys.read(service), "elsewhere");
  keys.remove(service);
  EXPECT_FALSE(keys.read(service));
  EXPECT_EQ(run("secret-tool lookup service " + service + " account cloud-session"), "");
}

// Items of the same service and account that the schema-less `secret-tool store` wrote (one, or two
// beside one of ours) are all replaced by the next save of either writer: afterwards there is one
// item, and every reader finds the new secret.
TEST(SystemCredentials, ASaveReplacesEveryItemOfItsServiceAndAccount) {
  if (!std::getenv("HALVESTA_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session of scripts/test.sh";
  struct Writer {
    std::string account;
    std::function<void(const std::string& service, const std::string& secret)> save;
    std::function<std::optional<std::string>(const std::string& service)> load;
  };
  SystemCredentials keys;
  const std::vector<Writer> writers = {
      {"cloud-session", [&](const std::string& s, const std::string& v) { keys.write(s, v); },
       [&](const std::string& s) { return keys.read(s); }},
      {"api-key", [](const std::string& s, const std::string& v) { keychain::store(s, v); },
       [](const std::string& s) { return keychain::load(s); }},
  };
  for (const Writer& w : writers) {
    for (const bool ours_first : {false, true}) {
      const std::string service = "app.test." + base::uuid_v4();
      const std::string where = "service " + service + " account " + w.account;
      if (ours_first) w.save(service, "ours-old");
      run("sh -c 'printf plain-one | secret-tool store --label=x " + where + "'");
      run("sh -c 'printf plain-two | secret-tool store --label=y " + where + " extra 1'");
      w.save(service, "new");
      const std::string listed = run("secret-tool search --all " + where + " 2>&1");
      EXPECT_NE(listed.find("secret = new"), std::string::npos) << w.account << listed;
      EXPECT_EQ(listed.find("secret = "), listed.rfind("secret = ")) << w.account << " " << ours_first << listed;
      EXPECT_EQ(w.load(service), "new") << w.account;
      EXPECT_EQ(run("secret-tool lookup " + where), "new") << w.account;
      run("secret-tool clear service " + service);
    }
  }
}

}  // namespace
}  // namespace halvesta::cloud
