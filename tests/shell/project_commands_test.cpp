// The project list, view, tag and delete commands, called through the command table.
#include "shell/project_commands.h"

#include <gtest/gtest.h>

#include "store/project_text.h"
#include "store/project_view.h"
#include "support/command_calls.h"
#include "support/project_fixture.h"

namespace project_commands_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// Rows go straight into the store behind the harness, while reads and edits under test go through
// h.call. GoogleTest builds a new fixture for each test, so ids can repeat between tests.
class ProjectCommands : public ::testing::Test {
 protected:
  CommandHarness h;

  // Inserts one project without going through a command. The archived flag fills deleted_at, and
  // purged only adds purged_at, so a purged project is passed as archived too. The id is pasted
  // into the SQL and must hold no quote. The lease is a local and ends on return, before the
  // test's next command.
  void add(const std::string& id, const std::string& updated_at, bool archived = false, bool purged = false) {
    store::Lease db = h.backend.store.lease();
    ProjectRow row;
    row.id = id;
    row.updated_at = updated_at;
    if (archived) row.deleted_at = "2024-06-01T00:00:00+00:00";
    insert_project(db, row);
    if (purged) db.exec("UPDATE projects SET purged_at='2024-06-02 00:00:00' WHERE id='" + id + "'");
  }
  // Returns the ids in reply order, so comparing the result checks the sorting as well as the
  // selection. It works for views and summaries alike, since entries of both carry an id. A
  // refused reply is reported by the EXPECT, but the function still goes on to parse it.
  std::vector<std::string> listed(const json::Value& args) {
    shell::CommandReply reply = h.call("list_projects", args);
    EXPECT_TRUE(reply.ok) << CommandHarness::text(reply);
    std::vector<std::string> ids;
    // The list comes written as text; read it as the page does.
    for (const auto& p : json::parse(CommandHarness::text(reply))) ids.push_back(p["id"].get<std::string>());
    return ids;
  }
  std::string scalar(const std::string& sql) { return halvesta::testing::scalar(h.backend.store, sql); }
};

TEST_F(ProjectCommands, ListsActiveOrArchivedProjectsNewestFirst) {
  add("a", "2024-05-02T00:00:00+00:00");
  // "a" and "c" share one time, so the expected b, a, c also fixes how a tie comes out.
  add("c", "2024-05-02T00:00:00+00:00");
  add("b", "2024-05-03T00:00:00+00:00");
  add("old-archive", "2024-01-01T00:00:00+00:00", true);
  // Purged as well as archived, this one must be missing from both lists, which is why the archive
  // below holds only "old-archive".
  add("purged", "2024-01-01T00:00:00+00:00", true, true);
  const std::vector<std::string> active{"b", "a", "c"};
  EXPECT_EQ(listed(json::Value::object()), active);
  // A null argument counts as one left out: active projects, whole views.
  EXPECT_EQ(listed(json::parse(R"({"archived":null,"compact":null})")), active);
  EXPECT_EQ(listed(json::parse(R"({"archived":false})")), active);
  EXPECT_EQ(listed(json::parse(R"({"archived":true})")), std::vector<std::string>{"old-archive"});

  // Each entry is the whole view in field order, archived as listed; "views" names the same reply.
  const std::string text = CommandHarness::text(h.call("list_projects", json::parse(R"({"archived":true})")));
  // Only the beginning is compared, which fixes the field order up to the revision.
  EXPECT_TRUE(text.starts_with(R"([{"id":"old-archive","archived":true,"title":"Project","brief":"","revision":1,)"))
      << text;
  EXPECT_EQ(CommandHarness::text(h.call("list_projects", json::parse(R"({"archived":true,"reply":"views"})"))), text);
}

// Without "reply" the list answers every project's view, whole or compact as "get_project" writes
// it; the archive's views likewise.
TEST_F(ProjectCommands, AListWithoutReplyAnswersTheViewsWholeOrCompact) {
  // "p" is a day newer than "q", so the expected texts below can simply be joined with p first.
  add("p", "2024-05-02T00:00:00+00:00");
  add("q", "2024-05-01T00:00:00+00:00");
  add("old", "2024-01-01T00:00:00+00:00", true);
  {
    store::Lease db = h.backend.store.lease();
    PhotoRow photo;
    photo.id = "ph1";
    photo.project_id = "p";
    photo.import_index = 1;
    insert_photo(db, photo);
    EventRow e;
    e.id = "e1";
    e.project_id = "p";
    e.previous_json = R"({"a":1})";
    e.next_json = R"({"a":2})";
    e.context_json = R"({"source":"gui"})";
    insert_decision_event(db, e);
  }
  // The expected text comes from get_project itself, so the two commands are held to the same
  // bytes and a new field in the view needs no change here.
  const auto view = [&](const std::string& id, bool compact) {
    return CommandHarness::text(
        h.call("get_project", json::Value{{"projectId", id}, {"compact", compact}}));
  };
  const std::string whole = "[" + view("p", false) + "," + view("q", false) + "]";
  const std::string compact = "[" + view("p", true) + "," + view("q", true) + "]";
  struct Case {
    const char* args;
    // A reference is enough, since both texts outlive the loop; binding a temporary here would
    // leave it dangling.
    const std::string& expected;
  };
  for (const Case& c : {Case{"{}", whole}, Case{R"({"compact":false})", whole}, Case{R"({"archived":false})", whole},
                        Case{R"({"compact":true})", compact}, Case{R"({"compact":true,"reply":"views"})", compact}})
    EXPECT_EQ(CommandHarness::text(h.call("list_projects", json::parse(c.args))), c.expected) << c.args;
  // The whole view carries the event's texts, the compact one leaves them out.
  const json::Value listed_whole = json::parse(whole);
  EXPECT_EQ(listed_whole[0]["photos"].size(), 1u);
  EXPECT_EQ(listed_whole[0]["events"][0]["previousJson"], R"({"a":1})");
  EXPECT_TRUE(json::parse(compact)[0]["events"][0]["previousJson"].is_null());
  // get_project refuses archived projects, so there is no text to compare with; the shape of the
  // one entry is checked instead.
  for (const char* args : {R"({"archived":true})", R"({"archived":true,"compact":true})"}) {
    const json::Value archive = json::parse(CommandHarness::text(h.call("list_projects", json::parse(args))));
    ASSERT_EQ(archive.size(), 1u) << args;
    EXPECT_EQ(archive[0]["id"], "old");
    EXPECT_TRUE(archive[0]["photos"].is_array() && archive[0]["events"].is_array()) << args;
  }
}

TEST_F(ProjectCommands, OneFailingViewFailsTheWholeList) {
  add("good", "2024-05-02T00:00:00+00:00");
  add("bad", "2024-05-01T00:00:00+00:00");
  {
    store::Lease db = h.backend.store.lease();
    // A version holding "{}" is refused as a snapshot, which makes this one project unreadable.
    // "good" sorts first and reads well, yet the reply is the error alone and no partial list. The
    // summary form must fail in the same way, although a summary shows nothing of the versions.
    insert_version(db, "v", "bad", "Broken", 1, "{}", "2024-05-01T00:00:00+00:00");
  }
  for (const char* args : {"{}", R"({"reply":"summary"})", R"({"reply":"views"})"})
    EXPECT_EQ(CommandHarness::text(h.call("list_projects", json::parse(args))),
              R"({"code":"DATABASE","message":"版本快照格式无效","retriable":true})")
        << args;
}

TEST_F(ProjectCommands, SummariesListWhatTheBrowserShowsInTheSameOrder) {
  add("a", "2024-05-02T00:00:00+00:00");
  add("b", "2024-05-03T00:00:00+00:00");
  add("old-archive", "2024-01-01T00:00:00+00:00", true);
  {
    store::Lease db = h.backend.store.lease();
    for (int i = 1; i <= 5; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "a";
      photo.import_index = i;
      photo.thumbnail_path = "/cache/ph" + std::to_string(i) + ".jpg";
      // Even numbers are kept, so of the five photos ph2 and ph4 count and keptCount is 2.
      photo.status = i % 2 == 0 ? "keep" : "undecided";
      insert_photo(db, photo);
    }
    db.exec("INSERT INTO sequence_items(project_id,photo_id,position,updated_at) VALUES('a','ph2',0,'t')");
    // The quotes in the title must come back escaped in the reply, while the Han characters stay
    // as they are.
    db.exec(R"(UPDATE projects SET tags_json='["雪","walk"]',title='冬 "walk"' WHERE id='a')");
  }
  // Covers stop at the first four photos in import order, so ph5 is missing although it has a
  // thumbnail.
  const std::string covers = R"([{"id":"ph1","thumbnailPath":"/cache/ph1.jpg"},{"id":"ph2","thumbnailPath":)"
                             R"("/cache/ph2.jpg"},{"id":"ph3","thumbnailPath":"/cache/ph3.jpg"},{"id":"ph4",)"
                             R"("thumbnailPath":"/cache/ph4.jpg"}])";
  // The whole text is compared, so field order counts too. "b" is newer and comes first; without
  // photos it answers zeros and an empty covers list, not nulls.
  EXPECT_EQ(CommandHarness::text(h.call("list_projects", json::parse(R"({"reply":"summary"})"))),
            R"([{"id":"b","archived":false,"title":"Project","brief":"","revision":1,)"
            R"("updatedAt":"2024-05-03T00:00:00+00:00","tags":[],"photoCount":0,"keptCount":0,"sequenceCount":0,)"
            R"("covers":[]},{"id":"a","archived":false,"title":"冬 \"walk\"","brief":"","revision":1,)"
            R"("updatedAt":"2024-05-02T00:00:00+00:00","tags":["雪","walk"],"photoCount":5,"keptCount":2,)"
            R"("sequenceCount":1,"covers":)" + covers + "}]");
  // The kept count follows the decisions and the photos added since.
  {
    store::Lease db = h.backend.store.lease();
    // Kept were ph2 and ph4. Now ph1 joins, ph4 leaves and the new ph6 arrives as kept, which
    // leaves ph1, ph2 and ph6: 3 of 6 photos.
    db.exec("UPDATE photo_decisions SET status='keep' WHERE photo_id='ph1'");
    db.exec("UPDATE photo_decisions SET status='reject' WHERE photo_id='ph4'");
    PhotoRow added;
    added.id = "ph6";
    added.project_id = "a";
    added.import_index = 6;
    added.status = "keep";
    insert_photo(db, added);
  }
  const json::Value again = json::parse(CommandHarness::text(h.call("list_projects", json::parse(R"({"reply":"summary"})"))));
  EXPECT_EQ(again[1]["photoCount"], 6);
  EXPECT_EQ(again[1]["keptCount"], 3);
  // Changed more often than it has photos between two lists (each change read by a "get_project"),
  // then once more: the count is still the decisions' own.
  for (const char* change : {"UPDATE photo_decisions SET status='reject' WHERE project_id='a'",
                             "UPDATE photo_decisions SET status='keep' WHERE project_id='a' AND photo_id<>'ph3'"}) {
    {
      store::Lease db = h.backend.store.lease();
      db.exec(change);
    }
    h.call("get_project", json::parse(R"({"projectId":"a","compact":true})"));
  }
  EXPECT_EQ(json::parse(CommandHarness::text(h.call("list_projects", json::parse(R"({"reply":"summary"})"))))[1]["keptCount"], 5);
  {
    store::Lease db = h.backend.store.lease();
    db.exec("UPDATE photo_decisions SET status='reject' WHERE photo_id='ph5'");
  }
  EXPECT_EQ(json::parse(CommandHarness::text(h.call("list_projects", json::parse(R"({"reply":"summary"})"))))[1]["keptCount"], 4);
  // The same projects, in the same order, as the whole views list them.
  EXPECT_EQ(listed(json::parse(R"({"reply":"summary","compact":true})")), listed(json::Value::object()));
  EXPECT_EQ(listed(json::parse(R"({"reply":"summary","archived":true})")), std::vector<std::string>{"old-archive"});
  EXPECT_EQ(CommandHarness::text(h.call("list_projects", json::parse(R"({"reply":"rows"})"))),
            R"({"code":"INVALID_INPUT","message":"回复形式只能为 summary 或 views","retriable":false})");
}

// After a day of edits a project's views come to megabytes (its history carries the edit state
// before and after each step); the summaries answer what the browser shows of it, small at any size.
TEST_F(ProjectCommands, AListAfterADayOfEventsStaysSmall) {
  add("day", "2024-05-02T00:00:00+00:00");
  add("other", "2024-05-01T00:00:00+00:00");
  {
    store::Lease db = h.backend.store.lease();
    // One transaction around the 7,600 inserts; outside one, SQLite would commit each statement by
    // itself, which is far slower.
    db.exec("BEGIN");
    for (int i = 1; i <= 300; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "day";
      photo.import_index = i;
      insert_photo(db, photo);
    }
    // Spaces inside an empty array keep this valid JSON while making it 2,013 bytes long. Stored
    // before and after each of 7,300 events, that comes to about 29 MB of history.
    const std::string state = R"({"photos":[)" + std::string(2000, ' ') + "]}";
    EventRow e;
    e.project_id = "day";
    e.photo_id = "ph1";
    e.previous_json = state;
    e.next_json = state;
    for (int i = 0; i < 7300; ++i) {
      e.id = "e" + std::to_string(i);
      insert_decision_event(db, e);
    }
    db.exec("COMMIT");
  }
  // 1,048,576 bytes, a limit that the summary must stay under whatever "compact" says.
  constexpr std::size_t kBound = 1 << 20;
  for (const char* args : {R"({"reply":"summary"})", R"({"reply":"summary","compact":false})",
                           R"({"reply":"summary","compact":true,"archived":false})"}) {
    const std::string text = CommandHarness::text(h.call("list_projects", json::parse(args)));
    EXPECT_LT(text.size(), kBound) << args;
    const json::Value list = json::parse(text);
    ASSERT_EQ(list.size(), 2u) << args;
    EXPECT_EQ(list[0]["id"], "day");
    EXPECT_EQ(list[0]["photoCount"], 300);
  }
  // The views (no "reply") are the day whole: well past the bound, even compact.
  EXPECT_GT(CommandHarness::text(h.call("list_projects", json::parse(R"({"compact":true})"))).size(), kBound);
}

TEST_F(ProjectCommands, GetProjectReadsActiveProjectsWholeOrCompact) {
  add("p", "2024-05-02T00:00:00+00:00");
  add("gone", "2024-05-02T00:00:00+00:00", true);
  {
    store::Lease db = h.backend.store.lease();
    EventRow e;
    e.id = "e1";
    e.project_id = "p";
    e.previous_json = R"({"a":1})";
    e.next_json = R"({"a":2})";
    e.reason = "why";
    e.context_json = R"({"source":"gui"})";
    insert_decision_event(db, e);
  }
  // The states are stored texts and are sent as JSON strings, not as nested objects, hence the
  // escaped quotes.
  const std::string whole =
      R"({"id":"e1","photoId":null,"actor":"user","kind":"decision","previousJson":"{\"a\":1}",)"
      R"("nextJson":"{\"a\":2}","reason":"why","contextJson":"{\"source\":\"gui\"}","at":"2024-05-01T10:00:00+00:00"})";
  // Compact nulls both states and replaces the context by "{}", although the row holds a source;
  // the reason and the time stay.
  const std::string compact =
      R"({"id":"e1","photoId":null,"actor":"user","kind":"decision","previousJson":null,"nextJson":null,)"
      R"("reason":"why","contextJson":"{}","at":"2024-05-01T10:00:00+00:00"})";
  for (const char* args :
       {R"({"projectId":"p"})", R"({"projectId":"p","compact":null})", R"({"projectId":"p","compact":false})"}) {
    const std::string text = CommandHarness::text(h.call("get_project", json::parse(args)));
    // The event is only one part of the view, so it is searched for rather than compared with the
    // whole reply.
    EXPECT_NE(text.find(whole), std::string::npos) << args << " " << text;
  }
  EXPECT_NE(
      CommandHarness::text(h.call("get_project", json::parse(R"({"projectId":"p","compact":true})"))).find(compact),
      std::string::npos);

  // An archived project and an unknown id get different messages under the same code, so a caller
  // who needs to tell them apart has only the text.
  EXPECT_EQ(CommandHarness::text(h.call("get_project", json::parse(R"({"projectId":"gone"})"))),
            R"({"code":"NOT_FOUND","message":"项目不存在或已归档","retriable":false})");
  // The id is taken as given: with a leading space it names no project, because it is not trimmed.
  EXPECT_EQ(CommandHarness::text(h.call("get_project", json::parse(R"({"projectId":" p"})"))),
            R"({"code":"NOT_FOUND","message":"项目不存在","retriable":false})");
  // A missing argument is answered with a plain string in value, not with an object holding a code
  // and a message.
  EXPECT_EQ(h.call("get_project", json::Value::object()).value,
            json::Ordered("command get_project missing required key projectId"));
}

// The windows of a project, laid end to end, are its compact view: the first one carries the view
// without its photos and events and the counts of the grid's filters, each one the photos and
// events from its offset.
TEST_F(ProjectCommands, WindowsOfAProjectMakeItsCompactView) {
  add("p", "2024-05-02T00:00:00+00:00");
  add("gone", "2024-05-02T00:00:00+00:00", true);
  {
    store::Lease db = h.backend.store.lease();
    const char* statuses[] = {"keep", "reject", "undecided", "keep", "undecided"};
    for (int i = 0; i < 5; ++i) {
      PhotoRow photo;
      photo.id = "ph" + std::to_string(i);
      photo.project_id = "p";
      photo.import_index = i + 1;
      // 63 letters and one digit make the 64 characters of a SHA-256 in hex, different for each
      // photo.
      photo.content_sha256 = std::string(63, 'a') + static_cast<char>('0' + i);
      photo.status = statuses[i];
      photo.rating = i == 1 ? 3 : 0;
      if (i == 4) photo.book_mark = "spread";
      insert_photo(db, photo);
    }
    for (int i = 0; i < 3; ++i) {
      EventRow e;
      e.id = "e" + std::to_string(i);
      e.project_id = "p";
      e.photo_id = "ph" + std::to_string(i);
      // Each event is one second later than the last, so the history has a definite order to
      // compare the windows against.
      e.created_at = "2024-05-01T10:00:0" + std::to_string(i) + "+00:00";
      insert_decision_event(db, e);
    }
  }
  const json::Value whole = json::parse(CommandHarness::text(h.call("get_project", json::parse(R"({"projectId":"p","compact":true})"))));
  // The expected header is the compact view with both lists emptied but still present as arrays.
  json::Value header = whole;
  header["photos"] = json::Value::array();
  header["events"] = json::Value::array();

  json::Value photos = json::Value::array(), events = json::Value::array();
  // One offset serves both lists. With a limit of 2, the offsets 0, 2, 4 and 6 bring 2, 2, 1 and 0
  // photos and 2, 1, 0 and 0 events. The last window lies past both ends, and must still succeed
  // and report the full totals.
  for (int offset = 0; offset <= 6; offset += 2) {
    const json::Value w = json::parse(CommandHarness::text(
        h.call("get_project_window", json::parse(R"({"projectId":"p","limit":2,"offset":)" + std::to_string(offset) + "}"))));
    EXPECT_EQ(w["revision"], whole["revision"]);
    EXPECT_EQ(w["photoCount"], 5);
    EXPECT_EQ(w["eventCount"], 3);
    EXPECT_EQ(w["offset"], offset);
    if (offset == 0) {
      EXPECT_EQ(w["project"], header);
      // Kept are ph0 and ph3, undecided ph2 and ph4, and ph1 is both the rejected and the rated
      // one, while ph4 is also the marked one. The filters overlap, so their counts do not add up
      // to "all".
      EXPECT_EQ(w["counts"], json::parse(R"({"all":5,"keep":2,"undecided":2,"reject":1,"rated":1,"marked":1,"missing":5})"));
    } else {
      EXPECT_TRUE(w["project"].is_null() && w["counts"].is_null()) << offset;
    }
    for (const auto& ph : w["photos"]) photos.push_back(ph);
    for (const auto& e : w["events"]) events.push_back(e);
  }
  // Equality with the whole lists shows that no row is skipped or repeated where two windows meet.
  EXPECT_EQ(photos, whole["photos"]);
  EXPECT_EQ(events, whole["events"]);

  // an offset left out is the first window; a bad range and a project that cannot be read fail
  EXPECT_FALSE(json::parse(CommandHarness::text(h.call("get_project_window", json::parse(R"({"projectId":"p","limit":1})"))))["project"].is_null());
  // 0 and 10,001 lie just outside the accepted limits at either end.
  for (const char* args : {R"({"projectId":"p","limit":0})", R"({"projectId":"p","limit":10001})"})
    EXPECT_EQ(CommandHarness::text(h.call("get_project_window", json::parse(args))),
              R"({"code":"INVALID_INPUT","message":"读取范围须为 offset ≥ 0、limit 1–10000","retriable":false})")
        << args;
  EXPECT_EQ(CommandHarness::text(h.call("get_project_window", json::parse(R"({"projectId":"gone","limit":5})"))),
            R"({"code":"NOT_FOUND","message":"项目不存在或已归档","retriable":false})");
  EXPECT_EQ(h.call("get_project_window", json::parse(R"({"projectId":"p"})")).value,
            json::Ordered("command get_project_window missing required key limit"));
  // A negative offset is already turned down while the arguments are read, so the reply is a text
  // about the argument and not the INVALID_INPUT object that a bad limit gets.
  EXPECT_TRUE(h.call("get_project_window", json::parse(R"({"projectId":"p","limit":5,"offset":-1})"))
                  .value.get<std::string>()
                  .starts_with("invalid args `offset` for command `get_project_window`"));
}

// "reply": "eventChanges" answers what the listed events changed in place of the view; the
// project's own failures come first, and the arguments are checked like every other.
TEST_F(ProjectCommands, GetProjectAnswersWhatListedEventsChanged) {
  add("p", "2024-05-02T00:00:00+00:00");
  add("gone", "2024-05-02T00:00:00+00:00", true);
  {
    store::Lease db = h.backend.store.lease();
    PhotoRow photo;
    photo.id = "a";
    photo.project_id = "p";
    insert_photo(db, photo);
  }
  int serial = 0;
  // Sends one edit as the page would. The revision is read from the store each time, because the
  // edit before has moved it on. The fresh id also serves as the idempotency key, so the second
  // command cannot pass for a repeat of the first. A failed ASSERT leaves only this lambda, not
  // the test.
  const auto send = [&](const json::Value& command) {
    const std::string id = "c" + std::to_string(++serial);
    const std::string revision = scalar("SELECT revision FROM projects WHERE id='p'");
    const shell::CommandReply reply = h.call(
        "execute_gui_command",
        {{"request",
          {{"commandId", id}, {"projectId", "p"}, {"expectedProjectRevision", std::stoll(revision)}, {"causationId", id},
           {"idempotencyKey", id}, {"command", command}}},
         {"compact", true}});
    ASSERT_NE(CommandHarness::text(reply).find(R"("ok":true)"), std::string::npos) << CommandHarness::text(reply);
  };
  send({{"type", "SetPhotoDecision"}, {"photoIds", {"a"}}, {"status", "keep"}});
  send({{"type", "SetPhotoBookMark"}, {"photoId", "a"}, {"mark", "spread"}});
  // Each of the two commands left one event of its own type, so the type is enough to find its id.
  const std::string keep = scalar("SELECT id FROM decision_events WHERE event_type='decision'");
  const std::string mark = scalar("SELECT id FROM decision_events WHERE event_type='book_mark'");
  const auto call = [&](const json::Value& args) { return CommandHarness::text(h.call("get_project", args)); };

  // The ids are asked for with the later event first, and the reply keeps the order of the
  // request, not that of the history. A mark that was not set has null as its state before, while
  // a status starts from "undecided".
  EXPECT_EQ(call({{"projectId", "p"}, {"reply", "eventChanges"}, {"eventIds", {mark, keep}}}),
            R"([{"eventId":")" + mark + R"(","changes":[{"photoId":"a","member":"bookMark","before":null,"after":"spread"}],)"
            R"("photoCount":null},{"eventId":")" + keep +
                R"(","changes":[{"photoId":"a","member":"status","before":"undecided","after":"keep"}],"photoCount":null}])");
  // No ids, left out or null, give an empty list and not an error.
  EXPECT_EQ(call({{"projectId", "p"}, {"reply", "eventChanges"}}), "[]");
  EXPECT_EQ(call({{"projectId", "p"}, {"reply", "eventChanges"}, {"eventIds", nullptr}}), "[]");
  // Without "reply" the view, whatever else is given.
  EXPECT_TRUE(call({{"projectId", "p"}, {"eventIds", {keep}}}).starts_with(R"({"id":"p",)"));

  struct Case {
    const char* name;
    json::Value args;
    std::string reply;
  };
  // The archived and the unknown project are sent with an event that does exist in "p", so the
  // answer shows that the project is checked before the event. An id that names no event is
  // refused as not belonging to the project. The integer id fails while the arguments are read,
  // hence a quoted text and not an error object.
  const Case cases[] = {
      {"another form", {{"projectId", "p"}, {"reply", "changes"}, {"eventIds", {keep}}},
       R"({"code":"INVALID_INPUT","message":"回复形式只能为 eventChanges","retriable":false})"},
      {"an archived project", {{"projectId", "gone"}, {"reply", "eventChanges"}, {"eventIds", {keep}}},
       R"({"code":"NOT_FOUND","message":"项目不存在或已归档","retriable":false})"},
      {"an unknown project", {{"projectId", "none"}, {"reply", "eventChanges"}, {"eventIds", {keep}}},
       R"({"code":"NOT_FOUND","message":"项目不存在","retriable":false})"},
      {"an event of no project", {{"projectId", "p"}, {"reply", "eventChanges"}, {"eventIds", {"nothing"}}},
       R"({"code":"NOT_FOUND","message":"历史记录不属于此项目","retriable":false})"},
      {"ids that are not texts", {{"projectId", "p"}, {"reply", "eventChanges"}, {"eventIds", {1}}},
       R"("invalid args `eventIds` for command `get_project`: invalid type: integer `1`, expected a string")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.args), c.reply);
  }
}

TEST_F(ProjectCommands, TagsAreTrimmedDeduplicatedAndLimited) {
  // Each of these characters takes three bytes in UTF-8, so the 24 make 72 bytes: accepting them
  // shows that the limit counts characters, not bytes.
  const std::string han24 = [] {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "字";
    return s;
  }();
  // Gives n different tags, t0 onwards, then t0 again repeat_first times.
  const auto many = [](int n, int repeat_first = 0) {
    json::Value tags = json::Value::array();
    for (int i = 0; i < n; ++i) tags.push_back("t" + std::to_string(i));
    for (int i = 0; i < repeat_first; ++i) tags.push_back("t0");
    return tags;
  };
  struct Case {
    const char* name;
    json::Value tags;
    // When error is null as well, the call must succeed, and the stored text is only compared with
    // the one in the reply.
    const char* stored;  // the reply's tags and tags_json, or nullptr when refused
    const char* error;
  };
  const char* kLength = "标签须为 1–24 个字符";
  const char* kCount = "每个项目最多 12 个标签";
  // Trimming comes before the comparison, so " 家庭 " and "家庭" are one tag, but case counts and
  // "Film" and "film" both stay. Twelve tags with three repeats make 15 entries and still pass,
  // because repeats are dropped before counting.
  const Case cases[] = {
      {"trim and first wins", json::parse(R"([" 家庭 ","家庭","Film","film"])"), R"(["家庭","Film","film"])", nullptr},
      {"unicode white space", json::parse(R"(["\u3000夜\u00a0", "\tx\n"])"), R"(["夜","x"])", nullptr},
      {"24 characters", json::Value::array({han24}), nullptr, nullptr},
      {"25 characters", json::Value::array({han24 + "字"}), nullptr, kLength},
      {"only spaces", json::parse(R"(["ok","   "])"), nullptr, kLength},
      {"empty list", json::Value::array(), "[]", nullptr},
      {"13 distinct", many(13), nullptr, kCount},
      {"12 distinct and repeats", many(12, 3), nullptr, nullptr},
      {"100,000 distinct", many(100'000), nullptr, kCount},
      {"length before count",
       [&] {
         // Thirteen good tags and an empty one break both rules at once; the length error must
         // win, so swapping the two checks would change the reply.
         json::Value t = many(13);
         t.push_back("");
         return t;
       }(),
       nullptr, kLength},
  };
  add("p", "2024-05-02T00:00:00+00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tags and time are read as one string, so a refused call that touched either of them would
    // show.
    const std::string before = scalar("SELECT tags_json||updated_at FROM projects WHERE id='p'");
    json::Value args = {{"projectId", "p"}, {"tags", c.tags}};
    const shell::CommandReply reply = h.call("set_project_tags", args);
    if (c.error) {
      EXPECT_EQ(CommandHarness::text(reply),
                std::string(R"({"code":"VALIDATION_ERROR","message":")") + c.error + R"(","retriable":false})");
      EXPECT_EQ(scalar("SELECT tags_json||updated_at FROM projects WHERE id='p'"), before);
      continue;
    }
    ASSERT_TRUE(reply.ok) << CommandHarness::text(reply);
    const std::string stored = scalar("SELECT tags_json FROM projects WHERE id='p'");
    if (c.stored) {
      EXPECT_EQ(stored, c.stored);
    }
    EXPECT_EQ(CommandHarness::text(reply), R"({"ok":true,"tags":)" + stored + "}");
    // Cutting after the first "]" leaves the old updated_at alone. This holds only while no tag in
    // the cases contains that character.
    EXPECT_NE(scalar("SELECT updated_at FROM projects WHERE id='p'"), before.substr(before.find(']') + 1));
  }
  // Tagging renews updated_at but is not an edit in the history: the revision stays 1, no decision
  // event is stored and the harness records no event sent out.
  EXPECT_EQ(scalar("SELECT revision FROM projects WHERE id='p'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM decision_events"), "0");
  EXPECT_TRUE(h.events.events().empty());
}

TEST_F(ProjectCommands, TaggingMovesTheProjectToTheTopButNeverAnArchivedOne) {
  add("first", "2020-01-01T00:00:00+00:00");
  add("second", "2000-01-01T00:00:00+00:00");
  add("archived", "2000-01-01T00:00:00+00:00", true);
  // Even an empty list, which changes no tag, renews the time and lifts "second" from the year
  // 2000 above "first" from 2020.
  ASSERT_TRUE(h.call("set_project_tags", json::parse(R"({"projectId":"second","tags":[]})")).ok);
  EXPECT_EQ(listed({}), (std::vector<std::string>{"second", "first"}));
  // Here an archived project is answered exactly like an unknown one, unlike in get_project, which
  // has a message of its own for it.
  for (const char* id : {"archived", "missing"}) {
    EXPECT_EQ(CommandHarness::text(h.call("set_project_tags", {{"projectId", id}, {"tags", {"x"}}})),
              R"({"code":"NOT_FOUND","message":"项目不存在","retriable":false})");
  }
  EXPECT_EQ(scalar("SELECT updated_at||tags_json FROM projects WHERE id='archived'"), "2000-01-01T00:00:00+00:00[]");
}

TEST_F(ProjectCommands, DeleteProjectPurgesOnlyArchivedProjects) {
  add("active", "2024-05-02T00:00:00+00:00");
  add("archived", "2024-05-02T00:00:00+00:00", true);
  {
    store::Lease db = h.backend.store.lease();
    seed_used_project(db, "archived");
  }
  // Deleting takes two steps: an active project is refused until it has been archived.
  EXPECT_EQ(CommandHarness::text(h.call("delete_project", {{"projectId", "active"}})),
            R"({"code":"PROJECT_NOT_ARCHIVED","message":"请先归档项目，再删除","retriable":false})");
  const shell::CommandReply deleted = h.call("delete_project", {{"projectId", "archived"}});
  ASSERT_TRUE(deleted.ok) << CommandHarness::text(deleted);
  // Success carries no data, only a null value.
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_TRUE(listed({{"archived", true}}).empty());
  // The message is the one that archived projects get, not the one for an unknown id.
  EXPECT_EQ(CommandHarness::text(h.call("get_project", {{"projectId", "archived"}})),
            R"({"code":"NOT_FOUND","message":"项目不存在或已归档","retriable":false})");
  EXPECT_TRUE(h.events.events().empty());
}

// A whole view's events are streamed from the rows as the reply is sent, never held: the pieces
// around them are the view's text, and the whole is what the view written at once gives. A
// transport that holds replies whole (the window) takes it whole, or refuses it past its size.
TEST_F(ProjectCommands, WholeViewsStreamTheirHistoryAndAreHeldOnlyWithinTheBound) {
  add("p", "2024-05-02T00:00:00+00:00");
  add("q", "2024-05-01T00:00:00+00:00");
  {
    store::Lease db = h.backend.store.lease();
    EventRow e;
    e.project_id = "p";
    for (int i = 0; i < 3; ++i) {
      e.id = "e" + std::to_string(i);
      // The states form a chain, 0 to 1, 1 to 2 and 2 to 3, so each event differs from its
      // neighbours and a lost or swapped one would change the text.
      e.previous_json = R"({"photos":[{"id":"a","rating":)" + std::to_string(i) + "}]}";
      e.next_json = R"({"photos":[{"id":"a","rating":)" + std::to_string(i + 1) + "}]}";
      insert_decision_event(db, e);
    }
  }
  // The reference text is built from the store's snapshot in one go, without the command table, so
  // it does not depend on the streaming under test.
  const auto whole = [&](const std::string& id) {
    std::string out;
    store::append_json(out, store::snapshot(h.backend.store, id, false));
    return out;
  };
  const shell::CommandReply one = h.call("get_project", json::parse(R"({"projectId":"p","compact":false})"));
  ASSERT_TRUE(one.ok);
  EXPECT_TRUE(one.text.streamed());
  EXPECT_EQ(one.text.joined(), whole("p"));
  const shell::CommandReply all = h.call("list_projects", json::Value::object());
  EXPECT_TRUE(all.text.streamed());
  // The brackets and the comma between the projects have to land between the streamed pieces in
  // the right places.
  EXPECT_EQ(all.text.joined(), "[" + whole("p") + "," + whole("q") + "]");
  // A compact view leaves the state texts out and is sent as ordinary text.
  EXPECT_FALSE(h.call("get_project", json::parse(R"({"projectId":"p","compact":true})")).text.streamed());

  // Held whole: the same text in one piece.
  const shell::CommandReply held = shell::held_reply(h.call("get_project", json::parse(R"({"projectId":"p"})")));
  EXPECT_FALSE(held.text.streamed());
  EXPECT_EQ(held.json_text(), whole("p"));
  // Past the bound (here a stream that says it is larger), the clear refusal naming the compact form.
  base::TextRope large(std::string("{\"events\":"));
  bool written = false;
  // The writer would produce just two bytes, but it announces one more than the limit. The refusal
  // therefore rests on the announced size, and written staying false shows that the writer was not
  // run.
  large.append_streamed([&](const base::TextRope::Sink& sink) { written = true, sink("[]"); },
                        store::kMaxHeldEventsText + 1);
  large.append(std::string("}"));
  // The reply goes in marked as successful and must come out as a failure, so callers have to look
  // at ok after holding it and not before.
  const shell::CommandReply refused = shell::held_reply({true, nullptr, std::move(large)});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(written);
  const json::Value error = json::parse(refused.json_text());
  EXPECT_EQ(error["code"], "REPLY_TOO_LARGE");
  EXPECT_NE(error["message"].get<std::string>().find("compact"), std::string::npos);
  EXPECT_NE(error["message"].get<std::string>().find("256 MiB"), std::string::npos);
  // A failure while the stream is written becomes the rejection.
  base::TextRope failing;
  // The announced 10 bytes are within the limit, so here the writer does run. Its AppError must
  // not escape from held_reply but keep its code in the rejection, which is still possible because
  // the text is collected before it is handed on.
  failing.append_streamed([](const base::TextRope::Sink&) { throw AppError("DATABASE", "gone"); }, 10);
  const shell::CommandReply failed = shell::held_reply({true, nullptr, std::move(failing)});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(json::parse(failed.json_text())["code"], "DATABASE");
}

}  // namespace

}  // namespace project_commands_test
