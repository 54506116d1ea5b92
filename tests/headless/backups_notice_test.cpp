// The pre-upgrade backups beside the store are named at every start: how many, what they take,
// where, and that the user may remove them; the start removes none of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/files.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace backups_notice_test {

using namespace halvesta;
using namespace halvesta::testing;

TEST(BackupsNotice, EveryStartNamesTheBackupsBesideTheStoreAndKeepsThem) {
  TempDir home("halvesta-backups-notice");
  const std::filesystem::path root = home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen";
  std::filesystem::create_directories(root);
  const std::string notice = "升级前备份：数据文件夹 " + root.string() + " 中有 ";
  {
    // A store and no backup: no notice.
    HarnessProcess h(home.path());
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    EXPECT_EQ(h.error_output().find(notice), std::string::npos) << h.error_output();
  }
  const std::string a = "projects.backup-before-v33-a.sqlite", b = "projects.backup-before-v35-b.sqlite";
  write_file(root / a, std::string(1'500'000, 'a'));
  write_file(root / b, std::string(700'000, 'b'));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    HarnessProcess h(home.path());
    h.close_input();
    h.rest();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
    const std::string err = h.error_output();
    const std::size_t at = err.find(notice);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_TRUE(line.starts_with(notice + "2 个，共 2.2 MB（程序不会删除它们；")) << line;
    EXPECT_NE(line.find(a), std::string::npos) << line;
    EXPECT_NE(line.find(b), std::string::npos) << line;
    EXPECT_TRUE(std::filesystem::exists(root / a) && std::filesystem::exists(root / b));
  }
}

}  // namespace backups_notice_test
