// Colour-managed rendering: pixel transforms, the sRGB profile, ICC tagging of JPEG files, the
// plan of an inspection, the render itself and the normalisation of upload pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <variant>

#include "base/digest.h"
#include "fixtures.h"
#include "images/color_engine.h"
#include "images/image_pipeline.h"
#include "platform/color_management.h"
#include "platform/pixel_ops.h"
#include "support/temp_dir.h"

namespace color_render_test {

using namespace halvesta;
using namespace halvesta::images;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// Checks colour-managed rendering from single pixel transforms up to finished JPEG files. The
// first tests fix the bytes of the sRGB profile, the pixel conversion and the layout of the ICC
// segments that carry a profile in a JPEG. The fixture tests write originals into a temporary
// directory and then ask for a plan or a render. A plan is either an inspection with a final
// status or a render order holding the source and display profiles; the render reads the file
// again and refuses it if the embedded profile differs from the one passed in. The sRGB bytes are
// built once and shared by the tests.
const std::string& srgb() {
  static const std::string bytes = srgb_profile_bytes();
  return bytes;
}

TEST(SrgbProfile, IsAFixedValidRgbProfile) {
  EXPECT_TRUE(is_rgb_profile(srgb()));
  EXPECT_EQ(parse_icc_description(srgb()), "sRGB IEC61966-2.1");
  EXPECT_EQ(srgb_cache_profile_bytes(), srgb());
  // Cached files embed these bytes: a change must be deliberate.
  EXPECT_EQ(srgb().size(), 2524u);
  EXPECT_EQ(base::sha256_hex(srgb()), "2d60651901030d908d96cc19832fd00d2e272081fc2d4e9beb0f005e631e0076");
  // The header fields stand at their ICC offsets: size, signature, intent and the D50 illuminant.
  const auto be32 = [](const std::string& b, std::size_t at) {
    // The cast to unsigned char matters: where char is signed, a byte such as 0xF6 would be
    // sign-extended and set all the higher bits.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  EXPECT_EQ(be32(srgb(), 0), srgb().size());
  EXPECT_EQ(srgb().substr(36, 4), "acsp");
  EXPECT_EQ(be32(srgb(), 64), 0u);
  // These are fixed-point numbers with 16 fraction bits: 0xF6D6 is 63190, and 63190 / 65536 is
  // 0.9642.
  EXPECT_EQ(be32(srgb(), 68), 0x0000F6D6u);  // X 0.9642
  EXPECT_EQ(be32(srgb(), 72), 0x00010000u);  // Y 1.0
  EXPECT_EQ(be32(srgb(), 76), 0x0000D32Du);  // Z 0.8249
  EXPECT_EQ(be32(srgb(), 80), 0u);           // no creator
  std::vector<std::uint8_t> px;
  // Red rises and green falls through all 256 values while blue stays at 7, so the pixels cover
  // many colour mixes and not just greys.
  for (int v = 0; v < 256; ++v) px.insert(px.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v), 7});
  const std::vector<std::uint8_t> before = px;
  // Source and target are the same profile, so the transform has to give the input back; the
  // tolerance of 1 allows for rounding.
  transform_rgb8(srgb(), srgb(), px, 256, 1);
  for (std::size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(px[i], before[i], 1) << i;
}

TEST(PixelTransform, ConvertsOrRefusesWithoutTouchingTheBuffer) {
  const std::string linear = linear_rgb_profile();
  std::vector<std::uint8_t> px8 = {128, 128, 128, 0, 255, 0};
  transform_rgb8(linear, srgb(), px8, 2, 1);
  // Linear 128 / 255 is about 0.502, which the sRGB curve encodes as about 0.737, or 188 of 255.
  EXPECT_NEAR(px8[0], 188, 2);
  // Index 4 is the green of the second pixel; full intensity is the same under both curves.
  EXPECT_NEAR(px8[4], 255, 1);
  std::vector<std::uint16_t> px16 = {32768, 32768, 32768};
  transform_rgb16(linear, srgb(), px16, 1, 1);
  // Multiplying by 257 scales 8-bit values to 16 bits (255 * 257 = 65535), so 188 becomes 48316.
  // The tolerance of 300 is slightly more than one 8-bit step.
  EXPECT_NEAR(px16[0], 188 * 257, 300);

  std::vector<std::uint8_t> keep = {1, 2, 3, 4, 5, 6};
  // The columns are width, height, buffer length and source profile. A width of 65536 does not fit
  // a 6-byte buffer either, so its message shows that the dimensions are checked before the
  // length. A 2 x 1 picture needs 2 * 1 * 3 = 6 bytes, which makes 5 too short.
  const struct {
    std::uint32_t w, h;
    std::size_t len;
    std::string profile, code, message;
  } cases[] = {
      {0, 1, 6, srgb(), "VALIDATION_ERROR", "像素尺寸超出支持范围"},
      {65536, 1, 6, srgb(), "VALIDATION_ERROR", "像素尺寸超出支持范围"},
      {2, 1, 5, srgb(), "VALIDATION_ERROR", "像素缓冲长度与尺寸不匹配"},
      {2, 1, 6, "not a profile", "COLOR_PROFILE_INVALID", "ICC 配置无法创建色彩空间"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf = keep;
    // The span passes on just the stated length, while the vector keeps all 6 bytes for the
    // comparison afterwards.
    const AppError e = error_of([&] { transform_rgb8(c.profile, srgb(), std::span(buf.data(), c.len), c.w, c.h); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(buf, keep);
  }
  ProfileSpec cmyk;
  cmyk.colour_space = "CMYK";
  std::vector<std::uint8_t> buf = keep;
  // A CMYK profile is a readable profile, so it gets past the step that refuses "not a profile"
  // and fails later, when it is paired with three-channel pixels.
  EXPECT_EQ(error_of([&] { transform_rgb8(test_profile(cmyk), srgb(), buf, 2, 1); }).code(), "COLOR_TRANSFORM_FAILED");
  EXPECT_EQ(buf, keep);
}

TEST(TagJpeg, SplitsTheProfileIntoBoundedSegmentsAfterTheStartMarker) {
  const std::string jpeg = jpeg_of(marked_image(8, 8));
  // 65519 is the most one segment can hold: the 16-bit length allows 65535, less 2 bytes for
  // itself and 14 for the ICC identifier, sequence number and count.
  const std::string one = tag_jpeg_with_icc(jpeg, std::string(65519, 'p'));
  EXPECT_EQ(one.size(), jpeg.size() + 65519 + 18);
  // The explicit length 18 ends the comparison after the identifier's NUL; the sequence and count
  // bytes follow at 18 and 19 and are not compared here.
  EXPECT_EQ(one.substr(0, 18), std::string("\xFF\xD8\xFF\xE2\xFF\xFF" "ICC_PROFILE\0\x01\x01", 18));
  EXPECT_EQ(one.substr(20 + 65519), jpeg.substr(2));

  // One byte more forces a second segment. Its length field is 0x11, or 17: 2 for the length, 14
  // for the header and 1 for the data. The overhead doubles from 18 to 36.
  const std::string two = tag_jpeg_with_icc(jpeg, std::string(65520, 'p'));
  EXPECT_EQ(two.size(), jpeg.size() + 65520 + 36);
  const std::size_t second = 2 + 18 + 65519;
  EXPECT_EQ(two.substr(second, 18), std::string("\xFF\xE2\x00\x11" "ICC_PROFILE\0\x02\x02p", 18));

  // Existing segments stay, after the new ones; the scan reads the first complete set.
  const std::string p = test_profile({});
  const std::string retagged = tag_jpeg_with_icc(tag_jpeg_with_icc(jpeg, srgb()), p);
  // The start marker, the APP2 marker and the length take 2 bytes each, which puts the identifier
  // at 6 and the profile data at 20.
  EXPECT_EQ(retagged.find(std::string("ICC_PROFILE\0\x01\x01", 14)), 6u);
  EXPECT_NE(retagged.find(srgb()), std::string::npos);
  EXPECT_EQ(retagged.find(p), 20u);

  const AppError png = error_of([&] { tag_jpeg_with_icc(png_of(marked_image(2, 2)), p); });
  EXPECT_EQ(png.code(), "NOT_JPEG");
  EXPECT_EQ(png.message(), "变换结果不是有效 JPEG，无法写入色彩配置");
  EXPECT_EQ(error_of([&] { tag_jpeg_with_icc("\xFF", p); }).code(), "NOT_JPEG");
  const AppError empty = error_of([&] { tag_jpeg_with_icc(jpeg, ""); });
  // An empty profile is refused with the same code as one that is too large, so the code alone
  // does not tell the two apart.
  EXPECT_EQ(empty.code(), "ICC_TOO_LARGE");
  EXPECT_EQ(empty.message(), "色彩配置无法装入有界 JPEG ICC 段");
}

// GoogleTest builds a new fixture for each test, and with it a new directory, so tests can reuse
// names such as plain.jpg.
class ManagedRenderPlan : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(ManagedRenderPlan, ClassifiesTheOriginalsColourIdentity) {
  const std::string rgb = test_profile({});
  ProfileSpec cmyk, lying;
  cmyk.colour_space = "CMYK";
  lying.pad_to = 3144;
  lying.size_field = 3145;
  const std::vector<std::string> chunks = icc_chunks(rgb, 3);
  const std::string jpeg = jpeg_of(marked_image(16, 16));
  struct Case {
    std::string name, bytes, status, source_label, detail;
  };
  // What the scan could not settle must not be taken for "no profile". Damaged chunks and a JPEG
  // cut after 10 bytes count as invalid, whereas an empty file has no recognisable container and
  // counts as unsupported. The CMYK profile is sound, so its own description appears as the source
  // label.
  const Case cases[] = {
      {"damaged.jpg", insert_after_soi(jpeg, app2_icc_segment(chunks[0], 1, 3) + app2_icc_segment(chunks[2], 3, 3)),
       "profile_invalid", "无法确定", "色彩配置分段或容器元数据不完整，不能按无配置处理"},
      {"cut.jpg", jpeg.substr(0, 10), "profile_invalid", "无法确定",
       "色彩配置分段或容器元数据不完整，不能按无配置处理"},
      {"lying.png", png_insert(png_of(marked_image(4, 4)), png_iccp("p", 0, test_profile(lying))), "profile_invalid",
       "无法确定", "嵌入色彩配置 3144 字节未通过结构校验"},
      {"cmyk.jpg", insert_after_soi(jpeg, app2_icc_segment(test_profile(cmyk), 1, 1)), "profile_unsupported",
       "Test profile", "当前显式色彩检视只支持 RGB 源配置"},
      {"photo.heic", "\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", "container_unsupported", "无法确定",
       "该容器暂不支持读取嵌入色彩配置（HEIF、RAW、BigTIFF 等）"},
      {"empty.jpg", "", "container_unsupported", "无法确定",
       "该容器暂不支持读取嵌入色彩配置（HEIF、RAW、BigTIFF 等）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_managed_render(file(c.name, c.bytes), srgb());
    ASSERT_TRUE(std::holds_alternative<ManagedInspection>(plan));
    const ManagedInspection& m = std::get<ManagedInspection>(plan);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.source_profile, c.source_label);
    EXPECT_EQ(m.display_profile, "sRGB IEC61966-2.1");
    EXPECT_EQ(m.detail, c.detail);
    // An inspection of this kind is final and has no rendered file to point to.
    EXPECT_FALSE(m.path);
  }
  // std::get throws if the plan holds the other alternative, so a wrong kind of plan also fails
  // the test.
  const auto missing = std::get<ManagedInspection>(plan_managed_render(dir_ / "missing.jpg", srgb()));
  EXPECT_EQ(missing.status, "source_missing");
  EXPECT_EQ(missing.detail, "原文件无法打开：No such file or directory (os error 2)");

  const auto assumed = plan_managed_render(file("plain.jpg", jpeg), srgb());
  ASSERT_TRUE(std::holds_alternative<ManagedRender>(assumed));
  const ManagedRender& a = std::get<ManagedRender>(assumed);
  EXPECT_EQ(a.status, "assumed_srgb");
  EXPECT_EQ(a.source_description, "未嵌入色彩配置（按 sRGB 假定）");
  // With nothing embedded, the plan puts in the sRGB bytes itself, so the render step receives a
  // source profile in this case too.
  EXPECT_EQ(a.source_profile, srgb());
  EXPECT_EQ(a.display_profile, srgb());
  EXPECT_EQ(a.display_description, "sRGB IEC61966-2.1");

  const auto transformed =
      std::get<ManagedRender>(plan_managed_render(file("tagged.tif", tiff_of(marked_image(4, 4), 1, rgb)), srgb()));
  // The scan reports incomplete metadata for a TIFF even when it finds the profile; the plan still
  // uses the profile it found.
  EXPECT_EQ(transformed.status, "transformed");
  EXPECT_EQ(transformed.source_profile, rgb);
  EXPECT_EQ(transformed.source_description, "Test profile");
}

TEST_F(ManagedRenderPlan, NeedsAnRgbDisplayProfile) {
  const fs::path plain = file("plain.jpg", jpeg_of(marked_image(8, 8)));
  // The display argument is either profile bytes or the error met while fetching them, and the
  // error's message becomes the detail text.
  const auto no_display = std::get<ManagedInspection>(
      plan_managed_render(plain, AppError("COLOR_DISPLAY_UNAVAILABLE", "无法获取主显示器色彩空间")));
  EXPECT_EQ(no_display.status, "display_unavailable");
  // With a usable display this JPEG would be assumed sRGB. The undetermined label shows that a
  // display problem decides the result whatever the source is.
  EXPECT_EQ(no_display.source_profile, "无法确定");
  EXPECT_EQ(no_display.display_profile, "不可用");
  EXPECT_EQ(no_display.detail, "无法获取主显示器色彩空间");
  ProfileSpec grey;
  grey.colour_space = "GRAY";
  const std::string grey_display = test_profile(grey);
  // A GRAY profile is well formed but not RGB. It is refused with the wording for a structural
  // failure, so that text does not prove that the profile is damaged.
  const auto grey_plan = std::get<ManagedInspection>(plan_managed_render(plain, grey_display));
  EXPECT_EQ(grey_plan.status, "display_unavailable");
  EXPECT_EQ(grey_plan.detail, "显示器色彩配置 " + std::to_string(grey_display.size()) + " 字节未通过结构校验");
}

// Deriving from the other fixture shares its directory and file helper; the tests registered on
// that fixture are not run again.
class RenderSourceJpeg : public ManagedRenderPlan {
 protected:
  Image decoded(const std::string& jpeg) {
    // Each call overwrites out.jpg, so a test can decode several results in turn but must not use
    // that name for an original.
    write_file(dir_ / "out.jpg", jpeg);
    return platform::to_rgb8_over_white(decode(dir_ / "out.jpg"));
  }
};

TEST_F(RenderSourceJpeg, ConvertsReducesAndTagsWithTheTarget) {
  const fs::path wide = file("wide.png", png_of(marked_image(20000, 1000)));
  // The last argument is the digest the file is expected to have; here it matches. Passing
  // std::nullopt, as further down, leaves that comparison out.
  const std::string jpeg = render_source_jpeg(wide, srgb(), srgb(), 1400, base::sha256_hex(read_file(wide)));
  const Image out = decoded(jpeg);
  // The longer edge goes from 20000 to 1400, a factor of 0.07, and 1000 * 0.07 is 70.
  EXPECT_EQ(std::pair(out.width, out.height), std::pair(1400u, 70u));
  EXPECT_EQ(marker_at(out, Corner::TopLeft), "red");
  Cursor cursor{jpeg, 0};
  EXPECT_EQ(extract_embedded_icc(cursor, jpeg.size()), srgb());

  // Pixels in a linear-light profile come out brighter in sRGB.
  const std::string linear = linear_rgb_profile();
  const fs::path grey = file("linear.jpg", insert_after_soi(jpeg_of(solid_image(32, 32, {128, 128, 128})),
                                                             app2_icc_segment(linear, 1, 1)));
  EXPECT_NEAR(corner_colour(decoded(render_source_jpeg(grey, linear, srgb(), 100, std::nullopt)), Corner::TopLeft).r,
              188, 4);

  // A turned original comes out upright.
  const fs::path turned = file("turned.jpg", with_exif(jpeg_of(marked_image(60, 40)), 6));
  // Orientation 6 asks for a quarter turn clockwise, so 60 x 40 becomes 40 x 60 and the edge limit
  // of 30 then gives 20 x 30. The red marker moves from top left to top right.
  const Image t = decoded(render_source_jpeg(turned, srgb(), srgb(), 30, std::nullopt));
  EXPECT_EQ(std::pair(t.width, t.height), std::pair(20u, 30u));
  EXPECT_EQ(marker_at(t, Corner::TopRight), "red");
}

TEST_F(RenderSourceJpeg, LaysSixteenBitTransparencyOverWhite) {
  Image img;
  img.width = 64;
  img.height = 16;
  img.layout = platform::PixelLayout::Rgba;
  img.sample = platform::SampleType::U16;
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Both halves store full blue; the left one has alpha 0 and the right one is opaque.
      const std::uint16_t px[4] = {0, 0, 65535, static_cast<std::uint16_t>(x < 32 ? 0 : 65535)};
      const auto* b = reinterpret_cast<const std::uint8_t*>(px);
      // The buffer holds bytes, so each pixel adds 4 channels of 2 bytes, in the machine's own
      // byte order.
      img.data.insert(img.data.end(), b, b + 8);
    }
  const Image out = decoded(render_source_jpeg(file("alpha.png", png_of(img)), srgb(), srgb(), 64, std::nullopt));
  // Where alpha is 0, the stored blue must not show through the white.
  EXPECT_TRUE(near(corner_colour(out, Corner::TopLeft), {255, 255, 255}, 3));
  EXPECT_TRUE(near(corner_colour(out, Corner::TopRight), {0, 0, 255}, 8));
}

TEST_F(RenderSourceJpeg, RefusesWhatItCannotRenderFaithfully) {
  const std::string rgb = linear_rgb_profile();
  const fs::path plain = file("plain.jpg", jpeg_of(marked_image(16, 16)));
  const fs::path tagged = file("tagged.jpg", insert_after_soi(jpeg_of(marked_image(16, 16)), app2_icc_segment(rgb, 1, 1)));
  Image floating;
  floating.width = floating.height = 4;
  floating.sample = platform::SampleType::F32;
  // 4 x 4 pixels with 3 channels of 4 bytes each.
  floating.data.resize(4 * 4 * 3 * 4);
  const fs::path hdr = file("hdr.tif", tiff_of(floating));
  // 8000 × 4001 pixels: refused from the header alone.
  const fs::path huge = file("huge.png", std::string("\x89PNG\r\n\x1a\n", 8) +
                                             png_chunk("IHDR", std::string("\0\0\x1f\x40\0\0\x0f\xa1\x08\x02\0\0\0", 13)) +
                                             png_chunk("IDAT", "x") + png_chunk("IEND", ""));
  const fs::path large = file("large.jpg", "");
  // 67'108'865 is 64 MiB plus one byte. Truncating upwards sets the size without writing the data,
  // and the case means nothing if that fails, hence the ASSERT.
  ASSERT_EQ(::truncate(large.c_str(), 67'108'865), 0);
  struct Case {
    const char* name;
    // Wrapped in a function so that the render runs inside error_of and not while the table is
    // being built.
    std::function<std::string()> call;
    std::string code, message;
  };
  // Several rows depend on the order of the checks. The huge PNG has a stub for image data, so a
  // limit error and not a decode error shows that its 32,008,000 pixels were refused first. The
  // tagged file differs from the profile passed in and counts as changed; the plain one embeds
  // nothing to compare, so "junk" gets as far as the transform and fails there. A directory is
  // refused with the file size error.
  const Case cases[] = {
      {"edge 0", [&] { return render_source_jpeg(plain, srgb(), srgb(), 0, std::nullopt); }, "INSPECTION_LIMIT", "渲染尺寸无效"},
      {"edge 30001", [&] { return render_source_jpeg(plain, srgb(), srgb(), 30001, std::nullopt); }, "INSPECTION_LIMIT",
       "渲染尺寸无效"},
      {"over 64 MiB", [&] { return render_source_jpeg(large, srgb(), srgb(), 100, std::nullopt); }, "INSPECTION_LIMIT",
       "原图超过色彩检视文件上限"},
      {"not a file", [&] { return render_source_jpeg(dir_.path(), srgb(), srgb(), 100, std::nullopt); },
       "INSPECTION_LIMIT", "原图超过色彩检视文件上限"},
      {"other bytes", [&] { return render_source_jpeg(plain, srgb(), srgb(), 100, std::string(64, '0')); },
       "FILE_CHANGED", "实际解码的原图字节与登记版本不一致"},
      {"other profile", [&] { return render_source_jpeg(tagged, srgb(), srgb(), 100, std::nullopt); }, "FILE_CHANGED",
       "解码快照与源色彩配置不一致"},
      {"float samples", [&] { return render_source_jpeg(hdr, srgb(), srgb(), 100, std::nullopt); },
       "COLOR_PRECISION_UNSUPPORTED", "浮点或 HDR 源尚未接入显示映射，未生成色彩检视"},
      {"too many pixels", [&] { return render_source_jpeg(huge, srgb(), srgb(), 100, std::nullopt); },
       "INSPECTION_LIMIT", "原图超过色彩检视像素上限"},
      {"bad source profile", [&] { return render_source_jpeg(plain, "junk", srgb(), 100, std::nullopt); },
       "COLOR_PROFILE_INVALID", "ICC 配置无法创建色彩空间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = error_of([&] { c.call(); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  // Bytes that are no image and a path that does not exist keep their own codes, separate from the
  // limit and change errors above.
  EXPECT_EQ(error_of([&] { render_source_jpeg(file("junk.jpg", "junk"), srgb(), srgb(), 100, std::nullopt); }).code(),
            "DECODE");
  EXPECT_EQ(error_of([&] { render_source_jpeg(dir_ / "missing.jpg", srgb(), srgb(), 100, std::nullopt); }).code(),
            "FILE_IO");
  // The profile the plan was made with passes the check.
  EXPECT_NO_THROW(render_source_jpeg(tagged, rgb, srgb(), 100, base::sha256_hex(read_file(tagged))));
}

TEST(NormalizeUploadPixels, ConvertsDeclaredProfilesToSrgbOnly) {
  // The same buffer runs through all the calls: the first two must leave it alone, or the value
  // expected after the linear conversion would be wrong.
  std::vector<std::uint8_t> px = {128, 128, 128};
  EXPECT_EQ(normalize_upload_pixels(px, 1, 1, std::nullopt), std::nullopt);
  EXPECT_EQ(px, (std::vector<std::uint8_t>{128, 128, 128}));
  // The return value is the profile the pixels are in afterwards. It is empty when none was
  // declared, since nothing is known about them then.
  EXPECT_EQ(normalize_upload_pixels(px, 1, 1, srgb()), srgb());
  EXPECT_EQ(px, (std::vector<std::uint8_t>{128, 128, 128}));
  EXPECT_EQ(normalize_upload_pixels(px, 1, 1, linear_rgb_profile()), srgb());
  EXPECT_NEAR(px[0], 188, 2);
  // A 2 x 1 picture needs 6 bytes but the buffer has 3, so the size check of the pixel transform
  // applies here as well.
  EXPECT_EQ(error_of([&] { normalize_upload_pixels(px, 2, 1, linear_rgb_profile()); }).code(), "VALIDATION_ERROR");
}

}  // namespace

}  // namespace color_render_test
