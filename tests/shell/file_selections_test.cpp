// The import pick and its one-time token, and the relink picker's dialog.
#include "shell/file_selections.h"

#include <gtest/gtest.h>

#include "platform/queued_dialogs.h"
#include "support/errors.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace halvesta::shell {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

class ImportPick : public ::testing::Test {
 protected:
  // The row is used twice: p1 is inserted as a live project, then the same row with another id and
  // a deletion time becomes the archived one.
  ImportPick()
      : store_(store::Store::open(dir_ / "projects.sqlite")),
        dialogs_([this](const platform::DialogRequest& r) { opened_.push_back(r); }) {
    store::Lease db = store_.lease();
    testing::ProjectRow row;
    row.id = "p1";
    testing::insert_project(db, row);
    row.id = "old";
    row.deleted_at = "2024-06-01T00:00:00+00:00";
    testing::insert_project(db, row);
  }

  // Runs the pick on the fixture's own store, registry and dialogs, so a token it returns can be
  // redeemed from selections_. Empty means the dialog was cancelled.
  std::optional<std::string> pick(const std::string& project, bool folder) {
    return choose_import(store_, selections_, dialogs_, project, folder);
  }

  // Declared first because members are built in this order and store_ opens its database inside
  // this directory.
  testing::TempDir dir_;
  store::Store store_;
  SelectionRegistry selections_;
  // Filled by the callback given to dialogs_, one request for each dialog opened.
  std::vector<platform::DialogRequest> opened_;
  platform::QueuedDialogs dialogs_;
};

TEST_F(ImportPick, FolderPickStoresOneFolderUnderATokenThatServesOnce) {
  dialogs_.push(std::vector<std::string>{"/photos/shoot"});
  const std::optional<std::string> token = pick("p1", true);
  ASSERT_TRUE(token.has_value());
  // The token has the length of a UUID in text form.
  EXPECT_EQ(token->size(), 36u);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].kind, platform::DialogKind::Folder);
  EXPECT_EQ(opened_[0].title, "选择照片，原文件只读引用");
  EXPECT_TRUE(opened_[0].filters.empty());

  // Redeeming needs both the token and the project it was issued for.
  const FileSelection taken = selections_.take_for(*token, "p1");
  EXPECT_EQ(taken.project_id, "p1");
  EXPECT_EQ(taken.paths, std::vector<fs::path>{"/photos/shoot"});
  // The first take removed the selection, so the same token with the right project now fails like
  // one that was never issued.
  const AppError again = error_of([&] { selections_.take_for(*token, "p1"); });
  EXPECT_EQ(again.code(), "PATH_NOT_AUTHORIZED");
  EXPECT_EQ(again.message(), "请先通过系统文件选择器授权照片路径");
}

TEST_F(ImportPick, FilePickKeepsTheDialogsOrderWithThePhotoFilter) {
  dialogs_.push(std::vector<std::string>{"/p/b.jpg", "/p/a.nef"});
  const std::string token = *pick("p1", false);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].kind, platform::DialogKind::OpenFiles);
  ASSERT_EQ(opened_[0].filters.size(), 1u);
  EXPECT_EQ(opened_[0].filters[0].name, "照片");
  EXPECT_EQ(opened_[0].filters[0].extensions,
            (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "tif", "tiff", "heic", "heif", "dng", "cr2", "cr3",
                                      "nef", "arw", "raf", "orf", "rw2", "raw"}));
  // b.jpg stays ahead of a.nef: the paths keep the order of the dialog's answer and are not
  // sorted.
  EXPECT_EQ(selections_.take(token)->paths, (std::vector<fs::path>{"/p/b.jpg", "/p/a.nef"}));
}

TEST_F(ImportPick, TokenOfAnotherProjectIsRefusedAndSpent) {
  dialogs_.push(std::vector<std::string>{"/p/a.jpg"});
  const std::string token = *pick("p1", false);
  // The token was issued for p1, so the message differs from the one for a used token although the
  // code is the same.
  const AppError e = error_of([&] { selections_.take_for(token, "p2"); });
  EXPECT_EQ(e.code(), "PATH_NOT_AUTHORIZED");
  EXPECT_EQ(e.message(), "文件授权不属于此项目");
  // The failed attempt removed the selection as well, so a token cannot be tried against one
  // project after another.
  EXPECT_FALSE(selections_.take(token).has_value());
}

TEST_F(ImportPick, NothingIsStoredWithoutAUsablePick) {
  // No answer is queued for these two calls, because the project is checked before a dialog opens.
  const AppError unknown = error_of([&] { pick("nope", true); });
  EXPECT_EQ(unknown.message(), "项目不存在");
  const AppError archived = error_of([&] { pick("old", true); });
  EXPECT_EQ(archived.message(), "项目不存在或已归档");
  EXPECT_TRUE(opened_.empty());  // no dialog for either

  dialogs_.push(std::nullopt);
  // Cancelling is an empty result, not an error.
  EXPECT_FALSE(pick("p1", true).has_value());
  // One remote address refuses the whole pick; the local file beside it is not kept on its own.
  dialogs_.push(std::vector<std::string>{"/p/a.jpg", "https://example.com/b.jpg"});
  const AppError remote = error_of([&] { pick("p1", false); });
  EXPECT_EQ(remote.code(), "INVALID_PATH");
  EXPECT_FALSE(remote.retriable());
}

TEST(ImportPickDialog, FailingDialogIsDialogError) {
  // Throws a plain runtime_error, not an AppError, to show that the commands translate it.
  struct Broken : platform::Dialogs {
    platform::DialogAnswer show(const platform::DialogRequest&) override { throw std::runtime_error("no display"); }
  } broken;
  testing::TempDir dir;
  store::Store store = store::Store::open(dir / "projects.sqlite");
  {
    store::Lease db = store.lease();
    testing::ProjectRow row;
    row.id = "p1";
    testing::insert_project(db, row);
  }
  SelectionRegistry selections;
  const AppError e = error_of([&] { choose_import(store, selections, broken, "p1", true); });
  EXPECT_EQ(e.code(), "DIALOG");
  // The text of the original exception is kept as the message.
  EXPECT_EQ(e.message(), "no display");
  // The relink picker translates the same failure in the same way.
  EXPECT_EQ(error_of([&] { relink_pick(broken, dir.path()); }).code(), "DIALOG");
}

TEST(RelinkPick, OneFileWithTheRelinkTitleOrNothing) {
  std::vector<platform::DialogRequest> opened;
  platform::QueuedDialogs dialogs([&](const platform::DialogRequest& r) { opened.push_back(r); });
  testing::TempDir dir;
  dialogs.push(std::nullopt);
  EXPECT_FALSE(relink_pick(dialogs, dir.path()).has_value());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, platform::DialogKind::OpenFile);
  EXPECT_EQ(opened[0].title, "重新定位原图（必须为同一文件）");
  // The relink dialog filters files as well, with a single entry.
  EXPECT_EQ(opened[0].filters.size(), 1u);

  dialogs.push(std::vector<std::string>{"relative/a.jpg"});
  // A relative path is refused by its form, before the disk matters; the absolute path below
  // passes that step and fails on the missing file.
  EXPECT_EQ(error_of([&] { relink_pick(dialogs, dir.path()); }).code(), "INVALID_PATH");
  // A picked file goes through the preparation, whose refusal is the answer.
  dialogs.push(std::vector<std::string>{(dir / "missing.jpg").string()});
  EXPECT_EQ(error_of([&] { relink_pick(dialogs, dir.path()); }).code(), "FILE_IO");
}

}  // namespace
}  // namespace halvesta::shell
