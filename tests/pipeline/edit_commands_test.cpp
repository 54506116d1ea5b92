// What each GUI command kind does to a project, sent through the formal command transaction.
#include "pipeline/edit_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/drafts.h"
#include "pipeline_fixture.h"

namespace edit_commands_test {

using namespace halvesta;
using namespace halvesta::pipeline;
using halvesta::testing::Pipeline;
using ::testing::ElementsAre;
using json::Value;

namespace {

// Reads the photo ids of project p in position order as one comma-joined string and splits it, so
// test photo ids must not contain a comma. An empty sequence gives "" through IFNULL, the loop
// never runs, and the result is an empty vector.
std::vector<std::string> sequence_of(Pipeline& pl) {
  const std::string s = pl.scalar(
      "SELECT IFNULL(group_concat(photo_id, ','),'') FROM (SELECT photo_id FROM sequence_items WHERE project_id='p' "
      "ORDER BY position)");
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t end = s.find(',', at);
    // The last id has no comma after it. For "c,b" the first pass takes "c" and moves to 2, the
    // second finds no comma, takes "b" up to 3 and moves to 4, which ends the loop.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The column name is pasted into the SQL, so pass a plain column of photo_decisions. SQL NULL
// comes back as "-", which keeps an unset value apart from an empty string.
std::string decision(Pipeline& pl, const std::string& photo, const std::string& column = "status") {
  return pl.scalar("SELECT IFNULL(" + column + ",'-') FROM photo_decisions WHERE photo_id='" + photo + "'");
}

// Shows gaps that sequence_of would hide, since that one returns the order without the numbers. It
// doesn't filter by project, so use it while just one project has a sequence.
std::string positions(Pipeline& pl) {
  return pl.scalar("SELECT group_concat(position, ',') FROM (SELECT position FROM sequence_items ORDER BY position)");
}

// Expects the command to fail with this code and message and to leave the store as it was.
void expect_refused(Pipeline& pl, GuiCommand command, const std::string& code, const std::string& message) {
  const std::string before = pl.dump();
  const Value e = pl.fail(std::move(command));
  EXPECT_EQ(e["code"], code);
  EXPECT_EQ(e["message"], message);
  EXPECT_EQ(pl.dump(), before);
}

// A command can succeed without altering anything; this flag tells the two outcomes apart.
bool changed(const Value& envelope) { return envelope["data"]["changed"].get<bool>(); }
// Undo and redo take this id, so a test keeps it from the envelope of the command it wants to
// reverse.
std::string group(const Value& envelope) { return envelope["data"]["transactionGroupId"].get<std::string>(); }

}  // namespace

TEST(TextLimitsTest, CountCodePointsUntrimmed) {
  // validate_text reports a failure by throwing, so simply returning is the passing result here.
  validate_text(std::string(2000, 'x'), 2000, "照片备注");
  std::string astral;
  for (int i = 0; i < 2000; ++i) astral += "\xF0\x9F\x93\xB7";  // one character each
  // These 2000 characters take 8000 bytes, so a limit counted in bytes would refuse them.
  validate_text(astral, 2000, "照片备注");
  try {
    // The trailing space is character 2001. Trimming before counting would let this text through.
    validate_text(astral + " ", 2000, "照片备注");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "INVALID_INPUT");
    EXPECT_EQ(e.message(), "照片备注最多 2000 字");
  }
}

TEST(PhotoDecisionTest, KeepAppendsInListOrderAndOtherStatusesLeaveTheSequence) {
  Pipeline pl({"a", "b", "c", "d"});
  pl.run(SetPhotoDecision{{"c"}, "keep"});
  // New keeps go to the end in the order of the command's list, not by id, hence c, then b, a.
  pl.run(SetPhotoDecision{{"b", "a"}, "keep"});
  EXPECT_THAT(sequence_of(pl), ElementsAre("c", "b", "a"));
  pl.run(SetPhotoDecision{{"b"}, "reject"});
  EXPECT_THAT(sequence_of(pl), ElementsAre("c", "a"));
  // Removing b from c, b, a must close the gap: the positions become 0,1 and not 0,2.
  EXPECT_EQ(positions(pl), "0,1");
  pl.run(SetPhotoDecision{{"c"}, "undecided"});
  EXPECT_THAT(sequence_of(pl), ElementsAre("a"));
  EXPECT_EQ(decision(pl, "b"), "reject");

  // Keeping what is already kept changes nothing.
  EXPECT_FALSE(changed(pl.run(SetPhotoDecision{{"a"}, "keep"})));
  expect_refused(pl, SetPhotoDecision{{"a"}, "Keep"}, "INVALID_INPUT", "照片状态不合法");
  // This list has a duplicate and a bad status. The selection message wins, which fixes the order
  // of the checks: the selection first, then the status.
  expect_refused(pl, SetPhotoDecision{{"a", "a"}, "Keep"}, "INVALID_INPUT", "选区需包含 1–1000 张不同照片");
  expect_refused(pl, SetPhotoDecision{{}, "keep"}, "INVALID_INPUT", "选区需包含 1–1000 张不同照片");
  // One id from outside the project refuses the whole list, including the valid photo beside it.
  expect_refused(pl, SetPhotoDecision{{"a", "zz"}, "keep"}, "NOT_FOUND", "选区包含不属于该项目的照片");
}

TEST(PhotoJudgementTest, RatingNoteAndBookMark) {
  Pipeline pl;
  pl.run(SetPhotoRating{{"a", "b"}, 5});
  EXPECT_EQ(decision(pl, "b", "rating"), "5");
  pl.run(SetPhotoRating{{"a"}, 0});
  EXPECT_EQ(decision(pl, "a", "rating"), "0");
  expect_refused(pl, SetPhotoRating{{"a"}, 6}, "INVALID_INPUT", "人工评分必须为 0–5");
  expect_refused(pl, SetPhotoRating{{"a"}, -1}, "INVALID_INPUT", "人工评分必须为 0–5");
  // The photo is unknown and 9 is out of range; membership of the project is reported before the
  // rating.
  expect_refused(pl, SetPhotoRating{{"zz"}, 9}, "NOT_FOUND", "选区包含不属于该项目的照片");

  // Notes are stored as typed, blanks included, unlike project titles and version labels, which
  // are trimmed.
  pl.run(SetPhotoNote{"a", "   "});
  EXPECT_EQ(decision(pl, "a", "user_note"), "   ");
  pl.run(SetPhotoNote{"a", std::string(2000, 'n')});
  expect_refused(pl, SetPhotoNote{"a", std::string(2001, 'n')}, "INVALID_INPUT", "照片备注最多 2000 字");
  // Clearing a note stores an empty string, whereas clearing a book mark below stores NULL.
  pl.run(SetPhotoNote{"a", ""});
  EXPECT_EQ(decision(pl, "a", "user_note"), "");

  pl.run(SetPhotoBookMark{"a", "spread"});
  EXPECT_EQ(decision(pl, "a", "book_mark"), "spread");
  // An empty mark has the same effect as nullopt: the column becomes NULL, which decision shows as
  // "-".
  pl.run(SetPhotoBookMark{"a", ""});
  EXPECT_EQ(decision(pl, "a", "book_mark"), "-");
  // Sets a mark again so that the nullopt command has something to clear.
  pl.run(SetPhotoBookMark{"a", "full"});
  pl.run(SetPhotoBookMark{"a", std::nullopt});
  EXPECT_EQ(decision(pl, "a", "book_mark"), "-");
  expect_refused(pl, SetPhotoBookMark{"a", "Spread"}, "INVALID_INPUT", "册页标记不合法");
}

TEST(ComparisonTest, EachRecordIsANewActiveEventThatUndoDeactivates) {
  Pipeline pl;
  const Value first = pl.run(RecordComparison{"a", "b", "uncertain", "  "});
  // Compares the same pair a second time; the earlier event must stay beside the new one instead
  // of being replaced.
  pl.run(RecordComparison{"a", "b", "left", "sharper"});
  // "uncertain" stores no preferred photo, shown as "-", while "left" stores the left photo's id,
  // a. Ordering by rowid follows insertion, and the blank reason is kept untrimmed.
  EXPECT_EQ(pl.scalar("SELECT group_concat(IFNULL(preferred_photo_id,'-')||'|'||reason, ',') FROM (SELECT * FROM "
                      "comparison_events ORDER BY rowid)"),
            "-|  ,a|sharper");
  // The two sides are checked like a selection, so using one photo twice gives the
  // duplicate-selection message.
  expect_refused(pl, RecordComparison{"a", "a", "left", ""}, "INVALID_INPUT", "选区需包含 1–1000 张不同照片");
  expect_refused(pl, RecordComparison{"a", "b", "Left", ""}, "INVALID_INPUT", "比较偏好不合法");
  expect_refused(pl, RecordComparison{"a", "b", "left", std::string(2001, 'r')}, "INVALID_INPUT",
                 "比较理由最多 2000 字");
  const std::string last = pl.scalar("SELECT id FROM comparison_events ORDER BY rowid DESC LIMIT 1");
  // History positions start at 1, so position 2 is the second comparison, the one at the top of
  // the stack.
  const Value second_group = pl.send(pl.request(UndoCommandGroup{
      pl.scalar("SELECT group_id FROM command_history WHERE position=2")}));
  ASSERT_TRUE(second_group["ok"].get<bool>());
  // Undo keeps the event row and sets its flag in comparison_state to 0; redo sets it back to 1.
  EXPECT_EQ(pl.scalar("SELECT active FROM comparison_state WHERE comparison_id='" + last + "'"), "0");
  // The history row is still there after the undo, which is why its group can be looked up again
  // for the redo.
  pl.run(RedoCommandGroup{pl.scalar("SELECT group_id FROM command_history WHERE position=2")});
  EXPECT_EQ(pl.scalar("SELECT active FROM comparison_state WHERE comparison_id='" + last + "'"), "1");
  EXPECT_TRUE(changed(first));
}

TEST(ProjectCommandsTest, CreateUpdateArchiveRestore) {
  Pipeline pl(std::vector<std::string>{});
  GuiCommandRequest create = pl.request(CreateProject{"  新项目 ", "意图"}, "n");
  // Sent under the id "n", which no project has yet; the id of the new project comes from the
  // request, not from the command.
  const Value created = pl.send(create);
  ASSERT_TRUE(created["ok"].get<bool>()) << created.dump();
  EXPECT_EQ(created["revision"], 1);
  EXPECT_EQ(created["data"]["project"]["title"], "新项目");
  EXPECT_EQ(pl.scalar("SELECT title||'|'||brief||'|'||revision||'|'||tags_json FROM projects WHERE id='n'"),
            "新项目|意图|1|[]");
  // Creating a project leaves no history entry, so there is no group to undo, but it is still
  // logged as an event starting from revision 0.
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_history"), "0");
  // The before state is the JSON text null. An SQL NULL would turn the whole concatenation into
  // NULL.
  EXPECT_EQ(pl.scalar("SELECT stored_text(before_json)||'|'||project_revision_before FROM command_events"), "null|0");
  EXPECT_EQ(pl.scalar("SELECT event_type||'|'||IFNULL(previous_json,'-') FROM decision_events"), "project_create|-");

  // The first row breaks both limits and the title is reported. In the second, 80 letters and two
  // spaces make 82 characters: length is measured before trimming, although the stored title is
  // trimmed.
  struct Bad {
    std::string title, brief, message;
  } bad[] = {
      {"   ", std::string(2000, 'b'), "请输入项目名称"},
      {std::string(80, 't') + "  ", "", "项目名称最多 80 字"},
      {"t", std::string(1501, 'b'), "创作意图最多 1500 字"},
  };
  // Create and update must refuse the same values with the same message, so each row is sent
  // through both.
  for (const auto& b : bad) {
    const Value e = pl.fail(pl.request(CreateProject{b.title, b.brief}, "other"));
    EXPECT_EQ(e["message"], b.message);
    EXPECT_EQ(pl.fail(pl.request(UpdateProject{b.title, b.brief}, "p"))["message"], b.message);
  }
  EXPECT_EQ(pl.fail(pl.request(UpdateProjectBrief{std::string(1501, 'b')}))["message"], "创作意图最多 1500 字");

  // These are the values the project already has, so the command succeeds and reports no change.
  EXPECT_FALSE(changed(pl.run(UpdateProject{"项目", ""})));
  pl.run(UpdateProject{" 改 ", "b"});
  // Replaces the brief alone; the title set just before must survive.
  pl.run(UpdateProjectBrief{"only brief"});
  EXPECT_EQ(pl.scalar("SELECT title||'|'||brief FROM projects WHERE id='p'"), "改|only brief");

  // Restoring a project that isn't archived is an error, not a silent success without change.
  expect_refused(pl, RestoreProject{}, "INVALID_INPUT", "项目没有归档");
  pl.run(ArchiveProject{});
  // Kept for the last check: undoing the restore must bring back this exact archive time, not
  // stamp a new one.
  const std::string archived_at = pl.scalar("SELECT deleted_at FROM projects WHERE id='p'");
  const Value restored = pl.run(RestoreProject{});
  EXPECT_EQ(pl.scalar("SELECT IFNULL(deleted_at,'-') FROM projects WHERE id='p'"), "-");
  pl.run(UndoCommandGroup{group(restored)});
  EXPECT_EQ(pl.scalar("SELECT deleted_at FROM projects WHERE id='p'"), archived_at);
}

TEST(SequenceTest, ReorderTakesOnlyAPermutationOfTheSequence) {
  Pipeline pl({"a", "b", "c", "d"});
  // With nothing kept, the empty list is a valid permutation, so it is accepted and changes
  // nothing.
  EXPECT_FALSE(changed(pl.run(ReorderSequence{{}})));
  pl.run(SetPhotoDecision{{"a", "b", "c"}, "keep"});
  EXPECT_FALSE(changed(pl.run(ReorderSequence{{"a", "b", "c"}})));
  pl.run(ReorderSequence{{"c", "a", "b"}});
  EXPECT_THAT(sequence_of(pl), ElementsAre("c", "a", "b"));
  const std::string message = "序列必须包含全部已保留照片，且不可重复";
  // The sequence is c, a, b. In turn the lists drop b, repeat a in place of b so that the length
  // still matches, add an unknown id, name d, which is in the project but not kept, and repeat b
  // at the end. A check of length alone would miss the second.
  for (const auto& order : std::vector<std::vector<std::string>>{
           {"c", "a"}, {"c", "a", "a"}, {"c", "a", "b", "x"}, {"c", "a", "d"}, {"c", "a", "b", "b"}})
    expect_refused(pl, ReorderSequence{order}, "INVALID_SEQUENCE", message);
}

TEST(SequenceVersionTest, SaveKeepsTheWholeStateAndRestoreBringsBackDecisionsAndSequence) {
  Pipeline pl({"a", "b", "c"});
  pl.run(SetPhotoDecision{{"a", "b"}, "keep"});
  pl.run(SetPhotoRating{{"c"}, 2});
  // Saving a version must not add to the undo history, so the count is compared again after the
  // save.
  const std::int64_t history_before = pl.scalar_int("SELECT COUNT(*) FROM command_history");
  const Value saved = pl.run(SaveSequenceVersion{"  初稿 "});
  // The project starts at revision 1; keep and rating bring it to 3, and the save moves it to 4.
  // The version records 3, the revision it was based on.
  EXPECT_EQ(saved["revision"], 4);
  EXPECT_EQ(pl.scalar_int("SELECT COUNT(*) FROM command_history"), history_before);
  EXPECT_EQ(pl.scalar("SELECT label||'|'||based_on_revision FROM sequence_versions"), "初稿|3");
  // The snapshot is the same text as the after state of the event that was logged for the save.
  EXPECT_EQ(pl.scalar("SELECT snapshot_json FROM sequence_versions"),
            pl.scalar("SELECT stored_text(after_json) FROM command_events ORDER BY rowid DESC LIMIT 1"));
  const Value& version = saved["data"]["project"]["versions"][0];
  EXPECT_EQ(version["photoIds"], Value::array({"a", "b"}));
  const std::string version_id = version["id"];
  expect_refused(pl, SaveSequenceVersion{" "}, "INVALID_INPUT", "请输入版本名称");
  expect_refused(pl, SaveSequenceVersion{std::string(81, 'v')}, "INVALID_INPUT", "版本名称最多 80 字");

  // Later: b rejected, c kept, a new photo d kept, title changed.
  pl.add_photos("p", {"d"});
  pl.exec("UPDATE projects SET revision=revision+1 WHERE id='p'");  // as the import does
  pl.run(SetPhotoDecision{{"b"}, "reject"});
  pl.run(SetPhotoDecision{{"c", "d"}, "keep"});
  pl.run(SetPhotoRating{{"d"}, 3});
  pl.run(UpdateProject{"改名", ""});
  // Makes the current order d, c, a, clearly different from the saved a, b, so that both the
  // restore and its undo show.
  pl.run(ReorderSequence{{"d", "c", "a"}});
  const Value restored = pl.run(RestoreSequenceVersion{version_id});
  EXPECT_THAT(sequence_of(pl), ElementsAre("a", "b"));
  EXPECT_EQ(decision(pl, "b"), "keep");
  // c was undecided with rating 2 when the version was saved, so it leaves the sequence and keeps
  // that rating.
  EXPECT_EQ(decision(pl, "c"), "undecided");
  EXPECT_EQ(decision(pl, "c", "rating"), "2");
  EXPECT_EQ(decision(pl, "d"), "undecided");  // unknown to the version: undecided, rating kept
  EXPECT_EQ(decision(pl, "d", "rating"), "3");
  // Decisions and sequence come from the version; a title changed since then stays.
  EXPECT_EQ(pl.scalar("SELECT title FROM projects WHERE id='p'"), "改名");
  EXPECT_EQ(pl.scalar("SELECT source FROM command_events ORDER BY rowid DESC LIMIT 1"), "human_restore");
  // A restore is itself a history group, so undoing it returns to the order from before the
  // restore.
  pl.run(UndoCommandGroup{group(restored)});
  EXPECT_THAT(sequence_of(pl), ElementsAre("d", "c", "a"));

  pl.add_project("q");
  // This version exists but belongs to q, so finding the row by id isn't enough; its project has
  // to match too.
  pl.exec("INSERT INTO sequence_versions VALUES('foreign','q','x',1,'{}','t')");
  expect_refused(pl, RestoreSequenceVersion{"foreign"}, "NOT_FOUND", "版本不属于该项目");
  // Valid JSON that doesn't fit the state's shape. The failure is a validation error raised when
  // the snapshot is read.
  pl.exec("INSERT INTO sequence_versions VALUES('broken','p','x',1,'{\"title\":1}','t')");
  EXPECT_EQ(pl.fail(RestoreSequenceVersion{"broken"})["code"], "VALIDATION_ERROR");
}

TEST(UndoRedoTest, OnlyTheTopOfTheStackMoves) {
  Pipeline pl;
  const std::string top_only = "只能撤销或重做当前历史栈顶";
  // With an empty history there is no top, so any group id is refused.
  expect_refused(pl, UndoCommandGroup{"anything"}, "HISTORY_CONFLICT", top_only);
  const std::string g1 = group(pl.run(SetPhotoDecision{{"a"}, "keep"}));
  const std::string g2 = group(pl.run(SetPhotoRating{{"a"}, 4}));
  // g1 lies below g2, so it can't be undone first; g2 is still applied, so there is nothing to
  // redo either.
  expect_refused(pl, UndoCommandGroup{g1}, "HISTORY_CONFLICT", top_only);
  expect_refused(pl, RedoCommandGroup{g2}, "HISTORY_CONFLICT", top_only);

  const Value undone = pl.run(UndoCommandGroup{g2});
  EXPECT_TRUE(changed(undone));
  // After the undo, the cursor sits between the two groups: g2 is next to redo and g1 next to
  // undo.
  EXPECT_EQ(undone["data"]["project"]["history"]["redoGroupId"], g2);
  EXPECT_EQ(undone["data"]["project"]["history"]["undoGroupId"], g1);
  EXPECT_EQ(decision(pl, "a", "rating"), "0");
  expect_refused(pl, UndoCommandGroup{g2}, "HISTORY_CONFLICT", top_only);
  pl.run(UndoCommandGroup{g1});
  EXPECT_TRUE(sequence_of(pl).empty());
  EXPECT_EQ(decision(pl, "a"), "undecided");
  pl.run(RedoCommandGroup{g1});
  const Value redone = pl.run(RedoCommandGroup{g2});
  EXPECT_EQ(decision(pl, "a", "rating"), "4");
  EXPECT_THAT(sequence_of(pl), ElementsAre("a"));
  // Undo and redo move the revision forward, never back: 1, plus two commands, two undos and two
  // redos, gives 7.
  EXPECT_EQ(redone["revision"], 7);
  // The cursor is at 2 again and there are still two history rows, because undo and redo move the
  // cursor instead of adding entries.
  EXPECT_EQ(pl.scalar("SELECT cursor FROM history_heads"), "2");
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_history"), "2");
  // The log does gain a row for each move, naming the group that was undone or redone.
  EXPECT_EQ(pl.scalar("SELECT compensates_group_id||'|'||command_type FROM command_events ORDER BY rowid DESC LIMIT 1"),
            g2 + "|RedoCommandGroup");
  const Value context = json::parse(pl.scalar("SELECT context_json FROM decision_events ORDER BY rowid DESC LIMIT 1"));
  EXPECT_EQ(context["compensation"], true);
  EXPECT_EQ(context["compensatesGroupId"], g2);
  EXPECT_EQ(context["source"], "human_restore");

  // After an undo, a new group makes the undone one unreachable.
  pl.run(UndoCommandGroup{g2});
  pl.run(SetPhotoNote{"b", "x"});
  // The note took the place of g2 above g1, so g2 can no longer be redone even though its id was
  // valid a moment ago.
  expect_refused(pl, RedoCommandGroup{g2}, "HISTORY_CONFLICT", top_only);
}

TEST(UndoRedoTest, ChangesOutsideTheHistoryBlockUndoUnlessTheyOnlyAddPhotos) {
  Pipeline pl;
  const std::string g = group(pl.run(SetPhotoRating{{"a"}, 4}));
  pl.add_photos("p", {"new"});  // an import: a new undecided photo
  pl.exec("UPDATE projects SET revision=revision+1 WHERE id='p'");
  // The import raised the revision and added a photo, yet undo goes ahead: a newer revision alone
  // is no obstacle, and the added photo is left undecided.
  pl.run(UndoCommandGroup{g});
  EXPECT_EQ(decision(pl, "new"), "undecided");
  pl.run(RedoCommandGroup{g});
  // Another path (a sidecar judgement) changes a decision the group's state lists.
  pl.exec("UPDATE photo_decisions SET rating=1 WHERE photo_id='b'");
  // The direct update didn't touch the revision, so it is the stored state that gives the change
  // away: b's rating is now 1 where the group's state has another value.
  expect_refused(pl, UndoCommandGroup{g}, "HISTORY_CONFLICT", "历史之后的状态已改变，不能强行覆盖");
}

namespace {

// A review-ready task "t" with a pending draft "d" made at the project's revision.
void add_draft(Pipeline& pl, const std::string& items_sql, std::int64_t base_revision = 1,
               const std::string& task_state = "review_ready") {
  // The task is added first because the draft row refers to it. The draft starts pending at its
  // own revision 1, and items_sql must be a complete INSERT, since it is run as a second
  // statement.
  pl.add_task("p", "t", task_state, base_revision);
  pl.exec("INSERT INTO drafts VALUES('d','p','t','draft'," + std::to_string(base_revision) +
          ",1,'pending','s','x','x');" + items_sql);
}

// Gives state, draft revision and base revision; the last is a project revision and moves
// separately from the draft's own.
std::string draft(Pipeline& pl) {
  return pl.scalar("SELECT state||'|'||revision||'|'||base_revision FROM drafts WHERE id='d'");
}

}  // namespace

TEST(DraftCommandsTest, PartialAdoptionPlacesKeptPhotosAtTheirPositions) {
  Pipeline pl({"a", "b", "x", "y", "r"});
  pl.run(SetPhotoDecision{{"a", "b", "r"}, "keep"});  // revision 2
  add_draft(pl,
            "INSERT INTO draft_items VALUES('d','x','keep',2,''),('d','y','keep',7,''),('d','r','reject',0,''),"
            "('d','a','undecided',1,'')",
            2);
  // From a, b, r: rejecting r leaves a, b; x goes in at 2; y asks for 7, past the end, and lands
  // last. The draft also has an item for a, but it isn't in the approved list, so it has no
  // effect.
  const Value applied = pl.run(ApplyDraft{"d", 1, {"x", "y", "r"}, "partial"});
  EXPECT_TRUE(changed(applied));
  EXPECT_THAT(sequence_of(pl), ElementsAre("a", "b", "x", "y"));
  EXPECT_EQ(decision(pl, "r"), "reject");
  EXPECT_EQ(decision(pl, "a"), "keep");  // not approved
  // Adoption raises the draft's own revision from 1 to 2 and leaves its base at 2.
  EXPECT_EQ(draft(pl), "applied|2|2");
  EXPECT_EQ(pl.scalar("SELECT kind||'|'||detail_json FROM preference_evidence ORDER BY id DESC LIMIT 1"),
            R"(draft_apply|{"approved_photo_ids":["x","y","r"],"draft_id":"d"})");
  // The adoption as the drawer reads it back: its mode, its photos, whether it stands undone.
  const auto adoption = [&pl] {
    // The lease lives for one call of the lambda, so it isn't held while the next command runs.
    store::Lease db = pl.store().lease();
    const auto a = agent::adoption_of(db, "p", "d");
    if (!a) return std::string("none");
    std::string ids;
    for (const std::string& id : a->photoIds) ids += id + ",";
    return a->mode + "|" + ids + "|" + (a->undone ? "undone" : "standing");
  };
  EXPECT_EQ(adoption(), "partial|x,y,r,|standing");
  // Undo restores decisions and sequence; the draft stays applied.
  pl.run(UndoCommandGroup{group(applied)});
  EXPECT_THAT(sequence_of(pl), ElementsAre("a", "b", "r"));
  EXPECT_EQ(decision(pl, "x"), "undecided");
  EXPECT_EQ(draft(pl), "applied|2|2");
  EXPECT_EQ(adoption(), "partial|x,y,r,|undone");
  pl.run(RedoCommandGroup{group(applied)});
  EXPECT_EQ(adoption(), "partial|x,y,r,|standing");
  EXPECT_THAT(sequence_of(pl), ElementsAre("a", "b", "x", "y"));
  pl.run(UndoCommandGroup{group(applied)});
  // Revision 2 is current, so it is the applied state that refuses. Undoing the adoption doesn't
  // make the draft available again; redo is the way back.
  expect_refused(pl, ApplyDraft{"d", 2, {"x"}, "partial"}, "VALIDATION_ERROR", "草案已采纳或丢弃");
  // The same draft with an old revision gives the revision message, so that check comes before the
  // state check.
  expect_refused(pl, ApplyDraft{"d", 1, {"x"}, "partial"}, "REVISION_CONFLICT", "草案已更新，请重新预览");
}

TEST(DraftCommandsTest, FullAdoptionReplacesTheKeptSetWithTheDraftsKeeps) {
  Pipeline pl({"a", "b", "c", "d"});
  pl.run(SetPhotoDecision{{"a", "b"}, "keep"});
  add_draft(pl, "INSERT INTO draft_items VALUES('d','c','keep',0,''),('d','b','keep',1,''),('d','d','reject',2,'')",
            2);
  // A full adoption has to name the rejected items as well; d is missing from this list.
  expect_refused(pl, ApplyDraft{"d", 1, {"c", "b"}, "full"}, "VALIDATION_ERROR", "全量采纳需要明确选择全部条目");
  // All the items are listed here, but the mode is compared exactly, so "Full" doesn't count as
  // "full".
  expect_refused(pl, ApplyDraft{"d", 1, {"c", "b", "d"}, "Full"}, "VALIDATION_ERROR", "全量采纳需要明确选择全部条目");
  // An empty list, a repeated item, and a photo of the project that has no item in this draft.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, {"c", "c"}, {"a"}})
    expect_refused(pl, ApplyDraft{"d", 1, ids, "partial"}, "VALIDATION_ERROR", "只能采纳草案内不同的有效条目");
  pl.run(ApplyDraft{"d", 1, {"c", "b", "d"}, "full"});
  EXPECT_THAT(sequence_of(pl), ElementsAre("c", "b"));
  // a was kept before but the draft has no keep for it, so a full adoption takes it out and sets
  // it to undecided.
  EXPECT_EQ(decision(pl, "a"), "undecided");
  EXPECT_EQ(decision(pl, "d"), "reject");
}

TEST(DraftCommandsTest, BaselinesBusyTasksAndTheOtherDraftCommands) {
  Pipeline pl({"a", "b"});
  pl.run(SetPhotoRating{{"a"}, 1});  // the project is at revision 2, the draft at 1
  add_draft(pl, "INSERT INTO draft_items VALUES('d','a','keep',0,''),('d','b','reject',1,'')", 1, "running");
  // A running task may still be writing the draft, so draft commands wait until it is paused or
  // ready for review.
  expect_refused(pl, RebaseDraft{"d", 1}, "TASK_BUSY", "任务仍在写草案，请先暂停或等待提交审核");
  pl.exec("UPDATE agent_tasks SET state='paused'");
  // The task no longer blocks, which brings out the next check: the draft's base is 1 while the
  // project is at 2.
  expect_refused(pl, ApplyDraft{"d", 1, {"a"}, "partial"}, "REVISION_CONFLICT", "草案基线过期，请明确重新比较基线");
  expect_refused(pl, RebaseDraft{"missing", 1}, "NOT_FOUND", "草案不属于当前项目");

  const Value rebased = pl.run(RebaseDraft{"d", 1});
  EXPECT_EQ(rebased["revision"], 3);
  EXPECT_EQ(rebased["data"]["transactionGroupId"], pl.scalar("SELECT id FROM command_events ORDER BY rowid DESC LIMIT 1"));
  // The rebase itself raises the project from 2 to 3, and the base is set to that new value;
  // setting it to 2 would leave the draft stale at once.
  EXPECT_EQ(draft(pl), "pending|2|3");
  // The one entry is the rating from the start: a rebase isn't added to the history.
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM command_history"), "1");

  expect_refused(pl, UpdateDraft{"d", 2, {"a"}}, "VALIDATION_ERROR", "编辑草案顺序须包含全部条目");
  // Two entries match the item count, but b is missing, so a comparison of sizes alone would not
  // do.
  expect_refused(pl, UpdateDraft{"d", 2, {"a", "a"}}, "VALIDATION_ERROR", "编辑草案顺序须包含全部条目");
  pl.run(UpdateDraft{"d", 2, {"b", "a"}});
  EXPECT_EQ(draft(pl), "pending|3|4");  // an up-to-date draft keeps up with the new revision
  // Positions are renumbered from 0 in the given order, and each photo keeps its proposed action.
  EXPECT_EQ(pl.scalar("SELECT group_concat(photo_id||proposed_action||position, ',') FROM (SELECT * FROM draft_items "
                      "ORDER BY position)"),
            "breject0,akeep1");
  pl.run(ApplyDraft{"d", 3, {"a"}, "partial"});  // no rebase needed
  EXPECT_THAT(sequence_of(pl), ElementsAre("a"));

  pl.exec("INSERT INTO drafts VALUES('d2','p','t','second',1,1,'pending','s','x','x')");
  // d2 still has base 1 while the project has moved well past it; discarding doesn't need a
  // current base.
  pl.run(DiscardDraft{"d2", 1});
  EXPECT_EQ(pl.scalar("SELECT state||revision FROM drafts WHERE id='d2'"), "discarded2");
  expect_refused(pl, DiscardDraft{"d2", 2}, "VALIDATION_ERROR", "草案已采纳或丢弃");
  // d2 is discarded and the revision is old; the old revision is reported, as with an applied
  // draft.
  expect_refused(pl, DiscardDraft{"d2", 1}, "REVISION_CONFLICT", "草案已更新，请重新预览");
  EXPECT_EQ(pl.scalar("SELECT kind||'|'||detail_json FROM preference_evidence ORDER BY id DESC LIMIT 1"),
            R"(draft_reject|{"draft_id":"d2"})");
}

namespace {

// A submitted proposal "pr" made at the project's current revision, with these operations
// (operation id, photo, op, to_index or NULL).
void add_proposal(Pipeline& pl, const std::string& operations_values) {
  // The base is the project's revision at this moment, so call this after the commands that set up
  // the sequence; a later project change makes the proposal stale. The operations are stored in
  // the order given.
  pl.exec("INSERT INTO proposals(id,project_id,author,title,base_revision,state,approval_nonce,created_at,"
          "updated_at) VALUES('pr','p','me','t'," + std::to_string(pl.revision("p")) +
          ",'submitted','nonce','c','u');"
          "INSERT INTO proposal_operations(proposal_id,operation_id,photo_id,op,to_index) VALUES " +
          operations_values);
}

std::string proposal(Pipeline& pl) { return pl.scalar("SELECT state||revision FROM proposals WHERE id='pr'"); }

}  // namespace

TEST(ApplyProposalTest, AcceptedOperationsRunInStoredOrder) {
  Pipeline pl({"a", "b", "c", "d"});
  pl.run(SetPhotoDecision{{"a", "b"}, "keep"});
  add_proposal(pl, "('pr','o1','b','remove',NULL),('pr','o2','c','add',1),('pr','o3','b','add',0),"
                   "('pr','o4','a','move',2),('pr','o5','d','remove',NULL)");
  // The ids come in reverse on purpose of showing that this list just selects operations. Run in
  // this order, o4 would move a before c and b were added.
  const Value applied = pl.run(ApplyProposal{"pr", 1, {"o5", "o4", "o3", "o2", "o1"}, "nonce"});
  // [a,b] -o1-> [a] -o2-> [a,c] -o3-> [b,a,c] -o4-> [b,c,a]; o5 takes d out of nothing.
  EXPECT_TRUE(changed(applied));
  EXPECT_THAT(sequence_of(pl), ElementsAre("b", "c", "a"));
  EXPECT_EQ(decision(pl, "c"), "keep");
  EXPECT_EQ(decision(pl, "d"), "undecided");
  EXPECT_EQ(proposal(pl), "applied2");
  // The evidence, in contrast, keeps the ids in the order in which the command listed them.
  EXPECT_EQ(pl.scalar("SELECT kind||'|'||detail_json FROM preference_evidence ORDER BY id DESC LIMIT 1"),
            R"(draft_apply|{"accepted_operation_ids":["o5","o4","o3","o2","o1"],"proposal_id":"pr"})");
  // Revision 2 and the nonce are right, so this refusal comes from the state: an applied proposal
  // can't be approved again.
  expect_refused(pl, ApplyProposal{"pr", 2, {}, "nonce"}, "INVALID_TRANSITION", "仅已提交提案可审批执行");
}

TEST(ApplyProposalTest, NoAcceptedOperationDiscardsWithoutAChange) {
  Pipeline pl;
  add_proposal(pl, "('pr','o1','a','add',0)");
  const Value env = pl.run(ApplyProposal{"pr", 1, {}, "nonce"});
  EXPECT_FALSE(changed(env));
  // The proposal's own revision rises to 2, while the project's stays at 1 because its content
  // didn't change.
  EXPECT_EQ(env["revision"], 1);
  EXPECT_EQ(proposal(pl), "discarded2");  // kept although the command changed nothing
  EXPECT_EQ(pl.scalar("SELECT COUNT(*) FROM preference_evidence"), "0");
}

TEST(ApplyProposalTest, Refusals) {
  Pipeline pl({"a", "b"});
  pl.run(SetPhotoDecision{{"a"}, "keep"});
  // The sequence is just a, so an add can go to index 0 or 1. Index 2 is past the end, and a NULL
  // index is refused with the same message.
  add_proposal(pl, "('pr','add-a','a','add',0),('pr','move-b','b','move',0),('pr','add-b','b','add',2),"
                   "('pr','add-b0','b','add',NULL)");
  pl.add_project("q");
  pl.exec("INSERT INTO proposals(id,project_id,author,title,base_revision,state,approval_nonce,created_at,updated_at)"
          " VALUES('foreign','q','me','t',1,'submitted','n','c','u')");
  // Each row has one fault, with its other values valid, so that the expected check is the one
  // that answers. In "nonce " the trailing space is the fault: the nonce is compared exactly.
  struct Case {
    ApplyProposal command;
    std::string code, message;
  } cases[] = {
      {{"foreign", 1, {}, "n"}, "NOT_FOUND", "提案不属于此项目"},
      {{"pr", 2, {}, "nonce"}, "REVISION_CONFLICT", "提案版本不匹配"},
      {{"pr", 1, {}, "nonce "}, "PERMISSION_DENIED", "审批 nonce 不匹配"},
      {{"pr", 1, {"add-a", "add-a"}, "nonce"}, "VALIDATION_ERROR", "接受清单包含重复或不存在的操作"},
      {{"pr", 1, {"other"}, "nonce"}, "VALIDATION_ERROR", "接受清单包含重复或不存在的操作"},
      {{"pr", 1, {"add-a"}, "nonce"}, "VALIDATION_ERROR", "add 的照片已在序列中，请使用 move"},
      {{"pr", 1, {"move-b"}, "nonce"}, "VALIDATION_ERROR", "move 的照片不在当前序列"},
      {{"pr", 1, {"add-b"}, "nonce"}, "VALIDATION_ERROR", "to_index 超出序列范围"},
      {{"pr", 1, {"add-b0"}, "nonce"}, "VALIDATION_ERROR", "to_index 超出序列范围"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_refused(pl, c.command, c.code, c.message);
  }
  const Value e = pl.fail(ApplyProposal{"missing", 1, {}, "n"});
  // An id that doesn't exist gives DATABASE, unlike a proposal that belongs to another project,
  // which gives NOT_FOUND.
  EXPECT_EQ(e["code"], "DATABASE");
  pl.run(SetPhotoRating{{"a"}, 1});  // the project moves on
  // Accepting nothing would merely discard the proposal, yet it still needs the project to be at
  // the base revision.
  expect_refused(pl, ApplyProposal{"pr", 1, {}, "nonce"}, "REVISION_CONFLICT", "项目已更新；请丢弃该提案并基于新版本重建");
}

}  // namespace edit_commands_test
