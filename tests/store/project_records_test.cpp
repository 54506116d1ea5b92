// The project records: both writers, the strict readers and the row mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/domain.h"
#include "store/record_rows.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace project_records_test {

using namespace halvesta;
using namespace halvesta::store;
using halvesta::testing::error_of;
using halvesta::testing::TempDir;

namespace {

// Builds the record that the writer and reader tests share. Some optionals are set and others left
// empty, so both forms appear in the output. The expected texts below repeat these values, so a
// change here has to be made there too.
Project sample_project() {
  Project p;
  p.id = "p1";
  p.title = "Walk";
  p.brief = "dawn";
  p.revision = 7;
  p.updatedAt = "2024-05-01T10:00:00.123+00:00";
  p.tags = {"家庭", "Film"};
  Photo photo;
  photo.id = "ph1";
  photo.index = 1;
  photo.name = "a.jpg";
  photo.originalPath = "/o/a.jpg";
  photo.thumbnailPath = "/c/a-320.jpg";
  photo.previewPath = "/c/a-1400.jpg";
  photo.contentSha256 = std::string(64, 'f');
  photo.width = 6000;
  photo.height = 4000;
  photo.fileSize = 123456;
  photo.status = "keep";
  photo.note = "sharp";
  photo.rating = 4;
  p.photos = {photo};
  p.sequence = {"ph1"};
  DecisionEvent e;
  e.id = "e1";
  e.actor = "user";
  e.kind = "project";
  // This is JSON kept as a string, not as a nested object, so the writers must escape its quotes:
  // {"title":"Walk"} comes out as "{\"title\":\"Walk\"}".
  e.nextJson = R"({"title":"Walk"})";
  e.contextJson = "{}";
  e.at = "2024-05-01T10:00:00+00:00";
  p.events = {e};
  // Only the undo side is filled. The redo group stays absent and must be written as null beside a
  // count of 0.
  p.history.undoCount = 1;
  p.history.undoGroupId = "g1";
  SequenceVersion v;
  v.id = "v1";
  v.label = "First";
  v.basedOnRevision = 6;
  v.createdAt = "2024-05-01T09:00:00+00:00";
  v.photoIds = {"ph1"};
  // The values are given by position: photo id, status, rating, note, bookMark. The note and the
  // mark are both text, so swapping them would still compile. The mark is set here but not on the
  // photo itself, which covers both cases.
  v.photos = {{"ph1", "keep", 4, "sharp", "spread"}};
  p.versions = {v};
  return p;
}

json::Value parsed(const std::string& text) { return json::parse(text); }

TEST(ProjectRecords, TextWriterListsFieldsInOrderWithNullsForAbsentOptionals) {
  const Project p = sample_project();
  // The comparison is exact, so it fixes field order, escaping and the absence of spaces. The
  // adjacent raw strings join into one text, and the breaks between them mean nothing.
  EXPECT_EQ(
      to_text(p),
      R"({"id":"p1","archived":false,"title":"Walk","brief":"dawn","revision":7,)"
      R"("updatedAt":"2024-05-01T10:00:00.123+00:00","tags":["家庭","Film"],)"
      R"("photos":[{"id":"ph1","index":1,"name":"a.jpg","originalPath":"/o/a.jpg","thumbnailPath":"/c/a-320.jpg",)"
      R"("previewPath":"/c/a-1400.jpg","contentSha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffff)"
      R"(ffffffff","width":6000,"height":4000,"fileSize":123456,"status":"keep","note":"sharp","rating":4,)"
      R"("bookMark":null,"isMissing":false}],"sequence":["ph1"],)"
      R"("events":[{"id":"e1","photoId":null,"actor":"user","kind":"project","previousJson":null,)"
      R"("nextJson":"{\"title\":\"Walk\"}","reason":null,"contextJson":"{}","at":"2024-05-01T10:00:00+00:00"}],)"
      R"("history":{"undoGroupId":"g1","redoGroupId":null,"undoCount":1,"redoCount":0},)"
      R"("versions":[{"id":"v1","label":"First","basedOnRevision":6,"createdAt":"2024-05-01T09:00:00+00:00",)"
      R"("photoIds":["ph1"],"photos":[{"photoId":"ph1","status":"keep","rating":4,"note":"sharp",)"
      R"("bookMark":"spread"}]}]})");
}

TEST(ProjectRecords, ValueWriterHasTheSameMembersInKeyOrder) {
  const Project p = sample_project();
  const json::Value value = to_value(p);
  // This compares content and not text, because the two writers put their members in different
  // orders.
  EXPECT_TRUE(json::equal(value, parsed(to_text(p))));
  std::vector<std::string> fields, keys;
  // This form keeps the order in which the fields are declared, while the plain value iterates by
  // sorted key. Gathering the keys of both lets the test check each order.
  const json::Ordered record = to_json(p);
  for (auto it = record.begin(); it != record.end(); ++it) fields.push_back(it.key());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "archived", "title", "brief", "revision", "updatedAt", "tags",
                                              "photos", "sequence", "events", "history", "versions"}));
  // Once sorted, the declared names must match the value's keys exactly. That proves at once that
  // no member is missing or extra and that the value iterates in sorted order.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(keys, fields);
  const std::string canonical = json::canonical(value);
  // Sorting applies inside nested objects too: an event starts with actor and at, although its
  // declared order starts with id.
  EXPECT_TRUE(canonical.starts_with(R"({"archived":false,"brief":"dawn","events":[{"actor":"user","at":)"))
      << canonical;
  EXPECT_NE(canonical.find(R"("bookMark":null,"contentSha256")"), std::string::npos);
  EXPECT_NE(canonical.find(R"("photoId":null,"previousJson":null)"), std::string::npos);
  // Keys compare byte by byte, so redoCount comes before redoGroupId, as C sorts before G.
  EXPECT_NE(canonical.find(R"({"redoCount":0,"redoGroupId":null,"undoCount":1,"undoGroupId":"g1"})"),
            std::string::npos);
}

TEST(ProjectRecords, ReadersRoundTripBothForms) {
  const Project p = sample_project();
  // One text has its fields in declared order and the other in sorted order, so the reader must
  // find members by name and not by position.
  for (const std::string& text : {to_text(p), json::canonical(to_value(p))}) {
    const Project back = read_project(parsed(text));
    // Writing the record again and comparing the texts checks every written field in one step.
    EXPECT_EQ(to_text(back), to_text(p));
  }
}

TEST(ProjectRecords, ReaderRules) {
  // Each block below changes its own copy, so no case sees the change made by another.
  const json::Value whole = to_value(sample_project());
  {
    json::Value v = whole;
    v.erase("tags");
    // Tags may be left out and then read as an empty list. This is an exception for the missing
    // key only: tags given as null are refused in the cases below, and so is a missing versions
    // list.
    EXPECT_TRUE(read_project(v).tags.empty());
  }
  {
    json::Value v = whole;
    v["extra"] = {{"anything", 1}};
    v["photos"][0]["future"] = true;
    // Unknown members are skipped at the top level and inside a photo, and they do not come back
    // when the record is written.
    EXPECT_EQ(to_text(read_project(v)), to_text(sample_project()));
  }
  {
    json::Value v = whole;
    v["photos"][0].erase("bookMark");  // a missing optional reads as absent
    EXPECT_FALSE(read_project(v).photos[0].bookMark);
  }
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    // A fragment that must occur in the message, not the whole message.
    const char* error;
  };
  // Each change breaks one thing in an otherwise valid record. The reader converts nothing: 4.0 is
  // not taken as the integer 4, nor 0 as false. An optional member may be null or missing, but a
  // value of the wrong type is still an error.
  const Case cases[] = {
      {"missing versions", [](json::Value& v) { v.erase("versions"); }, "missing field `versions`"},
      {"missing history member", [](json::Value& v) { v["history"].erase("undoCount"); }, "missing field `undoCount`"},
      {"tags null", [](json::Value& v) { v["tags"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"revision as text", [](json::Value& v) { v["revision"] = "7"; }, "invalid type: string \"7\", expected i64"},
      {"rating as float", [](json::Value& v) { v["photos"][0]["rating"] = 4.0; },
       "invalid type: floating point `4.0`, expected i64"},
      {"archived as number", [](json::Value& v) { v["archived"] = 0; }, "expected a boolean"},
      {"photo not an object", [](json::Value& v) { v["photos"][0] = "ph1"; }, "expected struct Photo"},
      {"event photo wrong type", [](json::Value& v) { v["events"][0]["photoId"] = 3; }, "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = whole;
    c.change(v);
    try {
      read_project(v);
      // Reached only when the reader accepts the bad record. Without this line such a case would
      // pass silently, since the check on the message sits in the handler.
      ADD_FAILURE() << "read";
    } catch (const json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A member given twice is refused when the text is read.
  EXPECT_THROW(read_photo_decision_state(
                   parsed(R"({"photoId":"a","status":"keep","rating":1,"rating":2,"note":"","bookMark":null})")),
               json::JsonError);
}

TEST(ProjectRecords, ImportRecordsWriteInFieldOrder) {
  ImportJob job;
  job.jobId = "j1";
  job.projectId = "p1";
  job.status = "completed";
  // The assignment sets both counts to 2. The imported and skipped counts are left alone and must
  // be written as 0.
  job.completed = job.total = 2;
  const AppError failure("UNSUPPORTED_FORMAT", "此文件格式不受支持");
  // File names can hold bytes that are not valid UTF-8, but JSON text cannot. The bytes ff and fe
  // each become one replacement character, so the path stays readable though it no longer names
  // the file exactly.
  job.failures = {import_failure("/in/a.txt", failure), import_failure(std::string("/in/b\xff\xfe.jpg"), failure)};
  EXPECT_EQ(to_text(job), R"({"jobId":"j1","projectId":"p1","status":"completed","completed":2,"total":2,"imported":0,)"
                          R"("skipped":0,"changes":[],"failures":[{"path":"/in/a.txt","code":"UNSUPPORTED_FORMAT",)"
                          R"("message":"此文件格式不受支持"},{"path":"/in/b��.jpg","code":"UNSUPPORTED_FORMAT",)"
                          R"("message":"此文件格式不受支持"}]})");
  // The six numbers all differ, so a swap of width, height and size, or of previous and incoming,
  // would show in the output.
  PhotoChange change{"ph1", "/o/a.jpg", "a.jpg", "old", "new", 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(to_text(change),
            R"({"photoId":"ph1","path":"/o/a.jpg","filename":"a.jpg","previousSha256":"old","incomingSha256":"new",)"
            R"("previousWidth":1,"previousHeight":2,"previousSize":3,"incomingWidth":4,"incomingHeight":5,)"
            R"("incomingSize":6})");
}

// The tests here select constant values under chosen column names, so they need a connection but
// no tables.
class RowMapping : public ::testing::Test {
 protected:
  TempDir dir{"halvesta-rows"};
  Store store = Store::open_pool(dir / "rows.sqlite");
};

TEST_F(RowMapping, PhotoRowsMapByColumnName) {
  Lease db = store.lease();
  const std::string columns =
      "'ph1' AS id, 3 AS import_index, 'a.jpg' AS name, '/o/a.jpg' AS original_path, '/t' AS thumbnail_path, "
      "'/p' AS preview_path, 'sha' AS content_sha256, 10 AS width, 20 AS height, 30 AS file_size, "
      "'keep' AS status, 'n' AS note, 5 AS rating";
  {
    // The mark is placed ahead of the other columns and not at its place in the record. A mapping
    // by position would shift the fields, while one by name is not affected.
    Statement st = db.prepare("SELECT 'full' AS book_mark, " + columns);
    // Moves the statement to its first row; the values can only be read from there.
    st.require_row();
    Photo p = photo_from_row(st);
    EXPECT_EQ(to_text(p), R"({"id":"ph1","index":3,"name":"a.jpg","originalPath":"/o/a.jpg","thumbnailPath":"/t",)"
                          R"("previewPath":"/p","contentSha256":"sha","width":10,"height":20,"fileSize":30,)"
                          R"("status":"keep","note":"n","rating":5,"bookMark":"full","isMissing":false})");
  }
  {
    // No book_mark column at all: the photo maps without a mark; the decision state does not.
    Statement st = db.prepare("SELECT 'ph1' AS photo_id, " + columns);
    st.require_row();
    EXPECT_FALSE(photo_from_row(st).bookMark);
    AppError e = error_of([&] { photo_decision_state_from_row(st); });
    EXPECT_EQ(e.code(), "DATABASE");
    EXPECT_NE(e.message().find("no column found for name: book_mark"), std::string::npos) << e.message();
  }
  {
    Statement st = db.prepare("SELECT NULL AS book_mark, 'x' AS import_index, " + columns.substr(columns.find("'a")));
    st.require_row();
    EXPECT_EQ(error_of([&] { photo_from_row(st); }).code(), "DATABASE");
  }
}

// A record whose list and note are filled from elsewhere: its row holds only the id and count.
struct Shelf {
  std::string id;
  std::int64_t count = 0;
  std::vector<std::string> items;
  std::optional<std::string> note;
};

// The pointer is never used; its type alone selects this overload. Because the function shares a
// namespace with Shelf, templates in other namespaces can find it by argument-dependent lookup.
// The count is read from the column item_count, and the two Unstored fields take no part in row
// mapping.
constexpr auto declaration(const Shelf*) {
  return record::declare<Shelf>("Shelf", record::UnknownKeys::Refuse, record::field("id", &Shelf::id),
                                record::field("count", &Shelf::count).in_column("item_count"),
                                record::field("items", &Shelf::items, record::Unstored),
                                record::field("note", &Shelf::note, record::Unstored));
}

TEST_F(RowMapping, UnstoredFieldsAreNoColumnsAndKeepTheirValues) {
  Lease db = store.lease();
  {
    // A column named like an unstored field is not read.
    Statement st = db.prepare("SELECT 's1' AS id, 2 AS item_count, 'x' AS note UNION ALL SELECT 's2', 0, 'y'");
    // rows_of steps through the statement itself, so it is passed in before any step.
    std::vector<Shelf> rows = rows_of<Shelf>(st);
    // ASSERT ends the test here on a wrong size, before the lines below index into the vector.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "s1");
    EXPECT_EQ(rows[0].count, 2);
    EXPECT_TRUE(rows[0].items.empty());
    // The row does carry a note column with 'x', yet the field stays empty because its declaration
    // marks it as unstored.
    EXPECT_FALSE(rows[0].note);
    EXPECT_EQ(rows[1].id, "s2");
  }
  {
    Statement st = db.prepare("SELECT 's3' AS id, 4 AS item_count");
    ASSERT_TRUE(st.step());
    // Every member starts with a value that the row does not contain, so the checks can tell an
    // overwritten field from one left alone: id goes from "old" to "s3" and count from 9 to 4,
    // while items and note stay.
    Shelf shelf{"old", 9, {"a", "b"}, "kept"};
    RowMap<Shelf>(st).into(st, shelf);
    EXPECT_EQ(shelf.id, "s3");
    EXPECT_EQ(shelf.count, 4);
    EXPECT_EQ(shelf.items, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(shelf.note, "kept");
  }
  {
    // A stored field still needs its column.
    Statement st = db.prepare("SELECT 's4' AS id, 4 AS count");
    // The statement has not been stepped, so the error comes from building the map and not from
    // reading a row. The column here is called count, like the member, but the declaration asks
    // for item_count.
    AppError e = error_of([&] { RowMap<Shelf> map(st); });
    EXPECT_EQ(e.code(), "DATABASE");
    EXPECT_NE(e.message().find("no column found for name: item_count"), std::string::npos) << e.message();
  }
}

TEST_F(RowMapping, DecisionEventNullsAreAbsent) {
  Lease db = store.lease();
  // Two columns have names unlike their members: event_type fills kind, and created_at fills at.
  Statement st = db.prepare(
      "SELECT 'e1' AS id, NULL AS photo_id, 'system' AS actor, 'import' AS event_type, NULL AS previous_json, "
      "'{}' AS next_json, NULL AS reason, '{\"a\":1}' AS context_json, 't' AS created_at");
  st.require_row();
  // The SQL NULLs become absent optionals, which the writer shows as null. The context is passed
  // through as text without being parsed, so its quotes come out escaped.
  EXPECT_EQ(to_text(decision_event_from_row(st)),
            R"({"id":"e1","photoId":null,"actor":"system","kind":"import","previousJson":null,"nextJson":"{}",)"
            R"("reason":null,"contextJson":"{\"a\":1}","at":"t"})");
}

}  // namespace

}  // namespace project_records_test
