/*
 * Pins the shell's built-in settings to exact values: the content security policy, the main window
 * and its opening size, the package identity, the release version, the plugin settings and the
 * update key. The tests share no state and work on constants or literal input, so a deliberate
 * change to a setting has to be made here as well.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "base/base64.h"
#include "platform/paths.h"
#include "shell/config.h"

namespace halvesta::shell::config {
namespace {

TEST(Config, PolicyOfTheBuiltApplication) {
  const std::string& csp = content_security_policy();
  EXPECT_EQ(csp,
            "default-src 'self'; img-src 'self' asset: http://asset.localhost data: https://avatars0.cdn.corvalen.app "
            "https://avatars1.cdn.corvalen.app https://avatars2.cdn.corvalen.app https://avatars3.cdn.corvalen.app; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(csp.size(), 298u);
}

TEST(Config, ServedPolicyCarriesScriptHashesInScriptSrcOnly) {
  // Base64 writes a 32-byte SHA-256 digest as 43 characters and one "=", so this has the shape of
  // a real hash source.
  std::string hash = "'sha256-" + std::string(43, 'A') + "='";
  std::string csp = policy_with_script_hashes({hash});
  EXPECT_NE(csp.find("; script-src 'self' " + hash + "; connect-src"), std::string::npos) << csp;
  // One space and the 53-character hash add 54 characters; a hash put into a second directive as
  // well would add more.
  EXPECT_EQ(csp.size(), content_security_policy().size() + 1 + hash.size());
}

TEST(Config, WindowAndIdentity) {
  const WindowConfig& w = main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Halvesta");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 960));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(960, 680));
  // The window opens within the screen's work area, with room for its frame, never below the minimum.
  struct Case {
    int area_width, area_height;
    std::pair<int, int> size;
  };
  // The cases take 32 off the width and 64 off the height, cap the result at 1440x960 and then
  // raise it to 960x680: 1024x700 leaves 992x636, which becomes 992x680. An area of 0x0 gives the
  // configured size, not the minimum.
  for (const Case& c : {Case{2560, 1440, {1440, 960}}, Case{1440, 900, {1408, 836}}, Case{1440, 876, {1408, 812}},
                       Case{1024, 700, {992, 680}}, Case{800, 600, {960, 680}}, Case{0, 0, {1440, 960}}}) {
    SCOPED_TRACE(std::to_string(c.area_width) + "x" + std::to_string(c.area_height));
    EXPECT_EQ(opening_size(w, c.area_width, c.area_height), c.size);
  }
  EXPECT_EQ((std::array<int, 4>{w.background.r, w.background.g, w.background.b, w.background.a}),
            (std::array<int, 4>{16, 17, 19, 255}));
  EXPECT_EQ(platform::kApplicationIdentifier.size(), 28u);

  PackageInfo p = package_info();
  EXPECT_EQ(p.name, "Halvesta");
  EXPECT_EQ(p.version, (platform::SemVer{1, 5, 5}));
  EXPECT_EQ(p.authors, "Corvalen");
  EXPECT_EQ(p.description, "Corvalen：本地优先的摄影编辑工作台");
  EXPECT_EQ(p.package_name, "corvalen");
}

// The release's version is the product's, "+" and the release date's eight digits (YYYYMMDD): each
// release of one product version has its own, after the product's version alone.
TEST(Config, ReleaseVersionIsTheProductVersionAndTheReleaseDate) {
  const std::string release(kReleaseVersion), product(kVersion);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; it must hold before substr cuts behind the "+".
  ASSERT_EQ(release.rfind(product + "+", 0), 0u) << release;
  const std::string date = release.substr(product.size() + 1);
  EXPECT_EQ(date.size(), 8u) << release;
  EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << release;
}

TEST(Config, PluginSettings) {
  EXPECT_EQ(json::write(plugin_settings()),
            "{\"deep-link\":{\"desktop\":{\"schemes\":[\"halvesta\"]}},\"updater\":{\"active\":true,\"dialog\":false,"
            "\"endpoints\":[\"https://corvalen.app/download/latest.json\"],\"pubkey\":\"" +
                std::string(kUpdatePublicKey) + "\"}}");
}

TEST(Config, UpdateKeyIsAnEd25519PublicKey) {
  ASSERT_EQ(kUpdatePublicKey.size(), 152u);
  auto pem = base::base64_decode(kUpdatePublicKey);
  ASSERT_TRUE(pem);
  // The BIO reads pem's memory without copying it, so pem has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
  EVP_PKEY_free(key);
  BIO_free(bio);
}

}  // namespace
}  // namespace halvesta::shell::config
