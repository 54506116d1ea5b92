// Editorial history, revert and discussion through halvesta-headless, over a draft board written
// into the store as the board tools write it: comments and resolutions, the merge and its revert
// as "canvas_execute" commands, and the three reads with their refusals; the frozen review of a
// child draft beside its revision, over delegation rows written as the delegation writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/uuid.h"
#include "bridges/revision_observations.h"
#include "harness_process.h"
#include "platform/image_codecs.h"
#include "platform/paths.h"
#include "review/draft_fixture.h"
#include "store/db.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "vision/observations/observations.h"
#include "vision/observations/upload_compress.h"

namespace editorial_history_test {

using namespace halvesta;
using namespace halvesta::testing;
using halvesta::testing::review_fixture::node;
namespace fs = std::filesystem;

namespace {

// Writes the starting boards straight into the store, then starts the harness on the same home
// directory and talks to it in JSON requests matched to replies by id. Tests that need rows no
// command here writes open the same database file themselves. Most helpers build on call():
// resolved() expects success, rejected() gives the refusal as text, and execute() wraps one canvas
// operation in a command.
class EditorialHarness : public ::testing::Test {
 protected:
  // Both the fixture and the tests open the database through this path, and it lies under the home
  // directory handed to the harness, so they share one file.
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }

  // Source: a and b; the draft moves b.
  void SetUp() override {
    // Creates the data root along with its "cache" directory, before the store opens a database
    // file there.
    fs::create_directories(data_root() / "cache");
    store::Store store = store::Store::open(database_in(data_root()));
    {
      // The inner block gives the lease back before the store is closed below.
      store::Lease db = store.lease();
      // "q" owns nothing; it is there so that a board of "p" can be asked for under the wrong
      // project.
      for (const char* id : {"p", "q"}) {
        ProjectRow project;
        project.id = id;
        insert_project(db, project);
      }
      insert_task(db, "t");
      insert_board(db, {.id = source, .project_id = "p", .state = "official"});
      for (canvas::CanvasNode n : {node("a", 0, 0), node("b", 400, 0)}) {
        n.boardId = source;
        review::write_node(db, source, n.id, &n);
      }
      // The draft's copies carry the source ids with a "d-" prefix, which is why the next
      // statement finds b's copy as 'd-b'. Moving it from x=400 to x=450 gives the comparison the
      // change that the merge test adopts and then reverts.
      review_fixture::fork_draft(db, "p", "t", source, draft);
      db.exec("UPDATE canvas_nodes SET x=450 WHERE id='d-b'");
    }
    store.close();
    // Started last, after the store is closed, so the harness finds the finished boards when it
    // opens the database.
    process = std::make_unique<HarnessProcess>(home.path());
  }

  // A task of project "p" whose drafts wait for review.
  static void insert_task(store::Lease& db, const std::string& id) {
    // The state matters: comments are accepted while the task is 'review_ready', and
    // WaitingTaskTakesNoComment changes just this column to have them refused.
    db.prepare("INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
               "state,reason,budget_json,usage_json,created_at,updated_at) VALUES(?,'p','g',1,'[]','[]',1,"
               "'review_ready','r','{}','{}','x','x')")
        .bind(1, id)
        .run();
  }
  // Blocks until the reply with this request's id arrives. Ids count up from 1 and are not reused
  // within a test, so a reply cannot be taken for that of an earlier request.
  json::Value call(const std::string& cmd, const json::Value& args) {
    const std::int64_t id = ++next_id;
    process->send(json::canonical(json::Value{{"id", id}, {"cmd", cmd}, {"args", args}}));
    return process->reply_to(id);
  }
  // Uses EXPECT, so a refusal marks the test failed but lets it go on with a null value. The
  // caller may then see follow-on failures; the first one shows the whole reply.
  json::Value resolved(const std::string& cmd, const json::Value& args) {
    const json::Value r = call(cmd, args);
    EXPECT_TRUE(r.contains("resolve")) << json::canonical(r);
    return r.contains("resolve") ? r["resolve"] : json::Value();
  }
  // Gives "CODE message" for a refusal. A reply that was not refused comes back as its full JSON,
  // so a failed comparison shows what the harness answered instead.
  static std::string refusal(const json::Value& reply) {
    if (!reply.contains("reject")) return json::canonical(reply);
    return reply["reject"]["code"].get<std::string>() + " " + reply["reject"]["message"].get<std::string>();
  }
  std::string rejected(const std::string& cmd, const json::Value& args) { return refusal(call(cmd, args)); }
  // Sends a command with a single operation. The command id and idempotency key are new on each
  // call, so sending the same operation twice makes two commands and not a repeat of one. `base`
  // is the revision of `board` the command builds on. A caller passes `op` when it needs to know
  // the operation's id afterwards; otherwise the default is evaluated anew for each call.
  json::Value execute(const std::string& board, std::int64_t base, const std::string& type, const json::Value& data,
                      const std::string& op = base::uuid_v4()) {
    return call("canvas_execute",
                {{"request",
                  {{"schemaVersion", 3},
                   {"commandId", base::uuid_v4()},
                   {"idempotencyKey", base::uuid_v4()},
                   {"projectId", "p"},
                   {"boardId", board},
                   {"baseRevision", base},
                   {"operations", json::Value::array({{{"opId", op}, {"action", {{"type", type}, {"data", data}}}}})}}}});
  }
  json::Value comparison() { return resolved("canvas_comparison", {{"projectId", "p"}, {"boardId", draft}}); }
  // Asks the harness each time instead of remembering a number, so it costs one request and is up
  // to date.
  std::int64_t draft_revision() { return comparison()["draft"]["revision"]; }
  // Reads the draft's revision first and uses it both as the command's base and as the revision
  // commented on. A null `thread` starts a new thread, and a null changeId leaves the comment on
  // the draft as a whole.
  json::Value comment(const std::string& body, const json::Value& thread = nullptr,
                      const std::string& op = base::uuid_v4()) {
    const std::int64_t rev = draft_revision();
    return execute(draft, rev, "AddEditorialComment",
                   {{"draftId", draft}, {"draftRevision", rev}, {"changeId", nullptr}, {"threadId", thread},
                    {"body", body}},
                   op);
  }
  // Entries of `extra` are added last, so they replace a default of the same name. Returns the raw
  // reply; the caller picks "resolve" or the refusal.
  json::Value discussion(const json::Value& extra = json::Value::object()) {
    json::Value args{{"projectId", "p"}, {"draftId", draft}, {"revision", draft_revision()}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return call("canvas_editorial_discussion", args);
  }

  // Declared before `process` on purpose: members are destroyed in reverse order, so the harness
  // goes before the directory it works in.
  TempDir home;
  std::string source = base::uuid_v4();
  std::string draft = base::uuid_v4();
  std::unique_ptr<HarnessProcess> process;
  std::int64_t next_id = 0;
};

TEST_F(EditorialHarness, DiscussionThreadsPagesAndRefusals) {
  // A draft nobody has commented on gives an empty page with cursor 0, not a refusal.
  const json::Value empty = discussion()["resolve"];
  EXPECT_EQ(empty["messages"], json::Value::array());
  EXPECT_EQ(empty["totalMessages"], 0);
  EXPECT_EQ(empty["cursor"], 0);
  EXPECT_EQ(empty["nextOffset"], nullptr);

  // The operation id of a comment that opens a thread serves as the thread's id, so choosing it
  // here lets the test reply to the thread and resolve it later.
  const std::string root = base::uuid_v4();
  ASSERT_TRUE(comment("整体的节奏？", nullptr, root).contains("resolve"));
  // Together with the root and the reply this makes 1 + 29 + 1 = 31 messages, one more than a page
  // of 30, so the reply lands alone on the second page.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(comment("m" + std::to_string(i)).contains("resolve"));
  ASSERT_TRUE(comment("回复", root).contains("resolve"));
  const std::int64_t rev = draft_revision();
  // Resolved, reopened, resolved again: the last state has to win, and none of the three steps may
  // count as a message in the total of 31.
  for (const bool state : {true, false, true})
    ASSERT_TRUE(execute(draft, rev, "ResolveEditorialThread",
                        {{"draftId", draft}, {"draftRevision", rev}, {"threadId", root}, {"resolved", state}})
                    .contains("resolve"));
  // Comments leave the draft's revision as it was.
  EXPECT_EQ(draft_revision(), rev);

  const json::Value first = discussion()["resolve"];
  EXPECT_EQ(first["messages"].size(), 30u);
  EXPECT_EQ(first["nextOffset"], 30);
  EXPECT_EQ(first["totalMessages"], 31);
  EXPECT_EQ(first["messages"][0]["resolved"], true);
  // The first page's cursor is handed back with the offset, so the second page continues the same
  // reading of the discussion.
  const json::Value second = discussion({{"offset", 30}, {"cursor", first["cursor"]}})["resolve"];
  ASSERT_EQ(second["messages"].size(), 1u);
  EXPECT_EQ(second["nextOffset"], nullptr);
  const json::Value& reply = second["messages"][0];
  // The root is on the other page, so the reply has to bring the root's text and the thread's
  // resolved state with it.
  EXPECT_EQ(reply["threadId"], root);
  EXPECT_EQ(reply["rootBody"], "整体的节奏？");
  EXPECT_EQ(reply["changeId"], nullptr);
  EXPECT_EQ(reply["isReply"], true);
  EXPECT_EQ(reply["resolved"], true);

  // The limit counts characters, not storage units. 1000 of these emoji are 4000 bytes in UTF-8
  // and 2000 units in UTF-16, and they are accepted; one more is refused.
  std::string emoji;
  for (int i = 0; i < 1000; ++i) emoji += "😀";
  EXPECT_TRUE(comment(emoji).contains("resolve"));
  EXPECT_EQ(refusal(comment(emoji + "😀")), "VALIDATION_ERROR 请为当前建议填写有效的批注意见");
  // The thread was left resolved by the loop above, so a reply is refused until it is reopened.
  EXPECT_EQ(refusal(comment("r", root)), "CONFLICT 请先重新打开这条批注，再继续回复");
  // The command's base revision is current and only the draftRevision inside the data is one
  // behind, so the refusal comes from the data's own revision check.
  EXPECT_EQ(refusal(execute(draft, rev, "AddEditorialComment",
                            {{"draftId", draft}, {"draftRevision", rev - 1}, {"body", "x"}})),
            "REVISION_CONFLICT 方案已更新，请重新查看后讨论");

  // Builds its arguments itself because discussion() fills in the current revision, and these
  // cases need a wrong one.
  const auto read = [&](std::int64_t revision, const json::Value& extra) {
    json::Value args{{"projectId", "p"}, {"draftId", draft}, {"revision", revision}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    return rejected("canvas_editorial_discussion", args);
  };
  EXPECT_EQ(read(0, json::Value::object()), "VALIDATION_ERROR 请重新打开要讨论的方案");
  EXPECT_EQ(read(rev + 1, json::Value::object()), "NOT_FOUND 这份方案的讨论不存在");
  EXPECT_EQ(read(rev, {{"offset", 5001}}), "VALIDATION_ERROR 讨论页码无效");
}

TEST_F(EditorialHarness, WaitingTaskTakesNoComment) {
  // Ends the running harness before the test edits the database, and a new one is started
  // afterwards, so the changed state is there from its start.
  process.reset();
  {
    store::Store store = store::Store::open(database_in(data_root()));
    // The lease is a temporary, given back at the end of this statement and so before close().
    store.lease().exec("UPDATE agent_tasks SET state='needs_input'");
    store.close();
  }
  process = std::make_unique<HarnessProcess>(home.path());
  // comment() first reads the comparison, which still has to work in this state; only adding the
  // comment is refused.
  EXPECT_EQ(refusal(comment("x")), "CONFLICT 请等方案生成完成后再添加意见");
}

TEST_F(EditorialHarness, MergeHistoryRevertAndUndo) {
  const json::Value c = comparison();
  // The selection names the revisions of both the draft and the target board, so it is tied to the
  // boards as they were compared. The same value goes into the simulation and into the command
  // that applies it.
  const json::Value sel{{"draftId", draft},
                        {"draftRevision", c["draft"]["revision"]},
                        {"targetBoardId", source},
                        {"expectedTargetRevision", c["currentSourceRevision"]},
                        {"selectedChangeIds", {c["changes"][0]["id"]}}};
  // Applying needs the simulationId from this answer, so the simulation has to come first.
  const json::Value sim = resolved("canvas_simulate_merge", {{"projectId", "p"}, {"selection", sel}});
  const std::int64_t target = c["currentSourceRevision"];
  const json::Value adopted =
      execute(source, target, "ApplyEditorialChanges", {{"selection", sel}, {"simulationId", sim["simulationId"]}});
  ASSERT_TRUE(adopted.contains("resolve")) << json::canonical(adopted);
  // The id of the adopting command is the handle for all that follows: the history lists the merge
  // under it, and a revert names it.
  const std::string merge = adopted["resolve"]["commandId"];

  const json::Value history = resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["commandId"], merge);
  EXPECT_EQ(history[0]["draftId"], draft);
  EXPECT_EQ(history[0]["changeCount"], 1);
  EXPECT_EQ(history[0]["nodeTypes"], json::Value::array({"text"}));
  // No entry lies before 0, which gives an empty list and not a refusal.
  EXPECT_EQ(resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}, {"before", 0}}),
            json::Value::array());
  EXPECT_EQ(rejected("canvas_editorial_history", {{"projectId", "q"}, {"boardId", source}}), "NOT_FOUND 画布不存在");

  const json::Value args{{"projectId", "p"}, {"boardId", source}, {"commandId", merge}};
  // A preview changes nothing on the board. It shows b back at x=400, where it stood before the
  // merge moved it to 450.
  const json::Value preview = resolved("canvas_simulate_revert", args);
  EXPECT_EQ(preview["canApply"], true);
  EXPECT_EQ(preview["mergedNodes"][1]["x"], 400.0);
  // The same state gives the same simulationId, so previewing again does not make an earlier
  // preview useless for confirming.
  EXPECT_EQ(resolved("canvas_simulate_revert", args)["simulationId"], preview["simulationId"]);
  const std::int64_t now = preview["targetRevision"];
  // An id other than the preview's is refused and leaves the board's revision alone: the real
  // revert below still uses the same base, `now`.
  EXPECT_EQ(refusal(execute(source, now, "RevertEditorialChanges",
                            {{"mergeCommandId", merge}, {"simulationId", std::string(64, '0')}})),
            "CONFLICT 撤回预览已变化，请重新查看后确认");
  const json::Value reverted =
      execute(source, now, "RevertEditorialChanges", {{"mergeCommandId", merge}, {"simulationId", preview["simulationId"]}});
  ASSERT_TRUE(reverted.contains("resolve")) << json::canonical(reverted);
  const std::string revert = reverted["resolve"]["commandId"];
  json::Value listed = resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}});
  // Newest first: entry 0 is the revert, marked as a compensation, and entry 1 is the merge, now
  // marked compensated.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["isCompensation"], true);
  EXPECT_EQ(listed[1]["compensated"], true);
  // A merge can be taken back once, and the revert is itself no merge, so neither command id can
  // be reverted now.
  EXPECT_EQ(rejected("canvas_simulate_revert", args), "CONFLICT 这次采纳已撤回，无需再次撤回");
  EXPECT_EQ(rejected("canvas_simulate_revert", {{"projectId", "p"}, {"boardId", source}, {"commandId", revert}}),
            "NOT_FOUND 找不到这次采纳记录");

  // Canvas undo of the revert: the merge can be reverted again.
  ASSERT_TRUE(execute(source, now + 1, "Undo", {{"boardId", source}}).contains("resolve"));
  // The undo was sent on `now + 1` because the revert raised the revision by one. Undoing removes
  // no history: the revert stays listed as undone, and the merge counts as not compensated again.
  listed = resolved("canvas_editorial_history", {{"projectId", "p"}, {"boardId", source}});
  EXPECT_EQ(listed[0]["undone"], true);
  EXPECT_EQ(listed[1]["compensated"], false);
  EXPECT_EQ(resolved("canvas_simulate_revert", args)["canApply"], true);
}

TEST_F(EditorialHarness, RevisionContextOfADraftWithoutFrozenReview) {
  // A draft that exists but was never delegated from a reviewed one answers null, whereas an
  // unknown draft is refused.
  EXPECT_EQ(resolved("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", draft}}), nullptr);
  EXPECT_EQ(rejected("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", "unknown"}}),
            "NOT_FOUND 这份方案不存在");
  // The offset is checked even though this draft has nothing to page through.
  EXPECT_EQ(rejected("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", draft}, {"offset", 5001}}),
            "VALIDATION_ERROR 页码无效");
}

// A child draft delegated from the draft with its review frozen: 75 decisions, 10 observations of
// photos as they are now, and the draft's discussion up to the cursor (40 of 41 comments), paged by
// 30; then the checks of the frozen body against its delegation and of its lineage.
TEST_F(EditorialHarness, RevisionContextOfAChildDraftShowsTheFrozenReview) {
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(comment("m" + std::to_string(i)).contains("resolve"));
  // Opens its own store on the database while the harness is running, and reads the first column
  // of the first row as text, hence the CAST in the query below.
  const auto scalar = [&](const std::string& sql) {
    store::Store s = store::Store::open_pool(database_in(data_root()));
    store::Lease db = s.lease();
    auto st = db.prepare(sql);
    st.require_row();
    return st.text_at(0);
  };
  // Taken after the 40th comment and before the 41st. The later comment gets a higher rowid, so it
  // lies beyond the cursor and must not show up in the frozen discussion.
  const std::int64_t cursor = std::stoll(scalar("SELECT CAST(MAX(rowid) AS TEXT) FROM canvas_command_events"));
  ASSERT_TRUE(comment("after the delegation").contains("resolve"));
  const std::int64_t revision = draft_revision();

  // Ten photos now: 0–6 as observed; 7's original changed since; 8 observed from other pixels;
  // 9 observed with no upload digest recorded.
  const fs::path previews = home.path() / "previews";
  fs::create_directories(previews);
  std::vector<agent::revision_observations::RevisionObservation> frozen_list;
  {
    store::Store store = store::Store::open_pool(database_in(data_root()));
    store::Lease db = store.lease();
    for (int i = 0; i < 10; ++i) {
      // Each photo is one flat grey, 20 times its index (0 to 180, which fits a byte), so the
      // previews differ from one another.
      platform::Image image;
      image.width = 160;
      image.height = 120;
      image.data.assign(std::size_t{image.width} * image.height * 3, static_cast<std::uint8_t>(20 * i));
      const fs::path preview = previews / ("ph" + std::to_string(i) + ".jpg");
      // The stream is a temporary: it is closed at the end of this statement, so the file is
      // complete when compress_profile reads it below.
      std::ofstream(preview, std::ios::binary) << platform::encode_jpeg(image, 85);
      PhotoRow row;
      row.id = "ph" + std::to_string(i);
      row.project_id = "p";
      row.import_index = i + 1;
      row.filename = row.id + ".jpg";
      // 63 zeros and one digit make the 64 characters of a SHA-256 in hex; this holds only while
      // the index has a single digit.
      row.content_sha256 = std::string(63, '0') + std::to_string(i);
      row.preview_path = preview.string();
      insert_photo(db, row);
      agent::revision_observations::RevisionObservation o;
      o.photoId = row.id;
      o.photoHash = row.content_sha256;
      // The digest is that of the upload made from the preview, not of the preview file, so it
      // matches as long as the same file compresses to the same bytes. Photos 8 and 9 then get a
      // foreign digest and none.
      o.previewSha256 = agent::compress_profile(preview, false).sha256;
      if (i == 8) o.previewSha256 = std::string(64, 'f');
      if (i == 9) o.previewSha256.reset();
      // Says "verified" for 8 and 9 as well: it is the frozen statement, and the answer has to
      // report the present state in a separate field.
      o.pixelVersionAtDelegation = "verified";
      o.modelId = "deepseek-flash";
      o.promptVersion = std::string(agent::observations::kPageTierPrompt) + "@1";
      o.taskId = "t";
      o.callId = "c" + std::to_string(i);
      o.visibleFacts = {"雾中的树 " + std::to_string(i)};
      o.interpretation = "读作清晨";
      o.uncertainty = "光线";
      o.matchedAtDelegation = true;
      frozen_list.push_back(o);
    }
    // Done after the observation took the old hash. The preview file stays as it was, so photo 7
    // ends with matching pixels but a different original.
    db.exec("UPDATE photos SET content_sha256='" + std::string(64, 'e') + "' WHERE id='ph7'");
  }

  // The delegation: the child draft's task, its continuation, the frozen body and the lineage.
  const json::Value parent{{"kind", "board"}, {"id", draft}, {"revision", revision}};
  json::Value body{{"parent", parent}, {"parentTitle", "上一版"}, {"reviewCursor", cursor}};
  body["decisions"] = json::Value::array();
  // 75 decisions fill two pages of 30 and leave 15 for a third. Even ones are accepted, odd ones
  // rejected.
  for (int i = 0; i < 75; ++i)
    body["decisions"].push_back({{"changeId", "c" + std::to_string(i)},
                                 {"nodeType", "photo"},
                                 {"kind", "change"},
                                 {"decision", i % 2 ? "rejected" : "accepted"},
                                 {"fieldDecisions", json::Value::object()}});
  body["observations"] = json::Value::array();
  for (const auto& o : frozen_list) body["observations"].push_back(agent::revision_observations::to_json(o));
  const std::string child = base::uuid_v4();
  store::Store store = store::Store::open_pool(database_in(data_root()));
  const auto write = [&](const std::string& sql, const std::vector<std::string>& values) {
    store::Lease db = store.lease();
    auto st = db.prepare(sql);
    for (std::size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i + 1), values[i]);
    st.run();
  };
  {
    // This lease is given back at the end of the block, before write() takes one of its own.
    store::Lease db = store.lease();
    insert_task(db, "tc");
    insert_board(db, {.id = child, .project_id = "p", .owning_task_id = "tc"});
  }
  write("INSERT INTO board_draft_tasks(board_id,task_id,created_at) VALUES(?,'tc','2026-01-02T10:00:00+00:00')", {child});
  // The continuation holds the fingerprint of the frozen body. This ties the two messages
  // together: changing the body later without this digest makes the read fail, as the end of the
  // test shows.
  const json::Value continuation{{"reference", parent},
                                 {"parentTaskId", "t"},
                                 {"snapshotSha256", std::string(64, 'b')},
                                 {"reviewCursor", {{"cursor", cursor}}},
                                 {"reviewContextSha256", store::fingerprint(body)}};
  const std::string message = "INSERT INTO task_messages(task_id,kind,body,created_at) VALUES('tc',?,?,'2026-01-02T10:00:00Z')";
  write(message, {"creative_continuation", json::canonical(continuation)});
  write(message, {"creative_review_context", json::write(json::Ordered(body))});
  const std::string lineage = json::canonical(json::Value{{"childId", child},
                                                          {"kind", "board"},
                                                          {"parent", parent},
                                                          {"parentTaskId", "t"},
                                                          {"parentSnapshotSha256", std::string(64, 'b')}});
  // Kept as a string because the same step is inserted a second time at the end of the test.
  const std::string step = "INSERT INTO agent_steps(task_id,kind,body_json,summary,created_at) VALUES('tc','draft_lineage',?,'',"
                           "'2026-01-02T10:00:00Z')";
  write(step, {lineage});

  const auto page = [&](std::int64_t offset) {
    return resolved("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", child}, {"offset", offset}});
  };
  const json::Value first = page(0);
  EXPECT_EQ(first["draftId"], child);
  EXPECT_EQ(first["parent"], parent);
  EXPECT_EQ(first["parentTitle"], "上一版");
  EXPECT_EQ(first["hasEarlier"], false);
  EXPECT_EQ(first["totalDecisions"], 75);
  EXPECT_EQ(first["totalObservations"], 10);
  EXPECT_EQ(first["decisions"].size(), 30u);
  EXPECT_EQ(first["decisions"][1], body["decisions"][1]);
  const json::Value& talk = first["discussion"];
  // 40 and not 41: the comment made after the delegation is left out.
  EXPECT_EQ(talk["totalMessages"], 40);
  EXPECT_EQ(talk["cursor"], cursor);
  ASSERT_EQ(talk["messages"].size(), 30u);
  EXPECT_EQ(talk["messages"][0]["body"], "m0");
  // Each observation as frozen, with the photo as it is now.
  ASSERT_EQ(first["observations"].size(), 10u);
  struct Now {
    const char* pixels;
    bool hash_matches;
    bool thumbnail;
  };
  // The rows follow the photo index. Row 7 has matching pixels but a changed hash, row 8 other
  // pixels, row 9 no digest to compare. A thumbnail is expected only where the pixels are verified
  // and the hash matches.
  const Now now[] = {{"verified", true, true},  {"verified", true, true},   {"verified", true, true},
                     {"verified", true, true},  {"verified", true, true},   {"verified", true, true},
                     {"verified", true, true},  {"verified", false, false}, {"mismatch", true, false},
                     {"unrecorded", true, false}};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // A copy, so that the four fields added for the present state can be erased below; what is
    // left must equal the frozen observation exactly.
    json::Value item = first["observations"][i];
    EXPECT_EQ(item["currentPixelVersion"], now[i].pixels);
    EXPECT_EQ(item["currentHashMatches"], now[i].hash_matches);
    EXPECT_EQ(item["photoName"], "ph" + std::to_string(i) + ".jpg");
    EXPECT_EQ(item["thumbnailPath"], now[i].thumbnail ? json::Value((previews / ("ph" + std::to_string(i) + ".jpg")).string())
                                                      : json::Value(nullptr));
    for (const char* added : {"currentPixelVersion", "currentHashMatches", "photoName", "thumbnailPath"}) item.erase(added);
    EXPECT_EQ(item, body["observations"][i]);
  }
  EXPECT_EQ(first["nextOffset"], 30);
  // One offset pages the decisions and the discussion together, while the observations come with
  // the first page only. At 30 the discussion gives its last ten messages, yet nextOffset is 60
  // because decisions 60 to 74 remain.
  const json::Value second = page(30);
  EXPECT_EQ(second["decisions"].size(), 30u);
  EXPECT_EQ(second["observations"].size(), 0u);
  EXPECT_EQ(second["discussion"]["messages"].size(), 10u);
  EXPECT_EQ(second["discussion"]["messages"][9]["body"], "m39");
  EXPECT_EQ(second["nextOffset"], 60);
  const json::Value third = page(60);
  EXPECT_EQ(third["decisions"].size(), 15u);
  EXPECT_EQ(third["discussion"]["messages"].size(), 0u);
  EXPECT_EQ(third["nextOffset"], nullptr);

  // The body stored again in another key order still reads; one value changed does not.
  const std::string restore = "UPDATE task_messages SET body=? WHERE task_id='tc' AND kind='creative_review_context'";
  // Rebuilds the body's text with its top-level keys in reverse order. The comma test relies on
  // the text being just "{" before the first key.
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  std::string reordered = "{";
  for (auto k = keys.rbegin(); k != keys.rend(); ++k)
    reordered += (reordered.size() > 1 ? "," : "") + json::canonical(json::Value(*k)) + ":" + json::canonical(body[*k]);
  reordered += "}";
  // Makes sure the text really differs, or the next read would prove nothing.
  ASSERT_NE(reordered, json::canonical(body));
  write(restore, {reordered});
  EXPECT_EQ(page(0), first);
  json::Value changed = body;
  changed["parentTitle"] = "另一版";
  write(restore, {json::canonical(changed)});
  EXPECT_EQ(rejected("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", child}}),
            "RECOVERY_ERROR 修订依据与原委托不一致");
  // Puts the right body back and checks that it reads, so the last refusal can only come from the
  // second lineage step.
  write(restore, {json::canonical(body)});
  EXPECT_EQ(page(0), first);
  // Two lineage steps for the one child draft.
  write(step, {lineage});
  // The two steps are identical, and still refused: a child draft must have one lineage record,
  // not merely records that agree.
  EXPECT_EQ(rejected("canvas_editorial_revision_context", {{"projectId", "p"}, {"draftId", child}}),
            "RECOVERY_ERROR 方案来源记录不一致");
}

}  // namespace

}  // namespace editorial_history_test
