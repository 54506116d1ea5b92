/*
 * Checks the on-disk cache of text vectors kept beside a project database: where its file lies,
 * what bytes it holds and which files it refuses. The fixture makes an empty database in a
 * temporary directory and asks for the index path of project "p-1". Tests then build small indexes
 * in memory, write or publish them, and read them back with load, whose status tells a missing,
 * unusable, corrupt or loaded file apart. Several tests edit the file's bytes between the two
 * calls. The cache directory does not exist until a write succeeds, and some tests rely on that.
 */
#include "knowledge/semantic_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sys/stat.h>

#include "base/digest.h"
#include "base/json.h"
#include "store/domain.h"
#include "support/temp_dir.h"

namespace halvesta::agent::knowledge::semantic_index {
namespace {
namespace fs = std::filesystem;

std::string hex(int n) {
  std::string s = base::sha256_hex(std::to_string(n));
  return s;
}

// Photo identifiers hash numbers from 100000 up, so entry(1, 1) gets a different key and photo as
// long as keys stay below that. With the defaults the vector is {0.25, 0, 0, -1.5e-7}: a short
// decimal, plain zeros and a value that needs an exponent, which the text check in WriteThenLoad
// relies on. dims must be at least 1.
Entry entry(int key, int photo, std::uint32_t dims = 4, float first = 0.25f) {
  Entry e{hex(key), hex(100000 + photo), std::vector<float>(dims, 0.0f)};
  e.vector[0] = first;
  e.vector[dims - 1] = -1.5e-7f;
  return e;
}

// The default profile is language 1, revision 1, 4 dimensions, matching the default length of
// entry(). A test that changes one must change the other unless it wants an invalid index.
Index index_of(std::vector<Entry> entries, Profile p = {1, 1, 4}) { return Index{1, p, std::move(entries)}; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class SemanticIndexFile : public ::testing::Test {
 protected:
  testing::TempDir dir{"halvesta-semantic"};
  fs::path database = dir / "project.sqlite";
  fs::path file;
  void SetUp() override {
    // The database has to exist before the path is asked for: path_for gives nothing for a missing
    // file, and the next line dereferences its result.
    put(database, "");
    file = *path_for(database, "p-1");
  }
};

TEST_F(SemanticIndexFile, PathIsPerDatabaseAndProject) {
  const std::string name = file.filename().string();
  EXPECT_EQ(file.parent_path(), dir / "cache");
  EXPECT_TRUE(name.starts_with("semantic-v1-") && name.ends_with(".json"));
  const json::Value key = {{"database", database.string()}, {"project", "p-1"}};
  // The name is a hash over both the database path and the project, so two projects in one
  // database, or one project name in two databases, get separate files.
  EXPECT_EQ(name, "semantic-v1-" + base::sha256_hex(json::canonical(key)) + ".json");
  EXPECT_NE(*path_for(database, "p-2"), file);
  // A database file that is a symbolic link, or missing, has no index path.
  fs::create_symlink(database, dir / "link.sqlite");
  EXPECT_FALSE(path_for(dir / "link.sqlite", "p-1"));
  EXPECT_FALSE(path_for(dir / "missing.sqlite", "p-1"));
  // load takes the optional path as it comes, so a caller need not test for a refused database
  // first; it shows up as a status.
  EXPECT_EQ(load(path_for(dir / "link.sqlite", "p-1")).status, "unavailable");
}

TEST_F(SemanticIndexFile, ChecksumIsTheFingerprintOfTheGenericValue) {
  // Two keys for one photo are valid. The 3.0 in the second vector covers a whole number held as a
  // float, which has to be rendered the same way on both sides.
  const Index idx = index_of({entry(1, 1), entry(2, 1, 4, 3.0f)});
  json::Value entries = json::Value::array();
  for (const Entry& e : idx.entries) {
    json::Value v = json::Value::array();
    // Each float is widened to double without rounding, so the generic value holds the exact
    // stored number.
    for (float f : e.vector) v.push_back(static_cast<double>(f));
    entries.push_back({{"key", e.key}, {"photo", e.photo}, {"vector", v}});
  }
  const json::Value data = {{"version", 1},
                            {"profile", {{"language", 1}, {"revision", 1}, {"dimensions", 4}}},
                            {"entries", entries}};
  EXPECT_EQ(checksum(idx), base::sha256_hex(json::canonical(data)));
  // A missing profile is hashed as an explicit null, not left out.
  const json::Value empty = {{"version", 1}, {"profile", nullptr}, {"entries", json::Value::array()}};
  EXPECT_EQ(checksum(Index{}), base::sha256_hex(json::canonical(empty)));
}

TEST_F(SemanticIndexFile, WriteThenLoad) {
  EXPECT_EQ(load(file).status, "miss");
  const Index idx = index_of({entry(1, 1), entry(2, 2)});
  write(file, idx);
  const std::string text = read(file);
  // The member order of the written text is fixed here. The prefix before the checksum is 13
  // characters long, which is why the tests below change text[13] to alter its first digit.
  EXPECT_TRUE(text.starts_with("{\"checksum\":\"" + checksum(idx) + "\",\"data\":{\"version\":1,\"profile\":"
                               "{\"language\":1,\"revision\":1,\"dimensions\":4},\"entries\":[{\"key\":\""));
  EXPECT_NE(text.find("\"vector\":[0.25,0,0,-1.5e-07]"), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the umask of the process.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);

  const Loaded l = load(file);
  EXPECT_EQ(l.status, "loaded");
  ASSERT_EQ(l.index.entries.size(), 2u);
  EXPECT_EQ(l.index.entries[0].key, idx.entries[0].key);
  // Exact equality of floats is intended: the decimal text must bring back the same bits, even for
  // -1.5e-7.
  EXPECT_EQ(l.index.entries[1].vector, idx.entries[1].vector);
  EXPECT_EQ(*l.index.profile, (Profile{1, 1, 4}));

  // The checksum is taken over the value, not the text: white space and member order do not matter.
  json::Value v = json::parse(text);
  put(file, v.dump(2));
  EXPECT_EQ(load(file).status, "loaded");
  // A checksum one digit off is corrupt.
  std::string off = text;
  // The replacement is still a valid hex digit and always differs from the old one, so the text
  // keeps its form and only the comparison of checksums can fail.
  off[13] = off[13] == '0' ? '1' : '0';
  put(file, off);
  const Loaded bad = load(file);
  EXPECT_EQ(bad.status, "corrupt");
  // A corrupt file hands back nothing of its content, so a caller that ignores the status still
  // gets no vectors from it.
  EXPECT_TRUE(bad.index.entries.empty());
  EXPECT_FALSE(bad.index.profile);
}

// A settled file read once is not parsed again while it is unchanged; any change, in place
// or by a rename, is read and checked afresh.
TEST_F(SemanticIndexFile, AnUnchangedFileKeepsItsCheckedIndex) {
  const Index idx = index_of({entry(1, 1), entry(2, 2)});
  write(file, idx);
  // Gives the fresh file time to count as settled; without the wait the second load might simply
  // parse again and not exercise the kept index.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  ASSERT_EQ(load(file).status, "loaded");
  const Loaded again = load(file);
  EXPECT_EQ(again.status, "loaded");
  EXPECT_EQ(again.index.entries[1].vector, idx.entries[1].vector);
  // Same size, same inode, one checksum digit off.
  std::string text = read(file);
  text[13] = text[13] == '0' ? '1' : '0';
  // Opening with in and out overwrites the bytes without truncating first. The temporary stream
  // closes at the end of the statement, so the change is on disk before the next load. Size and
  // inode stay the same, so a check on those two alone would return the stale index.
  std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_EQ(load(file).status, "corrupt");
  // Replaced whole with another index, at once and once settled.
  const Index other = index_of({entry(3, 3, 4, 2.0f)});
  write(file, other);
  EXPECT_EQ(load(file).index.entries.at(0).key, other.entries[0].key);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(load(file).index.entries.at(0).key, other.entries[0].key);
  EXPECT_EQ(load(file).index.entries.size(), 1u);
  fs::remove(file);
  // The kept index must not outlive its file.
  EXPECT_EQ(load(file).status, "miss");
}

TEST_F(SemanticIndexFile, ReaderRefusesWhatTheTablesDoNotName) {
  write(file, index_of({entry(1, 1)}));
  const json::Value good = json::parse(read(file));
  struct Case {
    // Printed when a case fails, since all cases share one loop.
    const char* what;
    std::function<void(json::Value&)> edit;
    const char* status;
  };
  const Case cases[] = {
      {"extra envelope member", [](json::Value& v) { v["x"] = 1; }, "corrupt"},
      {"extra index member", [](json::Value& v) { v["data"]["x"] = 1; }, "corrupt"},
      {"extra profile member", [](json::Value& v) { v["data"]["profile"]["x"] = 1; }, "corrupt"},
      {"extra entry member", [](json::Value& v) { v["data"]["entries"][0]["x"] = 1; }, "corrupt"},
      {"missing entries", [](json::Value& v) { v["data"].erase("entries"); }, "corrupt"},
      {"missing key", [](json::Value& v) { v["data"]["entries"][0].erase("key"); }, "corrupt"},
      {"upper-case hex", [](json::Value& v) { v["data"]["entries"][0]["key"] = std::string(64, 'A'); }, "corrupt"},
      {"all-zero vector", [](json::Value& v) { v["data"]["entries"][0]["vector"] = {0, -0.0, 0, 0}; }, "corrupt"},
      {"wrong length", [](json::Value& v) { v["data"]["entries"][0]["vector"] = {1, 2, 3}; }, "corrupt"},
      {"version 2", [](json::Value& v) { v["data"]["version"] = 2; }, "corrupt"},
      {"fractional version", [](json::Value& v) { v["data"]["version"] = 1.0; }, "corrupt"},
      {"revision 0", [](json::Value& v) { v["data"]["profile"]["revision"] = 0; }, "corrupt"},
      {"not an object", [](json::Value& v) { v = json::Value::array(); }, "corrupt"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy of the good value, so edits do not add up.
    json::Value v = good;
    c.edit(v);
    put(file, v.dump());
    EXPECT_EQ(load(file).status, c.status) << c.what;
  }
  // A repeated member and text after the envelope.
  std::string text = read(file);
  // Dropping the first brace of the good text and putting a new start before it yields two
  // checksum members, "x" first and the right one last. A parser that silently keeps the last one
  // would accept this file.
  put(file, "{\"checksum\":\"x\"," + good.dump().substr(1));
  EXPECT_EQ(load(file).status, "corrupt");
  put(file, good.dump() + " x");
  EXPECT_EQ(load(file).status, "corrupt");
  // An index without profile reads as the empty one when it has no entries.
  json::Value none = {{"data", {{"version", 1}, {"entries", json::Value::array()}}}};
  // The file has no profile member at all, yet the checksum is that of an index whose profile is
  // null. Loading works because the sum is taken over the index as read, where the two are the
  // same.
  none["checksum"] = checksum(Index{});
  put(file, none.dump());
  EXPECT_EQ(load(file).status, "loaded");
  // Over 8 MiB.
  put(file, good.dump() + std::string(kMaxFileBytes, ' '));
  // The padding is white space, which JSON allows after the value, so size alone decides here.
  EXPECT_EQ(load(file).status, "corrupt");
}

TEST_F(SemanticIndexFile, WriteRefusesInvalidIndexes) {
  std::vector<Entry> many;
  // One entry over the limit of 500, with distinct keys and photos so that nothing else is wrong.
  for (int i = 0; i < 501; ++i) many.push_back(entry(i, i));
  Entry upper = entry(3, 3);
  upper.key[0] = 'A';
  Entry zero = entry(4, 4);
  zero.vector.assign(4, 0.0f);
  Entry nan = entry(5, 5);
  nan.vector[1] = std::nanf("");
  // In order: too many entries, one key under two photos, an upper-case key, an all-zero vector, a
  // NaN, three numbers under a profile of four, entries without a profile, and language 3. The
  // last has no entries, so the profile is checked even when no vector uses it.
  const Index cases[] = {index_of(many),
                         index_of({entry(1, 1), entry(1, 2)}),
                         index_of({upper}),
                         index_of({zero}),
                         index_of({nan}),
                         index_of({entry(6, 6, 3)}),
                         Index{1, std::nullopt, {entry(7, 7)}},
                         index_of({}, Profile{3, 1, 4})};
  for (const Index& idx : cases) {
    EXPECT_FALSE(valid(idx));
    try {
      write(file, idx);
      ADD_FAILURE() << "written";
    } catch (const IoError& e) {
      EXPECT_EQ(e.kind(), IoKind::InvalidData);
    }
  }
  // An index is checked before the disk is touched: not even the directory has been made after
  // eight refusals.
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(SemanticIndexFile, PublishMergesByProfileAndPhoto) {
  // The result is the number of entries in the file after the merge, not the number added.
  EXPECT_EQ(publish(file, {1, 1, 4}, {entry(1, 1), entry(2, 1), entry(3, 2)}), 3u);
  // New entries of photo 1 drop both of its older entries, whatever their keys.
  EXPECT_EQ(publish(file, {1, 1, 4}, {entry(4, 1)}), 2u);
  Loaded l = load(file);
  ASSERT_EQ(l.index.entries.size(), 2u);
  // Kept entries stay in front and new ones go to the end, so position in the file stands for age.
  // The trimming at the end of this test depends on it.
  EXPECT_EQ(l.index.entries[0].key, hex(3));
  EXPECT_EQ(l.index.entries[1].key, hex(4));
  // Another revision drops everything stored.
  EXPECT_EQ(publish(file, {1, 2, 4}, {entry(5, 5)}), 1u);
  EXPECT_EQ(load(file).index.profile->revision, 2u);
  // Keys repeated among the new entries: refused, file unchanged.
  const std::string before = read(file);
  EXPECT_THROW(publish(file, {1, 2, 4}, {entry(6, 6), entry(6, 7)}), IoError);
  EXPECT_EQ(read(file), before);
  // 520 entries keep the newest 500.
  std::vector<Entry> batch;
  // These 519 join the one entry still stored, key 5, to make 520. The oldest 20 go: key 5 and
  // keys 1000 to 1018. That leaves 1019 at the front and 1000 + 518 = 1518 at the back.
  for (int i = 0; i < 519; ++i) batch.push_back(entry(1000 + i, 1000 + i));
  EXPECT_EQ(publish(file, {1, 2, 4}, std::move(batch)), 500u);
  l = load(file);
  EXPECT_EQ(l.index.entries.front().key, hex(1019));
  EXPECT_EQ(l.index.entries.back().key, hex(1518));
}

TEST_F(SemanticIndexFile, ClearLeavesTheEmptyIndex) {
  // Clearing an index that was never written must not create anything, and no path at all is
  // accepted as well.
  clear_file(file);
  EXPECT_FALSE(fs::exists(dir / "cache"));
  clear_file(std::nullopt);
  publish(file, {1, 1, 4}, {entry(1, 1)});
  clear_file(file);
  const Loaded l = load(file);
  EXPECT_EQ(l.status, "loaded");
  EXPECT_TRUE(l.index.entries.empty());
  EXPECT_FALSE(l.index.profile);
  // Clearing rewrites the file as an empty index and does not delete it, so the next load reports
  // "loaded" and not "miss".
  EXPECT_EQ(read(file), "{\"checksum\":\"" + checksum(Index{}) + "\",\"data\":{\"version\":1,\"profile\":null,\"entries\":[]}}");
  // A failed write is the store error of the purge.
  fs::remove(file);
  // A directory under the file's name makes the write fail. The caller of clear_file then sees an
  // AppError with a message for the user, not the IoError that write throws.
  fs::create_directory(file);
  try {
    clear_file(file);
    ADD_FAILURE() << "cleared";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CACHE_WRITE");
    EXPECT_EQ(e.message(), "本地检索缓存未能清空；请检查存储后重试");
    EXPECT_FALSE(e.retriable());
  }
}

TEST_F(SemanticIndexFile, SymbolicLinksAndMissingDirectories) {
  fs::create_directory(dir / "elsewhere");
  // The path was worked out in SetUp, before the link existed, so load and write have to look at
  // the directory themselves each time.
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache");
  EXPECT_EQ(load(file).status, "unavailable");
  try {
    // An empty Index is valid, so the link is the only reason left for the refusal.
    write(file, Index{});
    ADD_FAILURE() << "written through a link";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoKind::InvalidInput);
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // A missing database directory: a miss on load, not-found on write.
  const fs::path gone = dir / "gone" / "cache" / "semantic-v1-x.json";
  EXPECT_EQ(load(gone).status, "miss");
  try {
    write(gone, Index{});
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoKind::NotFound);
  }
}

}  // namespace
}  // namespace halvesta::agent::knowledge::semantic_index
