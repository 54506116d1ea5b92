/*
 * Checks the export of a project as a shareable folder holding a manifest, re-encoded previews and
 * a readme. The fixture builds project records whose preview paths point to real JPEG files in a
 * temporary directory. Tests first call the manifest, preview and size functions on their own,
 * then write whole folders and read them back. Small helpers add colour profiles, list JPEG
 * segments and sample a pixel, so that results are judged from the produced bytes.
 */
#include "images/shared_export.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/uuid.h"
#include "images/color_engine.h"
#include "images/fixtures.h"
#include "platform/image_codecs.h"
#include "support/temp_dir.h"

namespace halvesta::images::shared_export {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::write_file;

// Puts the profile directly after the start-of-image marker. Every segment is labelled 1, 1, so
// the profile must stay in a single chunk.
std::string tagged(std::string_view jpeg, std::string_view profile) {
  std::string segments;
  for (const std::string& chunk : testing::icc_chunks(profile, 1)) segments += testing::app2_icc_segment(chunk, 1, 1);
  return testing::insert_after_soi(jpeg, segments);
}

platform::Image decoded(const std::string& jpeg) {
  return platform::decode_image(jpeg, platform::ImageFormat::Jpeg, platform::DecodeLimits{});
}

// Pixels are three bytes each with no padding between rows. In a 64 by 64 image the sample is row
// 32, column 32: (32 * 64 + 32) * 3 = 6240. The image must not be empty.
testing::Rgb centre(const platform::Image& img) {
  const std::size_t at = (static_cast<std::size_t>(img.height / 2) * img.width + img.width / 2) * 3;
  return {img.data[at], img.data[at + 1], img.data[at + 2]};
}

// The marker bytes of every segment before the image data.
std::vector<int> markers(const std::string& jpeg) {
  std::vector<int> out;
  // Starts at 2 to step over the start-of-image marker.
  for (std::size_t at = 2; at + 4 <= jpeg.size();) {
    const int m = static_cast<unsigned char>(jpeg[at + 1]);
    out.push_back(m);
    // The scan is recorded and ends the walk, because the compressed data after its header has no
    // length fields to follow.
    if (m == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker's two. A length of 00 10
    // is 16, so the next segment begins 18 bytes on.
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]));
  }
  return out;
}

class SharedExportTest : public ::testing::Test {
 protected:
  // Also writes a small JPEG at the preview path, which is built from the id, so reusing an id
  // overwrites the earlier file. The digest is a fixed filler that belongs to no file here; the
  // manifest only passes it on.
  store::Photo photo(const std::string& id, const std::string& status = "undecided") {
    store::Photo p;
    p.id = id;
    p.name = id + ".jpg";
    p.status = status;
    p.contentSha256 = std::string(64, 'd');
    p.previewPath = (tmp_.path() / (id + "-1400.jpg")).string();
    write_file(p.previewPath, testing::jpeg_of(testing::marked_image(64, 48)));
    return p;
  }
  // Passing 0 gives the project's own fields without photos, for tests that fill in their own
  // list.
  store::Project project(int photos) {
    store::Project p;
    p.id = "proj-9";
    p.title = "Coast";
    p.revision = 7;
    for (int i = 0; i < photos; ++i) p.photos.push_back(photo("p" + std::to_string(i)));
    return p;
  }
  testing::TempDir tmp_{"halvesta-shared"};
};

TEST_F(SharedExportTest, ManifestBytesAndSelection) {
  store::Project p = project(0);
  // The third status differs from the first only in its capital letter and must come out as
  // UNDECIDED, so statuses are matched case-sensitively.
  p.photos = {photo("a", "keep"), photo("b", "reject"), photo("c", "Keep")};
  // "ghost" is not among the photos, yet the manifest below lists it: sequence entries are passed
  // through without a lookup.
  p.sequence = {"a", "ghost"};
  // The whole text is compared, so key order, indentation and the absence of a final newline are
  // fixed as well as the values.
  EXPECT_EQ(json::pretty(manifest(p, "copy-1", "choose-in-web")),
            "{\n"
            "  \"from_revision\": 7,\n"
            "  \"local_project_id\": \"proj-9\",\n"
            "  \"media_policy\": {\n"
            "    \"ai_upload_authorized\": false,\n"
            "    \"max_long_edge\": 2048,\n"
            "    \"previews_only\": true,\n"
            "    \"strip_gps\": true\n"
            "  },\n"
            "  \"promotion_id\": \"copy-1\",\n"
            "  \"snapshot\": {\n"
            "    \"photos\": [\n"
            "      {\n"
            "        \"filename\": \"a.jpg\",\n"
            "        \"id\": \"a\",\n"
            "        \"selection\": \"KEEP\",\n"
            "        \"source_sha256\": \"" + std::string(64, 'd') + "\"\n"
            "      },\n"
            "      {\n"
            "        \"filename\": \"b.jpg\",\n"
            "        \"id\": \"b\",\n"
            "        \"selection\": \"REJECT\",\n"
            "        \"source_sha256\": \"" + std::string(64, 'd') + "\"\n"
            "      },\n"
            "      {\n"
            "        \"filename\": \"c.jpg\",\n"
            "        \"id\": \"c\",\n"
            "        \"selection\": \"UNDECIDED\",\n"
            "        \"source_sha256\": \"" + std::string(64, 'd') + "\"\n"
            "      }\n"
            "    ],\n"
            "    \"sequences\": [\n"
            "      {\n"
            "        \"id\": \"primary\",\n"
            "        \"items\": [\n"
            "          {\n"
            "            \"id\": \"item-a\",\n"
            "            \"photo_id\": \"a\"\n"
            "          },\n"
            "          {\n"
            "            \"id\": \"item-ghost\",\n"
            "            \"photo_id\": \"ghost\"\n"
            "          }\n"
            "        ],\n"
            "        \"title\": \"作品序列\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"title\": \"Coast\",\n"
            "  \"workspace_id\": \"choose-in-web\"\n"
            "}");
}

TEST_F(SharedExportTest, ManifestLimits) {
  // These photos have an id and no preview file, which shows that the manifest is built from the
  // records alone.
  store::Project p;
  p.id = "x";
  auto with_ids = [&](std::vector<std::string> ids) {
    p.photos.clear();
    for (std::string& id : ids) {
      store::Photo ph;
      ph.id = std::move(id);
      p.photos.push_back(ph);
    }
  };
  // A wrong photo count and a malformed id share one code and message, so this helper serves both.
  auto refused = [&] {
    const AppError e = error_of([&] { manifest(p, "c", "w"); });
    return e.code() == "MEDIA_POLICY" && e.message() == "共享需要 1–10000 张有效照片";
  };
  with_ids({});
  EXPECT_TRUE(refused());
  with_ids(std::vector<std::string>(10001, "a"));
  EXPECT_TRUE(refused());
  // 10000 photos pass and 10001 are refused. The ids are all "a", so duplicates are not rejected
  // here.
  with_ids(std::vector<std::string>(10000, "a"));
  EXPECT_NO_THROW(manifest(p, "c", "w"));
  for (const std::string& bad : {std::string(101, 'a'), std::string("a.b"), std::string("a b"), std::string("é"),
                                std::string()}) {
    // The valid "ok" beside it keeps the count acceptable, so a refusal can only come from the bad
    // id. Ids become part of the preview file names in the written folder.
    with_ids({"ok", bad});
    EXPECT_TRUE(refused()) << bad;
  }
  // The accepted side of the same rule: exactly 100 characters, where 101 fail, and letters,
  // digits, hyphens and underscores.
  with_ids({std::string(100, 'a'), "0f8fad5b-d9cb-469f-a165-70867728950e", "A_z-9"});
  EXPECT_NO_THROW(manifest(p, "c", "w"));
}

TEST_F(SharedExportTest, PreviewIsReEncodedWithoutMetadata) {
  const fs::path path = tmp_.path() / "meta.jpg";
  // 2048 is the longest edge allowed, and such an image must keep its size. One pixel more is
  // refused in a later test.
  const std::string plain = testing::jpeg_of(testing::marked_image(2048, 1365));
  write_file(path, tagged(testing::with_exif(plain, 1), testing::test_profile({})));
  const std::string out = preview_bytes(path);
  const platform::Image img = decoded(out);
  EXPECT_EQ(img.width, 2048u);
  EXPECT_EQ(img.height, 1365u);
  // Only the encoder's own segments: no APP1 (EXIF, GPS) and no APP2 (profile).
  for (int m : markers(out)) {
    EXPECT_NE(m, 0xE1);
    EXPECT_NE(m, 0xE2);
  }
  EXPECT_EQ(declared_rgb_profile(out), std::nullopt);
  EXPECT_EQ(preview_bytes(path), out);  // the same file always gives the same bytes
  // The test profile passes the structural test but the colour engine cannot use it: the pixels
  // are kept as they were.
  EXPECT_TRUE(testing::near(centre(img), centre(decoded(plain)), 3));
}

TEST_F(SharedExportTest, WideGamutPreviewIsConvertedToSrgbBeforeItsProfileIsDropped) {
  // In a single flat colour the centre pixel stands for the whole image and JPEG loss stays small.
  const platform::Image solid = testing::solid_image(64, 64, {200, 100, 50});
  const std::string p3 = testing::display_p3_profile();
  const fs::path untagged = tmp_.path() / "untagged.jpg", wide = tmp_.path() / "wide.jpg";
  write_file(untagged, testing::jpeg_of(solid, 95));
  // Both files hold the same encoded pixels and differ only in the profile, so a difference in the
  // output comes from the colour conversion.
  write_file(wide, tagged(testing::jpeg_of(solid, 95), p3));

  // The baseline is the decoded value and not {200, 100, 50}, because encoding may already have
  // shifted it slightly.
  const testing::Rgb stored = centre(decoded(read_file(untagged)));
  const testing::Rgb kept = centre(decoded(preview_bytes(untagged)));
  EXPECT_TRUE(testing::near(kept, stored, 3));

  std::vector<std::uint8_t> expected = {static_cast<std::uint8_t>(stored.r), static_cast<std::uint8_t>(stored.g),
                                        static_cast<std::uint8_t>(stored.b)};
  // Converts one pixel in place, as a 1 by 1 image, with the colour engine itself to get the
  // expected colour.
  transform_rgb8(p3, srgb_profile_bytes(), expected, 1, 1);
  const testing::Rgb converted = centre(decoded(preview_bytes(wide)));
  EXPECT_TRUE(testing::near(converted, {expected[0], expected[1], expected[2]}, 3));
  // Guards the check above: if the transform changed nothing, expected would equal stored and that
  // check would pass without any conversion.
  EXPECT_FALSE(testing::near(converted, stored, 8));  // visibly different from the unconverted values
}

TEST_F(SharedExportTest, PreviewRefusals) {
  const fs::path good = tmp_.path() / "good.jpg";
  write_file(good, testing::jpeg_of(testing::marked_image(32, 32)));
  // The link's target is a valid preview, so the refusal is about the link itself.
  fs::create_symlink(good, tmp_.path() / "link.jpg");
  fs::create_directory(tmp_.path() / "folder.jpg");
  write_file(tmp_.path() / "wide.jpg", testing::jpeg_of(testing::marked_image(2049, 10)));
  write_file(tmp_.path() / "png.jpg", testing::png_of(testing::marked_image(32, 32)));
  // One byte over 16 MiB (16 * 1024 * 1024 = 16,777,216). The content is no JPEG either, but the
  // size message is expected, so size is checked before decoding.
  write_file(tmp_.path() / "big.jpg", std::string(16'777'217, 'x'));
  std::string exact = read_file(good);
  exact.resize(16'777'216, '\0');  // data after the end-of-image marker is ignored
  write_file(tmp_.path() / "exact.jpg", exact);

  struct Case {
    std::string file, code, message;
  };
  for (const Case& c : std::vector<Case>{
           {"link.jpg", "MEDIA_POLICY", "预览必须为普通文件"},
           {"folder.jpg", "MEDIA_POLICY", "预览必须为普通文件"},
           {"big.jpg", "MEDIA_POLICY", "派生预览大小不合法"},
           {"wide.jpg", "MEDIA_POLICY", "登记预览无法解码或超过 2048px；请重新生成缓存"},
           {"png.jpg", "MEDIA_POLICY", "登记预览无法解码或超过 2048px；请重新生成缓存"},
           {"missing.jpg", "FILE_IO", ""},
       }) {
    const AppError e = error_of([&] { preview_bytes(tmp_.path() / c.file); });
    EXPECT_EQ(e.code(), c.code) << c.file;
    // The text is compared only for rows that state one; the others fix just the code.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message) << c.file;
    }
  }
  EXPECT_EQ(decoded(preview_bytes(tmp_.path() / "exact.jpg")).width, 32u);
}

// The dialog's estimate of a copy comes within a tenth of what the folder holds once written,
// whatever quality the previews were stored at (the copies are encoded at their own).
TEST_F(SharedExportTest, EstimateIsWithinATenthOfTheFolderWritten) {
  // Photo-like previews: a gradient under fine texture, a little different in each photo.
  const auto textured = [](std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    platform::Image image = testing::solid_image(width, height, testing::kGrey);
    // Unsigned arithmetic wraps, so each seed gives the same texture in every run, and the added 1
    // keeps seed 0 from starting at zero.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        state = state * 1664525u + 1013904223u;
        // The top five bits give 0 to 31, so the grain runs from -16 to 15.
        const int grain = static_cast<int>(state >> 27) - 16;
        std::uint8_t* px = &image.data[(static_cast<std::size_t>(y) * width + x) * 3];
        // Red climbs from left to right: at x = 160 of 320 the base is 100, and the grain spreads
        // it over 84 to 115. Near the left edge the sum can fall below zero, hence the clamp.
        px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 200 / width) + grain, 0, 255));
        px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 180 / height) + grain, 0, 255));
        px[2] = static_cast<std::uint8_t>(std::clamp(90 + grain * 2, 0, 255));
      }
    return image;
  };
  for (const int quality : {60, 80, 95}) {
    SCOPED_TRACE(quality);
    store::Project p = project(0);
    for (std::uint32_t i = 0; i < 9; ++i) {
      store::Photo ph = photo("q" + std::to_string(quality) + "-" + std::to_string(i));
      // Replaces the small image that photo() wrote. Widths run from 320 to 640 in steps of 40, so
      // the estimate cannot rely on equal sizes.
      write_file(ph.previewPath, testing::jpeg_of(textured(320 + 40 * i, 240, i), quality));
      p.photos.push_back(ph);
    }
    const fs::path folder = tmp_.path() / ("copy-" + std::to_string(quality));
    // Taken before the folder exists, so it can draw only on the project and its stored previews.
    const std::uint64_t estimate = size_estimate(p);
    write(p, folder);
    std::uint64_t written = 0;
    // Counts every file in the folder, the manifest and readme included.
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) written += e.file_size();
    EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(written), written * 0.10) << estimate << " for " << written;
  }
}

TEST_F(SharedExportTest, FolderReceiptAndReadme) {
  store::Project p = project(3);
  p.sequence = {"p0", "p2"};
  const fs::path folder = tmp_.path() / "halvesta-shared-proj-9-u1";
  const exports::ExportReceipt r = write(p, folder);
  std::uint64_t previews = 0;
  for (const store::Photo& ph : p.photos) previews += fs::file_size(folder / (ph.id + ".preview.jpg"));
  const std::string manifest_text = read_file(folder / "manifest.json");
  // The receipt's size covers the previews and the manifest but leaves out the readme. Its digest,
  // checked next, is that of the manifest text alone.
  EXPECT_EQ(r.bytes, previews + manifest_text.size());
  EXPECT_EQ(r.sha256, base::sha256_hex(manifest_text));
  EXPECT_EQ(r.path, folder.string());
  EXPECT_EQ(read_file(folder / "README.txt"),
            "Halvesta 共享副本包\n在 Web /shared 选择 manifest.json 和全部 *.preview.jpg。仅上传重编码预览，不含原图、GPS、"
            "本机路径、评论或个人记忆。本地原项目保持独立；此包不切换本地权威。\n");
  const json::Value doc = json::parse(manifest_text);
  const std::string promotion = doc["promotion_id"];
  EXPECT_EQ(promotion.substr(0, 5), "copy-");
  EXPECT_TRUE(base::parse_uuid(promotion.substr(5)));

  // A second copy differs only in its promotion id.
  const fs::path other = tmp_.path() / "second";
  write(p, other);
  json::Value again = json::parse(read_file(other / "manifest.json"));
  EXPECT_NE(again["promotion_id"], doc["promotion_id"]);
  // Copying over the one field that should differ lets a single comparison prove that the rest is
  // equal.
  again["promotion_id"] = doc["promotion_id"];
  EXPECT_TRUE(json::equal(again, doc));
  EXPECT_EQ(read_file(other / "p1.preview.jpg"), read_file(folder / "p1.preview.jpg"));

  EXPECT_EQ(error_of([&] { write(p, folder); }).code(), "FILE_IO");  // an existing folder is never reused
}

TEST_F(SharedExportTest, AMissingPreviewStopsTheCopyAndLeavesNothing) {
  store::Project p = project(4);
  const std::string missing = p.photos[2].previewPath;
  const std::string kept = read_file(missing);
  fs::remove(missing);
  const fs::path folder = tmp_.path() / "copy";
  // Lists the directory that holds the target folder, so a leftover under a temporary or hidden
  // name shows up too. Sorting is needed because directory order is unspecified.
  const auto names_beside = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken after the preview was removed, so the later comparison sees only what the failed copy
  // left behind.
  const std::vector<std::string> before = names_beside();
  // Two copies were made before the third failed: neither the folder nor its hidden form stays.
  EXPECT_EQ(error_of([&] { write(p, folder); }).code(), "FILE_IO");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(names_beside(), before);
  // Once the cause is gone the same folder is written.
  write_file(missing, kept);
  EXPECT_EQ(write(p, folder).path, folder.string());
  // p3 comes after the photo that failed before, so its presence shows that the retry went past
  // that point.
  EXPECT_TRUE(fs::exists(folder / "p3.preview.jpg"));

  // A project without photos is refused by the manifest's count rule and must leave no folder
  // either.
  store::Project none = project(0);
  EXPECT_EQ(error_of([&] { write(none, tmp_.path() / "none"); }).code(), "MEDIA_POLICY");
  EXPECT_FALSE(fs::exists(tmp_.path() / "none"));
}

}  // namespace
}  // namespace halvesta::images::shared_export
