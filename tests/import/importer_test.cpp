// The expansion of picked paths into photo files.
#include "import/importer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/errors.h"
#include "support/temp_dir.h"

namespace halvesta::import {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).put('x');
}

std::vector<fs::path> expand_now(const std::vector<fs::path>& picked) {
  CancelFlag cancel{false};
  return expand(picked, cancel);
}

TEST(ImportScan, KeepsVisiblePhotoFilesOfAFolderTree) {
  TempDir dir;
  const fs::path root = dir / "pick";
  touch(root / "a.JPG");
  touch(root / "b.txt");
  touch(root / ".c.jpg");
  touch(root / ".cache" / "d.jpg");
  touch(root / "sub" / "deeper" / "e.heic");
  touch(root / "sub" / "noext");
  touch(dir / "outside" / "f.png");
  fs::create_symlink(dir / "outside" / "f.png", root / "link.png");
  fs::create_directory_symlink(dir / "outside", root / "linked-folder");

  const std::vector<fs::path> found = expand_now({root});
  const fs::path canonical = fs::canonical(root);
  EXPECT_EQ(found, (std::vector<fs::path>{canonical / "a.JPG", canonical / "sub" / "deeper" / "e.heic"}));
}

TEST(ImportScan, PickedFilesStayWhateverTheirNameAndAreListedOnce) {
  TempDir dir;
  touch(dir / "p" / "x.jpg");
  touch(dir / "notes.txt");
  fs::create_symlink(dir / "p" / "x.jpg", dir / "alias.jpg");
  const fs::path p = fs::canonical(dir / "p");

  // The file picked directly, through a link and through its folder counts once; the text file
  // picked directly stays for the preparation to refuse.
  const std::vector<fs::path> found = expand_now({dir / "notes.txt", dir / "alias.jpg", dir / "p", dir / "p" / "x.jpg"});
  EXPECT_EQ(found, (std::vector<fs::path>{fs::canonical(dir / "notes.txt"), p / "x.jpg"}));
}

TEST(ImportScan, SortsByPathComponents) {
  TempDir dir;
  touch(dir / "a b" / "x.jpg");
  touch(dir / "a" / "z.jpg");
  const fs::path base = fs::canonical(dir.path());
  // "a" sorts before "a b" as a component, although "a/" sorts after "a " as text.
  EXPECT_EQ(expand_now({dir / "a b", dir / "a"}), (std::vector<fs::path>{base / "a" / "z.jpg", base / "a b" / "x.jpg"}));
}

TEST(ImportScan, MissingPathFailsTheWholeExpansion) {
  TempDir dir;
  touch(dir / "a.jpg");
  const AppError e = error_of([&] { expand_now({dir / "a.jpg", dir / "gone.jpg"}); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_FALSE(e.retriable());
}

TEST(ImportScan, LimitsOneJobToTenThousandFiles) {
  TempDir dir;
  const fs::path folder = dir / "many";
  fs::create_directories(folder);
  for (int i = 0; i < 10000; ++i) std::ofstream(folder / (std::to_string(i) + ".jpg"));
  EXPECT_EQ(expand_now({folder}).size(), 10000u);

  std::ofstream(folder / "one-more.jpg");
  const AppError walk = error_of([&] { expand_now({folder}); });
  EXPECT_EQ(walk.code(), "IMPORT_LIMIT");
  EXPECT_EQ(walk.message(), "单次最多导入 10000 张照片");

  // Picked one by one, the files are counted after sorting and de-duplication.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  const AppError picked = error_of([&] { expand_now(files); });
  EXPECT_EQ(picked.code(), "IMPORT_LIMIT");
  EXPECT_EQ(picked.message(), "单次最多导入 10000 张照片，请分批选择");
}

TEST(ImportScan, SetCancelFlagReturnsNothing) {
  TempDir dir;
  touch(dir / "a.jpg");
  CancelFlag cancel{true};
  EXPECT_TRUE(expand({dir.path()}, cancel).empty());
}

TEST(ImportScan, PathTextRefusesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/p/ö.jpg"), "/p/ö.jpg");
  const AppError e = error_of([] { path_text(fs::path(std::string("/p/\xff.jpg"))); });
  EXPECT_EQ(e.code(), "INVALID_PATH");
  EXPECT_NE(e.message().find("/p/\xEF\xBF\xBD.jpg"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace halvesta::import
