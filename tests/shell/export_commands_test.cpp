/*
 * Drives the export commands with dialogs whose answers are fixed in advance, then checks the
 * receipt or error that comes back and the questions that were asked. One test passes a project
 * built in memory straight to export_with_dialog; two others store rows in a database and go
 * through export_project, which looks the project up by id. Answers are used up in order, so each
 * list has to match the sequence of calls in its test. The last test covers opening a review link
 * in a browser.
 */
#include "shell/export_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/queued_dialogs.h"
#include "support/errors.h"
#include "support/project_fixture.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace halvesta::shell {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Dialogs answered from a list, recording what was asked.
class ScriptedDialogs : public platform::Dialogs {
 public:
  // Taken from the front, one for each dialog. A test must queue an answer for each dialog it
  // expects to open, because show takes front().
  std::vector<platform::DialogAnswer> answers;
  std::vector<platform::DialogRequest> asked;
  platform::DialogAnswer show(const platform::DialogRequest& r) override {
    // Recorded before the answer is taken, so cancelled dialogs count too.
    asked.push_back(r);
    platform::DialogAnswer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

class ExportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.id = "proj-1";
    project_.title = "T";
    store::Photo p;
    p.id = "a";
    p.index = 1;
    p.name = "a.jpg";
    p.thumbnailPath = (dir_.path() / "a-320.jpg").string();
    p.previewPath = (dir_.path() / "a-1400.jpg").string();
    // The project holds only the paths of the images, so the files themselves are written here.
    std::ofstream(p.thumbnailPath) << "t";
    std::ofstream(p.previewPath) << "p";
    project_.photos = {p};
    project_.sequence = {"a"};
  }
  testing::TempDir dir_{"halvesta-export-dialog"};
  store::Project project_;
};

TEST_F(ExportCommandsTest, DialogsNameTheDestination) {
  ScriptedDialogs dialogs;
  const fs::path html = dir_.path() / "p.html";
  // Five answers for five calls: csv is cancelled, print gets a file, the two sidecar exports get
  // the same folder, and json gets a network address.
  dialogs.answers = {std::nullopt, std::vector<std::string>{html.string()}, std::vector<std::string>{dir_.path()},
                     std::vector<std::string>{dir_.path()}, std::vector<std::string>{"smb://server/share"}};
  EXPECT_EQ(export_with_dialog(project_, "csv", false, dialogs), std::nullopt);
  const auto print = export_with_dialog(project_, "print", false, dialogs);
  ASSERT_TRUE(print);
  EXPECT_EQ(print->path, html.string());
  // asked[1] is the print question, as asked[0] was the csv one. The suggested name is built from
  // the id, proj-1, and not from the title, T.
  EXPECT_EQ(json::write(platform::to_json(dialogs.asked[1])),
            R"({"kind":"save","title":"导出编辑快照（选择新的文件名）","filters":[{"name":"导出文件",)"
            R"("extensions":["html"]}],"defaultName":"corvalen-proj-1.html"})");

  const auto one = export_with_dialog(project_, "sidecar", false, dialogs);
  const auto two = export_with_dialog(project_, "sidecar", false, dialogs);
  EXPECT_EQ(json::write(platform::to_json(dialogs.asked[2])),
            R"({"kind":"folder","title":"选择导出的父文件夹（将在其中新建文件夹）","filters":[],"defaultName":null})");
  ASSERT_TRUE(one && two);
  // Both exports go into the same parent folder, so they need different names.
  EXPECT_NE(one->path, two->path);
  const std::string prefix = (dir_.path() / "halvesta-sidecar-proj-1-").string();
  EXPECT_EQ(one->path.substr(0, prefix.size()), prefix);
  // The 36 characters after the prefix, the length of a UUID in text form, are what keeps the two
  // names apart.
  EXPECT_EQ(one->path.size(), prefix.size() + 36);

  EXPECT_EQ(error_of([&] { export_with_dialog(project_, "json", false, dialogs); }).code(), "INVALID_PATH");
}

TEST_F(ExportCommandsTest, FormatAndProjectAreCheckedBeforeAnyDialog) {
  store::Store store = store::Store::open(dir_.path() / "projects.sqlite");
  {
    // The lease ends with this block, so it is not held while the export runs on the same store.
    store::Lease db = store.lease();
    testing::ProjectRow old;
    old.id = "old";
    old.deleted_at = "2024-06-01T00:00:00+00:00";
    testing::insert_project(db, old);
  }
  ScriptedDialogs dialogs;
  struct Case {
    std::string project, format, code, message;
  };
  // The first case breaks two rules at once, an archived project and a capitalised format, and
  // gets the format error: the format is checked first. Case matters, since print was accepted
  // above.
  for (const Case& c : std::vector<Case>{{"old", "Print", "INVALID_INPUT", "导出格式不合法"},
                                         {"nope", "csv", "NOT_FOUND", "项目不存在"},
                                         {"old", "csv", "NOT_FOUND", "项目不存在或已归档"}}) {
    const AppError e = error_of([&] { export_project(store, dialogs, c.project, c.format, false); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_TRUE(dialogs.asked.empty());
}

// A shared copy the media policy refuses (no photos, or more than 10,000) is refused by its
// writing: its folder dialog opens and its answer is taken, nothing is made in the folder, and the
// next export takes its own answer. The estimate, which opens no dialog, refuses it at once.
TEST_F(ExportCommandsTest, ASharedCopyTheMediaPolicyRefusesTakesItsOwnDialogAnswer) {
  store::Store store = store::Store::open(dir_.path() / "projects.sqlite");
  {
    store::Lease db = store.lease();
    store::Transaction tx(db);
    for (const char* id : {"empty", "big"}) {
      testing::ProjectRow row;
      row.id = id;
      testing::insert_project(db, row);
    }
    // 10,001 photos, one more than the policy takes.
    for (int i = 0; i < 10001; ++i) {
      testing::PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "big";
      photo.import_index = i + 1;
      // 60 letters and a number from 1000 to 9999 make 64 characters, the length of a SHA-256 in
      // hex. The numbers start again at i = 9000.
      photo.content_sha256 = std::string(60, 'a') + std::to_string(1000 + i % 9000);
      testing::insert_photo(db, photo);
    }
    tx.commit();
  }
  const fs::path parent = dir_.path() / "chosen";
  fs::create_directories(parent);
  for (const std::string project : {"empty", "big"}) {
    SCOPED_TRACE(project);
    const fs::path list = dir_.path() / (project + ".csv");
    ScriptedDialogs dialogs;
    // The folder is for the refused shared copy, the file for the csv export after it. An export
    // that took too many or too few would shift the other's answer.
    dialogs.answers = {std::vector<std::string>{parent.string()}, std::vector<std::string>{list.string()}};
    const AppError e = error_of([&] { export_project(store, dialogs, project, "shared", false); });
    EXPECT_EQ(e.code(), "MEDIA_POLICY");
    EXPECT_EQ(e.message(), "共享需要 1–10000 张有效照片");
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].kind, platform::DialogKind::Folder);
    EXPECT_EQ(dialogs.answers.size(), 1u);  // the folder answer is this export's
    EXPECT_TRUE(fs::is_empty(parent));
    // The next export takes its own answer.
    const std::optional<images::exports::ExportReceipt> csv = export_project(store, dialogs, project, "csv", false);
    // The limits on the photo count belong to the shared copy: the same empty and oversized
    // projects export as csv.
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->path, list.string());
    EXPECT_TRUE(dialogs.answers.empty());

    const AppError estimate = error_of([&] { estimate_export(store, project, "shared"); });
    EXPECT_EQ(estimate.code(), "MEDIA_POLICY");
    // Still the shared and the csv question, so the estimate asked nothing.
    EXPECT_EQ(dialogs.asked.size(), 2u);
  }
}

class RefusingExportBrowser : public platform::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

TEST(ReviewLink, OpensInTheBrowserOrSaysItCouldNot) {
  testing::RecordingBrowser browser;
  open_review_link(browser, "https://review.example/r/1");
  EXPECT_EQ(browser.opened, std::vector<std::string>{"https://review.example/r/1"});
  RefusingExportBrowser refusing;
  // A false from the opener has to become an error, or the user would see nothing happen.
  const AppError e = error_of([&] { open_review_link(refusing, "https://review.example/r/1"); });
  EXPECT_EQ(e.code(), "BROWSER_OPEN_FAILED");
  EXPECT_EQ(e.message(), "无法打开系统浏览器");
}

}  // namespace
}  // namespace halvesta::shell
