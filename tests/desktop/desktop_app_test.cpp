// The real application under the test display: it starts, serves its page, the page reaches the
// command table, a screenshot shows the window, and later launches hand their links over.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/digest.h"
#include "base/json.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvesta {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::read_file;
using halvesta::testing::ChildProcess;
using halvesta::testing::TempDir;
using halvesta::testing::wait_for;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Pixel {
  int r, g, b;
};

std::optional<std::vector<Pixel>> decode(const fs::path& png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> buf(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) return std::nullopt;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  std::vector<Pixel> px;
  for (std::size_t i = 0; i + 2 < buf.size(); i += 3) px.push_back({buf[i], buf[i + 1], buf[i + 2]});
  return px;
}

TEST(DesktopApp, StartsShowsItsPageAndTakesOverLaterLaunches) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  TempDir root;
  fs::create_directories(root / "smoke");
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache-home").string(),
                                        "HALVESTA_SMOKE_DIR=" + (root / "smoke").string()};
  ChildProcess first({HALVESTA_APP_PATH}, env, root / "first.err");
  ASSERT_TRUE(wait_for([&] { return fs::exists(root / "smoke" / "window.png"); }, 120s))
      << read_file(root / "first.err");

  // The page reached "list_projects" through the command table, and the store answered with the
  // demo project seeded at start-up.
  auto demo_listed = [&root] {
    for (const auto& line : lines(read_file(root / "smoke" / "calls.jsonl"))) {
      json::Value call = json::parse(line);
      if (call["cmd"] != "list_projects" || call["ok"] != true || !call["value"].is_array()) continue;
      for (const auto& project : call["value"]) {
        if (project["id"] == "demo-first-walk") return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(wait_for(demo_listed, 60s)) << read_file(root / "smoke" / "calls.jsonl");

  // The screenshot shows the window's page on its dark background.
  int width = 0, height = 0;
  auto pixels = decode(root / "smoke" / "window.png", width, height);
  ASSERT_TRUE(pixels);
  EXPECT_GE(width, 960);
  EXPECT_GE(height, 680);
  Pixel corner = (*pixels)[static_cast<std::size_t>(height - 10) * width + (width - 10)];
  EXPECT_EQ((std::array<int, 3>{corner.r, corner.g, corner.b}), (std::array<int, 3>{0x10, 0x11, 0x13}));

  // No status-bar host on the test display: one line, and start-up went on.
  auto err_lines = lines(read_file(root / "first.err"));
  EXPECT_EQ(std::count_if(err_lines.begin(), err_lines.end(),
                          [](const std::string& l) { return l.find("status-bar host") != std::string::npos; }),
            1);
  EXPECT_TRUE(fs::is_directory(root / "data" / "app.corvalen.halvesta.studio" / "Corvalen" / "cache"));

  // Later launches hand their links to the running instance and end at once.
  const std::string a = "halvesta://callback?code=c0de&state=st4te";
  const std::string b = "halvesta://callback?code=other&state=st4te";
  for (const auto& link : {a, a, b}) {
    ChildProcess later({HALVESTA_APP_PATH, link}, env, root / "later.err");
    EXPECT_EQ(later.wait_exit(60s), 0) << read_file(root / "later.err");
  }
  ASSERT_TRUE(wait_for([&] { return lines(read_file(root / "smoke" / "deep-links")).size() >= 2; },
                       30s));
  // The same link twice in a row was handed on once.
  EXPECT_EQ(lines(read_file(root / "smoke" / "deep-links")),
            (std::vector<std::string>{base::sha256_hex(a), base::sha256_hex(b)}));
}

}  // namespace
}  // namespace halvesta
