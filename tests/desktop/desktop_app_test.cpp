// The real application under the test display: it starts, serves its page, the page reaches the
// command table, a screenshot shows the window, and later launches hand their links over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "support/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace halvesta {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::read_file;
using halvesta::testing::TempDir;

// Waits (bounded) until `ready` holds.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

struct App {
  pid_t pid = -1;
  // Starts the application with `args`, standard error into `err`.
  App(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& err) {
    std::vector<std::string> argv = {HALVESTA_APP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    for (char** v = environ; *v; ++v) e.push_back(*v);
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status, or -1 when it did not end within the limit (it is then killed).
  int wait_exit(std::chrono::seconds limit) {
    int status = 0;
    bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      pid = -1;
      return -1;
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~App() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (wait_exit(std::chrono::seconds(10)) < 0) ADD_FAILURE() << "the application did not end";
    }
  }
};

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
  App first({}, env, root / "first.err");
  ASSERT_TRUE(wait_for([&] { return fs::exists(root / "smoke" / "window.png"); }, std::chrono::seconds(120)))
      << read_file(root / "first.err");

  // The page's first call is "list_projects", answered by the command table.
  json::Value call = json::parse(read_file(root / "smoke" / "first-call.json"));
  EXPECT_EQ(call["cmd"], "list_projects");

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
    App later({link}, env, root / "later.err");
    EXPECT_EQ(later.wait_exit(std::chrono::seconds(60)), 0) << read_file(root / "later.err");
  }
  ASSERT_TRUE(wait_for([&] { return lines(read_file(root / "smoke" / "deep-links")).size() >= 2; },
                       std::chrono::seconds(30)));
  // The same link twice in a row was handed on once.
  EXPECT_EQ(lines(read_file(root / "smoke" / "deep-links")),
            (std::vector<std::string>{base::sha256_hex(a), base::sha256_hex(b)}));
}

}  // namespace
}  // namespace halvesta
