// The login record's keyring item in a real Secret Service (the keyring session of
// scripts/test.sh, HALVESTA_TEST_KEYRING=1), checked against secret-tool, which finds items by
// their attributes alone. A keyring without a Secret Service is tried through the harness, which
// has a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "base/uuid.h"
#include "cloud/cloud_credentials.h"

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

}  // namespace
}  // namespace halvesta::cloud
