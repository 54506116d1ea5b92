// The decoder helper executable itself: HEIC and DNG renders and size queries, and its failures.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/image_tool.h"
#include "platform/pixel_ops.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace decoder_tool_test {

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

namespace {

TEST(DecoderTool, RendersAndMeasuresHeic) {
  const std::optional<std::string> heic = heic_of(marked_image(64, 48));
  if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here";
  TempDir dir;
  write_file(dir / "photo.heic", *heic);
  const auto query = run_helper({"-g", "pixelWidth", "-g", "pixelHeight", (dir / "photo.heic").string()});
  ASSERT_EQ(query.exit_code, 0) << query.err;
  EXPECT_NE(query.out.find("  pixelWidth: 64\n  pixelHeight: 48\n"), std::string::npos) << query.out;
  const auto render =
      run_helper({"-s", "format", "png", "-Z", "32", (dir / "photo.heic").string(), "--out", (dir / "o.png").string()});
  ASSERT_EQ(render.exit_code, 0) << render.err;
  const Image img = decode_png(dir / "o.png");
  EXPECT_EQ(img.width, 32u);  // the long edge brought to -Z
  EXPECT_EQ(img.height, 24u);
  EXPECT_EQ(marker_at(img, Corner::TopLeft), "red");
  EXPECT_EQ(marker_at(img, Corner::BottomRight), "yellow");
}

TEST(DecoderTool, FailsWithAMessageOnUnreadableInputAndUsage) {
  TempDir dir;
  write_file(dir / "broken.heic", "not an image at all");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::string broken = (dir / "broken.heic").string();
  for (const Case& c : {Case{{"-s", "format", "png", "-Z", "1400", broken, "--out", (dir / "o.png").string()}, 1},
                        Case{{"-g", "pixelWidth", "-g", "pixelHeight", broken}, 1},
                        Case{{"-g", "pixelWidth", "-g", "pixelHeight", (dir / "missing.dng").string()}, 1},
                        Case{{"-s", "format", "png", "-Z", "0", broken, "--out", "x.png"}, 2},
                        Case{{"--help"}, 2}}) {
    const auto run = run_helper(c.args);
    EXPECT_EQ(run.exit_code, c.status) << c.args[0];
    EXPECT_FALSE(run.err.empty());
    EXPECT_TRUE(run.out.empty());
  }
}

// The process runner under the helper: exit status, both streams, and the time-out that kills
// the whole process group.
TEST(ProcessRunner, CollectsOutputAndStatusAndKillsAHungGroup) {
  TempDir dir;
  const auto ok = platform::run_process({fake_tool(dir.path(), "echo out; echo err >&2; exit 3").string()}, 10s);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.exit_code, 3);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  const auto pid_file = dir / "child.pid";
  // The script starts a child that keeps the output pipe open, then hangs itself.
  const auto hung = platform::run_process(
      {fake_tool(dir.path(), "sleep 300 & echo $! > '" + pid_file.string() + "'; wait").string()}, 300ms);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_TRUE(hung.signaled);
  const pid_t child = std::stoi(read_file(pid_file));
  // The grandchild was in the helper's process group: it was killed too (SIGKILL lands at once,
  // the exit a moment later) and is gone or at most a zombie.
  const auto gone = [&] {
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(wait_for(gone, 60s));

  try {
    platform::run_process({(dir / "no-such-tool").string()}, 1s);
    ADD_FAILURE() << "expected a start failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// The helper belongs to the program: beside it, or in the installed layout's lib/halvesta folder
// next to the program's folder; never one found anywhere else.
TEST(DecoderTool, IsLookedForBesideTheProgramAndInItsInstalledFolderOnly) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::vector<std::string> helpers;  // where helper files are planted, relative to the root
    std::string program;
    std::string found;
  };
  const Case cases[] = {
      {"beside the program", {"lib/halvesta/halvesta-decoder"}, "lib/halvesta/halvesta", "lib/halvesta/halvesta-decoder"},
      {"the installed folder of a program in bin", {"lib/halvesta/halvesta-decoder"}, "bin/prog", "lib/halvesta/halvesta-decoder"},
      {"beside wins", {"bin/halvesta-decoder", "lib/halvesta/halvesta-decoder"}, "bin/prog", "bin/halvesta-decoder"},
      // Missing: the path beside the program, which fails to start; the one of another folder is not taken.
      {"elsewhere only", {"halvesta-decoder", "bin/tools/halvesta-decoder", "lib/halvesta-decoder"}, "bin/prog",
       "bin/halvesta-decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const std::string& h : c.helpers) write_file(root / h, "#!/bin/sh\n");
    EXPECT_EQ(platform::image_tool_for(root / c.program).path, root / c.found);
  }
  // A folder of that name is no helper.
  TempDir root;
  fs::create_directories(root / "bin" / "halvesta-decoder");
  write_file(root / "lib" / "halvesta" / "halvesta-decoder", "#!/bin/sh\n");
  EXPECT_EQ(platform::image_tool_for(root / "bin" / "prog").path, root / "lib" / "halvesta" / "halvesta-decoder");

  // The running program's is the one beside it, whatever tree it was built in.
  std::error_code ec;
  EXPECT_EQ(platform::default_image_tool().path, fs::read_symlink("/proc/self/exe", ec).parent_path() / "halvesta-decoder");
}

}  // namespace

}  // namespace decoder_tool_test
