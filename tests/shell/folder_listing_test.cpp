// The folders the page's own chooser lists in the browser mode, and what it picks.
#include "shell/folder_listing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/errors.h"
#include "support/temp_dir.h"

namespace halvesta::shell {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Flattens a listing to strings such as d:A-shoot and f:a.png, so that one comparison checks kind,
// name and order together.
std::vector<std::string> names(const FolderListing& listing) {
  std::vector<std::string> out;
  for (const FolderEntry& e : listing.entries) out.push_back((e.folder ? "d:" : "f:") + e.name);
  return out;
}

class FolderListingTest : public ::testing::Test {
 protected:
  // Each file holds the three bytes xyz, which the size checks below rely on. The names mix upper
  // and lower case, hidden and visible, and photo and other files.
  FolderListingTest() {
    for (const char* folder : {"b-trip", "A-shoot", ".cache"}) fs::create_directory(dir_ / folder);
    for (const char* file : {"b.JPG", "a.png", "notes.txt", ".hidden.jpg", "c.jpeg"}) std::ofstream(dir_ / file) << "xyz";
    // A link to a folder is expected to be listed as a folder.
    fs::create_symlink(dir_ / "A-shoot", dir_ / "link-to-shoot");
  }
  // Fills in the test directory when no path is given. Tests that need the real default folder
  // must call list_folder directly.
  FolderListing list(ListingQuery q) {
    if (q.path.empty()) q.path = dir_.path().string();
    return list_folder(q);
  }
  testing::TempDir dir_;
};

TEST_F(FolderListingTest, FoldersFirstThenTheFilesTheFiltersAllowHiddenOnlyOnRequest) {
  struct Case {
    const char* what;
    ListingQuery query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"everything visible", {}, {"d:A-shoot", "d:b-trip", "d:link-to-shoot", "f:a.png", "f:b.JPG", "f:c.jpeg", "f:notes.txt"}},
      {"photo extensions, any case",
       {.extensions = {"jpg", "JPEG"}},
       {"d:A-shoot", "d:b-trip", "d:link-to-shoot", "f:b.JPG", "f:c.jpeg"}},
      {"hidden on request",
       {.hidden = true, .extensions = {"jpg"}},
       {"d:.cache", "d:A-shoot", "d:b-trip", "d:link-to-shoot", "f:.hidden.jpg", "f:b.JPG"}},
  };
  // The extension filter applies to files alone, so the folders stay in each result. JPEG matches
  // c.jpeg and jpg matches b.JPG, so case is ignored on both sides.
  for (const Case& c : cases) EXPECT_EQ(names(list(c.query)), c.expected) << c.what;

  const FolderListing all = list({});
  // Compared with the canonical path, because the temporary directory may itself be reached
  // through a link.
  EXPECT_EQ(all.path, fs::canonical(dir_.path()).string());
  EXPECT_EQ(all.parent, fs::canonical(dir_.path()).parent_path().string());
  // Three folders come first, so index 3 is a.png, with its three bytes. Folders carry no size.
  EXPECT_EQ(all.entries[3].size, 3u);
  EXPECT_EQ(all.entries[0].size, std::nullopt);
  ASSERT_TRUE(all.entries[3].modified_ms);
  // The time is in milliseconds; a value in seconds would be a thousand times smaller and fail
  // here.
  EXPECT_GT(*all.entries[3].modified_ms, 1'600'000'000'000);
  const json::Ordered form = to_json(all);
  // The first 43 characters end inside the name of the time field, before the value that changes
  // with each run.
  EXPECT_EQ(json::write(form["entries"][3]).substr(0, 43), R"({"name":"a.png","kind":"file","size":3,"mod)");
  EXPECT_TRUE(form["next"].is_null());
  // The root has no parent, so the field is null.
  EXPECT_TRUE(to_json(list_folder({.path = "/"}))["parent"].is_null());
}

TEST_F(FolderListingTest, PagesALargeFolder) {
  const fs::path big = dir_ / "big";
  fs::create_directory(big);
  // Numbers from 10000 to 11202 all have five digits, so the order by name is also the order by
  // number.
  for (int i = 0; i < 1203; ++i) std::ofstream(big / ("p" + std::to_string(10000 + i) + ".jpg"));
  std::vector<std::string> seen;
  std::size_t offset = 0;
  // The bound on pages ends the loop even if next never became null; the count below would then
  // show the error.
  for (int page = 0; page < 5; ++page) {
    const FolderListing listing = list_folder({.path = big.string(), .offset = offset, .limit = 10000});
    EXPECT_EQ(listing.total, 1203u);
    // The request asks for 10000 entries, but a page is capped at kListingPage whatever the limit
    // says.
    EXPECT_LE(listing.entries.size(), kListingPage);
    for (const FolderEntry& e : listing.entries) seen.push_back(e.name);
    const json::Ordered next = to_json(listing)["next"];
    if (next.is_null()) break;
    // The offset comes from the reply itself, so a gap or an overlap between pages would show in
    // the names collected.
    offset = next.get<std::size_t>();
  }
  ASSERT_EQ(seen.size(), 1203u);
  EXPECT_EQ(seen.front(), "p10000.jpg");
  EXPECT_EQ(seen.back(), "p11202.jpg");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // An offset past the end gives an empty page, not an error.
  EXPECT_TRUE(list_folder({.path = big.string(), .offset = 5000}).entries.empty());
}

TEST_F(FolderListingTest, DotDotIsResolvedAndBadPathsGetTheirSentence) {
  // Each step exists, so the path walks back to the test directory.
  EXPECT_EQ(list({.path = (dir_ / "b-trip" / ".." / "A-shoot" / "..").string()}).path, fs::canonical(dir_.path()).string());
  EXPECT_EQ(list({.path = (dir_ / "link-to-shoot").string()}).path, fs::canonical(dir_ / "A-shoot").string());

  struct Case {
    std::string path;
    const char* code;
    std::string message;
  };
  // The second path has a zero byte in the middle, hence the explicit length of 8. In the fourth,
  // the missing folder is followed by a step back up: cutting both out as text would leave a valid
  // folder, yet it must be reported as missing.
  const std::vector<Case> cases = {
      {"relative/photos", "INVALID_PATH", "所选位置不是本地文件路径：relative/photos"},
      {(dir_ / "A-shoot").string() + std::string("\0/../etc", 8), "INVALID_PATH", ""},
      {(dir_ / "missing").string(), "FOLDER_UNREADABLE", "这个文件夹不存在。"},
      {(dir_ / "b-trip" / ".." / "missing" / "..").string(), "FOLDER_UNREADABLE", "这个文件夹不存在。"},
      {(dir_ / "a.png").string(), "FOLDER_UNREADABLE", "这个位置不是文件夹。"},
  };
  for (const Case& c : cases) {
    const AppError e = error_of([&] { list_folder({.path = c.path}); });
    EXPECT_EQ(e.code(), c.code) << c.path;
    // An empty message means that only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message) << c.path;
    }
  }
}

TEST_F(FolderListingTest, AFolderWithoutReadPermissionIsNamedSo) {
  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  // Replacing the bits makes the result independent of the umask: the owner has full access and
  // everyone else none.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
  // Lets another user pass through the test directory to reach locked, so that the refusal comes
  // from locked itself.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  const auto refused = [&] {
    try {
      list_folder({.path = locked.string()});
    } catch (const AppError& e) {
      return e.code() == "FOLDER_UNREADABLE" && e.message() == "没有权限读取这个文件夹。";
    }
    return false;
  };
  // An ordinary user can be shut out of their own folder by removing all its permissions, so no
  // second process is needed.
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms::none, fs::perm_options::replace);
    EXPECT_TRUE(refused());
    fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);
    return;
  }
  // Permissions do not hold back root: the listing runs in a child as another user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is dropped first, because setgid would no longer be allowed once the user is not
  // root. _exit ends the child without running the rest of the test program or its destructors,
  // and the exit code carries the result.
  if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && refused() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// HOME and XDG_CONFIG_HOME changed for one test and put back.
class Environment {
 public:
  Environment(const char* name, const std::string& value) : name_(name) {
    // A variable that was not set is remembered as empty, so that it is unset again and not left
    // as an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~Environment() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FolderListingTest, StartsInThePicturesFolderOfTheUserDirsElseHome) {
  const fs::path home = dir_ / "home";
  fs::create_directories(home / ".config");
  Environment h("HOME", home.string());
  // Set but empty counts as not set: the file written below is found under HOME/.config.
  Environment c("XDG_CONFIG_HOME", "");
  EXPECT_EQ(start_folder(), home);  // no user-dirs file
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                        "XDG_PICTURES_DIR=\"$HOME/图片\"\n";
  EXPECT_EQ(start_folder(), home);  // named, but missing
  fs::create_directory(home / "图片");
  EXPECT_EQ(start_folder(), home / "图片");
  // With no path in the query, the listing starts in the same folder.
  EXPECT_EQ(list_folder({}).path, fs::canonical(home / "图片").string());

  const fs::path config = dir_ / "config";
  fs::create_directory(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << (dir_ / "A-shoot").string() << "\"\n";
  // Now the file in this directory wins over the one under HOME. The objects are destroyed in
  // reverse order, so c2 puts back the empty value before c restores the original.
  Environment c2("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(start_folder(), dir_ / "A-shoot");
}

TEST_F(FolderListingTest, APickedItemBecomesItsCanonicalPathAndOtherTextsPassForTheCommandToRefuse) {
  const std::string root = fs::canonical(dir_.path()).string();
  EXPECT_EQ(canonical_choice((dir_ / "b-trip" / ".." / "a.png").string()), root + "/a.png");
  // new.csv does not exist, as for a file about to be saved. The folder part is still resolved
  // through the link and the name is kept.
  EXPECT_EQ(canonical_choice((dir_ / "link-to-shoot" / "new.csv").string()), root + "/A-shoot/new.csv");
  // A relative path, a URL and a text with a zero byte come back unchanged.
  for (const std::string& item : {std::string("relative.csv"), std::string("file:///x.csv"), std::string("/a\0/../b", 8)})
    EXPECT_EQ(canonical_choice(item), item);
}

}  // namespace
}  // namespace halvesta::shell
