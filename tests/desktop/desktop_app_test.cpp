// The real application under the test display: it starts, serves its page, the page reaches the
// command table, a screenshot shows the window, and later launches hand their links over; the start
// script gives the window its data folder alone and refuses what it cannot start with a sentence.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <pango/pangocairo.h>
#include <png.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>

#include "base/digest.h"
#include "base/json.h"
#include "platform/serve_lock.h"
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

// The installed start script (src/app/halvesta.sh) with the build's programs, without a display
// unless `display` names one; its standard output and error both go to `out`. The exit status.
int start_script(const std::vector<std::string>& env, const std::vector<std::string>& args, const fs::path& out,
                 const std::optional<std::string>& display = std::nullopt) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >&2", "sh", "/usr/bin/env", "-u", "WAYLAND_DISPLAY"};
  if (display) {
    argv.push_back("DISPLAY=" + *display);
  } else {
    argv.insert(argv.end(), {"-u", "DISPLAY"});
  }
  argv.insert(argv.end(), {"HALVESTA_DESKTOP_BINARY=" HALVESTA_APP_PATH, "HALVESTA_HEADLESS=" HALVESTA_HEADLESS_PATH,
                           "/bin/bash", HALVESTA_SOURCE_DIR "/src/app/halvesta.sh"});
  argv.insert(argv.end(), args.begin(), args.end());
  fs::remove(out);
  ChildProcess script(argv, env, out);
  return script.wait_exit(60s);
}

// Whether some process holds the lock of the data folder under `data_home` (flock, as the programs take it).
bool data_folder_held(const fs::path& data_home) {
  const fs::path file = data_home / "app.corvalen.halvesta.studio" / "Corvalen" / "serve.lock";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// A grey image: 0 is the background, 1 full ink.
struct Gray {
  int width = 0, height = 0;
  std::vector<double> v;
  double at(int x, int y) const { return v[static_cast<std::size_t>(y) * width + x]; }
};

// The part of `g` within [x0, x1) × [y0, y1) that holds ink above `level`; empty when none does.
Gray crop_to_ink(const Gray& g, int x0, int y0, int x1, int y1, double level = 0.25) {
  int left = x1, right = x0 - 1, top = y1, bottom = y0 - 1;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (g.at(x, y) > level) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  Gray out;
  if (right < left) return out;
  out.width = right - left + 1;
  out.height = bottom - top + 1;
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) out.v.push_back(g.at(x, y));
  return out;
}

// `text` as Pango draws it in `family` at `px` pixels and weight 600 (the card title's style),
// cropped to its ink; `unknown` is the number of characters no installed font has a glyph for.
Gray render_text(const std::string& text, const std::string& family, int px, int& unknown) {
  const int width = 1000, height = 4 * px;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(family.c_str());
  pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
  pango_font_description_set_weight(font, PANGO_WEIGHT_SEMIBOLD);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  unknown = pango_layout_get_unknown_glyphs_count(layout);
  cairo_move_to(cr, px, px);
  pango_cairo_show_layout(cr, layout);
  cairo_surface_flush(surface);
  Gray g{width, height, {}};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) g.v.push_back(data[y * stride + x] / 255.0);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return crop_to_ink(g, 0, 0, width, height);
}

// `g` with each pixel the mean of its 3×3 neighbourhood, so that a one-pixel shift of a stroke
// between two renderers costs little.
Gray blurred(const Gray& g) {
  Gray out{g.width, g.height, std::vector<double>(g.v.size())};
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      double sum = 0;
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && x + dx < g.width && y + dy >= 0 && y + dy < g.height) sum += g.at(x + dx, y + dy), ++n;
      out.v[static_cast<std::size_t>(y) * g.width + x] = sum / n;
    }
  return out;
}

// How alike the ink of `part` is to `seen` where it starts at seen's left edge (or ends at its
// right edge): the best normalised cross-correlation over shifts of up to 3 pixels, both
// blurred (1 for the same picture, about 0 for unrelated ones).
double likeness(const Gray& part, const Gray& seen, bool at_right) {
  const Gray a = blurred(part), b = blurred(seen);
  double best = -1;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) {
      const int ox = (at_right ? b.width - a.width : 0) + dx, oy = dy;
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      int n = 0;
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
          const int bx = x + ox, by = y + oy;
          const double va = a.at(x, y), vb = bx >= 0 && bx < b.width && by >= 0 && by < b.height ? b.at(bx, by) : 0;
          sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb, ++n;
        }
      const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
      if (va > 0 && vb > 0) best = std::max(best, cov / std::sqrt(va * vb));
    }
  return best;
}

// The title of the first project card in a screenshot, as ink: the card's body is the first
// row with a long run of the panel colour, and its title the first band of bright rows in it.
Gray card_title(const std::vector<Pixel>& px, int width, int height) {
  const auto luma = [](const Pixel& p) { return 0.299 * p.r + 0.587 * p.g + 0.114 * p.b; };
  const Pixel panel{0x17, 0x19, 0x1d};
  for (int y = 0; y < height; ++y) {
    int run = 0;
    for (int x = 0; x < width; ++x) {
      const Pixel& p = px[static_cast<std::size_t>(y) * width + x];
      run = (p.r == panel.r && p.g == panel.g && p.b == panel.b) ? run + 1 : 0;
      if (run < 300) continue;
      int x1 = x;
      while (x1 + 1 < width && luma(px[static_cast<std::size_t>(y) * width + x1 + 1]) < 60) ++x1;
      const int x0 = x - run + 1;
      Gray g{width, height, std::vector<double>(px.size())};
      for (std::size_t i = 0; i < px.size(); ++i)
        g.v[i] = std::clamp((luma(px[i]) - luma(panel)) / (0xe7 - luma(panel)), 0.0, 1.0);
      // The first band of rows with bright ink below the cover.
      const auto bright = [&](int row) {
        for (int c = x0; c < x1; ++c)
          if (g.at(c, row) > 0.6) return true;
        return false;
      };
      int top = y;
      while (top < height && top < y + 60 && !bright(top)) ++top;
      int bottom = top;
      while (bottom < height && bright(bottom)) ++bottom;
      return crop_to_ink(g, x0, std::max(y, top - 4), x1, std::min(height, bottom + 4));
    }
  }
  return {};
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

  // The test display has no GPU: the web view draws the page without accelerated compositing.
  const json::Value drawing = json::parse(read_file(root / "smoke" / "drawing.json"));
  EXPECT_EQ(drawing["drawing"], "software") << drawing.dump();
  EXPECT_EQ(drawing["accelerationPolicy"], "never") << drawing.dump();

  // The screenshot shows the window's page on its dark background.
  int width = 0, height = 0;
  auto pixels = decode(root / "smoke" / "window.png", width, height);
  ASSERT_TRUE(pixels);
  EXPECT_GE(width, 960);
  EXPECT_GE(height, 680);
  Pixel corner = (*pixels)[static_cast<std::size_t>(height - 10) * width + (width - 10)];
  EXPECT_EQ((std::array<int, 3>{corner.r, corner.g, corner.b}), (std::array<int, 3>{0x10, 0x11, 0x13}));

  // The demo project's Chinese title ("第一次散步 · 演示项目") is drawn in glyphs: each end of the
  // card's title looks like Pango's drawing of the same words in the style sheet's CJK family
  // (empty boxes score below 0.25). The page may draw late on a loaded machine, so the renewed
  // screenshot is read until it shows the card.
  int unknown = -1;
  const Gray head = render_text("第一次散步", "Noto Sans CJK SC", 17, unknown);
  ASSERT_EQ(unknown, 0) << "no CJK font installed (scripts/packages.txt lists fonts-noto-cjk)";
  const Gray tail = render_text("演示项目", "Noto Sans CJK SC", 17, unknown);
  Gray seen;
  double left = 0, right = 0;
  wait_for(
      [&] {
        int w = 0, h = 0;
        auto shot = decode(root / "smoke" / "window.png", w, h);
        if (shot) seen = card_title(*shot, w, h);
        if (seen.v.empty()) return false;
        left = likeness(head, seen, false);
        right = likeness(tail, seen, true);
        return left >= 0.8 && right >= 0.8;
      },
      60s);
  ASSERT_FALSE(seen.v.empty()) << "no project card in the screenshot";
  EXPECT_GE(left, 0.8);
  EXPECT_GE(right, 0.8);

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

  // One door per data folder: the window holds the data folder's lock, and a start without a
  // display on it says that the window is open and exits, serving nothing and keeping no address.
  std::vector<std::string> script_env = env;
  script_env.push_back("XDG_STATE_HOME=" + (root / "state").string());
  script_env.push_back("HALVESTA_PORT=0");
  EXPECT_TRUE(data_folder_held(root / "data"));
  EXPECT_EQ(start_script(script_env, {}, root / "headless.out"), 0) << read_file(root / "headless.out");
  EXPECT_EQ(lines(read_file(root / "headless.out")),
            (std::vector<std::string>{"Halvesta's window is open on this data folder: use it there (a start without a "
                                      "display serves nothing beside it)."}));
  EXPECT_FALSE(fs::exists(root / "state"));
  EXPECT_TRUE(data_folder_held(root / "data"));
  // Its link goes to the window, as from a second start under the display.
  const std::string c = "halvesta://callback?code=third&state=st4te";
  EXPECT_EQ(start_script(script_env, {c}, root / "headless.out"), 0) << read_file(root / "headless.out");
  EXPECT_NE(read_file(root / "headless.out").find("It took the link."), std::string::npos) << read_file(root / "headless.out");
  EXPECT_TRUE(wait_for([&] { return lines(read_file(root / "smoke" / "deep-links")).size() == 3; }, 30s));
  EXPECT_EQ(lines(read_file(root / "smoke" / "deep-links")).back(), base::sha256_hex(c));
}

// Whether a file below `dir` holds `text` as the web view's local storage keeps values (UTF-16).
bool kept_in_local_storage(const fs::path& dir, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && read_file(it->path()).find(wide) != std::string::npos) return true;
  }
  return false;
}

// The commands the page called, in turn, as the test hook wrote them down.
std::vector<std::string> called(const fs::path& calls) {
  std::vector<std::string> names;
  for (const auto& line : lines(read_file(calls))) names.push_back(json::parse(line)["cmd"].get<std::string>());
  return names;
}

// The window opens again on the project it showed: the page keeps its route in the web view's
// local storage, and a start whose address names no place opens there instead of the project list.
TEST(DesktopApp, OpensAgainOnTheProjectItShowed) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  TempDir root;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache-home").string()};
  const auto opened_project = [](const fs::path& calls) {
    return [calls] {
      const auto names = called(calls);
      return std::find(names.begin(), names.end(), "get_project_window") != names.end();
    };
  };
  {
    fs::create_directories(root / "first");
    std::vector<std::string> first_env = env;
    first_env.push_back("HALVESTA_SMOKE_DIR=" + (root / "first").string());
    first_env.push_back("HALVESTA_OPEN_FRAGMENT=/project/demo-first-walk");
    ChildProcess first({HALVESTA_APP_PATH}, first_env, root / "first.err");
    ASSERT_TRUE(wait_for(opened_project(root / "first" / "calls.jsonl"), 120s)) << read_file(root / "first.err");
    // The route reached the storage's file before the window goes.
    ASSERT_TRUE(wait_for([&] { return kept_in_local_storage(root / "data" / "app.corvalen.halvesta.studio" / "webview",
                                                            "/project/demo-first-walk"); },
                         60s));
  }
  fs::create_directories(root / "again");
  std::vector<std::string> again_env = env;
  again_env.push_back("HALVESTA_SMOKE_DIR=" + (root / "again").string());
  ChildProcess again({HALVESTA_APP_PATH}, again_env, root / "again.err");
  ASSERT_TRUE(wait_for(opened_project(root / "again" / "calls.jsonl"), 120s)) << read_file(root / "again.err");
  // Straight to the project: the list was not shown first.
  const auto names = called(root / "again" / "calls.jsonl");
  EXPECT_EQ(std::find(names.begin(), names.end(), "list_projects"), names.end()) << read_file(root / "again" / "calls.jsonl");
}

// What the start script cannot start is refused with one sentence and its status, with or without a
// display: a wrong port, a display that cannot be opened, and a window on a data folder that the
// browser mode serves (which stays served).
TEST(DesktopApp, RefusesWhatItCannotStartWithASentence) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  TempDir root;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_STATE_HOME=" + (root / "state").string(),
                                        "XDG_CACHE_HOME=" + (root / "cache-home").string()};
  const std::string served = "http://127.0.0.1:9/" + std::string(64, 'a') + "/";
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::string port;
    bool served;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"a wrong port under the display", std::string(display), "abc", false, 2,
       "halvesta: HALVESTA_PORT must be a port number from 0 to 65535 (0 for any free one), not \"abc\"."},
      {"a wrong port without a display", std::nullopt, "65536", false, 2,
       "halvesta: HALVESTA_PORT must be a port number from 0 to 65535 (0 for any free one), not \"65536\"."},
      {"a display that cannot be opened", std::string(":9517"), "", false, 1,
       "halvesta: the display named by DISPLAY (\":9517\") cannot be opened; unset DISPLAY to use the browser mode, "
       "which serves the interface on a loopback address for a browser instead of opening the window."},
      {"the browser mode serves the data folder", std::string(display), "", true, 1,
       "Halvesta: start-up failed: Halvesta already serves this data folder in the browser mode: open " + served +
           " in a browser, or stop that start (Ctrl-C) and open the window again"},
  };
  for (const Case& c : cases) {
    std::optional<platform::ServeLock> server;
    if (c.served) {
      server.emplace(root / "data" / "app.corvalen.halvesta.studio" / "Corvalen");
      ASSERT_TRUE(server->try_take());
      server->publish(served);
    }
    std::vector<std::string> case_env = env;
    if (!c.port.empty()) case_env.push_back("HALVESTA_PORT=" + c.port);
    const fs::path out = root / "out";
    EXPECT_EQ(start_script(case_env, {}, out, c.display), c.status) << c.name << ": " << read_file(out);
    // Only the sentence. A refused window start has its web view's helper processes started already,
    // and a line of theirs may come before or after it as they end.
    const std::vector<std::string> said = lines(read_file(out));
    ASSERT_FALSE(said.empty()) << c.name;
    if (c.served) {
      EXPECT_NE(std::find(said.begin(), said.end(), c.says), said.end()) << c.name << ": " << read_file(out);
    } else {
      EXPECT_EQ(said.size(), 1u) << c.name << ": " << read_file(out);
      EXPECT_EQ(said.back(), c.says) << c.name;
    }
    EXPECT_FALSE(fs::exists(root / "state")) << c.name;
    if (server) {
      EXPECT_EQ(server->published()->address, served) << c.name;
      // The window opened nothing of the store beside the server.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(root / "data" / "app.corvalen.halvesta.studio" / "Corvalen"))
        names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"serve.lock"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvesta
