// The decoder helper executable itself: HEIC and DNG renders and size queries, and its failures.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/image_tool.h"
#include "platform/pixel_ops.h"
#include "support/temp_dir.h"

using namespace halvesta;
using namespace halvesta::testing;
using namespace std::chrono_literals;

namespace {

platform::ProcessOutcome run_helper(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {platform::default_image_tool().path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::run_process(argv, 60s);
}

Image decode_png(const std::filesystem::path& path) {
  const std::string bytes = read_file(path);
  return platform::to_rgb8_over_white(platform::decode_image(bytes, platform::ImageFormat::Png, {}));
}

TEST(DecoderTool, RendersDngFromItsMainImageNotTheThumbnail) {
  TempDir dir;
  struct Case {
    int orientation;
    std::uint32_t width, height;
    Corner red;
  };
  for (const Case c : {Case{1, 96, 64, Corner::TopLeft}, Case{6, 64, 96, Corner::TopRight}}) {
    SCOPED_TRACE(c.orientation);
    const auto dng = dir / ("photo-" + std::to_string(c.orientation) + ".dng");
    write_file(dng, tiny_dng(96, 64, c.orientation));
    const auto query = run_helper({"-g", "pixelWidth", "-g", "pixelHeight", dng.string()});
    ASSERT_EQ(query.exit_code, 0) << query.err;
    EXPECT_EQ(query.out, dng.string() + "\n  pixelWidth: " + std::to_string(c.width) +
                             "\n  pixelHeight: " + std::to_string(c.height) + "\n");
    const auto out = dir / "out.png";
    const auto render = run_helper({"-s", "format", "png", "-Z", "1400", dng.string(), "--out", out.string()});
    ASSERT_EQ(render.exit_code, 0) << render.err;
    const Image img = decode_png(out);
    EXPECT_EQ(img.width, c.width);
    EXPECT_EQ(img.height, c.height);
    EXPECT_EQ(marker_at(img, c.red), "red");
  }
}
}  // namespace
