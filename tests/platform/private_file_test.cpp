#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace halvesta::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateFile, IsPutWholeOwnerOnlyAndReplacedOrKeptAsAsked) {
  testing::TempDir dir("halvesta-private");
  testing::ScopedUmask open_mask(0);
  const fs::path file = dir / "key";
  EXPECT_TRUE(put_private_file(file, "first", Existing::Keep));
  EXPECT_EQ(mode_of(file), 0600);
  // Kept: a file already there stays as it was.
  EXPECT_FALSE(put_private_file(file, "second", Existing::Keep));
  EXPECT_EQ(read_file(file), "first");
  // Replaced whole, still the owner's alone, even over a file others could read.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string large(std::size_t{3} << 20, 'x');
  EXPECT_TRUE(put_private_file(file, large));
  EXPECT_EQ(read_file(file), large);
  EXPECT_EQ(mode_of(file), 0600);
  // No temporary name is left beside it, whatever happened.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A folder that is not there is the system's error, naming the file.
  try {
    put_private_file(dir / "missing" / "key", "x");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find((dir / "missing" / "key").string()), std::string::npos) << e.what();
  }
  // What is read back is the user's own file; one open to others is refused.
  EXPECT_EQ(read_private_file(file, large.size()).text, large);
  EXPECT_EQ(read_private_file(file, 10).refused, "it is too large");
  write_file(dir / "open", "x");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0644), 0);
  EXPECT_EQ(read_private_file(dir / "open", 10).refused, "the file is open to other users");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The child of the test below: this binary run again with the step to hold at in its environment.
TEST(PrivateFileChild, HoldsAWritePartWay) {
  const char* dir = std::getenv("HALVESTA_PRIVATE_CHILD");
  if (!dir) GTEST_SKIP() << "run by AKillAtAnyStepLeavesTheOldFileOrTheNewAndNoTemporaryNameAfterTheSweep";
  const int step = std::stoi(std::getenv("HALVESTA_PRIVATE_STEP"));
  const bool named = std::string(std::getenv("HALVESTA_PRIVATE_NAMED")) == "1";
  const bool keep = std::string(std::getenv("HALVESTA_PRIVATE_KEEP")) == "1";
  set_private_file_hook([&](PrivateStep at) {
    if (at == PrivateStep::Unnamed) return named ? EOPNOTSUPP : 0;
    if (static_cast<int>(at) == step) {
      write_file(fs::path(dir) / "held", std::to_string(::getpid()));
      for (;;) ::pause();
    }
    return 0;
  });
  put_private_file(fs::path(dir) / "files" / "cloud-device-id", "new key", keep ? Existing::Keep : Existing::Replace);
  ADD_FAILURE() << "not held at step " << step;
}

// Killed at each step of a write (a device key kept, a kept address replaced), with and without a
// file system that makes unnamed files: the file is the old one or the new one, whole, and after
// the sweep a start runs no temporary name is left; with unnamed files none is left even before.
TEST(PrivateFile, AKillAtAnyStepLeavesTheOldFileOrTheNewAndNoTemporaryNameAfterTheSweep) {
  for (const bool keep : {true, false})
    for (const bool named : {false, true})
      for (const PrivateStep step : {PrivateStep::Opened, PrivateStep::Written, PrivateStep::Linked}) {
        if (step == PrivateStep::Linked && (keep || named)) continue;  // no such step there
        SCOPED_TRACE(std::string(keep ? "keep" : "replace") + (named ? ", named" : ", unnamed") + ", step " +
                     std::to_string(static_cast<int>(step)));
        testing::TempDir dir("halvesta-private");
        const fs::path file = dir / "files" / "cloud-device-id";
        fs::create_directory(dir / "files");
        if (!keep) write_file(file, "old key");
        testing::ChildProcess child(
            {"/proc/self/exe", "--gtest_filter=PrivateFileChild.HoldsAWritePartWay"},
            {"HALVESTA_PRIVATE_CHILD=" + dir.path().string(), "HALVESTA_PRIVATE_STEP=" + std::to_string(static_cast<int>(step)),
             std::string("HALVESTA_PRIVATE_NAMED=") + (named ? "1" : "0"), std::string("HALVESTA_PRIVATE_KEEP=") + (keep ? "1" : "0")},
            dir / "child.err");
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(testing::wait_for([&] { return fs::exists(dir / "held") && !read_file(dir / "held").empty(); },
                                      std::chrono::seconds(120)))
            << read_file(dir / "child.err");
        ASSERT_EQ(::kill(std::stoi(read_file(dir / "held")), SIGKILL), 0);
        ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
        const std::vector<std::string> kept = keep ? std::vector<std::string>{} : std::vector<std::string>{"cloud-device-id"};
        if (!named && step != PrivateStep::Linked) {
          EXPECT_EQ(names_in(dir / "files"), kept);
        }
        remove_private_leftovers(file);
        EXPECT_EQ(names_in(dir / "files"), kept);
        if (!keep) {
          EXPECT_EQ(read_file(file), "old key");
        }
        // The next write goes through.
        EXPECT_TRUE(put_private_file(file, "new key", keep ? Existing::Keep : Existing::Replace));
        EXPECT_EQ(read_file(file), "new key");
        EXPECT_EQ(names_in(dir / "files"), std::vector<std::string>{"cloud-device-id"});
      }
}

}  // namespace
}  // namespace halvesta::platform
