// A store operation a full disk stops (SQLite's "database or disk is full", here brought on by a
// page limit on the connection) is told as a full disk: which disk, what it has left, that nothing
// was kept and that it can be tried again; it is retriable, and once there is room the same
// operation goes through.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "store/database_files.h"
#include "store/db.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace full_disk_test {

using namespace halvesta;
using namespace halvesta::store;
using halvesta::testing::scalar;
using halvesta::testing::TempDir;

TEST(StoreFullDisk, AWriteAFullDiskStopsIsToldAsOneAndGoesThroughOnceThereIsRoom) {
  struct Case {
    const char* name;
    void (*write)(Lease&);
  };
  const Case cases[] = {
      {"an autocommit insert", [](Lease& db) { db.exec("INSERT INTO t VALUES (randomblob(200000))"); }},
      {"a transaction's commit",
       [](Lease& db) {
         Transaction tx(db);
         db.prepare("INSERT INTO t VALUES (?)").bind_blob(1, std::string(200000, 'x')).run();
         tx.commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("halvesta-full");
    Store store = Store::open_pool(root / kDatabaseFileName);
    store.lease().exec("CREATE TABLE t(x)");
    const std::string pages = scalar(store, "PRAGMA page_count");
    {
      Lease db = store.lease();
      db.exec("PRAGMA max_page_count=" + pages);
      try {
        c.write(db);
        ADD_FAILURE() << "written";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "DATABASE");
        EXPECT_TRUE(e.retriable());
        EXPECT_TRUE(is_full_disk(e)) << e.message();
        EXPECT_TRUE(e.message().starts_with("本地数据库操作失败：磁盘空间不足（No space left on device）：数据文件夹 " +
                                            root.path().string() + " 所在的磁盘只剩 "))
            << e.message();
        EXPECT_NE(e.message().find(" 可用，这次操作没有执行，什么也没有保存；腾出空间后可以再试一次（error returned from "
                                   "database: (code: 13) database or disk is full）"),
                  std::string::npos)
            << e.message();
      }
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), "0");
      db.exec("PRAGMA max_page_count=1073741823");
      c.write(db);
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM t"), "1");
    }
  }
}

TEST(StoreFullDisk, AFullDiskIsKnownByItsErrorNumberNotByItsText) {
  struct Case {
    AppError error;
    bool full;
  };
  const Case cases[] = {
      {AppError::os_error(ENOSPC), true},
      {AppError::os_error(EDQUOT), true},
      {AppError::os_error(EIO), false},
      // Texts that only look like one: a photo's note, another failure's words.
      {AppError("DATABASE", "本地数据库操作失败：database: (code: 13) database or disk is full"), false},
      {AppError::file_io("No space left on device (os error 28)"), false},
      {AppError("MIGRATION", "x").with_error_number(ENOSPC), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_full_disk(c.error), c.full) << c.error.message();
}

// A size is named in the unit that shows it: a worklist's room is a few kB, which "0.0 MB" hides.
TEST(StoreFullDisk, SizesAreNamedInTheUnitThatShowsThem) {
  const std::pair<std::uintmax_t, const char*> cases[] = {
      {0, "0.0 kB"},          {40, "0.0 kB"},          {160, "0.2 kB"},        {12'345, "12.3 kB"},
      {999'949, "999.9 kB"}, {999'950, "1.0 MB"},     {6'400'000, "6.4 MB"},  {1'234'567'890, "1234.6 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

}  // namespace full_disk_test
