#include "images/durable_output.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "store/database_files.h"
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

mode_t mode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_mode & 07777;
}

// A test hook for as long as the object lives.
struct ScopedHook {
  explicit ScopedHook(std::function<int(Step, int)> hook) { set_test_hook(std::move(hook)); }
  ~ScopedHook() { set_test_hook(nullptr); }
};

// Files the way a file system without unnamed files makes them: under a hidden name.
int named_files(Step step, int) { return step == Step::Unnamed ? EOPNOTSUPP : 0; }

// What the records in `records` name, one line each.
std::string recorded_in(const fs::path& records) {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) out += read_file(it->path());
  return out;
}

TEST(DurableOutput, FileAndFolderAreOwnersOnlyUntilNamedWhateverTheUmask) {
  // 0200 takes the owner's own writing away from what a plain new file would have: only a mode set
  // at once makes the output the owner's 0600 (a folder 0700) from its first byte on.
  for (const bool named : {false, true})
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0200}}) {
      testing::TempDir dir("halvesta-durable");
      testing::ScopedUmask scope(mask);
      // As each buffer or file is written, at its sync and as it takes its name, the output is the
      // owner's alone, and nothing in the folder is open to others; an unnamed file leaves no name
      // at all until then.
      std::vector<std::string> seen;
      std::set<mode_t> writing;
      std::mutex mu;
      ScopedHook hook([&](Step step, int fd) {
        if (step == Step::Unnamed) return named ? EOPNOTSUPP : 0;
        std::lock_guard lock(mu);
        if (step == Step::Write) writing.insert(mode_of(fd));
        if (step == Step::Sync || step == Step::Name) {
          seen.push_back(std::to_string(mode_of(fd) & 0777));
          for (const std::string& name : names_in(dir.path())) {
            seen.push_back(name.substr(0, 10));
            if (is_hidden_name(name)) seen.push_back(std::to_string(mode_of(dir / name)));
          }
        }
        return 0;
      });
      {
        NewFile file(dir / "out.csv");
        file.write(std::string((std::size_t{4} << 20) + 5, 'r'));
        EXPECT_FALSE(fs::exists(dir / "out.csv"));
        const Written w = file.commit();
        EXPECT_EQ(w.bytes, (std::size_t{4} << 20) + 5);
      }
      const std::vector<std::string> file_seen =
          named ? std::vector<std::string>{"384", ".halvesta-", "448", "384", ".halvesta-", "448"}
                : std::vector<std::string>{"384", "384"};
      EXPECT_EQ(seen, file_seen) << "umask " << mask << " named " << named;
      EXPECT_EQ(writing, std::set<mode_t>{0600}) << "umask " << mask << " named " << named;
      EXPECT_EQ(mode_of(dir / "out.csv"), 0666 & ~mask) << "umask " << mask;
      seen.clear();
      writing.clear();
      {
        NewFolder folder(dir / "copy", {}, nullptr);
        const fs::path hidden = hidden_in(dir.path());
        ASSERT_FALSE(hidden.empty());
        EXPECT_EQ(mode_of(hidden), 0700) << "umask " << mask;
        folder.add("a.json", "{}");
        folder.add("b.json", "{}");
        folder.commit();
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"448", ".halvesta-", "448", "out.csv", "448", ".halvesta-", "448",
                                                "out.csv"}))
          << "umask " << mask;
      EXPECT_EQ(writing, std::set<mode_t>{0700}) << "umask " << mask;
      EXPECT_EQ(mode_of(dir / "copy"), 0777 & ~mask) << "umask " << mask;
      EXPECT_EQ(mode_of(dir / "copy" / "a.json"), 0666 & ~mask) << "umask " << mask;
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "out.csv"}));
      fs::permissions(dir / "copy", fs::perms::owner_all, fs::perm_options::add);
    }
}

// A folder of many files is synced beside the writing as it grows: once named it holds every file
// whole, and abandoned while syncs run beside it, it leaves nothing.
TEST(DurableOutput, AFolderOfManyFilesIsWholeOnceNamedAndGoneWhenAbandoned) {
  testing::TempDir dir("halvesta-durable");
  constexpr int kFiles = 9000;  // more than two syncs' worth
  const auto content = [](int i) { return "record " + std::to_string(i); };
  {
    NewFolder folder(dir / "whole", {}, nullptr);
    for (int i = 0; i < kFiles; ++i) folder.add("r" + std::to_string(i), content(i));
    folder.commit();
  }
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator(dir / "whole")) {
    const int i = std::stoi(entry.path().filename().string().substr(1));
    EXPECT_EQ(read_file(entry.path()), content(i));
    ++found;
  }
  EXPECT_EQ(found, static_cast<std::size_t>(kFiles));
  try {
    NewFolder folder(dir / "abandoned", {}, nullptr);
    for (int i = 0; i < kFiles; ++i) folder.add("r" + std::to_string(i), content(i));
    throw AppError("EXPORT", "broken");
  } catch (const AppError&) {
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"whole"}));
}

TEST(DurableOutput, NamesUpToTheFileSystemsLimit) {
  for (const bool named : {false, true}) {
    ScopedHook hook(named ? named_files : +[](Step, int) { return 0; });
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
  // The worklist's form replaces a file as a whole, and never a folder.
  NewFile replacing(dir / "mine.json", {}, true);
  replacing.write("replaced");
  replacing.commit();
  EXPECT_EQ(read_file(dir / "mine.json"), "replaced");
  EXPECT_EQ(error_of([&] { NewFile file(dir / "taken", {}, true); }).message(), AppError::os_error(EEXIST).message());
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

// A file of several buffers (a few written beside the caller at once) with an irregular tail.
std::string many_buffers() {
  std::string bytes((std::size_t{4} << 20) * 6 + 12345, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Written in pieces of odd sizes, so that buffers fill across them.
Written write_in_pieces(NewFile& file, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += 1'000'003) file.write(bytes.substr(at, 1'000'003));
  return file.commit();
}

TEST(DurableOutput, AFailedWriteOfAnyBufferFailsTheFileAndLeavesNothing) {
  const std::string bytes = many_buffers();
  // Seven writes: six full buffers beside the caller, the last one's tail at the commit.
  struct Case {
    int failing, error;
    bool named;
  } cases[] = {{2, EIO, false}, {3, ENOSPC, true}, {1, ENOSPC, false}, {7, EIO, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("write " + std::to_string(c.failing) + ", error " + std::to_string(c.error));
    testing::TempDir dir("halvesta-durable");
    auto writes = std::make_shared<std::atomic<int>>(0);
    ScopedHook hook([&, writes](Step step, int) {
      if (step == Step::Unnamed && c.named) return EOPNOTSUPP;
      return step == Step::Write && ++*writes == c.failing ? c.error : 0;
    });
    const AppError e = error_of([&] {
      NewFile file(dir / "out.json");
      write_in_pieces(file, bytes);
    });
    EXPECT_EQ(e.code(), "FILE_IO");
    if (c.error == ENOSPC)
      EXPECT_NE(e.message().find("磁盘空间不足"), std::string::npos) << e.message();
    else
      EXPECT_EQ(e.message(), AppError::os_error(EIO).message());
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

TEST(DurableOutput, TheBytesAndTheirDigestAreTheSameWhateverOrderTheBuffersReachTheFile) {
  const std::string bytes = many_buffers();
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    testing::TempDir dir("halvesta-durable");
    // The second buffer (the first reaches the file before the next is filled) is written only
    // once the fourth one's write has begun (or after a while, when there is no thread for it),
    // the third and fourth meanwhile.
    struct Order {
      std::mutex mu;
      std::condition_variable begun;
      int writes = 0;
    };
    auto order = std::make_shared<Order>();
    ScopedHook hook([named, order](Step step, int) {
      if (step == Step::Unnamed && named) return EOPNOTSUPP;
      if (step != Step::Write) return 0;
      std::unique_lock lock(order->mu);
      const int n = ++order->writes;
      order->begun.notify_all();
      if (n == 2) order->begun.wait_for(lock, std::chrono::seconds(2), [&] { return order->writes >= 4; });
      return 0;
    });
    NewFile file(dir / "out.json");
    const Written w = write_in_pieces(file, bytes);
    EXPECT_EQ(w.bytes, bytes.size());
    EXPECT_EQ(w.sha256, base::sha256_hex(bytes));
    EXPECT_TRUE(read_file(dir / "out.json") == bytes);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.json"}));
  }
}

// The children of the tests: this binary run again with the test named by the environment, which
// it does alone.
const char* child_dir() { return std::getenv("HALVESTA_DURABLE_CHILD"); }

// Protections of a test, taken away again when it ends (they are the process's own).
struct ScopedRecorded {
  explicit ScopedRecorded(RecordedEverywhere recorded) { protect_recorded(std::move(recorded)); }
  ~ScopedRecorded() { protect_recorded(nullptr); }
};

// Every form of output, as its caller would make it, refused with "ORIGINAL_PROTECTED".
void expect_refused(const fs::path& target, const Follow& follow) {
  for (const int form : {0, 1, 2}) {
    const AppError e = error_of([&] {
      if (form == 2) NewFolder out(target, follow, nullptr);
      else NewFile out(target, follow, form == 1);
    });
    EXPECT_EQ(e.code(), "ORIGINAL_PROTECTED") << target << " form " << form;
    EXPECT_EQ(e.message(), "不能覆盖原图或图像缓存");
  }
}

TEST(DurableOutput, NeverTakesTheNameOfAnOriginalASidecarOrTheProgramsOwnFiles) {
  testing::TempDir dir("halvesta-durable");
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "other");
  fs::create_directories(dir / "exports");
  fs::create_directories(dir / "data" / "cache");
  write_file(dir / "photos" / "IMG_1.jpg", "original");
  write_file(dir / "photos" / "IMG_1.XMP", "sidecar");
  write_file(dir / "thumb.jpg", "thumbnail");
  write_file(dir / "other" / "IMG_9.jpg", "another project's original");
  write_file(dir / "data" / "projects.sqlite", "store");
  write_file(dir / "data" / "cache" / "p.jpg", "preview");
  fs::create_directory_symlink(dir / "photos", dir / "link");
  fs::create_directory_symlink(dir / "other", dir / "other-link");
  fs::create_hard_link(dir / "other" / "IMG_9.jpg", dir / "exports" / "second-name.jpg");
  protect_folder(dir / "data", true);
  protect_folder(dir / "data" / "cache", true);
  fs::create_directories(dir / "data" / "cache" / "avatars");
  fs::create_directories(dir / "data" / "exports");
  const Follow follow{nullptr, nullptr, 0, 0, [&](const std::function<void(const std::string&)>& each) {
                        for (const char* p : {"photos/IMG_1.jpg", "thumb.jpg", "data/cache/p.jpg"})
                          each((dir / p).string());
                      }};
  // Another project's files: its original, and one of its originals not there any more.
  const ScopedRecorded everywhere([&](const std::string& name, const std::function<void(const std::string&)>& each) {
    for (const char* p : {"other/IMG_9.jpg", "other/IMG_8.jpg"})
      if (name.empty() || fs::path(p).filename() == name) each((dir / p).string());
  });
  const std::vector<fs::path> refused = {
      dir / "photos" / "IMG_1.jpg",           // an original
      dir / "link" / "IMG_1.jpg",             // the same through a link
      dir / "photos" / "." / "IMG_1.jpg",     // the same spelt otherwise
      dir / "exports" / ".." / "photos" / "IMG_1.jpg",
      dir / "thumb.jpg",                      // a thumbnail
      dir / "photos" / "IMG_1.XMP",           // a sidecar beside it
      dir / "photos" / "IMG_2.xmp",           // one not there yet
      dir / "other" / "IMG_9.jpg",            // another project's original
      dir / "exports" / ".." / "other" / "IMG_9.jpg",
      dir / "other-link" / "IMG_8.jpg",       // one of its originals, missing, by another path
      dir / "exports" / "second-name.jpg",    // another name of an original (a hard link)
      dir / "data" / "projects.sqlite",       // the store
      dir / "data" / "projects.sqlite-wal",   // beside it
      dir / "data" / "cache" / "new.json",    // the program's own folders
      dir / "data" / "cache" / "avatars" / "a.png",
      dir / "data" / "serve.lock",
      dir / "data" / "exports" / "list.csv",  // anything below the data folder
      dir / "exports" / ".." / "data" / "exports" / "list.csv",
  };
  for (const fs::path& target : refused) expect_refused(target, follow);
  EXPECT_EQ(read_file(dir / "photos" / "IMG_1.jpg"), "original");
  EXPECT_EQ(read_file(dir / "photos" / "IMG_1.XMP"), "sidecar");
  EXPECT_EQ(read_file(dir / "thumb.jpg"), "thumbnail");
  EXPECT_EQ(read_file(dir / "other" / "IMG_9.jpg"), "another project's original");
  EXPECT_EQ(read_file(dir / "data" / "projects.sqlite"), "store");
  EXPECT_EQ(names_in(dir / "photos"), (std::vector<std::string>{"IMG_1.XMP", "IMG_1.jpg"}));
  EXPECT_EQ(names_in(dir / "data"), (std::vector<std::string>{"cache", "exports", "projects.sqlite"}));
  EXPECT_TRUE(fs::is_empty(dir / "data" / "exports"));
  // Beside them, a new name is written and another file replaced.
  NewFile beside(dir / "photos" / "IMG_1.csv", follow);
  beside.write("new");
  beside.commit();
  NewFile other(dir / "other" / "IMG_9.csv", follow);
  other.write("new");
  other.commit();
  write_file(dir / "worklist.csv", "old");
  NewFile replacing(dir / "worklist.csv", follow, true);
  replacing.write("new");
  replacing.commit();
  EXPECT_EQ(read_file(dir / "worklist.csv"), "new");
}

TEST(DurableOutputChild, ReachesTheDataFolderThroughASecondMount) {
  if (!child_dir()) GTEST_SKIP() << "run by NeverWritesBelowTheDataFolderThroughASecondMount";
  const fs::path dir = child_dir();
  fs::create_directories(dir / "data" / "exports-in-flight");
  fs::create_directories(dir / "second");
  write_file(dir / "data" / "projects.sqlite", "store");
  write_file(dir / "data" / "exports-in-flight" / "a.record", "record");
  protect_folder(dir / "data", true);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((dir / "data").c_str(), (dir / "second").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    write_file(dir / "no-mount", std::to_string(errno));
    return;
  }
  for (const char* name : {"projects.sqlite", "exports-in-flight/a.record", "exports-in-flight/new.record", "new.csv"})
    expect_refused(dir / "second" / name, {});
  EXPECT_EQ(read_file(dir / "data" / "projects.sqlite"), "store");
  EXPECT_EQ(read_file(dir / "data" / "exports-in-flight" / "a.record"), "record");
  EXPECT_EQ(names_in(dir / "data"), (std::vector<std::string>{"exports-in-flight", "projects.sqlite"}));
  EXPECT_EQ(names_in(dir / "data" / "exports-in-flight"), std::vector<std::string>{"a.record"});
  write_file(dir / "done", "");
}

TEST(DurableOutput, NeverWritesBelowTheDataFolderThroughASecondMount) {
  testing::TempDir dir("halvesta-durable");
  testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=DurableOutputChild.ReachesTheDataFolderThroughASecondMount"},
                              {"HALVESTA_DURABLE_CHILD=" + dir.path().string()}, dir / "child.err");
  ASSERT_TRUE(child.started());
  const int status = child.wait_exit(std::chrono::seconds(120));
  if (fs::exists(dir / "no-mount")) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << read_file(dir / "child.err");
  EXPECT_TRUE(fs::exists(dir / "done"));
}

// Writes "ours" as `form` (0 an unnamed file, 1 a file in a hidden folder, 2 a folder) at `target`:
// what it answered, or how it failed.
struct Outcome {
  std::optional<Written> written;
  std::optional<AppError> failed;
};
Outcome write_form(int form, const fs::path& target) {
  Outcome out;
  try {
    if (form == 2) {
      NewFolder folder(target, {}, nullptr);
      folder.add("a.json", "ours");
      folder.commit();
      out.written = Written{};
    } else {
      NewFile file(target);
      file.write("ours");
      out.written = file.commit();
    }
  } catch (const AppError& e) {
    out.failed = e;
  }
  return out;
}

TEST(DurableOutput, WhatAnotherUserSwapsInTheFolderNeverTakesTheNameWithASuccess) {
  // A folder anyone may write and not sticky: its other users may rename and replace any entry.
  // At the output's sync, each entry of it is moved away and another user's file, or a link to a
  // file elsewhere, put in its place: the output is written in a folder of its own no one else
  // may enter, so its own bytes take the name. Once it took its name, the name is taken from it
  // the same way: the output says so.
  for (const Step at : {Step::Sync, Step::Renamed})
    for (const int form : {0, 1, 2})
      for (const bool link : {false, true}) {
        const std::string what = std::string(at == Step::Sync ? "sync" : "renamed") + " form " +
                                 std::to_string(form) + " link " + std::to_string(link);
        testing::TempDir dir("halvesta-durable");
        fs::create_directory(dir / "shared");
        fs::create_directory(dir / "elsewhere");
        ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
        write_file(dir / "elsewhere" / "hostname", "theirs");
        const fs::path shared = dir / "shared";
        int swaps = 0;
        std::vector<std::string> put;
        ScopedHook hook([&](Step step, int) {
          if (step == Step::Unnamed) return form == 1 ? EOPNOTSUPP : 0;
          if (step != at) return 0;
          for (const std::string& name : names_in(shared)) {
            if (at == Step::Renamed && name != "export") continue;
            fs::rename(shared / name, dir / "elsewhere" / ("moved-" + std::to_string(++swaps)));
            if (link)
              fs::create_symlink(dir / "elsewhere" / "hostname", shared / name);
            else
              write_file(shared / name, "theirs");
            put.push_back(name);
          }
          return 0;
        });
        const fs::path target = shared / "export";
        const Outcome out = write_form(form, target);
        // What was put in the folder is left as it was put.
        for (const std::string& name : put)
          EXPECT_EQ(read_file(shared / name), "theirs") << what << " " << name;
        EXPECT_EQ(read_file(dir / "elsewhere" / "hostname"), "theirs");
        if (at == Step::Sync) {
          EXPECT_EQ(swaps, form == 0 ? 0 : 1) << what;
          ASSERT_TRUE(out.written) << what << " " << (out.failed ? out.failed->message() : "");
          EXPECT_EQ(read_file(form == 2 ? target / "a.json" : target), "ours") << what;
          EXPECT_FALSE(fs::is_symlink(target));
        } else {
          EXPECT_EQ(swaps, 1) << what;
          ASSERT_TRUE(out.failed) << what;
          EXPECT_EQ(out.failed->code(), "FILE_IO") << what;
          EXPECT_NE(out.failed->message().find("换掉"), std::string::npos) << out.failed->message();
          EXPECT_NE(out.failed->message().find("“" + target.string() + "”"), std::string::npos);
          // The output itself was moved away whole, where it was moved to.
          EXPECT_EQ(read_file(form == 2 ? dir / "elsewhere" / "moved-1" / "a.json" : dir / "elsewhere" / "moved-1"),
                    "ours")
              << what;
        }
      }
}

// The folder the output makes its name in, swapped between its making and its opening: another
// user's folder, the photographer's own finished export, or a link to a folder elsewhere.
TEST(DurableOutput, AHiddenFolderSwappedBeforeItIsOpenedIsRefusedAndNothingIsWrittenIntoIt) {
  enum Put { Theirs, OwnFinished, Link };
  for (const int form : {1, 2})
    for (const Put put : {Theirs, OwnFinished, Link}) {
      const std::string what = "form " + std::to_string(form) + " put " + std::to_string(put);
      if (put == Theirs && ::geteuid() != 0) continue;  // only root can make a folder another user's
      testing::TempDir dir("halvesta-durable");
      keep_record_at(dir / "records");
      const fs::path shared = dir / "shared";
      fs::create_directory(shared);
      fs::create_directory(dir / "elsewhere");
      ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
      fs::create_directory(dir / "finished");
      write_file(dir / "finished" / "manifest.json", "whole");
      fs::path made;
      ScopedHook hook([&](Step step, int) {
        if (step == Step::Unnamed) return EOPNOTSUPP;
        if (step != Step::Made) return 0;
        made = hidden_in(shared);
        fs::rename(made, dir / "elsewhere" / "made");
        if (put == Theirs) {
          fs::create_directory(made);
          EXPECT_EQ(::chown(made.c_str(), 65534, 65534), 0);
          EXPECT_EQ(::chmod(made.c_str(), 0777), 0);
        } else if (put == OwnFinished) {
          fs::rename(dir / "finished", made);
        } else {
          fs::create_directory_symlink(dir / "finished", made);
        }
        return 0;
      });
      const fs::path target = shared / "export";
      const Outcome out = write_form(form, target);
      ASSERT_TRUE(out.failed) << what;
      EXPECT_EQ(out.failed->code(), "FILE_IO") << what;
      EXPECT_NE(out.failed->message().find("被别人换成了别的东西"), std::string::npos) << out.failed->message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << what;
      // What was put there is as it was put: its owner, its mode, its files.
      struct stat st {};
      ASSERT_EQ(::lstat(made.c_str(), &st), 0) << what;
      if (put == Theirs) {
        EXPECT_EQ(st.st_uid, 65534u) << what;
        EXPECT_EQ(st.st_mode & 07777, 0777u) << what;
        EXPECT_TRUE(fs::is_empty(made)) << what;
      } else {
        EXPECT_EQ(names_in(made), std::vector<std::string>{"manifest.json"}) << what;
        EXPECT_EQ(read_file(made / "manifest.json"), "whole") << what;
      }
      EXPECT_EQ(recorded_in(dir / "records"), "") << what;
      EXPECT_EQ(sweep_leftovers(dir / "records"), 0u) << what;
    }
}

TEST(DurableOutput, AFolderSyncFailingAfterTheNameIsTakenSaysTheOutputIsThereWhole) {
  for (const bool folder : {false, true}) {
    testing::TempDir dir("halvesta-durable");
    keep_record_at(dir / "records");
    ScopedHook hook([](Step step, int) { return step == Step::FolderSync ? EIO : 0; });
    const fs::path target = dir / "out" / (folder ? "copy" : "export.json");
    fs::create_directory(dir / "out");
    const AppError e = error_of([&] {
      if (folder) {
        NewFolder out(target, {}, nullptr);
        out.add("a.json", "whole");
        out.commit();
      } else {
        NewFile out(target);
        out.write("whole");
        out.commit();
      }
    });
    EXPECT_EQ(e.code(), "FILE_IO");
    EXPECT_NE(e.message().find("导出已完整写入“" + target.string() + "”"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(AppError::os_error_text(EIO)), std::string::npos) << e.message();
    EXPECT_EQ(read_file(folder ? target / "a.json" : target), "whole");
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{target.filename().string()});
    EXPECT_EQ(recorded_in(dir / "records"), "");
  }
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
    const std::uint64_t room = room_for(dir.path(), needed, 0);
    const AppError e = error_of([&] {
      if (folder)
        NewFolder out(dir / "copy", Follow{nullptr, nullptr, needed}, nullptr);
      else
        NewFile out(dir / "out.json", Follow{nullptr, nullptr, needed});
    });
    EXPECT_EQ(e.code(), "FILE_IO");
    EXPECT_NE(e.message().find("“" + dir.path().string() + "”"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("约需 " + store::size_text(room)), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(" MB 可用"), std::string::npos) << e.message();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A folder's files each take a block of the disk and an entry, whatever their bytes.
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &disk), 0);
  EXPECT_GE(room_for(dir.path(), 1000, 100), 1000 + 100 * disk.f_frsize);
  EXPECT_GE(room_for(dir.path(), 1000, 0), 1000u);
}


TEST(DurableOutputChild, HoldsAnOutputPartWay) {
  if (!child_dir()) GTEST_SKIP() << "run by KilledOutputIsSweptAtTheNextStart";
  const fs::path dir = child_dir();
  const auto held = [&] {
    write_file(dir / "held", std::to_string(::getpid()));
    for (;;) ::pause();
  };
  const std::string form = std::getenv("HALVESTA_DURABLE_FORM");
  // Held at the record's step of that number (its making, then each write), else once the
  // output holds bytes.
  const char* at_record = std::getenv("HALVESTA_DURABLE_RECORD_STEP");
  const int record_step = at_record ? std::stoi(at_record) : 0;
  int steps = 0;
  set_test_hook([&](Step step, int) {
    if (step == Step::Unnamed && form == "named file") return EOPNOTSUPP;
    if ((step == Step::RecordMade || step == Step::Record) && ++steps == record_step) held();
    return 0;
  });
  keep_record_at(dir / "records");
  const Follow follow{record_step ? std::function<void(std::uint64_t)>() : [&](std::uint64_t) { held(); }, nullptr, 0};
  if (form == "folder") {
    NewFolder folder(dir / "out" / "copy", follow, nullptr);
    folder.add("a.json", "{}");
    folder.commit();
  } else {
    NewFile file(dir / "out" / "export.json", follow);
    file.write(std::string(std::size_t{5} << 20, 'x'));
    file.commit();
  }
  ADD_FAILURE() << "not held at step " << record_step << " of " << steps;
}

// Runs the child above with `env` in `dir` and kills it where it holds.
void kill_where_held(const fs::path& dir, const std::vector<std::string>& env) {
  std::vector<std::string> all = {"HALVESTA_DURABLE_CHILD=" + dir.string()};
  all.insert(all.end(), env.begin(), env.end());
  fs::remove(dir / "held");
  testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=DurableOutputChild.HoldsAnOutputPartWay"}, all,
                              dir / "child.err");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testing::wait_for([&] { return fs::exists(dir / "held"); }, std::chrono::seconds(120)))
      << read_file(dir / "child.err");
  ASSERT_TRUE(testing::wait_for([&] { return !read_file(dir / "held").empty(); }, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(std::stoi(read_file(dir / "held")), SIGKILL), 0);
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 128 + SIGKILL);
}

TEST(DurableOutput, KilledOutputIsSweptAtTheNextStart) {
  for (const std::string form : {"file", "named file", "folder"})
    for (const bool moved : {false, true}) {
      if (form == "file" && moved) continue;
      SCOPED_TRACE(form + (moved ? ", moved" : ""));
      testing::TempDir dir("halvesta-durable");
      fs::create_directory(dir / "out");
      ASSERT_EQ(::chmod((dir / "out").c_str(), 0777), 0);
      write_file(dir / "out" / ".photographers-own", "kept");
      fs::create_directory(dir / "out" / "finished");
      write_file(dir / "out" / "finished" / "manifest.json", "whole");
      kill_where_held(dir.path(), {"HALVESTA_DURABLE_FORM=" + form});
      const std::string chosen = form == "folder" ? "copy" : "export.json";
      EXPECT_FALSE(fs::exists(dir / "out" / chosen));
      if (form == "file") {
        // Killed part-way, an unnamed file leaves nothing at all, and nothing to sweep.
        EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{".photographers-own", "finished"}));
        EXPECT_EQ(recorded_in(dir / "records"), "");
        EXPECT_EQ(sweep_leftovers(dir / "records"), 0u);
      } else {
        // A hidden folder is left, and in the dead process's record.
        const fs::path hidden = hidden_in(dir / "out");
        ASSERT_FALSE(hidden.empty());
        const std::string recorded = recorded_in(dir / "records");
        EXPECT_TRUE(recorded.ends_with(" " + hidden.string() + "\n")) << recorded;
        EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
        if (moved) {
          // Another user of the folder moves the leftover away and the photographer's finished
          // export to its name: the sweep removes neither.
          fs::rename(hidden, dir / "moved-away");
          fs::rename(dir / "out" / "finished", hidden);
          EXPECT_EQ(sweep_leftovers(dir / "records"), 0u);
          EXPECT_EQ(read_file(hidden / "manifest.json"), "whole");
          EXPECT_EQ(names_in(dir / "moved-away"), std::vector<std::string>{"output"});
          fs::rename(hidden, dir / "out" / "finished");
        } else {
          // The next start removes it, and only it, with the record.
          EXPECT_EQ(sweep_leftovers(dir / "records"), 1u);
        }
        EXPECT_EQ(names_in(dir / "out"), (std::vector<std::string>{".photographers-own", "finished"}));
        EXPECT_TRUE(fs::is_empty(dir / "records"));
        EXPECT_EQ(sweep_leftovers(dir / "records"), 0u);
      }
      EXPECT_EQ(read_file(dir / "out" / "finished" / "manifest.json"), "whole");
      // And the same output is then written under the same name.
      if (form == "folder") {
        NewFolder folder(dir / "out" / chosen, {}, nullptr);
        folder.add("a.json", "{}");
        folder.commit();
      } else {
        NewFile file(dir / "out" / chosen);
        file.write("whole");
        file.commit();
      }
      EXPECT_TRUE(fs::exists(dir / "out" / chosen));
    }
}

// Killed as its record is made (before it is locked) and at each write of it (its bytes, then its
// length) as the output begins, makes its folder and ends: the next start leaves no hidden folder
// and no record behind, and the output is whole under its name once it was named.
TEST(DurableOutput, KilledAtEachWriteOfItsRecordLeavesNothingUnswept) {
  for (const std::string form : {"named file", "folder"})
    for (int step = 1; step <= 7; ++step) {
      SCOPED_TRACE(form + ", record step " + std::to_string(step));
      testing::TempDir dir("halvesta-durable");
      fs::create_directory(dir / "out");
      kill_where_held(dir.path(), {"HALVESTA_DURABLE_FORM=" + form, "HALVESTA_DURABLE_RECORD_STEP=" + std::to_string(step)});
      sweep_leftovers(dir / "records");
      const std::string chosen = form == "folder" ? "copy" : "export.json";
      // Named from the sixth step on (the end of its line is the last write).
      EXPECT_EQ(names_in(dir / "out"), step >= 6 ? std::vector<std::string>{chosen} : std::vector<std::string>{});
      if (step >= 6) {
        EXPECT_EQ(fs::file_size(form == "folder" ? dir / "out" / chosen / "a.json" : dir / "out" / chosen),
                  form == "folder" ? 2u : std::size_t{5} << 20);
      }
      EXPECT_TRUE(fs::is_empty(dir / "records"));
    }
}

TEST(DurableOutput, TheRecordNamesWhatIsInFlightAndARunningProcesssRecordIsNotSwept) {
  testing::TempDir dir("halvesta-durable");
  keep_record_at(dir / "records");
  // Another start's sweep takes this process's record in the instant between its making and its
  // locking: the process keeps its outputs in a record of its own all the same.
  int swept = 0;
  ScopedHook hook([&](Step step, int) {
    if (step == Step::Unnamed) return EOPNOTSUPP;
    if (step == Step::RecordMade && ++swept == 1) sweep_leftovers(dir / "records");
    return 0;
  });
  {
    NewFolder folder(dir / "copy", {}, nullptr);
    NewFile file(dir / "export.json");
    EXPECT_EQ(swept, 2);
    const std::string recorded = recorded_in(dir / "records");
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 2) << recorded;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "records"), fs::directory_iterator()), 1);
    // This process's record is locked while it runs: a start beside it (the harness beside the
    // window) leaves its outputs in flight alone.
    EXPECT_EQ(sweep_leftovers(dir / "records"), 0u);
    EXPECT_EQ(recorded_in(dir / "records"), recorded);
    folder.add("a.json", "{}");
    folder.commit();
    file.write("whole");
    file.commit();
  }
  // Once each output took its name, or failed, or stopped, the record names nothing.
  EXPECT_EQ(recorded_in(dir / "records"), "");
  try {
    NewFolder folder(dir / "broken", {}, nullptr);
    throw AppError("EXPORT", "broken");
  } catch (const AppError&) {
  }
  EXPECT_EQ(recorded_in(dir / "records"), "");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"copy", "export.json", "records"}));
  EXPECT_EQ(read_file(dir / "export.json"), "whole");
}

TEST(DurableOutput, TheRecordsFolderIsTheOwnersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    testing::TempDir dir("halvesta-durable");
    testing::ScopedUmask scope(mask);
    keep_record_at(dir / "records");
    EXPECT_EQ(mode_of(dir / "records"), 0700) << "umask " << mask;  // made at once, as a start does
    fs::remove(dir / "records");
    ScopedHook hook(named_files);
    NewFile file(dir / "export.json");
    EXPECT_EQ(mode_of(dir / "records"), 0700) << "umask " << mask;
    for (const auto& record : fs::directory_iterator(dir / "records")) EXPECT_EQ(mode_of(record.path()), 0600);
  }
}

// An earlier version kept one record file under the folder's name, its lines bare paths: it makes
// way for the folder, and what its lines name is left alone.
TEST(DurableOutput, AnEarlierVersionsSingleRecordMakesWayForTheFolderAndSweepsNothing) {
  testing::TempDir dir("halvesta-durable");
  const fs::path left = dir / ".halvesta-0123456789abcdef.partial";
  write_file(left, "an earlier version's leftover, or what another user put under its name");
  write_file(dir / "records", left.string() + "\n");
  keep_record_at(dir / "records");
  EXPECT_TRUE(fs::is_directory(dir / "records"));
  EXPECT_EQ(mode_of(dir / "records"), 0700);
  ScopedHook hook(named_files);
  NewFile file(dir / "export.json");
  EXPECT_EQ(std::count_if(fs::directory_iterator(dir / "records"), fs::directory_iterator(),
                          [](const fs::directory_entry&) { return true; }),
            1);
  EXPECT_EQ(sweep_leftovers(dir / "records"), 0u);
  EXPECT_TRUE(fs::exists(left));
}

// A record's line for the hidden folder `hidden`, as the writer keeps it; with `folder` and
// `itself` in place of what the folder holding it and it are, when given.
std::string line_for(const fs::path& hidden, std::optional<std::pair<dev_t, ino_t>> folder = std::nullopt,
                     std::optional<std::pair<dev_t, ino_t>> itself = std::nullopt) {
  struct stat st {};
  if (!folder && ::stat(hidden.parent_path().c_str(), &st) == 0) folder = std::pair{st.st_dev, st.st_ino};
  if (!itself && ::lstat(hidden.c_str(), &st) == 0) itself = std::pair{st.st_dev, st.st_ino};
  if (!folder) folder = std::pair<dev_t, ino_t>{0, 0};
  if (!itself) itself = std::pair<dev_t, ino_t>{0, 0};
  return std::to_string(folder->first) + " " + std::to_string(folder->second) + " " + std::to_string(itself->first) +
         " " + std::to_string(itself->second) + " " + hidden.string() + "\n";
}

TEST(DurableOutput, ANameWhoseFolderCannotBeReachedStaysRecordedAndOneGoneForGoodIsDropped) {
  testing::TempDir dir("halvesta-durable");
  fs::create_directory(dir / "records");
  fs::create_directory(dir / "out");
  const std::string hidden = ".halvesta-0123456789abcdef.partial";
  fs::create_directory(dir / "out" / hidden);
  write_file(dir / "out" / hidden / "output", "left");
  struct stat here {};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  // A drive not mounted: its folder's path is not there, and the nearest folder above it that is
  // there is on another device than the one recorded.
  const std::string unmounted = line_for(dir / "drive" / "out" / hidden, std::pair{here.st_dev + 1, ino_t{2}}, std::pair{here.st_dev + 1, ino_t{3}});
  // A folder removed from its device, and one whose path now names another folder of that device.
  fs::create_directory(dir / "gone");
  const std::string gone = line_for(dir / "gone" / hidden, std::nullopt, std::pair{here.st_dev, ino_t{3}});
  fs::remove(dir / "gone");
  fs::create_directory(dir / "again");
  const std::string again = line_for(dir / "again" / hidden, std::pair{here.st_dev, ino_t{1}}, std::pair{here.st_dev, ino_t{3}});
  write_file(dir / "records" / "ended.record", unmounted + gone + again + line_for(dir / "out" / hidden));
  EXPECT_EQ(sweep_leftovers(dir / "records"), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_EQ(recorded_in(dir / "records"), unmounted);
  // Kept as it is: the next sweep does not write it again.
  struct stat before {}, after {};
  ASSERT_EQ(::stat((dir / "records" / "ended.record").c_str(), &before), 0);
  EXPECT_EQ(sweep_leftovers(dir / "records"), 0u);
  ASSERT_EQ(::stat((dir / "records" / "ended.record").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(recorded_in(dir / "records"), unmounted);
}

TEST(DurableOutput, SweepRemovesOnlyTheHiddenFolderItRecordedAndNothingOutsideIt) {
  testing::TempDir dir("halvesta-durable");
  const auto hidden = [&](char last) { return dir / (".halvesta-0123456789abcde" + std::string(1, last) + ".partial"); };
  write_file(dir / "photo.jpg", "original");
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "keep", "theirs");
  // Its own leftover, with a link in it to a folder elsewhere: removed, the link but not what it names.
  fs::create_directory(hidden('0'));
  fs::create_directory(hidden('0') / "output");
  write_file(hidden('0') / "output" / "a.json", "left");
  fs::create_directory_symlink(dir / "elsewhere", hidden('0') / "output" / "link");
  // The photographer's finished export under a recorded name that held another folder.
  fs::create_directory(hidden('1'));
  const std::string was = line_for(hidden('1'));
  fs::rename(hidden('1'), dir / "recorded-one");
  fs::create_directory(hidden('1'));
  write_file(hidden('1') / "manifest.json", "whole");
  // A link under a recorded name, to a folder elsewhere.
  fs::create_directory_symlink(dir / "elsewhere", hidden('2'));
  // Made and not recorded as made: only an empty folder of this user's is taken.
  fs::create_directory(hidden('3'));
  fs::create_directory(hidden('4'));
  write_file(hidden('4') / "manifest.json", "whole");
  for (const char last : {'3', '4'}) ASSERT_EQ(::chmod(hidden(last).c_str(), 0700), 0);
  // An earlier version's line, naming no device and inode.
  fs::create_directory(hidden('5'));
  const std::string record = line_for(hidden('0')) + was + line_for(hidden('2')) +
                             line_for(hidden('3'), std::nullopt, std::pair<dev_t, ino_t>{0, 0}) +
                             line_for(hidden('4'), std::nullopt, std::pair<dev_t, ino_t>{0, 0}) +
                             hidden('5').string() + "\n" + line_for(dir / "photo.jpg") +
                             "1 2 3 4 relative/.halvesta-0123456789abcdef.partial\n" +
                             line_for(dir / ".halvesta-0123456789abcdeg.partial");
  fs::create_directory(dir / "records");
  write_file(dir / "records" / "ended.record", record);
  EXPECT_EQ(sweep_leftovers(dir / "records"), 2u);
  EXPECT_FALSE(fs::exists(hidden('0')));
  EXPECT_FALSE(fs::exists(hidden('3')));
  EXPECT_EQ(read_file(hidden('1') / "manifest.json"), "whole");
  EXPECT_TRUE(fs::is_symlink(hidden('2')));
  EXPECT_EQ(read_file(hidden('4') / "manifest.json"), "whole");
  EXPECT_TRUE(fs::is_directory(hidden('5')));
  EXPECT_EQ(read_file(dir / "photo.jpg"), "original");
  EXPECT_EQ(read_file(dir / "elsewhere" / "keep"), "theirs");
  EXPECT_TRUE(fs::is_empty(dir / "records"));
}

// A file system of its own at `dir`/small in a mount namespace of its own: nothing outside sees it.
// False, with "no-mount" beside it, when it cannot be made here.
bool mount_small(const fs::path& dir, const char* options) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, options) != 0) {
    write_file(dir / "no-mount", std::to_string(errno));
    return false;
  }
  return true;
}

TEST(DurableOutputChild, FillsASmallFileSystem) {
  if (!child_dir()) GTEST_SKIP() << "run by AFullDiskIsToldAsOneAndLeavesNothing";
  const fs::path dir = child_dir();
  if (!mount_small(dir, "size=1m,mode=0700")) return;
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
    EXPECT_NE(e.message().find("约需 " + store::size_text(big.size())), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("(os error 28)"), std::string::npos) << e.message();
    EXPECT_TRUE(store::is_full_disk(e)) << e.message();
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

// Runs the child test `name` on a small file system of its own; false when it could not mount one.
bool run_on_small_file_system(const std::string& name) {
  testing::TempDir dir("halvesta-durable");
  fs::create_directory(dir / "small");
  testing::ChildProcess child({"/proc/self/exe", "--gtest_filter=DurableOutputChild." + name},
                              {"HALVESTA_DURABLE_CHILD=" + dir.path().string()}, dir / "child.err");
  EXPECT_TRUE(child.started());
  const int status = child.wait_exit(std::chrono::seconds(120));
  if (fs::exists(dir / "no-mount")) return false;
  EXPECT_EQ(status, 0) << read_file(dir / "child.err");
  EXPECT_TRUE(fs::exists(dir / "done"));
  EXPECT_TRUE(fs::is_empty(dir / "small"));  // the small file system was the child's alone
  return true;
}

TEST(DurableOutput, AFullDiskIsToldAsOneAndLeavesNothing) {
  if (!run_on_small_file_system("FillsASmallFileSystem")) GTEST_SKIP() << "no mount namespace here";
}

// The bytes of the sentence's "约需 X" and "只剩 Y" (each in MB or kB).
std::pair<std::uint64_t, std::uint64_t> named_in(const std::string& message) {
  return {testing::bytes_named(message, "约需 "), testing::bytes_named(message, "只剩 ")};
}

std::uint64_t free_in(const fs::path& folder) {
  struct statvfs disk {};
  EXPECT_EQ(::statvfs(folder.c_str(), &disk), 0);
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

TEST(DurableOutputChild, FreesTheRoomTheSentenceNames) {
  if (!child_dir()) GTEST_SKIP() << "run by AFolderRefusedOnAFullDiskGoesThroughOnceTheNamedRoomIsFree";
  const fs::path dir = child_dir();
  if (!mount_small(dir, "size=8m,mode=0700")) return;
  const fs::path small = dir / "small";
  // A thousand files of 100 bytes: 100 kB of bytes, some 4 MB of the disk's blocks.
  const auto export_folder = [&](std::uint64_t estimate, std::uint64_t files) {
    NewFolder out(small / "copy", Follow{nullptr, nullptr, estimate, files}, nullptr);
    for (int i = 0; i < 1000; ++i) out.add(std::to_string(i) + ".json", std::string(100, 's'));
    out.commit();
  };
  // A filler whose pages are taken (a sparse file would take none), grown or cut to leave `bytes`.
  const auto leave_free = [&](std::uint64_t bytes) {
    const int fd = ::open((small / "filler").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const off_t size = st.st_size + static_cast<off_t>(free_in(small)) - static_cast<off_t>(bytes);
    ASSERT_EQ(size > st.st_size ? ::posix_fallocate(fd, 0, size) : ::ftruncate(fd, size), 0);
    ::close(fd);
  };
  leave_free(std::uint64_t{1} << 20);
  const AppError refused = error_of([&] { export_folder(100'000, 1000); });
  EXPECT_EQ(refused.code(), "FILE_IO");
  EXPECT_NE(refused.message().find("没有开始写入"), std::string::npos) << refused.message();
  const auto [needed, left] = named_in(refused.message());
  EXPECT_GT(needed, left) << refused.message();
  EXPECT_EQ(names_in(small), std::vector<std::string>{"filler"});
  // Free exactly what it named, and a megabyte: it goes through.
  leave_free(needed + 1'000'000);
  export_folder(100'000, 1000);
  EXPECT_EQ(std::distance(fs::directory_iterator(small / "copy"), fs::directory_iterator()), 1000);
  // With an estimate that falls short, the disk runs out part-way: the sentence then names more
  // than is free, and nothing is left.
  fs::remove_all(small / "copy");
  leave_free(std::uint64_t{1} << 20);
  const AppError ran_out = error_of([&] { export_folder(100, 0); });
  EXPECT_NE(ran_out.message().find("已写入的部分已删除"), std::string::npos) << ran_out.message();
  const auto [short_needed, short_left] = named_in(ran_out.message());
  EXPECT_GT(short_needed, short_left) << ran_out.message();
  EXPECT_EQ(names_in(small), std::vector<std::string>{"filler"});
  // A small file (a worklist) on a disk with less room than it needs: the sentence names the room
  // in kB, numbers a person can use, and freeing what it names (and a block) lets it through.
  const auto worklist = [&] {
    NewFile out(small / "list.csv", Follow{nullptr, nullptr, 6000}, true);
    out.write(std::string(6000, 'w'));
    out.commit();
  };
  leave_free(4096);
  const AppError tight = error_of(worklist);
  EXPECT_NE(tight.message().find(" kB，那里只剩 4.1 kB 可用"), std::string::npos) << tight.message();
  const auto [list_needed, list_left] = named_in(tight.message());
  EXPECT_GT(list_needed, list_left) << tight.message();
  EXPECT_GE(list_needed, 6000u) << tight.message();
  leave_free(list_needed + 4096);
  worklist();
  EXPECT_EQ(fs::file_size(small / "list.csv"), 6000u);
  write_file(dir / "done", "");
}

TEST(DurableOutput, AFolderRefusedOnAFullDiskGoesThroughOnceTheNamedRoomIsFree) {
  if (!run_on_small_file_system("FreesTheRoomTheSentenceNames")) GTEST_SKIP() << "no mount namespace here";
}

}  // namespace
}  // namespace halvesta::images::durable
