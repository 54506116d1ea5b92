#include "platform/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>

#include "support/files.h"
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

}  // namespace
}  // namespace halvesta::platform
