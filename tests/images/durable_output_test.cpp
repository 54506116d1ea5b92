#include "images/durable_output.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "store/domain.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/process.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace halvesta::images::durable {
namespace {

namespace fs = std::filesystem;
using store::AppError;
using testing::error_of;
using testing::read_file;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one hidden name in `folder`, or "" when there is none.
fs::path hidden_in(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (is_hidden_name(e.path().filename().string())) return e.path();
  return {};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DurableOutput, FileAndFolderAreOwnersOnlyWhileWrittenWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    testing::TempDir dir("halvesta-durable");
    testing::ScopedUmask scope(mask);
    {
      NewFile file(dir / "out.csv");
      file.write("row\r\n");
      const fs::path hidden = hidden_in(dir.path());
      ASSERT_FALSE(hidden.empty());
      EXPECT_EQ(mode_of(hidden), 0600) << "umask " << mask;
      EXPECT_FALSE(fs::exists(dir / "out.csv"));
      const Written w = file.commit();
      EXPECT_EQ(w.bytes, 5u);
      EXPECT_EQ(w.sha256, base::sha256_hex("row\r\n"));
    }
    EXPECT_EQ(mode_of(dir / "out.csv"), 0666 & ~mask) << "umask " << mask;
    {
      NewFolder folder(dir / "copy", {}, nullptr);
      const fs::path hidden = hidden_in(dir.path());
      ASSERT_FALSE(hidden.empty());
      EXPECT_EQ(mode_of(hidden), 0700) << "umask " << mask;
      folder.add("a.json", "{}");
      folder.commit();
    }
    EXPECT_EQ(mode_of(dir / "copy"), 0777 & ~mask) << "umask " << mask;
    EXPECT_EQ(mode_of(dir / "copy" / "a.json"), 0666 & ~mask) << "umask " << mask;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "out.csv"}));
  }
}

TEST(DurableOutput, NamesUpToTheFileSystemsLimit) {
  testing::TempDir dir("halvesta-durable");
  const std::string name(255, 'n');
  NewFile file(dir / name);
  file.write("x");
  file.commit();
  NewFolder folder(dir / (std::string(254, 'f') + "d"), {}, nullptr);
  folder.add(name, "y");
  folder.commit();
  EXPECT_EQ(read_file(dir / name), "x");
  EXPECT_EQ(read_file(dir / (std::string(254, 'f') + "d") / name), "y");
}

TEST(DurableOutput, NeverReplacesAndAFailureLeavesNothing) {
  testing::TempDir dir("halvesta-durable");
  write_file(dir / "mine.json", "mine");
  fs::create_directory(dir / "taken");
  // A name already there is refused before anything is made.
  EXPECT_EQ(error_of([&] { NewFile file(dir / "mine.json"); }).message(), AppError::os_error(EEXIST).message());
  EXPECT_EQ(error_of([&] { NewFolder folder(dir / "taken", {}, nullptr); }).message(),
            AppError::os_error(EEXIST).message());
  EXPECT_EQ(error_of([&] { NewFolder folder(dir / "taken", {}, [] { throw AppError("INVALID_PATH", "x"); }); }).code(),
            "INVALID_PATH");
  // A name taken while the output was written is not replaced at its rename; nothing is left.
  {
    NewFile file(dir / "late.json");
    file.write("new");
    write_file(dir / "late.json", "theirs");
    EXPECT_EQ(error_of([&] { file.commit(); }).message(), AppError::os_error(EEXIST).message());
  }
  {
    NewFolder folder(dir / "late", {}, nullptr);
    folder.add("a", "new");
    fs::create_directory(dir / "late");
    EXPECT_EQ(error_of([&] { folder.commit(); }).code(), "FILE_IO");
  }
  EXPECT_EQ(read_file(dir / "late.json"), "theirs");
  EXPECT_TRUE(fs::is_empty(dir / "late"));
  // A file abandoned part-way (a failure of the rendering) goes with it.
  try {
    NewFile file(dir / "broken.json");
    file.write(std::string(std::size_t{5} << 20, 'b'));
    throw AppError("EXPORT", "broken");
  } catch (const AppError&) {
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"late", "late.json", "mine.json", "taken"}));
  // The same output again under the name, once it is free, is written.
  fs::remove(dir / "late.json");
  NewFile again(dir / "late.json");
  again.write("new");
  again.commit();
  EXPECT_EQ(read_file(dir / "late.json"), "new");
  // The worklist's form replaces a file as a whole.
  NewFile replacing(dir / "mine.json", {}, true);
  replacing.write("replaced");
  replacing.commit();
  EXPECT_EQ(read_file(dir / "mine.json"), "replaced");
}

TEST(DurableOutput, AStopIsTakenUntilTheRenameBeginsAndNeverAfter) {
  {
    StopSwitch stop;
    EXPECT_TRUE(stop.request());
    EXPECT_TRUE(stop.request());
    EXPECT_FALSE(stop.begin_final());
  }
  {
    StopSwitch stop;
    EXPECT_TRUE(stop.begin_final());
    EXPECT_FALSE(stop.request());
    EXPECT_FALSE(stop.requested());
  }
  testing::TempDir dir("halvesta-durable");
  // Stopped as the last bytes reach the file (inside the commit), for a file and a folder.
  auto stop = std::make_shared<StopSwitch>();
  Follow follow{[&](std::uint64_t) { EXPECT_TRUE(stop->request()); }, stop, 0};
  {
    NewFile file(dir / "out.json", follow);
    file.write("abc");
    EXPECT_THROW(file.commit(), Stopped);
  }
  stop = std::make_shared<StopSwitch>();
  follow.stop = stop;
  {
    NewFolder folder(dir / "copy", Follow{nullptr, stop, 0}, nullptr);
    folder.add("a", "b");
    EXPECT_TRUE(stop->request());
    EXPECT_THROW(folder.commit(), Stopped);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A stop asked once the rename began is refused: the output is there, whole.
  stop = std::make_shared<StopSwitch>();
  bool refused = false;
  {
    NewFile file(dir / "out.json", Follow{nullptr, stop, 0});
    file.write("abc");
    const Written w = file.commit();
    refused = !stop->request();
    EXPECT_EQ(w.bytes, 3u);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(read_file(dir / "out.json"), "abc");
}

TEST(DurableOutput, WhatCannotFitIsRefusedAtOnceNamingWhatItNeedsAndWhatIsFree) {
  testing::TempDir dir("halvesta-durable");
  const std::uint64_t needed = std::uint64_t{1} << 62;
  for (const bool folder : {false, true}) {
    const AppError e = error_of([&] {
      if (folder)
        NewFolder out(dir / "copy", Follow{nullptr, nullptr, needed}, nullptr);
      else
        NewFile out(dir / "out.json", Follow{nullptr, nullptr, needed});
    });
    EXPECT_EQ(e.code(), "FILE_IO");
    EXPECT_NE(e.message().find("“" + dir.path().string() + "”"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("约需 " + megabytes(needed)), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(" MB 可用"), std::string::npos) << e.message();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(megabytes(907'700'000), "907.7 MB");
}

// The children of the two tests below: this binary run again with the test named by the
// environment, which it does alone.
const char* child_dir() { return std::getenv("HALVESTA_DURABLE_CHILD"); }

TEST(DurableOutputChild, HoldsAnOutputPartWay) {
  if (!child_dir()) GTEST_SKIP() << "run by KilledOutputIsSweptAtTheNextStart";
  const fs::path dir = child_dir();
  keep_record_at(dir / "record");
  const auto hold = [&](std::uint64_t) {
    write_file(dir / "held", std::to_string(::getpid()));
    for (;;) ::pause();
  };
  if (std::string(std::getenv("HALVESTA_DURABLE_FORM")) == "folder") {
    NewFolder folder(dir / "out" / "copy", Follow{hold, nullptr, 0}, nullptr);
    folder.add("a.json", "{}");
  } else {
    NewFile file(dir / "out" / "export.json", Follow{hold, nullptr, 0});
    file.write(std::string(std::size_t{5} << 20, 'x'));
  }
}

TEST(DurableOutput, KilledOutputIsSweptAtTheNextStart) {
  for (const std::string form : {"file", "folder"}) {
    testing::TempDir dir("halvesta-durable");
    fs::create_directory(dir / "out");
    write_file(dir / "out" / ".photographers-own", "kept");
    testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=DurableOutputChild.HoldsAnOutputPartWay"},
                                {"HALVESTA_DURABLE_CHILD=" + dir.path().string(), "HALVESTA_DURABLE_FORM=" + form},
                                dir / "child.err");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(testing::wait_for([&] { return fs::exists(dir / "held"); }, std::chrono::seconds(120)))
        << read_file(dir / "child.err");
    ASSERT_TRUE(testing::wait_for([&] { return !read_file(dir / "held").empty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(::kill(std::stoi(read_file(dir / "held")), SIGKILL), 0);
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
    // Killed part-way: nothing under the chosen name, its hidden form left, and in the record.
    const std::string chosen = form == "file" ? "export.json" : "copy";
    EXPECT_FALSE(fs::exists(dir / "out" / chosen));
    const fs::path hidden = hidden_in(dir / "out");
    ASSERT_FALSE(hidden.empty()) << form;
    EXPECT_NE(read_file(dir / "record").find(hidden.string()), std::string::npos);
    // The next start removes it, and only it.
    EXPECT_EQ(sweep_leftovers(dir / "record"), 1u);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{".photographers-own"});
    EXPECT_FALSE(fs::exists(dir / "record"));
    EXPECT_EQ(sweep_leftovers(dir / "record"), 0u);
    // And the same output is then written under the same name.
    if (form == "file") {
      NewFile file(dir / "out" / chosen);
      file.write("whole");
      file.commit();
    } else {
      NewFolder folder(dir / "out" / chosen, {}, nullptr);
      folder.add("a.json", "{}");
      folder.commit();
    }
    EXPECT_TRUE(fs::exists(dir / "out" / chosen));
  }
}

TEST(DurableOutput, SweepRemovesOnlyItsOwnHiddenNames) {
  testing::TempDir dir("halvesta-durable");
  write_file(dir / "photo.jpg", "original");
  write_file(dir / ".halvesta-0123456789abcdef.partial", "left");
  write_file(dir / "record", (dir / "photo.jpg").string() + "\n" + "relative/.halvesta-0123456789abcdef.partial\n" +
                                 (dir / ".halvesta-0123456789abcdeg.partial").string() + "\n" +
                                 (dir / ".halvesta-0123456789abcdef.partial").string() + "\n");
  EXPECT_EQ(sweep_leftovers(dir / "record"), 1u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST(DurableOutputChild, FillsASmallFileSystem) {
  if (!child_dir()) GTEST_SKIP() << "run by AFullDiskIsToldAsOneAndLeavesNothing";
  const fs::path dir = child_dir();
  // A file system of its own in a mount namespace of its own: nothing outside sees it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
    write_file(dir / "no-mount", std::to_string(errno));
    return;
  }
  const fs::path small = dir / "small";
  const std::string big(std::size_t{6} << 20, 'x');
  for (const bool folder : {false, true}) {
    const AppError e = error_of([&] {
      if (folder) {
        NewFolder out(small / "copy", Follow{nullptr, nullptr, 4096}, nullptr);
        out.add("a.jpg", big);
        out.commit();
      } else {
        NewFile out(small / "export.csv", Follow{nullptr, nullptr, 4096});
        out.write(big);
        out.commit();
      }
    });
    EXPECT_EQ(e.code(), "FILE_IO");
    EXPECT_NE(e.message().find("“" + small.string() + "”"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("约需 " + megabytes(big.size())), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("(os error 28)"), std::string::npos) << e.message();
    EXPECT_TRUE(fs::is_empty(small)) << folder;
  }
  // Once there is room the same names are written.
  NewFile file(small / "export.csv");
  file.write("small");
  file.commit();
  NewFolder folder(small / "copy", {}, nullptr);
  folder.add("a.jpg", "small");
  folder.commit();
  EXPECT_EQ(names_in(small), (std::vector<std::string>{"copy", "export.csv"}));
  write_file(dir / "done", "");
}

TEST(DurableOutput, AFullDiskIsToldAsOneAndLeavesNothing) {
  testing::TempDir dir("halvesta-durable");
  fs::create_directory(dir / "small");
  testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=DurableOutputChild.FillsASmallFileSystem"},
                              {"HALVESTA_DURABLE_CHILD=" + dir.path().string()}, dir / "child.err");
  ASSERT_TRUE(child.started());
  const int status = child.wait_exit(std::chrono::seconds(120));
  if (fs::exists(dir / "no-mount")) GTEST_SKIP() << "no mount namespace here: errno " << read_file(dir / "no-mount");
  EXPECT_EQ(status, 0) << read_file(dir / "child.err");
  EXPECT_TRUE(fs::exists(dir / "done"));
  EXPECT_TRUE(fs::is_empty(dir / "small"));  // the small file system was the child's alone
}

}  // namespace
}  // namespace halvesta::images::durable
