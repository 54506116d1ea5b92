// The bounded reader of preview files: what it keeps, what it drops without failing, and the one
// failure, too many bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "base/digest.h"
#include "publishing/publication_previews.h"
#include "support/files.h"
#include "support/plain_images.h"
#include "support/temp_dir.h"

namespace previews_test {

using namespace halvesta;
using namespace halvesta::publishing;
using namespace halvesta::testing;

namespace {

TEST(PublicationPreviewRead, KeepsOnlySmallJpegsThatAreRegularFiles) {
  TempDir dir;
  const std::string small = flat_jpeg(320, 320);
  std::string exact = flat_jpeg(1, 1);
  exact.resize(1'048'576, '\0');  // bytes after the image end still read as that JPEG
  std::map<std::string, std::filesystem::path> files = {
      {"a-exact", dir / "exact.jpg"},   {"b-over", dir / "over.jpg"}, {"c-png", dir / "named.jpg"},
      {"d-wide", dir / "wide.jpg"},     {"e-empty", dir / "empty.jpg"}, {"f-link", dir / "link.jpg"},
      {"g-missing", dir / "none.jpg"},  {"h-fifo", dir / "fifo.jpg"}, {"i-named-png", dir / "small.png"},
  };
  write_file(files["a-exact"], exact);
  write_file(files["b-over"], exact + "x");
  write_file(files["c-png"], flat_png(10, 10));
  write_file(files["d-wide"], flat_jpeg(321, 200));
  write_file(files["e-empty"], "");
  std::filesystem::create_symlink(files["i-named-png"], files["f-link"]);
  ASSERT_EQ(::mkfifo(files["h-fifo"].c_str(), 0600), 0);
  write_file(files["i-named-png"], small);

  // A FIFO among the candidates must never make the reader wait for a writer.
  auto pending = std::async(std::launch::async, [&] { return read(files); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const CheckedPreviews got = pending.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("a-exact").sha256, base::sha256_hex(exact));
  EXPECT_EQ(got.at("a-exact").path, files["a-exact"].string());
  EXPECT_EQ(got.at("i-named-png").sha256, base::sha256_hex(small));
}

TEST(PublicationPreviewRead, MoreThanSixtyFourMebibytesFailsTheCall) {
  TempDir dir;
  std::map<std::string, std::filesystem::path> files;
  for (int i = 0; i < 64; ++i) {
    const auto path = dir / (std::to_string(i) + ".jpg");
    write_file(path, "");
    std::filesystem::resize_file(path, 1'048'576);  // sparse: the sizes come from metadata
    files.emplace("k" + std::to_string(100 + i), path);
  }
  EXPECT_TRUE(read(files).empty());  // exactly 64 MiB passes (none is a JPEG)
  write_file(dir / "one.jpg", "x");
  files.emplace("z", dir / "one.jpg");
  try {
    read(files);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    EXPECT_EQ(e.message(), "版面预览过多，请拆分为多个分册");
  }
}

}  // namespace

namespace {

TEST(PublicationPreviewRead, AFileChangedWithinOneCommandIsReadAgain) {
  TempDir dir;
  const auto path = dir / "a-320.jpg";
  write_file(path, flat_jpeg(320, 200));
  SeenPreviews seen;
  const std::map<std::string, std::filesystem::path> files = {{"k", path}};
  const std::string first = read(files, &seen).at("k").sha256;
  EXPECT_EQ(read(files, &seen).at("k").sha256, first);
  write_file(path, flat_jpeg(200, 100));
  EXPECT_EQ(read(files, &seen).at("k").sha256, base::sha256_hex(read_file(path)));
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(read(files, &seen).empty());
}

}  // namespace

}  // namespace previews_test
