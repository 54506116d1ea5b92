// Formal project edits through halvesta-headless, as the page sends them: a project created,
// culled, rated, noted, reordered, versioned, undone and redone, with every envelope and event.
#include <gtest/gtest.h>

#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/store_values.h"
#include "support/temp_dir.h"

namespace gui_command_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

class GuiCommands : public ::testing::Test {
 protected:
  TempDir home{"halvesta-gui-commands"};
  std::filesystem::path database() const {
    return database_in(home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen");
  }

  // One "execute_gui_command" call; returns the reply line parsed, and the event lines before it.
  Value call(HarnessProcess& h, const Value& request, std::vector<Value>* events = nullptr, bool compact = false) {
    const std::int64_t id = ++calls_;
    Value line = {{"id", id}, {"cmd", "execute_gui_command"}, {"args", {{"request", request}}}};
    if (compact) line["args"]["compact"] = true;
    h.send(json::canonical(line));
    std::vector<std::string> others;
    Value reply = h.reply_to(id, &others);
    if (events) {
      events->clear();
      for (const std::string& o : others) events->push_back(json::parse(o));
    }
    return reply;
  }
  // A request with fresh ids at the given revision.
  Value request(const Value& command, std::int64_t revision) {
    ++serial_;
    return {{"commandId", "cmd-" + std::to_string(serial_)},
            {"projectId", "p"},
            {"expectedProjectRevision", revision},
            {"causationId", nullptr},
            {"idempotencyKey", "key-" + std::to_string(serial_)},
            {"command", command}};
  }
  // The envelope of a successful change; checks the revision and the two events it announces.
  Value change(HarnessProcess& h, const Value& command, std::int64_t& revision) {
    const Value r = request(command, revision);
    std::vector<Value> events;
    const Value reply = call(h, r, &events);
    const Value& env = reply["resolve"];
    EXPECT_EQ(env["ok"], true) << reply.dump();
    EXPECT_EQ(env["revision"], revision + 1) << reply.dump();
    EXPECT_EQ(events, (std::vector<Value>{
                          {{"event", "project:changed"},
                           {"payload", {{"projectId", "p"}, {"requestId", r["commandId"]}, {"revision", revision + 1}}}},
                          {{"event", "agent:task:updated"}, {"payload", {{"projectId", "p"}, {"requestId", r["commandId"]}}}},
                      }));
    ++revision;
    return env;
  }

 private:
  std::int64_t calls_ = 0;
  int serial_ = 0;
};

Value error(const std::string& code, const std::string& message, bool retryable, Value current = nullptr) {
  return {{"code", code}, {"currentRevision", current}, {"message", message}, {"retryable", retryable}};
}

}  // namespace

TEST_F(GuiCommands, AProjectFromCreationThroughUndoAndRedo) {
  std::int64_t revision = 0;
  {
    HarnessProcess h(home.path());
    const Value created = change(h, {{"type", "CreateProject"}, {"title", " 街头 "}, {"brief", "早晨"}}, revision);
    EXPECT_EQ(created["data"]["project"]["title"], "街头");
    EXPECT_EQ(revision, 1);
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
  }
  {
    // Three photos arrive as an import leaves them: undecided, and one revision more.
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    for (int i = 1; i <= 3; ++i) {
      PhotoRow photo;
      photo.id = std::string(1, char('a' + i - 1));
      photo.project_id = "p";
      photo.import_index = i;
      insert_photo(db, photo);
    }
    db.exec("UPDATE projects SET revision=2 WHERE id='p'");
    revision = 2;
  }

  HarnessProcess h(home.path());
  change(h, {{"type", "SetPhotoDecision"}, {"photoIds", {"a", "b"}}, {"status", "keep"}}, revision);
  const Value rating_request = request({{"type", "SetPhotoRating"}, {"photoIds", {"a"}}, {"rating", 5}}, revision);
  std::vector<Value> events;
  const Value rated = call(h, rating_request, &events)["resolve"];
  ++revision;
  ASSERT_EQ(events.size(), 2u);
  change(h, {{"type", "SetPhotoNote"}, {"photoId", "a"}, {"note", "逆光"}}, revision);
  const Value reordered = change(h, {{"type", "ReorderSequence"}, {"orderedPhotoIds", {"b", "a"}}}, revision);
  const Value saved = change(h, {{"type", "SaveSequenceVersion"}, {"label", "初选"}}, revision);
  EXPECT_EQ(saved["data"]["project"]["versions"][0]["photoIds"], Value::array({"b", "a"}));
  const std::string group = reordered["data"]["transactionGroupId"];
  EXPECT_EQ(saved["data"]["project"]["history"]["undoGroupId"], group);  // saving is not undoable

  const Value undone = change(h, {{"type", "UndoCommandGroup"}, {"transactionGroupId", group}}, revision);
  EXPECT_EQ(undone["data"]["project"]["sequence"], Value::array({"a", "b"}));
  EXPECT_EQ(undone["data"]["project"]["history"]["redoGroupId"], group);
  const Value redone = change(h, {{"type", "RedoCommandGroup"}, {"transactionGroupId", group}}, revision);
  EXPECT_EQ(redone["data"]["project"]["sequence"], Value::array({"b", "a"}));
  EXPECT_EQ(revision, 9);

  // Refusals: each answers the failure envelope and announces nothing.
  Value r = request({{"type", "UndoCommandGroup"}, {"transactionGroupId", rated["data"]["transactionGroupId"]}},
                    revision);
  Value reply = call(h, r, &events);
  EXPECT_EQ(reply["resolve"], (Value{{"data", nullptr},
                                     {"error", error("HISTORY_CONFLICT", "只能撤销或重做当前历史栈顶", false)},
                                     {"ok", false},
                                     {"requestId", r["commandId"]},
                                     {"revision", nullptr}}));
  EXPECT_TRUE(events.empty());
  r = request({{"type", "RedoCommandGroup"}, {"transactionGroupId", group}}, revision);
  EXPECT_EQ(call(h, r)["resolve"]["error"], error("HISTORY_CONFLICT", "只能撤销或重做当前历史栈顶", false));

  r = request({{"type", "SetPhotoRating"}, {"photoIds", {"a"}}, {"rating", 1}}, revision);
  r["commandId"] = std::string(161, 'x');
  reply = call(h, r);
  EXPECT_EQ(reply["resolve"]["error"], error("INVALID_INPUT", "命令标识需为 1–160 字", false));
  EXPECT_EQ(reply["resolve"]["requestId"], r["commandId"]);

  // The same request again: the first receipt, announced again.
  reply = call(h, rating_request, &events);
  EXPECT_EQ(reply["resolve"], rated);
  EXPECT_EQ(events.size(), 2u);
  // The same key under a new command id: the first request's receipt.
  r = rating_request;
  r["commandId"] = "another-id";
  reply = call(h, r);
  EXPECT_EQ(reply["resolve"]["requestId"], "another-id");
  EXPECT_EQ(reply["resolve"]["data"], rated["data"]);
  // The same id with other content.
  r = rating_request;
  r["command"]["rating"] = 4;
  EXPECT_EQ(call(h, r)["resolve"]["error"], error("IDEMPOTENCY_CONFLICT", "命令 ID 或幂等键已用于不同请求", false));
  // A stale revision.
  r = request({{"type", "SetPhotoRating"}, {"photoIds", {"b"}}, {"rating", 2}}, 3);
  reply = call(h, r);
  EXPECT_EQ(reply["resolve"]["error"], error("REVISION_CONFLICT", "项目已在另一窗口更新，请重新加载后再操作", true, 9));
  EXPECT_EQ(reply["resolve"]["revision"], 9);
  // The same rating again: unchanged, audited, silent.
  r = request({{"type", "SetPhotoRating"}, {"photoIds", {"a"}}, {"rating", 5}}, revision);
  reply = call(h, r, &events, true);
  EXPECT_EQ(reply["resolve"]["data"]["changed"], false);
  EXPECT_EQ(reply["resolve"]["data"]["transactionGroupId"], nullptr);
  EXPECT_EQ(reply["resolve"]["revision"], 9);
  EXPECT_TRUE(events.empty());
  for (const Value& event : reply["resolve"]["data"]["project"]["events"]) EXPECT_EQ(event["contextJson"], "{}");

  // A request the reader refuses gets no envelope.
  r = request({{"type", "ArchiveProject"}}, revision);
  r.erase("causationId");
  reply = call(h, r);
  ASSERT_TRUE(reply.contains("reject")) << reply.dump();
  EXPECT_EQ(reply["reject"], "invalid args `request` for command `execute_gui_command`: missing field `causationId`");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();

  // One audit row per command that reached the end (creation, eight changes, the unchanged one).
  store::Store s = store::Store::open(database());
  EXPECT_EQ(scalar(s, "SELECT revision FROM projects WHERE id='p'"), "9");
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM command_events WHERE project_id='p'"), "9");
  EXPECT_EQ(scalar(s, "SELECT COUNT(*) FROM decision_events WHERE project_id='p'"), "8");
}

// Forty ratings sent at once on one input, each made at the same revision: one is stored, and each
// other is refused as a conflict with the revision the first one made, nothing of it written.
TEST_F(GuiCommands, RatingsSentAtOnceAreRefusedForTheChangeThatCameFirst) {
  {
    std::filesystem::create_directories(database().parent_path());
    store::Store s = store::Store::open(database());
    store::Lease db = s.lease();
    ProjectRow project;
    project.id = "p";
    insert_project(db, project);
    for (int i = 1; i <= 40; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i;
      insert_photo(db, photo);
    }
  }
  HarnessProcess h(home.path());
  std::string lines;
  for (int i = 1; i <= 40; ++i) {
    const Value r = request({{"type", "SetPhotoRating"}, {"photoIds", {"ph" + std::to_string(i)}}, {"rating", 3}}, 1);
    lines += json::canonical(Value{{"id", i}, {"cmd", "execute_gui_command"}, {"args", {{"request", r}}}}) + "\n";
  }
  lines.pop_back();
  h.send(lines);
  // The replies come as each ends, in any order.
  std::vector<Value> replies;
  while (replies.size() < 40) {
    const std::optional<std::string> line = h.line();
    ASSERT_TRUE(line) << replies.size() << " replies";
    Value v = json::parse(*line);
    if (v.contains("resolve")) replies.push_back(std::move(v["resolve"]));
  }
  int stored = 0;
  for (const Value& env : replies) {
    if (env["ok"] == true) {
      ++stored;
      continue;
    }
    EXPECT_EQ(env["error"], error("REVISION_CONFLICT", "项目已在另一窗口更新，请重新加载后再操作", true, 2))
        << env.dump();
  }
  EXPECT_EQ(stored, 1);
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace gui_command_test
