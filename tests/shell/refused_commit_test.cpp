// Edits whose commit the disk refuses, through the command table as the page sends them: nothing
// of a refused edit stays in the store or beside it, the same edit sent again is applied, and the
// stored states, undo and redo agree with the store, also after a restart.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/edit_state.h"
#include "support/command_calls.h"
#include "support/faulty_disk.h"
#include "support/project_fixture.h"
#include "support/store_values.h"

namespace refused_commit_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

using Call = FaultyDisk::Call;

class RefusedCommit : public ::testing::Test {
 protected:
  RefusedCommit() {
    store::Lease db = h.backend.store.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    for (int i = 0; i < kPhotos; ++i) {
      PhotoRow photo;
      photo.id = photo_id(i);
      photo.project_id = "p";
      photo.import_index = i + 1;
      insert_photo(db, photo);
    }
  }

  static constexpr int kPhotos = 6;
  static std::string photo_id(int i) { return "ph" + std::to_string(i); }

  // A request as the page sends it, at the revision the page last saw.
  json::Value request(const json::Value& command) {
    const std::string id = "cmd-" + std::to_string(++serial_);
    return {{"commandId", id},
            {"projectId", "p"},
            {"expectedProjectRevision", revision_},
            {"idempotencyKey", "key-" + std::to_string(serial_)},
            {"causationId", nullptr},
            {"command", command}};
  }
  static json::Value rating(const std::string& photo, int value) {
    return {{"type", "SetPhotoRating"}, {"photoIds", {photo}}, {"rating", value}};
  }
  static json::Value group_command(const char* type, const std::string& group) {
    return {{"type", type}, {"transactionGroupId", group}};
  }
  // The envelope of one call; an acknowledged edit moves the revision the page sends next.
  // The page sends its edits compact and asks for their changes in place of the view.
  json::Value send(const json::Value& req, bool compact = true) {
    json::Value args = {{"request", req}, {"compact", compact}};
    if (compact) args["reply"] = "changes";
    const shell::CommandReply reply = h.call("execute_gui_command", args);
    EXPECT_TRUE(reply.ok) << CommandHarness::text(reply);
    json::Value envelope = json::parse(CommandHarness::text(reply));
    if (envelope["ok"].get<bool>()) revision_ = envelope["revision"].get<std::int64_t>();
    return envelope;
  }

  std::string scalar(const std::string& sql) { return halvesta::testing::scalar(h.backend.store, sql); }
  int stored_rating(const std::string& photo) {
    return static_cast<int>(scalar_int(h.backend.store, "SELECT rating FROM photo_decisions WHERE photo_id='" + photo + "'"));
  }
  std::int64_t stored_revision() { return scalar_int(h.backend.store, "SELECT revision FROM projects WHERE id='p'"); }

  // Each command's state before is the state after the one before it, and the last one's state
  // after is the store's.
  void expect_states_agree() {
    store::Lease db = h.backend.store.lease();
    store::Statement st = db.prepare(
        "SELECT stored_text(before_json),stored_text(after_json) FROM command_events WHERE project_id='p' ORDER BY rowid");
    std::string last_after;
    int n = 0;
    while (st.step()) {
      if (n++ > 0) {
        EXPECT_EQ(st.text_at(0), last_after) << "command " << n;
      }
      last_after = st.text_at(1);
    }
    if (n > 0) {
      EXPECT_EQ(last_after, store::encode(store::capture(db, "p")));
    }
  }

  // The top group is undone and redone, each changing the rating as it should.
  void expect_undo_and_redo(const std::string& group, const std::string& photo, int before, int after) {
    const json::Value undo = send(request(group_command("UndoCommandGroup", group)));
    ASSERT_TRUE(undo["ok"].get<bool>()) << undo.dump();
    EXPECT_EQ(undo["data"]["changed"], true);
    EXPECT_EQ(stored_rating(photo), before);
    const json::Value redo = send(request(group_command("RedoCommandGroup", group)));
    ASSERT_TRUE(redo["ok"].get<bool>()) << redo.dump();
    EXPECT_EQ(redo["data"]["changed"], true);
    EXPECT_EQ(stored_rating(photo), after);
    expect_states_agree();
  }

  FaultyDisk disk;  // before the harness: its store is opened through it
  CommandHarness h;
  std::int64_t revision_ = 1;
  int serial_ = 0;
};

TEST_F(RefusedCommit, EachFailedWriteOrSyncOfARatingLeavesNothingAndTheSameEditIsThenApplied) {
  // A second rating, counted (the first starts the stored texts): what one rating's commit writes,
  // syncs and truncates.
  ASSERT_TRUE(send(request(rating(photo_id(0), 2)))["ok"].get<bool>());
  const std::int64_t writes = FaultyDisk::count(Call::Write), syncs = FaultyDisk::count(Call::Sync),
                     truncates = FaultyDisk::count(Call::Truncate);
  ASSERT_TRUE(send(request(rating(photo_id(0), 1)))["ok"].get<bool>());
  const std::int64_t counted[] = {FaultyDisk::count(Call::Write) - writes, FaultyDisk::count(Call::Sync) - syncs,
                                  FaultyDisk::count(Call::Truncate) - truncates};
  ASSERT_GT(counted[0], 0);
  ASSERT_GT(counted[1], 0);

  struct Fault {
    Call call;
    int rc;
    const char* name;
  };
  const Fault faults[] = {{Call::Write, SQLITE_FULL, "write"},
                          {Call::Sync, SQLITE_IOERR_FSYNC, "sync"},
                          {Call::Truncate, SQLITE_IOERR_TRUNCATE, "truncation"}};
  int refused = 0, round = 0;
  for (const Fault& fault : faults) {
    for (std::int64_t nth = 1; nth <= counted[static_cast<int>(fault.call)]; ++nth) {
      SCOPED_TRACE(std::string(fault.name) + " " + std::to_string(nth));
      const std::string photo = photo_id(round % kPhotos);
      const int before = stored_rating(photo);
      const int value = before % 5 + 1;
      ++round;
      const std::int64_t revision = stored_revision();
      const json::Value req = request(rating(photo, value));
      FaultyDisk::fail_once(fault.call, nth, fault.rc);
      const json::Value first = send(req);
      FaultyDisk::fail_once(fault.call, 0, SQLITE_OK);  // a fault this edit did not reach is cleared
      if (first["ok"].get<bool>()) {
        // This edit's commit made fewer calls of the kind; it went through whole.
        EXPECT_EQ(stored_rating(photo), value);
        continue;
      }
      ++refused;
      EXPECT_EQ(first["error"]["code"], "DATABASE") << first.dump();
      EXPECT_EQ(stored_rating(photo), before);
      EXPECT_EQ(stored_revision(), revision);
      expect_states_agree();

      // The same request again: nothing of the refused one is remembered.
      const json::Value again = send(req);
      ASSERT_TRUE(again["ok"].get<bool>()) << again.dump();
      EXPECT_EQ(again["data"]["changed"], true);
      EXPECT_EQ(again["revision"], revision + 1);
      EXPECT_EQ(stored_rating(photo), value);
      const std::string group = again["data"]["transactionGroupId"].get<std::string>();
      expect_states_agree();

      h.restart();
      EXPECT_EQ(stored_rating(photo), value);
      EXPECT_EQ(stored_revision(), revision + 1);
      expect_states_agree();
      expect_undo_and_redo(group, photo, before, value);
    }
  }
  // Every write and sync of the commit was reached at least once.
  EXPECT_GE(refused, counted[0] + counted[1]);
}

TEST_F(RefusedCommit, ARefusedEditChangesNeitherTheViewNorTheSummaries) {
  // The whole view and the compact one are kept between calls; a refused edit changes neither.
  ASSERT_TRUE(send(request(rating(photo_id(1), 2)))["ok"].get<bool>());
  const std::string view = CommandHarness::text(h.call("get_project", {{"projectId", "p"}}));
  FaultyDisk::set_full(true);
  const json::Value refused = send(request(rating(photo_id(1), 4)), false);
  ASSERT_FALSE(refused["ok"].get<bool>());
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("full"), std::string::npos) << refused.dump();
  FaultyDisk::set_full(false);
  EXPECT_EQ(CommandHarness::text(h.call("get_project", {{"projectId", "p"}})), view);
  const std::string summaries = CommandHarness::text(h.call("list_projects", {{"reply", "summary"}}));
  h.restart();
  EXPECT_EQ(CommandHarness::text(h.call("get_project", {{"projectId", "p"}})), view);
  EXPECT_EQ(CommandHarness::text(h.call("list_projects", {{"reply", "summary"}})), summaries);
}

TEST_F(RefusedCommit, DiskSpaceComingAndGoingLosesNoAcknowledgedEdit) {
  std::mt19937 random(81);
  std::map<std::string, int> acknowledged;
  std::string top_group, top_photo;
  int top_before = 0, top_after = 0, refused = 0;
  const auto edit = [&](const json::Value& req, const std::string& photo, int value, int before) {
    const json::Value envelope = send(req);
    if (!envelope["ok"].get<bool>()) {
      EXPECT_EQ(envelope["error"]["code"], "DATABASE") << envelope.dump();
      ++refused;
      return false;
    }
    EXPECT_EQ(envelope["data"]["changed"], true) << envelope.dump();
    acknowledged[photo] = value;
    top_group = envelope["data"]["transactionGroupId"].get<std::string>();
    top_photo = photo;
    top_before = before;
    top_after = value;
    return true;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The disk fills: two edits are refused and kept by the page to be sent again.
    FaultyDisk::set_full(true);
    std::vector<std::pair<json::Value, std::pair<std::string, int>>> kept;
    for (int i = 0; i < 2; ++i) {
      const std::string photo = photo_id(static_cast<int>(random() % kPhotos));
      const int before = acknowledged.count(photo) ? acknowledged[photo] : 0;
      const int value = (before + 1 + static_cast<int>(random() % 5)) % 6;
      const json::Value req = request(rating(photo, value));
      EXPECT_FALSE(edit(req, photo, value, before));
      kept.push_back({req, {photo, value}});
    }
    // Some room comes back, enough for a part of a commit: one of the next writes still fails.
    FaultyDisk::set_full(false);
    FaultyDisk::fail_once(Call::Write, 1 + static_cast<std::int64_t>(random() % 40), SQLITE_FULL);
    for (int i = 0; i < 4; ++i) {
      const std::string photo = photo_id(static_cast<int>(random() % kPhotos));
      const int before = acknowledged.count(photo) ? acknowledged[photo] : 0;
      const int value = (before + 1 + static_cast<int>(random() % 5)) % 6;
      edit(request(rating(photo, value)), photo, value, before);
    }
    FaultyDisk::fail_once(Call::Write, 0, SQLITE_OK);
    // The page sends its kept edits again, each at the revision it saw last: applied now. The
    // second of two kept edits of one photo is then no change, which the page accepts too.
    for (auto& [req, what] : kept) {
      json::Value again = req;
      again["expectedProjectRevision"] = revision_;
      const int before = acknowledged.count(what.first) ? acknowledged[what.first] : 0;
      const json::Value envelope = send(again);
      ASSERT_TRUE(envelope["ok"].get<bool>()) << envelope.dump();
      EXPECT_EQ(envelope["data"]["changed"], before != what.second) << envelope.dump();
      if (before != what.second) {
        top_group = envelope["data"]["transactionGroupId"].get<std::string>();
        top_photo = what.first;
        top_before = before;
        top_after = what.second;
      }
      acknowledged[what.first] = what.second;
    }
    for (const auto& [photo, value] : acknowledged) EXPECT_EQ(stored_rating(photo), value) << photo;
  }
  EXPECT_GE(refused, 40);
  expect_states_agree();
  h.restart();
  for (const auto& [photo, value] : acknowledged) EXPECT_EQ(stored_rating(photo), value) << photo;
  expect_states_agree();
  ASSERT_FALSE(top_group.empty());
  expect_undo_and_redo(top_group, top_photo, top_before, top_after);
}

}  // namespace

}  // namespace refused_commit_test
