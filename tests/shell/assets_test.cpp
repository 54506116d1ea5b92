/*
 * Checks the embedded web files against the folders they came from: each source file must be
 * served byte for byte, and the entry count must match so that nothing extra is embedded. Below
 * the lookup it examines the stored Brotli streams and decodes damaged copies of them. Above it,
 * it checks the replies: status, content type, and a page policy whose script hashes are worked
 * out again from the served scripts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/digest.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "support/files.h"

namespace halvesta::shell::assets {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::read_file;

// The folders the build embedded: the built interface when present, else the fallback page.
std::vector<fs::path> embedded_folders() {
  fs::path web = fs::path(HALVESTA_SOURCE_DIR) / "apps" / "desktop";
  if (fs::exists(web / "dist" / "index.html")) return {web / "dist"};
  // Both folders are mounted at the same root, so a file name present in both would be counted
  // twice but found under one path.
  return {web / "fallback", web / "public"};
}

TEST(Assets, EveryEntryServesItsSourceFileByteForByte) {
  std::size_t files = 0;
  for (const auto& base : embedded_folders()) {
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      if (!e.is_regular_file()) continue;
      ++files;
      // The generic form gives forward slashes on Windows too: assets/a.js under the base becomes
      // /assets/a.js.
      std::string path = "/" + fs::relative(e.path(), base).generic_string();
      auto served = get(path);
      ASSERT_TRUE(served) << path;
      EXPECT_EQ(*served, read_file(e.path())) << path;
    }
  }
  // The loop shows that no source file is missing; equal counts show that no entry is left without
  // a source.
  EXPECT_EQ(entries().size(), files);
  ASSERT_TRUE(get("/index.html"));
  ASSERT_TRUE(get("/halvesta-mark.png"));
}

TEST(Assets, LookupIsExact) {
  for (const char* path : {"/Index.html", "index.html", "/index.html ", "/index.htm", "//index.html", "/INDEX.HTML",
                           "/index.html/", ""}) {
    EXPECT_FALSE(get(path)) << path;
  }
}

TEST(Assets, StreamsDeclareA22BitWindowAndThePngIsStoredUncompressed) {
  for (const auto& e : entries()) {
    ASSERT_GT(e.size, 0u) << e.name;
    // WBITS: bit 0 set, then 17 + the next three bits = 22.
    EXPECT_EQ(e.data[0] & 0x0f, 0x0b) << e.name;
  }
  auto it = std::find_if(entries().begin(), entries().end(),
                         [](const base::EmbeddedFile& e) { return std::string_view(e.name) == "/halvesta-mark.png"; });
  ASSERT_NE(it, entries().end());
  std::string png = *get("/halvesta-mark.png");
  // A stream and meta-block header of 3 or 4 bytes (by the file's length), the file unchanged, and
  // one byte holding an empty last meta-block.
  std::size_t header = png.size() <= (1u << 16) ? 3 : 4;
  // Up to 65536 bytes, the header takes 4 window bits, 1 + 2 bits of flags, 16 of length and 1 for
  // uncompressed: 24 bits. A fifth length digit makes 28, padded to 4 bytes.
  ASSERT_EQ(it->size, header + png.size() + 1);
  EXPECT_EQ(it->bytes().substr(header, png.size()), png);
  EXPECT_EQ(it->data[it->size - 1], 0x03);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png, std::string(status_mark_png()));
}

TEST(Assets, CorruptOrTruncatedStreamsYieldNothing) {
  std::string stored(entries().front().bytes());
  ASSERT_TRUE(brotli_decode(stored));
  EXPECT_FALSE(brotli_decode(stored.substr(0, stored.size() - 1)));
  // Input left over after the end of the stream is an error, not ignored.
  EXPECT_FALSE(brotli_decode(stored + "x"));
  EXPECT_FALSE(brotli_decode(""));
  EXPECT_FALSE(brotli_decode("\xff\xff\xff\xff"));
  std::string png_stream(std::find_if(entries().begin(), entries().end(), [](const base::EmbeddedFile& e) {
                           return std::string_view(e.name) == "/halvesta-mark.png";
                         })->bytes());
  png_stream[0] = static_cast<char>(png_stream[0] ^ 0x10);  // a broken header
  EXPECT_FALSE(brotli_decode(png_stream));
}

TEST(Assets, ScriptHashesAreThoseOfTheBundledScripts) {
  std::vector<std::string> expected;
  for (const auto& e : entries()) {
    std::string_view name(e.name);
    if (name.rfind("/assets/", 0) == 0 && name.size() > 3 && name.substr(name.size() - 3) == ".js") {
      expected.push_back("'sha256-" + base::base64_encode(base::sha256_bytes(*get(name))) + "'");
    }
  }
  // Guards against comparing two empty lists, and makes the index 0 below valid.
  ASSERT_FALSE(expected.empty());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(hashes("/index.html"), expected);
  // 8 characters of prefix with its quote, 44 of base64 for 32 bytes, and the closing quote make
  // 53.
  EXPECT_EQ(hashes("/index.html")[0].size(), 53u);
}

TEST(Assets, ServingPagesAndFiles) {
  Response page = serve("/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.body, *get("/index.html"));
  EXPECT_EQ(page.content_security_policy, config::policy_with_script_hashes(hashes("/index.html")));
  EXPECT_EQ(serve("/").body, page.body);

  Response mark = serve("/halvesta-mark.png");
  EXPECT_EQ(mark.content_type, "image/png");
  EXPECT_TRUE(mark.content_security_policy.empty());

  Response missing = serve("/Index.html");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.content_security_policy.empty());

  EXPECT_EQ(content_type("/assets/index-1RPcZTsn.js"), "text/javascript");
  EXPECT_EQ(content_type("/assets/index.css"), "text/css");
  EXPECT_EQ(content_type("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace halvesta::shell::assets
