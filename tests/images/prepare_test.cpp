// Preparing originals: the checks, the recorded size, the two derived files, their profiles,
// reproducible bytes, the platform route for HEIC and raw, and a changing original.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "base/digest.h"
#include "fixtures.h"
#include "images/color_engine.h"
#include "images/image_pipeline.h"
#include "platform/color_management.h"
#include "platform/image_tool.h"
#include "platform/pixel_ops.h"
#include "support/temp_dir.h"

namespace prepare_test {

using namespace halvesta;
using namespace halvesta::images;
using namespace halvesta::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Brings grey, 16-bit and transparent images to one 8-bit RGB form, so sizes and corner colours
// can be compared alike.
Image decoded_rgb(const fs::path& path) { return platform::to_rgb8_over_white(decode(path)); }

// Looks for the profile in the file's bytes without decoding the picture; the result is empty when
// none is embedded.
std::optional<std::string> embedded_profile(const fs::path& path) {
  const std::string bytes = read_file(path);
  Cursor cursor{bytes, 0};
  return extract_embedded_icc(cursor, bytes.size());
}

class Prepare : public ::testing::Test {
 protected:
  // The image tool is set outside the fixture object, so a fake one installed by a test would
  // otherwise carry over into the next test.
  void TearDown() override { platform::set_image_tool(platform::default_image_tool()); }
  fs::path original(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  // Neither level is created by the fixture, so prepare has to make the folders itself.
  fs::path cache() const { return dir_ / "cache" / "nested"; }
  TempDir dir_;
};

TEST_F(Prepare, RecordsTheUprightSizeOfAQuarterTurnedJpegAndWritesUprightFiles) {
  // Orientation 6 means the picture is shown a quarter turn clockwise: 4000 by 3000 stored becomes
  // 3000 by 4000, and the stored top-left corner moves to the top right.
  const fs::path path = original("turned.jpg", with_exif(jpeg_of(marked_image(4000, 3000), 85), 6));
  const PreparedPhoto p = prepare(path, cache());
  EXPECT_EQ(p.width, 3000u);
  EXPECT_EQ(p.height, 4000u);
  EXPECT_EQ(p.original_path, fs::canonical(path));
  EXPECT_EQ(p.filename, "turned.jpg");
  EXPECT_EQ(p.content_sha256, base::sha256_hex(read_file(path)));
  EXPECT_EQ(p.file_size, fs::file_size(path));
  EXPECT_EQ(p.thumbnail_path, cache() / (p.content_sha256 + "-320.jpg"));
  EXPECT_EQ(p.preview_path, cache() / (p.content_sha256 + "-1400.jpg"));
  const Image thumb = decoded_rgb(p.thumbnail_path);
  // The long side sets the scale: 320 / 4000 = 0.08 and 3000 * 0.08 = 240. The preview works the
  // same way, with 0.35 giving 1050 by 1400.
  EXPECT_EQ(std::pair(thumb.width, thumb.height), std::pair(240u, 320u));
  EXPECT_EQ(marker_at(thumb, Corner::TopRight), "red");  // the stored top-left corner, turned
  EXPECT_EQ(marker_at(thumb, Corner::BottomRight), "green");
  const Image preview = decoded_rgb(p.preview_path);
  EXPECT_EQ(std::pair(preview.width, preview.height), std::pair(1050u, 1400u));
  EXPECT_EQ(marker_at(preview, Corner::TopRight), "red");
  // The scaled route renders in sRGB and says so.
  EXPECT_EQ(embedded_profile(p.thumbnail_path), std::string(platform::srgb_icc_profile()));
}

TEST_F(Prepare, RecordsTheStoredSizeOfANearlySquareLargeOriginal) {
  // Scaled to a 2800 edge both sides round to 2800: the square render must not swap the record.
  const PreparedPhoto p = prepare(original("almost-square.jpg", jpeg_of(marked_image(5600, 5599))), cache());
  // A size worked back from the render would lose a row, since 5599 / 2 = 2799.5 rounds up to
  // 2800.
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(5600u, 5599u));
}

TEST_F(Prepare, SizesDerivedFilesToFitAndNeverEnlarges) {
  struct Case {
    std::string name, bytes;
    std::pair<std::uint32_t, std::uint32_t> recorded, thumb, preview;
  };
  // Sides are rounded to the nearest pixel but never down to zero. For wide.jpg 1600 * 320 / 2400
  // = 213.3 gives 213, for tall.tif 500 * 320 / 1500 = 106.7 gives 107, and for thin.png 4 * 320 /
  // 3200 = 0.4 is raised to 1. The two originals already within 320 keep their size.
  const Case cases[] = {
      {"wide.jpg", jpeg_of(marked_image(2400, 1600)), {2400, 1600}, {320, 213}, {1400, 933}},
      {"small.png", png_of(marked_image(300, 200)), {300, 200}, {300, 200}, {300, 200}},
      {"tall.tif", tiff_of(marked_image(500, 1500), 1), {500, 1500}, {107, 320}, {467, 1400}},
      {"tiny.webp", webp_of(marked_image(2, 1)), {2, 1}, {2, 1}, {2, 1}},
      {"thin.png", png_of(marked_image(3200, 4)), {3200, 4}, {320, 1}, {1400, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedPhoto p = prepare(original(c.name, c.bytes), cache());
    EXPECT_EQ(std::pair(p.width, p.height), c.recorded);
    const Image thumb = decoded_rgb(p.thumbnail_path), preview = decoded_rgb(p.preview_path);
    EXPECT_EQ(std::pair(thumb.width, thumb.height), c.thumb);
    EXPECT_EQ(std::pair(preview.width, preview.height), c.preview);
  }
  // Finds the first case's thumbnail again through its digest, as the loop's variables are gone.
  // Two opposite corners show that the picture is neither flipped nor turned.
  const Image thumb = decoded_rgb(cache() / (base::sha256_hex(cases[0].bytes) + "-320.jpg"));
  EXPECT_EQ(marker_at(thumb, Corner::TopLeft), "red");
  EXPECT_EQ(marker_at(thumb, Corner::BottomRight), "yellow");
}

TEST_F(Prepare, IsRightForEveryOrientationInEveryContainer) {
  // Orientation is stored differently in these containers, so each has its own builder; the
  // picture is the same throughout, which lets one table of corners serve all four.
  const std::pair<const char*, std::function<std::string(int)>> containers[] = {
      {"jpg", [](int o) { return with_exif(jpeg_of(marked_image(600, 400)), o); }},
      {"png", [](int o) { return png_with_exif(png_of(marked_image(600, 400)), o); }},
      {"tiff", [](int o) { return tiff_of(marked_image(600, 400), o); }},
      {"webp", [](int o) { return webp_of(marked_image(600, 400), o); }},
  };
  // Where the stored top-left (red) marker lands for orientations 1 to 8.
  const Corner red[] = {Corner::TopLeft,  Corner::TopRight,   Corner::BottomRight, Corner::BottomLeft,
                        Corner::TopLeft,  Corner::TopRight,   Corner::BottomRight, Corner::BottomLeft};
  for (const auto& [ext, make] : containers) {
    for (int o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(ext) + " " + std::to_string(o));
      const PreparedPhoto p = prepare(original("o" + std::to_string(o) + "." + ext, make(o)), cache());
      // Orientations 5 to 8 include a quarter turn and so swap the sides. The short side of the
      // thumbnail is 400 * 320 / 600 = 213.3, rounded to 213.
      EXPECT_EQ(std::pair(p.width, p.height), o >= 5 ? std::pair(400u, 600u) : std::pair(600u, 400u));
      const Image thumb = decoded_rgb(p.thumbnail_path);
      EXPECT_EQ(std::pair(thumb.width, thumb.height), o >= 5 ? std::pair(213u, 320u) : std::pair(320u, 213u));
      EXPECT_EQ(marker_at(thumb, red[o - 1]), "red");
    }
  }
}

TEST_F(Prepare, GivesByteIdenticalDerivedFilesForTheSameOriginal) {
  // Covers a JPEG well above the preview size, one below it, a PNG and a 16-bit TIFF.
  const std::string originals[] = {jpeg_of(marked_image(3600, 2400)), jpeg_of(marked_image(1200, 900)),
                                   png_of(marked_image(500, 700)), tiff_of(platform::to_u16(marked_image(400, 300)))};
  int n = 0;
  for (const std::string& bytes : originals) {
    SCOPED_TRACE(n);
    // The PNG and the TIFF are also named .jpg, so this passes only if the content, not the
    // extension, settles how they are decoded.
    const fs::path path = original("r" + std::to_string(n++) + ".jpg", bytes);
    // Two cache folders are needed: in a shared one the second call would find the files present
    // and leave them, and the test would compare a file with itself.
    const PreparedPhoto a = prepare(path, dir_ / "cache-a");
    const PreparedPhoto b = prepare(path, dir_ / "cache-b");
    EXPECT_EQ(read_file(a.thumbnail_path), read_file(b.thumbnail_path));
    EXPECT_EQ(read_file(a.preview_path), read_file(b.preview_path));
  }
}

TEST_F(Prepare, RefusesUnsupportedNamesAndOversizeFiles) {
  const std::string jpeg = jpeg_of(marked_image(40, 30));
  // The extension is matched without regard to case.
  EXPECT_EQ(prepare(original("UPPER.JPG", jpeg), cache()).width, 40u);
  // The bytes are a valid JPEG each time, so only the name can cause the refusal. A lone ".jpg" is
  // a hidden file without an extension, and "photo.jpg.bak" is judged by its last part.
  for (const char* name : {"notes.txt", "noextension", "anim.gif", ".jpg", "photo.jpg.bak"}) {
    const AppError e = error_of([&] { prepare(original(name, jpeg), cache()); });
    EXPECT_EQ(e.code(), "UNSUPPORTED_FORMAT") << name;
    EXPECT_EQ(e.message(), "此文件格式不受支持");
  }
  fs::create_directories(dir_ / "folder.jpg");
  // A folder with an acceptable name gets the same refusal as an oversize file, while a path that
  // does not exist is an I/O error.
  const AppError folder = error_of([&] { prepare(dir_ / "folder.jpg", cache()); });
  EXPECT_EQ(folder.code(), "FILE_TOO_LARGE");
  EXPECT_EQ(folder.message(), "照片必须为不超过 512 MB 的文件");
  EXPECT_EQ(error_of([&] { prepare(dir_ / "missing.jpg", cache()); }).code(), "FILE_IO");

  // A valid PNG padded to exactly 512 MiB passes (decoders ignore what follows IEND); one more
  // byte is refused before anything is read.
  const fs::path limit = original("limit.png", png_of(marked_image(30, 20)));
  // truncate lengthens the file with zero bytes, so no half-gigabyte buffer is needed to reach the
  // limit.
  ASSERT_EQ(::truncate(limit.c_str(), 536'870'912), 0);
  EXPECT_EQ(prepare(limit, cache()).file_size, 536'870'912u);
  ASSERT_EQ(::truncate(limit.c_str(), 536'870'913), 0);
  EXPECT_EQ(error_of([&] { prepare(limit, cache()); }).code(), "FILE_TOO_LARGE");
}

TEST_F(Prepare, LaysTransparencyOverWhite) {
  Image img;
  img.width = 64;
  img.height = 32;
  img.layout = platform::PixelLayout::Rgba;
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Both halves are black underneath. Alpha 128 over white gives 255 - 128 = 127, and alpha 0
      // gives plain 255, so a decoder that merely dropped the alpha channel would show black on
      // both sides.
      const bool left = x < 32;
      img.data.insert(img.data.end(), {0, 0, 0, static_cast<std::uint8_t>(left ? 128 : 0)});
    }
  const PreparedPhoto p = prepare(original("alpha.png", png_of(img)), cache());
  const Image thumb = decoded_rgb(p.thumbnail_path);
  // The allowance of 2 is for JPEG rounding in the thumbnail.
  EXPECT_TRUE(near(corner_colour(thumb, Corner::TopLeft), {127, 127, 127}, 2));
  EXPECT_TRUE(near(corner_colour(thumb, Corner::TopRight), {255, 255, 255}, 2));
}

TEST_F(Prepare, WritesOnlyMissingFilesAndEmbedsTheOriginalsProfile) {
  const std::string profile = linear_rgb_profile();
  std::string jpeg = jpeg_of(marked_image(800, 600));
  // The profile goes in as segment 1 of 1, directly after the start marker.
  jpeg = insert_after_soi(jpeg, app2_icc_segment(profile, 1, 1));
  const fs::path path = original("tagged.jpg", jpeg);
  const PreparedPhoto first = prepare(path, cache());
  EXPECT_EQ(embedded_profile(first.thumbnail_path), profile);
  EXPECT_EQ(embedded_profile(first.preview_path), profile);

  // Both present: nothing is rewritten, whatever their content; the record is the same.
  write_file(first.preview_path, "stale preview");
  // A new file renamed over the old one has another inode. Comparing contents would not reveal a
  // rewrite, because the derived bytes are reproducible.
  const auto inode = [](const fs::path& f) {
    struct stat st{};
    ::stat(f.c_str(), &st);
    return st.st_ino;
  };
  const auto thumb_inode = inode(first.thumbnail_path);
  const PreparedPhoto second = prepare(path, cache());
  EXPECT_EQ(second.width, first.width);
  EXPECT_EQ(second.content_sha256, first.content_sha256);
  EXPECT_EQ(read_file(first.preview_path), "stale preview");
  EXPECT_EQ(inode(first.thumbnail_path), thumb_inode);

  // Only the preview missing: only it is written, with the profile.
  fs::remove(first.preview_path);
  prepare(path, cache());
  EXPECT_EQ(inode(first.thumbnail_path), thumb_inode);
  EXPECT_EQ(embedded_profile(first.preview_path), profile);

  // No RGB profile (none, or a grey one): untagged files.
  ProfileSpec grey;
  // A grey profile does not describe the RGB pixels of the derived files, so it must not be copied
  // into them.
  grey.colour_space = "GRAY";
  const std::string grey_tagged =
      insert_after_soi(jpeg_of(marked_image(80, 60)), app2_icc_segment(test_profile(grey), 1, 1));
  for (const std::string& bytes : {jpeg_of(marked_image(80, 60)), grey_tagged}) {
    // The byte count in the name keeps the two originals apart, as the tagged one is longer by its
    // profile segment.
    const PreparedPhoto p = prepare(original("plain" + std::to_string(bytes.size()) + ".jpg", bytes), cache());
    EXPECT_FALSE(embedded_profile(p.thumbnail_path));
  }
  // The prefix also matches a name with something added after it, so exactly one match means that
  // just the thumbnail itself remains.
  EXPECT_TRUE(files_with_prefix(cache(), first.content_sha256 + "-320.").size() == 1);  // no temporary left
}

TEST_F(Prepare, ConvertsTheReducedPixelsOfLargeTaggedOriginalsToSrgb) {
  // A linear-light 128 is about 188 in sRGB; small originals keep their pixels and their profile.
  const std::string profile = linear_rgb_profile();
  const struct {
    std::uint32_t width;
    bool converted;
  } cases[] = {{3000, true}, {1000, false}};
  // The expected value follows from the sRGB curve: 128 / 255 = 0.502, and 1.055 * 0.502^(1/2.4) -
  // 0.055 = 0.737, which is 188 of 255.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string jpeg =
        insert_after_soi(jpeg_of(solid_image(c.width, 2 * c.width / 3, kGrey)), app2_icc_segment(profile, 1, 1));
    const PreparedPhoto p = prepare(original("linear" + std::to_string(c.width) + ".jpg", jpeg), cache());
    for (const fs::path& file : {p.thumbnail_path, p.preview_path}) {
      // The picture is one solid grey, so its first sample stands for the whole. Pixels and
      // profile are checked together because a converted picture with the old profile, or the
      // reverse, would display wrongly.
      EXPECT_NEAR(decoded_rgb(file).data[0], c.converted ? 188 : 128, 3);
      EXPECT_EQ(embedded_profile(file), c.converted ? std::string(platform::srgb_icc_profile()) : profile);
    }
  }
}

TEST_F(Prepare, AnOriginalChangedMeanwhileFailsAndLeavesNoDerivedFiles) {
  const fs::path path = original("moving.jpg", jpeg_of(marked_image(640, 480)));
  const std::string digest = base::sha256_hex(read_file(path));
  const AppError e = error_of([&] {
    // The third argument runs inside the call, after the original was first read and before it is
    // read again. The new bytes are a valid JPEG, so nothing but the comparison with the first
    // read can fail.
    detail::prepare(path, cache(), [&] { write_file(path, jpeg_of(marked_image(641, 480))); });
  });
  EXPECT_EQ(e.code(), "FILE_CHANGED");
  EXPECT_EQ(e.message(), "导入期间原图发生变化，请重试");
  // Pixels of other bytes must not stay under the first digest's name.
  EXPECT_FALSE(fs::exists(cache() / (digest + "-320.jpg")));
  EXPECT_FALSE(fs::exists(cache() / (digest + "-1400.jpg")));

  // Files that were there before the call are not this call's to remove.
  write_file(path, jpeg_of(marked_image(640, 480)));
  const PreparedPhoto p = prepare(path, cache());
  // With the thumbnail kept, the preview is the one file the next call has to make, and so the one
  // it has to clean up.
  fs::remove(p.preview_path);
  // The new bytes are no image at all, yet the change is what gets reported, not a decoding error.
  EXPECT_EQ(error_of([&] { detail::prepare(path, cache(), [&] { write_file(path, "changed"); }); }).code(),
            "FILE_CHANGED");
  EXPECT_TRUE(fs::exists(p.thumbnail_path));
  EXPECT_FALSE(fs::exists(p.preview_path));
}

// What is read is the file that was checked, from the one descriptor opened for it: a link, a
// pipe or a device at the original's name is refused, never read (a device never ends).
TEST_F(Prepare, AnOriginalSwappedForALinkAPipeOrADeviceIsRefusedNeverRead) {
  const std::string jpeg = jpeg_of(marked_image(640, 480));
  // The link is made under another name and then renamed over the original, so the path exists at
  // every moment of the swap.
  const auto swap_for = [](const fs::path& path, const fs::path& target) {
    const fs::path link = path.string() + ".link";
    fs::create_symlink(target, link);
    fs::rename(link, path);
  };
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const fs::path&)> during;  // before the second read
    const char* code;
  };
  // In the second case the link leads to identical bytes, so a digest comparison alone would
  // accept it; the refusal has to come from the link itself. The last case covers raw files, which
  // are rendered through the helper and need the same check.
  const Case cases[] = {
      {"swapped for a link to /dev/zero", "zero.jpg", [&](const fs::path& p) { swap_for(p, "/dev/zero"); }, "FILE_CHANGED"},
      {"swapped for a link to another photo", "other.jpg",
       [&](const fs::path& p) { write_file(dir_ / "elsewhere.jpg", jpeg), swap_for(p, dir_ / "elsewhere.jpg"); },
       "FILE_CHANGED"},
      {"replaced by a rename", "renamed.jpg",
       [&](const fs::path& p) { write_file(dir_ / "new.jpg", jpeg_of(marked_image(641, 480))), fs::rename(dir_ / "new.jpg", p); },
       "FILE_CHANGED"},
      {"swapped for a pipe", "piped.jpg",
       [&](const fs::path& p) {
         // mkfifo fails if the name exists, so the original has to go first.
         fs::remove(p);
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }, "FILE_CHANGED"},
      {"raw, swapped for a link to /dev/zero", "zero.dng", [&](const fs::path& p) { swap_for(p, "/dev/zero"); },
       "FILE_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = original(c.file, c.file.ends_with(".dng") ? tiny_dng(96, 64, 8) : jpeg);
    EXPECT_EQ(error_of([&] { detail::prepare(path, cache(), [&] { c.during(path); }); }).code(), c.code);
  }
  // Already there before the call: a pipe or a device named as a photo is no file to import, and
  // is not waited on.
  const fs::path pipe = dir_ / "pipe.jpg";
  // Opening a pipe for reading normally waits for a writer, and there is none here, so returning
  // at all is part of what is tested.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { prepare(pipe, cache()); }).code(), "FILE_TOO_LARGE");
  // Creating a device node needs root, so other users skip this part.
  if (::geteuid() == 0) {
    const fs::path device = dir_ / "device.jpg";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // as /dev/zero
    EXPECT_EQ(error_of([&] { prepare(device, cache()); }).code(), "FILE_TOO_LARGE");
  }
  fs::create_symlink("/dev/zero", dir_ / "linked.jpg");
  // The link's own name ends in .jpg, so the refusal cannot be due to that name.
  EXPECT_EQ(error_of([&] { prepare(dir_ / "linked.jpg", cache()); }).code(), "UNSUPPORTED_FORMAT");
}

// A link planted at a derived file's name is not taken as that photo's file: the file is written
// in its place, and what the link pointed to is left alone.
TEST_F(Prepare, ALinkAtADerivedFilesNameIsReplacedNotTaken) {
  const fs::path path = original("photo.jpg", jpeg_of(marked_image(640, 480)));
  const std::string digest = base::sha256_hex(read_file(path));
  fs::create_directories(cache());
  // The planted picture is 100 pixels wide, which sets it apart from the 320 and 640 expected of
  // the real files.
  write_file(dir_ / "planted.jpg", jpeg_of(marked_image(100, 100)));
  for (const char* suffix : {"-320.jpg", "-1400.jpg"}) fs::create_symlink(dir_ / "planted.jpg", cache() / (digest + suffix));
  const PreparedPhoto p = prepare(path, cache());
  for (const fs::path& file : {p.thumbnail_path, p.preview_path}) {
    // symlink_status looks at the link itself. Plain is_regular_file on the path would follow a
    // link to the planted picture and pass wrongly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    // The original is 640 wide: the thumbnail is reduced to 320 and the preview, below its limit
    // of 1400, stays at 640.
    EXPECT_EQ(decoded_rgb(file).width, file == p.thumbnail_path ? 320u : 640u) << file;
  }
  // Still 100 wide, so nothing was written through the links.
  EXPECT_EQ(decoded_rgb(dir_ / "planted.jpg").width, 100u);
}

TEST_F(Prepare, RendersRawThroughTheHelperNotFromItsThumbnail) {
  // Orientation 8 turns the 96 by 64 sensor picture to 64 by 96 and moves its top-left marker to
  // the bottom left. The capital extension has to be accepted as well.
  const fs::path path = original("photo.DNG", tiny_dng(96, 64, 8));
  const PreparedPhoto p = prepare(path, cache());
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(64u, 96u));  // not the 16 × 12 first directory
  const Image thumb = decoded_rgb(p.thumbnail_path);
  EXPECT_EQ(std::pair(thumb.width, thumb.height), std::pair(64u, 96u));
  EXPECT_EQ(marker_at(thumb, Corner::BottomLeft), "red");
  EXPECT_FALSE(embedded_profile(p.thumbnail_path));  // the platform route embeds no profile
  // The intermediate files of the platform route must be gone after success; the HEIC test checks
  // the same after a failure.
  EXPECT_TRUE(files_with_prefix(cache(), "native-").empty());

  // Without a working helper, raw files fail rather than showing the thumbnail.
  platform::set_image_tool({dir_ / "no-such-helper", 5s, 5s});
  // Cleared so that both derived files have to be rendered again, which needs the helper.
  fs::remove_all(cache());
  const AppError e = error_of([&] { prepare(path, cache()); });
  EXPECT_EQ(e.code(), "PLATFORM_DECODE");
  // Searching backwards from position 0 can only match at the start, so this asks whether the
  // message begins with the text.
  EXPECT_EQ(e.message().rfind("平台解码不可用：", 0), 0u) << e.message();
  // The reason the helper could not be started comes as a later part of the same message.
  EXPECT_NE(e.message().find("；文件操作失败：No such file or directory (os error 2)"), std::string::npos);
}

TEST_F(Prepare, RendersHeicThroughTheHelperAndReportsItsFailures) {
  const std::optional<std::string> heic = heic_of(marked_image(64, 48));
  // Making the sample needs an HEVC encoder, which not every libheif build has; without one the
  // test is skipped, not failed.
  if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
  const PreparedPhoto p = prepare(original("photo.heic", *heic), cache());
  EXPECT_EQ(std::pair(p.width, p.height), std::pair(64u, 48u));
  const Image thumb = decoded_rgb(p.thumbnail_path);
  EXPECT_EQ(std::pair(thumb.width, thumb.height), std::pair(64u, 48u));
  EXPECT_EQ(marker_at(thumb, Corner::TopLeft), "red");
  EXPECT_EQ(marker_at(thumb, Corner::BottomRight), "yellow");

  const AppError broken = error_of([&] { prepare(original("broken.heif", "not a picture"), cache()); });
  EXPECT_EQ(broken.code(), "PLATFORM_DECODE");
  const std::string prefix = "平台解码不可用：The image format could not be determined；";
  // Both attempts are reported, the first reason before the last separator and the helper's after
  // it, so neither is lost.
  EXPECT_EQ(broken.message().rfind(prefix, 0), 0u) << broken.message();
  EXPECT_GT(broken.message().size(), prefix.size());  // the helper's own text follows
  EXPECT_TRUE(files_with_prefix(cache(), "native-").empty());

  // A helper that renders but cannot tell the size fails with the size error itself.
  write_file(dir_ / "render.png", png_of(marked_image(40, 30)));
  // The script copies a ready PNG to its eighth argument when the first is -s, and for other calls
  // prints nothing and still exits with 0. Rendering thus works while the question about the size
  // goes unanswered.
  platform::set_image_tool({fake_tool(dir_.path(), "[ \"$1\" = -s ] && cp '" + (dir_ / "render.png").string() +
                                                       "' \"$8\"; exit 0"),
                            5s, 5s});
  // A fresh cache folder, here and for the hung helper below, keeps files from an earlier step
  // from standing in for a new render.
  const AppError size = error_of([&] { prepare(dir_ / "photo.heic", dir_ / "other-cache"); });
  EXPECT_EQ(size.code(), "PLATFORM_DECODE");
  EXPECT_EQ(size.message(), "无法读取原图尺寸");

  // A hung helper is stopped and the photo fails.
  platform::set_image_tool({fake_tool(dir_.path(), "exec sleep 300"), 300ms, 300ms});
  const AppError hung = error_of([&] { prepare(dir_ / "photo.heic", dir_ / "third-cache"); });
  EXPECT_EQ(hung.code(), "PLATFORM_DECODE");
  // The limit of 300 ms is shown as 1 second in the message, not as 0.
  EXPECT_NE(hung.message().find("系统图像工具超过 1 秒仍未完成，已停止"), std::string::npos);
}

TEST_F(Prepare, FailsOnUndecodableOriginalsOfBuiltInFormats) {
  const AppError e = error_of([&] { prepare(original("junk.png", "not a png"), cache()); });
  // A built-in format fails with DECODE; PLATFORM_DECODE is kept for the files that go through the
  // helper.
  EXPECT_EQ(e.code(), "DECODE");
}

// Gradients, texture and grain, so that it compresses and reduces like a photograph.
Image photo_like(std::uint32_t width, std::uint32_t height, platform::PixelLayout layout = platform::PixelLayout::Rgb) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = layout;
  const unsigned ch = platform::channel_count(layout);
  img.data.resize(std::size_t(width) * height * ch);
  // A fixed seed gives the same grain on each run, so the measured differences do not vary.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // Two waves of height 60 and 20 plus grain: the top four bits of the seed, less 8, give -8
      // to 7. The cast to int comes first because an unsigned subtraction would wrap round instead
      // of going negative.
      const double t = std::sin(x * 0.013) * std::cos(y * 0.009) * 60 + std::sin((x + y) * 0.071) * 20 +
                       static_cast<int>(seed >> 28) - 8;
      std::uint8_t* p = img.data.data() + (std::size_t(y) * width + x) * ch;
      // Green moves against the other channels, so the picture has colour contrast as well as
      // brightness. Blue can reach 110 + 87 + 60 = 257, and converting a double beyond 255 to a
      // byte is undefined, hence the clamp.
      for (unsigned c = 0; c < ch; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(110 + t * (c == 1 ? -1 : 1) + 30.0 * c, 0.0, 255.0));
      // Replaces the value the loop above put in the alpha channel with a ramp from 0 at the left
      // edge to 254 in the last of 900 columns.
      if (platform::has_alpha(layout)) p[ch - 1] = static_cast<std::uint8_t>(x * 255 / width);
    }
  return img;
}

// Both images must have the same size and layout, as the loop runs over a's samples and indexes b
// with them. Higher means closer.
double psnr(const Image& a, const Image& b) {
  double squares = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) squares += std::pow(double(a.data[i]) - b.data[i], 2);
  // Identical images would divide by zero, so they get a fixed 99.
  return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.data.size() / squares);
}

TEST_F(Prepare, OneReducedDecodeMatchesTheFullSizeReduction) {
  struct Case {
    std::string name, bytes;
    std::uint32_t decoded_width;  // the smallest DCT scale covering 1400 for a JPEG
    platform::PixelLayout layout;
  };
  // JPEG can be decoded at eighths of its size: 4000 * 3/8 = 1500 covers 1400 while 2/8 gives just
  // 1000, and 2400 needs 5/8. deep.tif is 1200 wide despite orientation 8, so the width is that of
  // the stored pixels, before turning.
  const Case cases[] = {
      {"large.jpg", jpeg_of(photo_like(4000, 3000)), 1500, platform::PixelLayout::Rgb},
      {"turned.jpg", with_exif(jpeg_of(photo_like(3000, 2000)), 6), 1500, platform::PixelLayout::Rgb},
      {"middle.jpeg", jpeg_of(photo_like(2400, 1600)), 1500, platform::PixelLayout::Rgb},
      {"small.jpg", jpeg_of(photo_like(1000, 700)), 1000, platform::PixelLayout::Rgb},
      {"grey.jpg", jpeg_of(photo_like(2000, 1500, platform::PixelLayout::Grey)), 1500, platform::PixelLayout::Grey},
      {"deep.tif", tiff_of(platform::to_u16(photo_like(1200, 800)), 8), 1200, platform::PixelLayout::Rgb},
      {"alpha.png", png_of(photo_like(900, 600, platform::PixelLayout::Rgba)), 900, platform::PixelLayout::Rgb},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded once, for the larger edge; the preview and the thumbnail below are both reduced from
    // this one source.
    const detail::Source source = detail::decode_builtin(c.bytes, lower_extension(c.name).value(), kPreviewEdge);
    // Opaque pixels keep their own layout; only pixels with alpha are laid over white.
    EXPECT_EQ(source.image.layout, c.layout);
    EXPECT_EQ(source.image.width, c.decoded_width);
    // The reference takes the long way: the whole original decoded at full size, then box-filtered
    // straight to the target.
    const Image full = platform::to_rgb8_over_white(decode(c.bytes, lower_extension(c.name).value()));
    for (const std::uint32_t edge : {kPreviewEdge, kThumbnailEdge}) {
      const auto [w, h] = platform::fit_within(full.width, full.height, edge, edge);
      const Image reference = platform::resize(full, w, h, platform::Filter::Box);
      const Image reduced = detail::reduced(source, edge);
      // Must stop here on a mismatch, since psnr would otherwise pair up unrelated samples or read
      // past the end.
      ASSERT_EQ(std::pair(reduced.width, reduced.height), std::pair(w, h));
      // 40 dB means a mean squared error of at most 255 * 255 / 10000 = 6.5, or about 2.5 levels
      // per sample.
      EXPECT_GE(psnr(reduced, reference), 40.0) << "edge " << edge;
    }
  }
}

}  // namespace

}  // namespace prepare_test
