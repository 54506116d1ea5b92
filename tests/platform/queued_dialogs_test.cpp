// System dialogs answered from a queue.
#include "platform/queued_dialogs.h"

#include <gtest/gtest.h>

#include <future>

namespace queued_dialogs_test {

using namespace halvesta;
using namespace halvesta::platform;

// Answers pushed ahead of time are handed out first in, first out, with nullopt standing for a
// cancelled dialog. The callback runs for each shown request, so the titles in opened prove that
// all three dialogs opened, in order.
TEST(QueuedDialogs, AnswersInOrderAndWaitsForLateAnswers) {
  std::vector<std::string> opened;
  QueuedDialogs dialogs([&](const DialogRequest& r) { opened.push_back(r.title); });
  dialogs.push(std::vector<std::string>{"/a.jpg", "/b.jpg"});
  dialogs.push(std::nullopt);
  DialogRequest request;
  request.title = "first";
  EXPECT_EQ(dialogs.show(request), DialogAnswer(std::vector<std::string>{"/a.jpg", "/b.jpg"}));
  request.title = "second";
  EXPECT_EQ(dialogs.show(request), DialogAnswer(std::nullopt));

  // A dialog that opens before its answer waits for it.
  request.title = "third";
  // The push below may land before or after show starts on the other thread, and both orders must
  // give the same answer. The list opened is read only after waiting.get() returns, when that
  // thread's callback has finished writing to it.
  auto waiting = std::async(std::launch::async, [&] { return dialogs.show(request); });
  dialogs.push(std::vector<std::string>{"/folder"});
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), DialogAnswer(std::vector<std::string>{"/folder"}));
  EXPECT_EQ(opened, (std::vector<std::string>{"first", "second", "third"}));
}

// Close may run before or after the other thread reaches show; either way that dialog must come
// back as nullopt rather than hang.
TEST(QueuedDialogs, ClosingCancelsWaitingAndLaterDialogsAfterTheQueuedAnswers) {
  QueuedDialogs dialogs;
  auto waiting = std::async(std::launch::async, [&] { return dialogs.show({}); });
  dialogs.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), DialogAnswer(std::nullopt));
  // An answer pushed after closing is still queued and is used up first. Only the show after it,
  // finding the queue empty, is cancelled.
  dialogs.push(std::vector<std::string>{"/x"});
  EXPECT_EQ(dialogs.show({}), DialogAnswer(std::vector<std::string>{"/x"}));
  EXPECT_EQ(dialogs.show({}), DialogAnswer(std::nullopt));
}

TEST(QueuedDialogs, RequestForm) {
  DialogRequest save;
  save.kind = DialogKind::Save;
  save.title = "导出";
  save.filters = {{"JSON", {"json"}}};
  save.default_name = "corvalen-p1.json";
  // The expected text fixes the key order as well as the values, and a default name that was never
  // set must appear as null instead of being dropped.
  EXPECT_EQ(json::write(to_json(save)),
            R"({"kind":"save","title":"导出","filters":[{"name":"JSON","extensions":["json"]}],)"
            R"("defaultName":"corvalen-p1.json"})");
  DialogRequest files;
  files.kind = DialogKind::OpenFiles;
  EXPECT_EQ(json::write(to_json(files)), R"({"kind":"openFiles","title":"","filters":[],"defaultName":null})");
  files.kind = DialogKind::Folder;
  EXPECT_EQ(to_json(files)["kind"], "folder");
  files.kind = DialogKind::OpenFile;
  EXPECT_EQ(to_json(files)["kind"], "openFile");
}

TEST(QueuedDialogs, ANumberedAnswerReachesOnlyTheDialogStillWaitingUnderIt) {
  std::promise<std::uint64_t> opened;
  std::vector<std::uint64_t> closed;
  QueuedDialogs dialogs([&](const DialogRequest&, std::uint64_t number) {
                          // A promise accepts one value only, so the callback reports the first
                          // dialog and ignores later numbers.
                          if (number == 1) opened.set_value(number);
                        },
                        [&](std::uint64_t number) { closed.push_back(number); });
  DialogRequest request;
  request.title = "waiting";
  auto waiting = std::async(std::launch::async, [&] { return dialogs.show(request); });
  auto number = opened.get_future();
  ASSERT_EQ(number.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // Waiting for the number proves that the dialog is open before waiting() and answer() are
  // called; without it they could run too early and find nothing.
  const std::uint64_t first = number.get();
  EXPECT_EQ(first, 1u);
  const auto open = dialogs.waiting();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].first, first);
  EXPECT_EQ(open[0].second.title, "waiting");
  // The wrong number must leave the dialog waiting: show later returns "/picked", not
  // "/elsewhere".
  EXPECT_FALSE(dialogs.answer(first + 1, std::vector<std::string>{"/elsewhere"}));  // never opened
  EXPECT_TRUE(dialogs.answer(first, std::vector<std::string>{"/picked"}));
  ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), DialogAnswer(std::vector<std::string>{"/picked"}));
  EXPECT_EQ(closed, std::vector<std::uint64_t>{first});
  EXPECT_TRUE(dialogs.waiting().empty());
  // Once answered, a late answer to it is refused instead of waiting for the next dialog.
  EXPECT_FALSE(dialogs.answer(first, std::nullopt));
  // With no answer queued, the show below would wait forever if the queue were not closed first.
  dialogs.close();
  EXPECT_EQ(dialogs.show({}), DialogAnswer(std::nullopt));
}

}  // namespace queued_dialogs_test
