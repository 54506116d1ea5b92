/*
 * Drives the updater against an HTTP server on the loopback interface, with an Ed25519 key pair
 * made afresh for each use. An install test signs the build bytes, publishes version and signature
 * in the feed, then calls check, download and install in that order. A file in a temporary folder
 * plays the installed program, so its content shows whether a step replaced it. Signature checks
 * and version parsing are also tested directly, without the server. The request handlers read the
 * feed and build strings on the server's thread when a request arrives, so both are set before the
 * updater is called.
 */
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "platform/updater.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvesta::platform {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::TempDir;

// A signing pair made for the test; only its public half is ever handed to the updater.
struct KeyPair {
  // Starts null because EVP_PKEY_keygen allocates a new key only into a null pointer. The
  // destructor frees it.
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  // The key is base64 over the whole PEM text, armour lines included, which is the form
  // verify_signature takes.
  std::string public_b64() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own buffer, so the bytes are copied before BIO_free
    // releases it.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return base::base64_encode(pem);
  }
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named here, and the message must go through the
    // one-shot EVP_DigestSign rather than update calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    // An Ed25519 signature is 64 bytes long.
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return base::base64_encode(sig);
  }
};

// Starts from one valid triple of key, data and signature, then spoils one part at a time. Every
// refusal is a plain false, including for input that cannot be decoded, so callers need no
// exception handling for these cases.
TEST(Updater, SignatureVerification) {
  KeyPair pair, other;
  const std::string data = "new build bytes";
  const std::string sig = pair.sign(data);
  EXPECT_TRUE(verify_signature(pair.public_b64(), data, sig));
  EXPECT_FALSE(verify_signature(pair.public_b64(), data + "!", sig));
  EXPECT_FALSE(verify_signature(other.public_b64(), data, sig));
  std::string flipped = *base::base64_decode(sig);
  // Flipping one bit keeps the length at 64, so this case reaches the cryptographic check, while
  // "short" below is valid base64 of the wrong length.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(verify_signature(pair.public_b64(), data, base::base64_encode(flipped)));
  EXPECT_FALSE(verify_signature(pair.public_b64(), data, "not base64!"));
  EXPECT_FALSE(verify_signature(pair.public_b64(), data, base::base64_encode("short")));
  EXPECT_FALSE(verify_signature("", data, sig));
  EXPECT_FALSE(verify_signature(base::base64_encode("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), data, sig));
}

TEST(Updater, VersionsParseStrictly) {
  EXPECT_EQ(parse_semver("1.5.5"), (SemVer{1, 5, 5}));
  EXPECT_EQ(parse_semver("10.0.123"), (SemVer{10, 0, 123}));
  // Exactly three dot-separated numbers are taken: no leading zero, suffix, prefix or space.
  for (const char* bad : {"", "1.5", "1.5.5.1", "01.5.5", "1.5.5-beta", "v1.5.5", "1..5", " 1.5.5", "1.5.x"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Parts compare as numbers. As text, "1.5.10" would sort before "1.5.5" and the newer version
  // would be missed.
  EXPECT_LT(*parse_semver("1.5.5"), *parse_semver("1.5.10"));
  EXPECT_LT(*parse_semver("1.9.9"), *parse_semver("2.0.0"));
}

// A loopback update server with one feed and one build.
struct FeedServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string feed;
  std::string build;
  // The handlers capture this, so the object has to stay where it was built while the server runs.
  FeedServer() {
    server.Get("/download/latest.json", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(feed, "application/json");
    });
    server.Get("/builds/halvesta", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(build, "application/octet-stream");
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("https://corvalen.app/"); });
    // Binding happens before the thread starts, so port is known to url() as soon as the
    // constructor returns. Only the blocking accept loop runs on the thread.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // Polls for up to 6000 × 10 ms, one minute, so that a test's first request does not arrive
    // before the server is running.
    for (int i = 0; i < 6000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopping first makes the listen call return; joining before that would block, and destroying a
  // joinable thread ends the process.
  ~FeedServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void offer(const std::string& version, const std::string& signature) {
    feed = json::Value{{"version", version},
                       {"notes", "Faster previews"},
                       {"pub_date", "2025-01-01T00:00:00+00:00"},
                       {"platforms", {{"linux-x86_64", {{"url", url("/builds/halvesta")}, {"signature", signature}}}}}}
               .dump();
  }
};

// The server is a member of its own, so url() already has its port when options() builds the
// endpoint.
struct UpdaterFixture {
  KeyPair pair;
  FeedServer server;
  TempDir dir;
  // Each call also writes "old build" to the install path again, so call it before the install
  // whose result is to be checked.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.endpoint = server.url("/download/latest.json");
    o.public_key = pair.public_b64();
    o.current_version = "1.5.5";
    o.install_path = dir / "halvesta";
    // The test server speaks plain http, which the updater refuses without this setting.
    o.allow_loopback_http = true;
    std::ofstream(o.install_path) << "old build";
    return o;
  }
  std::string installed() { return halvesta::testing::read_file(dir / "halvesta"); }
};

TEST(Updater, ANewerSignedBuildIsInstalled) {
  UpdaterFixture f;
  f.server.build = "new build";
  f.server.offer("1.6.0", f.pair.sign(f.server.build));
  Updater updater(f.options());
  auto offered = updater.check();
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->version, "1.6.0");
  EXPECT_EQ(offered->current_version, "1.5.5");
  EXPECT_EQ(offered->notes, "Faster previews");
  updater.download(*offered);
  // Downloading only verifies and holds the build; the installed file changes in install() alone.
  EXPECT_EQ(f.installed(), "old build");
  updater.install();
  EXPECT_EQ(f.installed(), "new build");
  // The old file was created by ofstream without an execute bit, so the bit seen here must come
  // from the install.
  EXPECT_EQ(fs::status(f.dir / "halvesta").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(f.dir / "halvesta.update"));
  EXPECT_THROW(updater.install(), std::runtime_error);  // the verified download is used once
}

TEST(Updater, ABuildWithABadSignatureIsNeverInstalled) {
  UpdaterFixture f;
  f.server.build = "tampered build";
  // The signature is genuine and from the right key but covers other bytes, so only the comparison
  // with the downloaded build can refuse it.
  f.server.offer("1.6.0", f.pair.sign("the signed build"));
  Updater updater(f.options());
  auto offered = updater.check();
  ASSERT_TRUE(offered);
  try {
    updater.download(*offered);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "update signature verification failed");
  }
  // A failed download leaves nothing for install() to use.
  EXPECT_THROW(updater.install(), std::runtime_error);
  EXPECT_EQ(f.installed(), "old build");
}

TEST(Updater, NoUpdateForTheSameOrAnOlderVersion) {
  UpdaterFixture f;
  for (const char* version : {"1.5.5", "1.5.4", "0.9.0"}) {
    f.server.offer(version, "");
    Updater updater(f.options());
    EXPECT_FALSE(updater.check()) << version;
  }
}

TEST(Updater, MalformedFeedsAndRefusedAddresses) {
  UpdaterFixture f;
  // In turn: text that is not JSON, JSON that is not an object, a two-part version, no entry for
  // this platform, and a build address with a scheme that is not accepted.
  for (const std::string& feed : {std::string("not json"), std::string("[]"), std::string(R"({"version":"1.6"})"),
                                  std::string(R"({"version":"1.6.0","platforms":{}})"),
                                  std::string(R"({"version":"1.6.0","platforms":{"linux-x86_64":{"url":"ftp://x/y","signature":"s"}}})")}) {
    f.server.feed = feed;
    Updater updater(f.options());
    EXPECT_THROW(updater.check(), std::runtime_error) << feed;
  }
  // Production settings fetch nothing but https.
  UpdaterOptions https_only = f.options();
  https_only.allow_loopback_http = false;
  // The feed now offers a newer version, so the throw comes from the plain http address and not
  // from the malformed feed left by the loop.
  f.server.offer("1.6.0", "");
  EXPECT_THROW(Updater(https_only).check(), std::runtime_error);
  // Redirects are not followed.
  UpdaterOptions moved = f.options();
  moved.endpoint = f.server.url("/moved");
  EXPECT_THROW(Updater(moved).check(), std::runtime_error);
}

}  // namespace
}  // namespace halvesta::platform
