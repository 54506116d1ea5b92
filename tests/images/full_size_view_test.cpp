/*
 * Exercises the code that decides what a viewer shows for a photo's original: the file itself, a
 * derived or embedded preview, or an error with a fixed code and message. Each test stores photos
 * through the fixture's library under one project, calls the inspection functions with that store,
 * and checks the returned status, path or data URL. The later tests cover colour conversion to a
 * display profile, both inline and as a cached file beside the preview. Error texts and JSON are
 * compared literally, so a change of wording or key order fails here.
 */
#include "images/full_size_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "images/fixtures.h"
#include "images/photo_library.h"

namespace halvesta::images {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::PhotoRow;

// Nanoseconds are kept so that a second render within the same second would still show. A failed
// stat gives -1, and two failures would compare equal, so call it on a file already known to
// exist.
std::int64_t mtime_ns(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The project exists before each test body runs, because every photo is added under "proj".
// Photos, archiving and the inspection calls all work on the one store inside lib_, so a change
// made by one is seen by the next.
class PhotoInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override { lib_.add_project("proj"); }
  PhotoRow jpeg_photo(const std::string& id, std::uint32_t w = 96, std::uint32_t h = 64) {
    return lib_.add_photo("proj", id, id + ".jpg", testing::jpeg_of(testing::marked_image(w, h)));
  }
  // Writes a real JPEG of the given size, so a test can place a preview exactly at or beyond a
  // size limit. The returned path is what goes into the photo's row.
  std::string preview_file(const std::string& name, std::uint32_t w, std::uint32_t h) {
    const fs::path p = lib_.cache() / name;
    testing::write_file(p, testing::jpeg_of(testing::marked_image(w, h)));
    return p.string();
  }
  // Sets only deleted_at. Photo rows and files stay as they were, so an error after this call
  // comes from the project's state alone. The id is pasted into the SQL text, so pass plain
  // literals.
  void archive(const std::string& project) {
    store::Lease db = lib_.store().lease();
    db.exec("UPDATE projects SET deleted_at='2024-06-01T00:00:00+00:00' WHERE id='" + project + "'");
  }
  // The profile is captured by value because the returned callable outlives this function's
  // parameter.
  std::function<DisplayProfileResult()> display(std::string profile) {
    return [profile] { return DisplayProfileResult(profile); };
  }
  testing::PhotoLibrary lib_;
  platform::AssetScope assets_;
};

TEST_F(PhotoInspectionTest, WhatStandsForThePhoto) {
  const PhotoRow jpeg = jpeg_photo("jpeg");
  const std::string preview = preview_file("nef-1400.jpg", 120, 80);
  const PhotoRow nef = lib_.record_photo("proj", "nef", "a.nef", "raw bytes", 6000, 4000, preview);
  const std::string strip = testing::jpeg_of(testing::marked_image(64, 48));
  const PhotoRow cr2 = lib_.record_photo("proj", "cr2", "b.cr2", testing::tiny_cr2(strip, {}), 64, 48, preview);
  const PhotoRow webp =
      lib_.record_photo("proj", "webp", "c.webp", testing::webp_of(testing::marked_image(8, 8)), 8, 8, preview);
  // The explicit length 24 (4 + 8 + 4 + 8) is needed because the bytes start with zeros, where a
  // plain C string would end. The literal is split after \x18 because the following "f" is a hex
  // digit and would be read as part of the escape.
  const PhotoRow heic = lib_.record_photo("proj", "heic", "d.heic",
                                          std::string("\0\0\0\x18" "ftypheic" "\0\0\0\0mif1heic", 24), 8, 8, preview);
  const PhotoRow gif = lib_.record_photo("proj", "gif", "e.gif", "GIF89a....", 8, 8, preview);
  const PhotoRow junk = lib_.record_photo("proj", "junk", "f.bin", "nothing known", 8, 8, preview);
  // The file is really 8 by 8; only the recorded size is large. 8000 x 5000 is 40 million pixels,
  // over the 32 million limit, while the 6000 x 4000 RAW rows, at 24 million, stay under it.
  const PhotoRow huge =
      lib_.record_photo("proj", "huge", "g.jpg", testing::jpeg_of(testing::marked_image(8, 8)), 8000, 5000, preview);
  // One pixel wider than the 1400 allowed for a RAW file's derived preview.
  const PhotoRow wide_preview = lib_.record_photo("proj", "wide", "h.arw", "raw", 6000, 4000,
                                                  preview_file("wide-1400.jpg", 1401, 900));

  InspectionSource s = get_original_photo(lib_.store(), assets_, "proj", "jpeg");
  EXPECT_EQ(json::write(to_json(s)), R"({"kind":"original","path":")" + jpeg.original_path + R"("})");
  EXPECT_EQ(assets_.resolve(jpeg.original_path), fs::path(jpeg.original_path));  // the page may load it

  s = get_original_photo(lib_.store(), assets_, "proj", "nef");
  EXPECT_EQ(s.kind, "derived_preview");
  // The answer holds the resolved path, so the expected one is made canonical too; otherwise a
  // symlink in the directory path would break the comparison.
  EXPECT_EQ(s.path, fs::canonical(preview).string());

  s = get_original_photo(lib_.store(), assets_, "proj", "cr2");
  EXPECT_EQ(s.kind, "embedded_preview");
  EXPECT_EQ(s.data_url.rfind("data:image/jpeg;base64,", 0), 0u);
  // The first 53 characters end just after "data:image/jpeg", which fixes the key names and their
  // order without comparing the encoded picture.
  EXPECT_EQ(json::write(to_json(s)).substr(0, 53), R"({"kind":"embedded_preview","dataUrl":"data:image/jpeg)");

  // HEIC counts as an original even though this one holds nothing beyond its leading file-type
  // box.
  EXPECT_EQ(original_path(lib_.store(), "proj", "heic").kind, "original");

  struct Case {
    std::string photo, code, message;
  };
  // "webp" and "gif" are recognised but not supported, whereas "junk" is not recognised at all,
  // hence the same code with different messages. "missing" has no row.
  for (const Case& c : std::vector<Case>{
           {"webp", "INSPECTION_FORMAT", "原图检视暂不支持该格式；当前显示缓存预览"},
           {"gif", "INSPECTION_FORMAT", "原图检视暂不支持该格式；当前显示缓存预览"},
           {"junk", "INSPECTION_FORMAT", "无法识别原图格式；当前显示缓存预览"},
           {"huge", "INSPECTION_LIMIT", "原图超过检视上限（3200 万像素）；当前显示缓存预览"},
           {"wide", "INSPECTION_LIMIT", "RAW 派生预览超过 1400px 检视上限"},
           {"missing", "NOT_FOUND", "照片不属于该项目或项目已归档"},
       }) {
    const AppError e = error_of([&] { original_path(lib_.store(), "proj", c.photo); });
    EXPECT_EQ(e.code(), c.code) << c.photo;
    EXPECT_EQ(e.message(), c.message) << c.photo;
  }

  // A photo with only a derived preview is not an error here: the call returns a status with a
  // null data URL.
  const ColorManagedPreview p =
      get_color_managed_preview(lib_.store(), "proj", "nef", DisplayProfileResult(srgb_profile_bytes()));
  EXPECT_EQ(json::write(to_json(p)),
            R"({"pixelSource":"original","status":"source_not_original","detail":"该照片只有派生或嵌入预览，)"
            R"(无法从原图核验色彩","sourceProfile":"无法确定","displayProfile":"无法确定","dataUrl":null})");
  const ManagedInspection m =
      get_display_managed_inspection(lib_.store(), assets_, "proj", "nef", display(srgb_profile_bytes()));
  EXPECT_EQ(m.status, "source_not_original");
  EXPECT_FALSE(m.path);
}

TEST_F(PhotoInspectionTest, OriginalsOutOfReach) {
  PhotoRow edited = jpeg_photo("edited");
  // Overwriting the file after its row was added leaves the recorded content out of step with the
  // disk.
  testing::write_file(edited.original_path, testing::jpeg_of(testing::solid_image(10, 10, testing::kBlue)));
  PhotoRow gone = jpeg_photo("gone");
  fs::remove(gone.original_path);
  const DisplayProfileResult srgb(srgb_profile_bytes());
  // All three entry points must refuse the changed file in the same way, before any of them
  // returns pixels.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { get_original_photo(lib_.store(), assets_, "proj", "edited"); },
           [&] { get_color_managed_preview(lib_.store(), "proj", "edited", srgb); },
           [&] { get_display_managed_inspection(lib_.store(), assets_, "proj", "edited", display(*std::get_if<std::string>(&srgb))); }}) {
    const AppError e = error_of(call);
    EXPECT_EQ(e.code(), "FILE_CHANGED");
    EXPECT_EQ(e.message(), "原图内容已改变，请重新导入；当前显示缓存预览");
  }
  // A deleted file has its own code, distinct from changed content.
  const AppError missing = error_of([&] { original_path(lib_.store(), "proj", "gone"); });
  EXPECT_EQ(missing.code(), "ORIGINAL_MISSING");
  EXPECT_EQ(missing.message(), "原图失联，请重新定位；当前显示缓存预览");

  // This photo's file is intact, so only the archived project can cause the errors below. The
  // message is the same as for an unknown photo id.
  jpeg_photo("fine");
  archive("proj");
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { get_original_photo(lib_.store(), assets_, "proj", "fine"); },
           [&] { get_color_managed_preview(lib_.store(), "proj", "fine", srgb); },
           [&] { get_display_managed_inspection(lib_.store(), assets_, "proj", "fine", display(srgb_profile_bytes())); }})
    EXPECT_EQ(error_of(call).message(), "照片不属于该项目或项目已归档");
}

TEST_F(PhotoInspectionTest, InlineColourManagedPreview) {
  // Wider than the 1400 bound, so the scaling shows: 2000 becomes 1400.
  jpeg_photo("p", 2000, 1000);
  const std::string display_profile = testing::linear_rgb_profile();  // made once: it records its time
  const ColorManagedPreview p =
      get_color_managed_preview(lib_.store(), "proj", "p", DisplayProfileResult(display_profile));
  EXPECT_EQ(p.status, "assumed_srgb");
  EXPECT_FALSE(p.detail);
  ASSERT_TRUE(p.data_url);
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(p.data_url->rfind(prefix, 0), 0u);
  const std::string jpeg = *base::base64_decode(p.data_url->substr(prefix.size()));
  const platform::ImageInfo info = platform::read_info(jpeg, platform::ImageFormat::Jpeg, platform::DecodeLimits{});
  EXPECT_EQ(info.width, 1400u);  // bounded for the inline answer
  // The inline JPEG must carry the display's profile byte for byte.
  EXPECT_EQ(declared_rgb_profile(jpeg), display_profile);

  // A failed display lookup is not thrown. It becomes a status, with the error's message as the
  // detail.
  const ColorManagedPreview none = get_color_managed_preview(
      lib_.store(), "proj", "p", DisplayProfileResult(AppError("COLOR_DISPLAY_UNAVAILABLE", "无法获取主显示器色彩空间")));
  EXPECT_EQ(none.status, "display_unavailable");
  EXPECT_EQ(none.detail, "无法获取主显示器色彩空间");
  EXPECT_FALSE(none.data_url);
}

TEST_F(PhotoInspectionTest, DisplayManagedViewIsRenderedOncePerContentAndDisplay) {
  const PhotoRow row = jpeg_photo("p", 300, 200);
  const std::string srgb = srgb_profile_bytes();
  const ManagedInspection first = get_display_managed_inspection(lib_.store(), assets_, "proj", "p", display(srgb));
  ASSERT_TRUE(first.path);
  EXPECT_EQ(first.status, "assumed_srgb");
  // The name joins the first 24 hex digits of the content digest and of the display profile's
  // digest, so a change of either leads to another file.
  const fs::path expected = fs::path(row.preview_path).parent_path() /
                            ("managed-v2-" + row.content_sha256.substr(0, 24) + "-" +
                             base::sha256_hex(srgb).substr(0, 24) + ".jpg");
  EXPECT_EQ(*first.path, expected.string());
  EXPECT_EQ(json::write(to_json(first)),
            R"({"status":"assumed_srgb","detail":null,"sourceProfile":")" + first.source_profile +
                R"(","displayProfile":")" + first.display_profile + R"(","path":")" + expected.string() + R"("})");
  EXPECT_TRUE(assets_.resolve(expected));
  const std::int64_t rendered_at = mtime_ns(*first.path);

  const ManagedInspection second = get_display_managed_inspection(lib_.store(), assets_, "proj", "p", display(srgb));
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(mtime_ns(*second.path), rendered_at);  // not rendered again

  const ManagedInspection other =
      get_display_managed_inspection(lib_.store(), assets_, "proj", "p", display(testing::linear_rgb_profile()));
  ASSERT_TRUE(other.path);
  EXPECT_NE(*other.path, *first.path);
  // The last 28 characters are the 24 digits of the display digest plus ".jpg". Everything before
  // them must match, since the photo is the same.
  EXPECT_EQ(other.path->substr(0, other.path->size() - 28), first.path->substr(0, first.path->size() - 28));

  // An empty file at the cached path must not count as a finished render, so the next call has to
  // fill it.
  testing::write_file(*first.path, "");  // an interrupted write elsewhere
  get_display_managed_inspection(lib_.store(), assets_, "proj", "p", display(srgb));
  EXPECT_GT(fs::file_size(*first.path), 0u);
  // The dot after the stem leaves out the other display's file but would match a temporary name
  // that extends this stem.
  const std::string stem = expected.stem().string();
  EXPECT_EQ(testing::files_with_prefix(expected.parent_path(), stem + "."),
            std::vector<std::string>{expected.filename().string()});  // no temporary file left

  // A render that cannot be put in place leaves no temporary file behind either.
  const fs::path blocked = expected.parent_path() / "managed-blocked.jpg";
  // A non-empty directory at the target path cannot be replaced by a file, which forces the last
  // step of the render to fail.
  fs::create_directories(blocked / "inside");
  const AppError e = error_of(
      [&] { render_display_managed(row.original_path, srgb, srgb, blocked, row.content_sha256); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_EQ(testing::files_with_prefix(expected.parent_path(), "managed-blocked."),
            std::vector<std::string>{"managed-blocked.jpg"});
}

TEST_F(PhotoInspectionTest, ArchivingWhileRenderingInvalidatesTheView) {
  jpeg_photo("p");
  const std::string srgb = srgb_profile_bytes();
  const AppError e = error_of([&] {
    // The project is archived inside the display callback, after the call has begun. The message
    // differs from the one for a project archived beforehand, which shows that the state is
    // checked again after the callback.
    get_display_managed_inspection(lib_.store(), assets_, "proj", "p", [&] {
      archive("proj");
      return DisplayProfileResult(srgb);
    });
  });
  EXPECT_EQ(e.code(), "FILE_CHANGED");
  EXPECT_EQ(e.message(), "照片版本或项目状态已改变，请重新打开检视");
}

}  // namespace
}  // namespace halvesta::images
