// The embedded JPEG of CR2 files: found through the first directory, checked against it, and
// given the directory's orientation when it carries none of its own.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "images/cr2_preview.h"
#include "support/temp_dir.h"

namespace cr2_preview_test {

using namespace halvesta;
using namespace halvesta::testing;
namespace cr2 = halvesta::images::cr2_preview;

namespace {

class Cr2Preview : public ::testing::Test {
 protected:
  std::optional<std::string> extract(const std::string& bytes) {
    write_file(dir_ / "photo.cr2", bytes);
    return cr2::extract(dir_ / "photo.cr2");
  }
  const std::string strip_ = jpeg_of(marked_image(64, 48));
  TempDir dir_;
};

TEST_F(Cr2Preview, ReturnsTheStripMadeExplicitAboutOrientation) {
  Cr2Spec none;
  EXPECT_EQ(extract(tiny_cr2(strip_, none)), strip_);
  Cr2Spec upright;
  upright.orientation = 1;
  EXPECT_EQ(extract(tiny_cr2(strip_, upright)), strip_);

  Cr2Spec turned;
  turned.orientation = 6;
  const std::optional<std::string> out = extract(tiny_cr2(strip_, turned));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), strip_.size() + 36);
  EXPECT_EQ(out->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(out->substr(2, 36), std::string("\xFF\xE1\x00\x22" "Exif\0\0" "II*\0\x08\0\0\0" "\x01\0"
                                            "\x12\x01\x03\0\x01\0\0\0" "\x06\0\0\0" "\0\0\0\0", 36));
  EXPECT_EQ(out->substr(38), strip_.substr(2));

  // A strip with its own EXIF must agree with the directory.
  Cr2Spec eight;
  eight.orientation = 8;
  EXPECT_EQ(extract(tiny_cr2(with_exif(strip_, 8), eight)), with_exif(strip_, 8));
  EXPECT_FALSE(extract(tiny_cr2(with_exif(strip_, 1), eight)));
  // An EXIF block that cannot be read ends the extraction even when nothing would change.
  EXPECT_FALSE(extract(tiny_cr2(with_exif(strip_, 1).replace(16, 4, std::string("\xFF\xFF\0\0", 4)), upright)));
}

TEST_F(Cr2Preview, YieldsNothingWhenTheDirectoryBreaksARule) {
  const auto edit = [](std::function<void(std::vector<TiffEntry>&)> f) {
    Cr2Spec spec;
    spec.edit = std::move(f);
    return spec;
  };
  const std::pair<const char*, Cr2Spec> cases[] = {
      {"two width entries", edit([](auto& d) { d.insert(d.begin(), long_entry(256, 64)); })},
      {"orientation 9", edit([](auto& d) { d.insert(d.begin() + 4, short_entry(274, 9)); })},
      {"compression 1", edit([](auto& d) { d[2] = short_entry(259, 1); })},
      {"width of type 5", edit([](auto& d) { d[0] = {256, 5, 1, le32(64) + le32(1), -1, -1}; })},
      {"width count 2", edit([](auto& d) { d[0].count = 2; })},
      {"no height", edit([](auto& d) { d.erase(d.begin() + 1); })},
      {"width 0", edit([](auto& d) { d[0] = long_entry(256, 0); })},
      {"width one pixel off", edit([](auto& d) { d[0] = long_entry(256, 65); })},
      {"strip inside the directory", edit([](auto& d) { d[3] = long_entry(273, 20); })},
      {"strip past the end", edit([](auto& d) { d[4] = long_entry(279, 1'000'000); })},
      {"too many pixels", edit([](auto& d) { d[0] = long_entry(256, 4001), d[1] = long_entry(257, 4000); })},
  };
  for (const auto& [name, spec] : cases) EXPECT_FALSE(extract(tiny_cr2(strip_, spec))) << name;
}

TEST_F(Cr2Preview, ChecksTheHeaderAndTheStripBytes) {
  const std::string good = tiny_cr2(strip_, {});
  std::string big_endian = good, other_version = good;
  big_endian.replace(0, 4, std::string("MM\0*", 4));
  other_version[10] = '\x03';
  EXPECT_FALSE(extract(big_endian));
  EXPECT_FALSE(extract(other_version));
  EXPECT_FALSE(extract(good.substr(0, 12)));
  EXPECT_FALSE(extract(tiny_cr2(strip_.substr(0, strip_.size() - 1) + "\xD8", {})));  // no end-of-image
  EXPECT_FALSE(extract(tiny_cr2("\xFF\xD8\xFF\xD9", {})));                           // not a readable JPEG
  EXPECT_FALSE(cr2::extract(dir_ / "missing.cr2"));

  // The strip may take up to 4 MiB; trailing bytes after the image do not matter.
  const auto padded = [&](std::size_t size) { return strip_ + std::string(size - strip_.size() - 2, '\0') + "\xFF\xD9"; };
  EXPECT_TRUE(extract(tiny_cr2(padded(4'194'304), {})));
  EXPECT_FALSE(extract(tiny_cr2(padded(4'194'305), {})));
}

}  // namespace

}  // namespace cr2_preview_test
