// The cache writer, the cache budget and the sweep of unreferenced derived files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "fixtures.h"
#include "images/image_pipeline.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace cache_test {

using namespace halvesta;
using namespace halvesta::images;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// Stands in for the hex SHA-256 of a photo. It is 64 characters long because that length is part
// of what makes a file name count as derived: "v3.short.0.0.0.jpg" below is left alone.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Runs four outcomes of save_cache in turn: replacing an existing file, embedding a profile,
// failing to encode or write, and refusing a profile. The target starts with old content so that
// the first save has to replace it.
TEST(SaveCache, WritesThroughATemporaryFileAndTagsWhenAsked) {
  TempDir dir;
  const fs::path target = dir / (kDigestA + "-320.jpg");
  write_file(target, "old content");
  save_cache(marked_image(40, 30), target, std::nullopt);
  const std::string plain = read_file(target);
  EXPECT_EQ(plain.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(files_with_prefix(dir.path(), kDigestA).size(), 1u);  // no temporary left beside it

  const std::string profile = test_profile({});
  save_cache(marked_image(40, 30), target, profile);
  const std::string tagged = read_file(target);
  // The profile travels in one APP2 segment whose overhead is 18 bytes: 2 for the marker, 2 for
  // the length, 12 for the "ICC_PROFILE" tag with its closing zero, and 2 for the chunk number and
  // count. The sum holds only because both saves encode the same pixels.
  EXPECT_EQ(tagged.size(), plain.size() + profile.size() + 18);
  // Bytes 0 and 1 are the JPEG start marker, so offset 2 shows that the profile segment comes
  // directly after it.
  EXPECT_EQ(tagged.substr(2, 2), "\xFF\xE2");

  // Only the layout field is changed. The encoder's refusal surfaces under the same code as a file
  // system failure.
  Image rgba = marked_image(4, 4);
  rgba.layout = platform::PixelLayout::Rgba;
  const AppError encode = error_of([&] { save_cache(rgba, dir / "x-320.jpg", std::nullopt); });
  EXPECT_EQ(encode.code(), "CACHE_WRITE");
  // save_cache does not create parent directories; the system error text is appended to the
  // message.
  const AppError missing_dir = error_of([&] { save_cache(marked_image(4, 4), dir / "no" / "x.jpg", std::nullopt); });
  EXPECT_EQ(missing_dir.code(), "CACHE_WRITE");
  EXPECT_EQ(missing_dir.message(), "无法写入色彩缓存：No such file or directory (os error 2)");
  // An empty profile is not the same as no profile: nullopt saves an untagged file, an empty
  // string is an error.
  EXPECT_EQ(error_of([&] { save_cache(marked_image(4, 4), target, std::string()); }).code(), "ICC_TOO_LARGE");
}

class CacheLimit : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a value left behind would reach later tests.
  // TearDown also runs when a test fails.
  void TearDown() override { unsetenv("CORVALEN_CACHE_LIMIT_BYTES"); }
};

TEST_F(CacheLimit, ReadsAnUnsignedNumberOrFallsBackToTwoGiB) {
  unsetenv("CORVALEN_CACHE_LIMIT_BYTES");
  EXPECT_EQ(cache_limit_bytes(), 2147483648u);
  // Blanks around the number are trimmed, Unicode ones included, and one leading plus is accepted;
  // a blank inside or a unit suffix is not. 18446744073709551615 is the largest 64-bit value and
  // is kept, while one more falls back to the default instead of being clamped. Zero is a real
  // limit, not a request for the default.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 2147483648u},      {"   ", 2147483648u},        {"lots", 2147483648u},
      {"-5", 2147483648u},    {"+", 2147483648u},          {"18446744073709551616", 2147483648u},
      {"1 000", 2147483648u}, {"12kb", 2147483648u},       {"\xff\xfe", 2147483648u},
      {" +1000 \t", 1000u},   {"0", 0u},                   {"18446744073709551615", 18446744073709551615u},
      {"\u00a0 42\u3000", 42u},
  };
  for (const auto& [value, expected] : cases) {
    setenv("CORVALEN_CACHE_LIMIT_BYTES", value, 1);
    EXPECT_EQ(cache_limit_bytes(), expected) << "'" << value << "'";
  }
}

// A cache directory whose files get sizes and ages chosen by the test.
class Sweep : public ::testing::Test {
 protected:
  // Creates a file of the given size, last modified the given time ago. A negative age dates it in
  // the future.
  fs::path add(const std::string& name, std::size_t size, std::chrono::seconds age) {
    const fs::path path = dir_ / name;
    // The content must be written before the times are set, since writing would reset the
    // modification time to now.
    write_file(path, std::string(size, 'x'));
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // The first entry is the access time, the second the modification time. Each splits the count
    // into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  bool exists(const std::string& name) const { return fs::exists(dir_ / name); }
  TempDir dir_;
};

// With no digests referenced and a budget of 0, each recognised file is a candidate, so whatever
// survives does so by its name or, for a temporary, by its youth.
TEST_F(Sweep, BudgetZeroRemovesEveryDerivedFileButTheUnknownAndTheYoungTemporary) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::string tile = "v3." + kDigestA + ".0.1.2.jpg";
  add(kDigestA + "-320.jpg", 10, hours(5));
  add(kDigestA + "-1400.jpg", 20, hours(4));
  add(tile, 30, hours(3));
  add("v3." + std::string(64, 'C') + ".2.0.0.0f3e.tmp", 40, hours(2));  // an old tile temporary
  add("managed-v2-abc-def.jpg", 50, hours(1));
  add("managed-v2-abc-def.1234.tmp", 60, minutes(10));  // being written: neither counted nor removed
  // At 59 minutes a temporary is still spared, while those of two hours go, so the age limit lies
  // between the two.
  add("v3." + kDigestA + ".0.0.0.fresh.tmp", 70, minutes(59));
  const std::string crashed = kDigestA + "-320.0b5e7c1d-2f4a-4c3e-9d1b-6a7f8e9d0c1b.tmp";  // a cache write cut short
  add(crashed, 80, hours(2));
  add(kDigestA + "-1400.4c3e9d1b-0b5e-4c1d-8f4a-6a7f8e9d0c1b.tmp", 90, minutes(30));
  add("future-" + kDigestA + "-320.jpg", 1, -hours(1));  // a thumbnail name dated in the future
  // Unrelated files and near misses of the derived names. At nine hours they are older than
  // everything else here, so age is not what protects them.
  for (const char* other : {"notes.txt", "native-1234.png", "semantic-v1-abc.json", "v3.short.0.0.0.jpg",
                            "v3.aaaa.0.0.0.png", "managed-", "avatars"})
    add(other, 5, hours(9));
  fs::create_directories(dir_ / "demo-originals");

  // The result is the number of bytes removed, here 231. The missing sizes 60, 70 and 90 are the
  // young temporaries.
  EXPECT_EQ(sweep_orphans(dir_.path(), {}, 0), 10u + 20 + 30 + 40 + 50 + 80 + 1);
  EXPECT_FALSE(exists(crashed));
  EXPECT_TRUE(exists(kDigestA + "-1400.4c3e9d1b-0b5e-4c1d-8f4a-6a7f8e9d0c1b.tmp"));
  EXPECT_FALSE(exists("managed-v2-abc-def.jpg"));
  EXPECT_FALSE(exists(tile));
  EXPECT_FALSE(exists(kDigestA + "-320.jpg"));
  EXPECT_TRUE(exists("managed-v2-abc-def.1234.tmp"));
  EXPECT_TRUE(exists("v3." + kDigestA + ".0.0.0.fresh.tmp"));
  for (const char* kept : {"notes.txt", "native-1234.png", "semantic-v1-abc.json", "v3.short.0.0.0.jpg",
                           "v3.aaaa.0.0.0.png", "managed-", "avatars", "demo-originals"})
    EXPECT_TRUE(exists(kept)) << kept;
}

TEST_F(Sweep, DeletesOldestFirstOnlyWhileOverBudgetAndKeepsReferencedFiles) {
  using std::chrono::hours;
  add(kDigestA + "-320.jpg", 100, hours(10));  // referenced: counted, never deleted
  add(kDigestB + "-1400.jpg", 100, hours(9));
  add(kDigestB + "-320.jpg", 100, hours(8));
  add("v3." + kDigestB + ".1.0.0.jpg", 100, hours(7));
  add("managed-v2-x.jpg", 100, hours(6));
  // Total 500, budget 250: the three oldest candidates go.
  EXPECT_EQ(sweep_orphans(dir_.path(), {kDigestA}, 250), 300u);
  // The referenced file is the oldest, yet it is passed over. Deleting the next three takes the
  // total from 500 through 400 and 300 to 200, the first value within 250, so the newest file
  // stays.
  EXPECT_TRUE(exists(kDigestA + "-320.jpg"));
  EXPECT_FALSE(exists(kDigestB + "-1400.jpg"));
  EXPECT_FALSE(exists(kDigestB + "-320.jpg"));
  EXPECT_FALSE(exists("v3." + kDigestB + ".1.0.0.jpg"));
  EXPECT_TRUE(exists("managed-v2-x.jpg"));
  // Under budget: nothing more.
  EXPECT_EQ(sweep_orphans(dir_.path(), {kDigestA}, 250), 0u);
  // A referenced file survives a budget of 0, leaving the cache over it.
  EXPECT_EQ(sweep_orphans(dir_.path(), {kDigestA}, 0), 100u);
  EXPECT_TRUE(exists(kDigestA + "-320.jpg"));
  // Digests are compared byte for byte.
  add(std::string(64, 'A') + "-320.jpg", 7, hours(1));
  EXPECT_EQ(sweep_orphans(dir_.path(), {kDigestA}, 0), 7u);
  // A temporary left by a crash is debris even when its photo is referenced.
  add(kDigestA + "-1400.0b5e7c1d-2f4a-4c3e-9d1b-6a7f8e9d0c1b.tmp", 3, hours(2));
  EXPECT_EQ(sweep_orphans(dir_.path(), {kDigestA}, 0), 3u);
}

// The budget of 1,000,000 is never reached, so the 24 bytes (11 + 13) go because of their version
// alone, even though their digest is referenced. Version 255 still parses and 256 does not, which
// matches the range of an unsigned 8-bit number.
TEST_F(Sweep, RemovesOtherTileVersionsAtOnceAndHandlesMissingOrUnreadableDirectories) {
  using std::chrono::hours;
  add("v2." + kDigestA + ".0.0.0.jpg", 11, hours(1));
  add("v255." + kDigestA + ".0.0.0.jpg", 13, hours(1));
  add("v256." + kDigestA + ".0.0.0.jpg", 17, hours(1));  // not a tile name: left alone
  add(kDigestA + "-320.jpg", 19, hours(1));
  EXPECT_EQ(sweep_orphans(dir_.path(), {kDigestA}, 1'000'000), 24u);
  EXPECT_FALSE(exists("v2." + kDigestA + ".0.0.0.jpg"));
  EXPECT_TRUE(exists("v256." + kDigestA + ".0.0.0.jpg"));
  EXPECT_TRUE(exists(kDigestA + "-320.jpg"));

  // A directory that does not exist counts as an empty cache, not as an error.
  EXPECT_EQ(sweep_orphans(dir_ / "missing", {}, 0), 0u);
  // Uses the thumbnail that survived the sweep above as a regular file where a directory is
  // expected.
  const AppError e = error_of([&] { sweep_orphans(dir_ / (kDigestA + "-320.jpg"), {}, 0); });
  EXPECT_EQ(e.code(), "INVALID_PATH");
  EXPECT_EQ(e.message(), "缓存目录不可读：Not a directory (os error 20)");
}

TEST_F(Sweep, RunsAtStartUpFromThePhotosOfTheStore) {
  using std::chrono::hours;
  store::Store db = store::Store::open_pool(dir_ / "projects.sqlite");
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache);
  // Two files of 1000 bytes exceed the limit of 1500, and removing one is enough. They are written
  // moments apart, so the reference, not the age, has to decide which one goes.
  const auto put = [&](const std::string& name) {
    write_file(cache / name, std::string(1000, 'x'));
  };
  put(kDigestA + "-320.jpg");
  put(kDigestB + "-320.jpg");
  setenv("CORVALEN_CACHE_LIMIT_BYTES", "1500", 1);

  // Without a photos table the query fails and nothing is swept.
  EXPECT_FALSE(sweep_cache_at_startup(db, cache));
  EXPECT_TRUE(fs::exists(cache / (kDigestB + "-320.jpg")));

  {
    // The inner block hands the lease back before the sweep needs the store. Two photos share one
    // digest, which must not disturb the result.
    store::Lease lease = db.lease();
    lease.exec("CREATE TABLE photos(id TEXT, content_sha256 TEXT NOT NULL)");
    lease.exec("INSERT INTO photos VALUES('p1','" + kDigestA + "'),('p2','" + kDigestA + "')");
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_cache_at_startup(db, cache), 1000u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "缓存配额清理：回收 1000 字节孤儿缓存\n");
  EXPECT_TRUE(fs::exists(cache / (kDigestA + "-320.jpg")));
  EXPECT_FALSE(fs::exists(cache / (kDigestB + "-320.jpg")));

  ::testing::internal::CaptureStderr();
  // Zero differs from the empty optional of the failed query: the sweep ran and found 1000 bytes,
  // within the limit.
  EXPECT_EQ(sweep_cache_at_startup(db, cache), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing removed, nothing said
  unsetenv("CORVALEN_CACHE_LIMIT_BYTES");
}

// The first command of a launch is not kept waiting: the store is read only when the cache is
// over its budget. A lease held on this thread meanwhile makes any read fail at once.
TEST_F(Sweep, AtStartUpReadsTheStoreOnlyWhenTheCacheIsOverItsBudget) {
  using std::chrono::hours;
  store::Store db = store::Store::open_pool(dir_ / "projects.sqlite");
  // The temporary lease ends with this statement, so the store is free again when the cases start.
  db.lease().exec("CREATE TABLE photos(id TEXT, content_sha256 TEXT NOT NULL); INSERT INTO photos VALUES('p1','" +
                  kDigestA + "')");
  add("v2." + kDigestA + ".0.0.0.jpg", 11, hours(1));
  add(kDigestA + "-320.jpg", 1000, hours(3));
  add(kDigestB + "-320.jpg", 1000, hours(2));
  struct Case {
    const char* limit;
    bool store_held;
    // Empty when the sweep gave up because the store could not be read.
    std::optional<std::uint64_t> removed;
    bool b_left;
  };
  // The cases share one directory, so their order matters. The first starts with 2011 bytes and
  // drops the 11-byte tile; the other two then face 2000 bytes against 1500.
  const Case cases[] = {
      {"5000", true, 11u, true},          // within the budget: only the other tile version goes
      {"1500", true, std::nullopt, true},  // over it: the digests cannot be read, nothing goes
      {"1500", false, 1000u, false},       // over it: the unreferenced thumbnail goes
  };
  for (const Case& c : cases) {
    setenv("CORVALEN_CACHE_LIMIT_BYTES", c.limit, 1);
    // Declared inside the loop so that a held lease is returned before the next case begins.
    std::optional<store::Lease> held;
    if (c.store_held) held.emplace(db.lease());
    EXPECT_EQ(sweep_cache_at_startup(db, dir_.path()), c.removed) << c.limit << " " << c.store_held;
    EXPECT_EQ(exists(kDigestB + "-320.jpg"), c.b_left) << c.limit << " " << c.store_held;
    EXPECT_TRUE(exists(kDigestA + "-320.jpg"));
  }
  unsetenv("CORVALEN_CACHE_LIMIT_BYTES");
}

}  // namespace

}  // namespace cache_test
