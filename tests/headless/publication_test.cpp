// Publications driven through halvesta-headless: creating, generating from the sequence, the
// envelope of "pub_execute" with its replays and refusals, batches of edits and their versions,
// and the layout, version and preview reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <sstream>
#include <string>

#include "base/digest.h"
#include "base/uuid.h"
#include "harness_process.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/files.h"
#include "support/plain_images.h"
#include "support/project_fixture.h"
#include "support/publication_fixture.h"
#include "support/temp_dir.h"

namespace publication_test {

using namespace halvesta;
using namespace halvesta::testing;
using json::Value;

namespace {

// Runs one halvesta-headless process against a store in a temporary home and speaks to it in JSON
// lines. The constructor writes the projects and photos before the process exists; the first
// command starts it. From then on a test mixes commands, which go through the process, with direct
// SQL on the same database file, used to read what was written or to set up states the commands
// would not produce. Edits are built as envelopes at a base revision, so a test has to keep track
// of the revision its last accepted edit left.
class PublicationHarness : public ::testing::Test {
 protected:
  // The rows go in before any process is started, so its start-up work finds them. The store and
  // its lease are locals and are released when the constructor ends, before a command can need the
  // database.
  PublicationHarness() {
    // The process is told the home folder and nothing else, so this path has to match the one it
    // derives for itself. With a different path the SQL helpers and the commands would work on two
    // separate stores.
    root_ = home_.path() / std::string(platform::kApplicationIdentifier) / "Corvalen";
    std::filesystem::create_directories(root_ / "cache");
    store::Store s = store::Store::open(database_in(root_));
    store::Lease db = s.lease();
    // Project "empty" gets a row but no photos, which gives the tests a project with an empty
    // sequence. Photos and assets are seeded for "p" alone.
    for (const char* id : {"p", "empty"}) {
      ProjectRow p;
      p.id = id;
      insert_project(db, p);
    }
    // Kept for the whole test: assertions compare replies with these thumbnail paths and asset
    // ids, and some tests overwrite the files behind them. The order is the sequence order, so
    // photos_[0] is the one on the cover.
    photos_ = seed_publication_photos(db, "p", 5, root_ / "cache");
  }
  // Closing the input is what ends the process, and a non-zero exit fails the test with its error
  // output. The check is an EXPECT because gtest's fatal assertions return from the function and
  // cannot be used in a destructor. A test that never sent a command has no process to wait for.
  ~PublicationHarness() override {
    if (!harness_) return;
    harness_->close_input();
    EXPECT_EQ(harness_->wait_exit(), 0) << harness_->error_output();
  }

  HarnessProcess& harness() {
    // Started on first use, so SQL run before the first command is in place when the process
    // starts. SQL run after a command meets a process whose start-up is already over, a difference
    // some tests depend on.
    if (!harness_) harness_ = std::make_unique<HarnessProcess>(home_.path());
    return *harness_;
  }

  // Runs statements on the database between calls (the harness holds no lease while idle).
  void sql(const std::string& text) {
    // The store is opened anew for the call, and the lease, declared second, is released before
    // it. Nothing stays held when the function returns, so the next command finds the database
    // free.
    store::Store s = store::Store::open_pool(database_in(root_));
    store::Lease db = s.lease();
    db.exec(text);
  }
  // Meant for aggregates: COUNT(*) yields a row even over an empty table, so zero comes back as 0
  // and require_row has its row.
  std::int64_t count(const std::string& query) {
    store::Store s = store::Store::open_pool(database_in(root_));
    store::Lease db = s.lease();
    store::Statement st = db.prepare(query);
    st.require_row();
    return st.int64_at(0);
  }
  // Takes the first column of the first row. A query without a WHERE therefore suits a table that
  // holds one row at that moment, such as publication_versions just after a single create.
  std::string text(const std::string& query) {
    store::Store s = store::Store::open_pool(database_in(root_));
    store::Lease db = s.lease();
    store::Statement st = db.prepare(query);
    st.require_row();
    return st.text_at(0);
  }

  // One call sent as the given argument text; the reply line as received.
  std::string raw(const std::string& cmd, const std::string& args_text) {
    // Incremented before use, so the first call has id 1. Ids have to stay unique for the life of
    // the process, because the reply is found by its id.
    const std::int64_t id = ++calls_;
    // The argument text is spliced in as it is, not parsed and written again. That lets a test
    // decide key order, white space, 210 against 210.0 and the exact byte count of a request; in
    // return the caller has to pass valid JSON.
    harness().send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args_text + "}");
    // Lines that are not the answer, such as a dialog notice without an id, are read and dropped.
    // The loop ends without a reply once line() has nothing more to give.
    while (auto l = harness().line()) {
      const Value v = json::parse(*l);
      if (v.contains("id") && v["id"] == id && (v.contains("resolve") || v.contains("reject"))) return *l;
    }
    // The failure is not fatal and the function still returns a JSON object, so the callers that
    // parse the result do not throw on top of it.
    ADD_FAILURE() << "no reply to " << cmd;
    return "{}";
  }
  // Sends the arguments in canonical form, that is with sorted keys. Where the written form of a
  // request matters, tests use raw instead.
  Value call(const std::string& cmd, const Value& args) { return json::parse(raw(cmd, json::canonical(args))); }
  // A refusal fails the test with the whole reply in the message and yields a null value. The
  // check does not stop the test, so a caller that indexes into the result can fail again further
  // on.
  Value ok(const std::string& cmd, const Value& args) {
    const Value r = call(cmd, args);
    EXPECT_TRUE(r.contains("resolve")) << cmd << ": " << json::canonical(r);
    return r.contains("resolve") ? r["resolve"] : Value();
  }
  // The counterpart of ok for expected refusals. What stands under "reject" is usually a record
  // with code and message, but arguments that cannot be read are answered with a plain string, as
  // ExecuteEnvelopeRules checks.
  Value error(const std::string& cmd, const Value& args) {
    const Value r = call(cmd, args);
    EXPECT_TRUE(r.contains("reject")) << cmd << ": " << json::canonical(r);
    return r.contains("reject") ? r["reject"] : Value();
  }

  // The new publication is at revision 1 and has no pages, so the first edit on it uses base 1.
  std::string create(const std::string& title = "Book", const std::string& project = "p") {
    return ok("pub_create", {{"projectId", project}, {"cmd", {{"title", title}}}})["id"].get<std::string>();
  }
  // Creating is revision 1 and generating is revision 2, so edits on the result start at base 2.
  // Index 0 of its pages is the cover and index 1 the first content page: the five photos at two
  // per page give a cover and three pages.
  std::string generated(std::int64_t per_page) {
    const std::string id = create();
    ok("pub_generate", {{"projectId", "p"}, {"cmd", {{"publicationId", id}, {"photosPerPage", per_page}}}});
    return id;
  }
  // The reply carries the current revision, the layout and the previews side by side, so tests
  // pick the part they compare.
  Value layout(const std::string& pub) { return ok("pub_layout", {{"projectId", "p"}, {"publicationId", pub}}); }

  // A one-operation envelope at `base` with fresh ids.
  static Value envelope(const std::string& pub, std::int64_t base, Value operations) {
    // Two calls never share a command id or idempotency key, so sending the same operations twice
    // counts as two commands and not as a replay. The project is fixed to "p"; a test that wants
    // another value overwrites the field afterwards.
    return {{"schemaVersion", 3},          {"commandId", base::uuid_v4()}, {"idempotencyKey", base::uuid_v4()},
            {"projectId", "p"},            {"publicationId", pub},         {"baseRevision", base},
            {"operations", std::move(operations)}};
  }
  static Value op(const std::string& type, Value data) {
    // The action is tagged: the variant's name under "type" and its fields under "data". Tests
    // reach into this shape to remove data or to replace the opId.
    return {{"opId", base::uuid_v4()}, {"action", {{"type", type}, {"data", std::move(data)}}}};
  }
  // Moves a frame sideways and nothing else. The update carries the whole box, crop and asset, so
  // the other values are copied from a frame as pub_layout returned it; an x equal to the current
  // one makes an update that changes nothing.
  static Value frame_update(const Value& frame, double x) {
    return {{"frameId", frame["id"]},     {"xMm", x},           {"yMm", frame["yMm"]},
            {"widthMm", frame["widthMm"]}, {"heightMm", frame["heightMm"]}, {"fitMode", frame["fitMode"]},
            {"cropX", frame["cropX"]},     {"cropY", frame["cropY"]},       {"cropZoom", frame["cropZoom"]},
            {"assetId", frame["assetId"]}, {"renditionId", nullptr}};
  }
  // Returns the whole reply and not one side of it, because callers look for "resolve" in some
  // cases and "reject" in others.
  Value execute(const Value& request) { return call("pub_execute", {{"request", request}}); }

  // Declared before harness_, so it is destroyed after it: the folder outlives the process object
  // that works inside it.
  TempDir home_;
  std::filesystem::path root_;
  std::vector<PublicationPhoto> photos_;
  // Null until harness() is first called, which is how the destructor knows whether there is a
  // process to shut down.
  std::unique_ptr<HarnessProcess> harness_;
  std::int64_t calls_ = 0;
};

// Follows one create from the reply to the rows it leaves: the publication, the command event with
// its receipt, and the version. It uses raw because the order of the reply's keys is part of what
// is checked.
TEST_F(PublicationHarness, CreateRepliesInDeclaredOrderAndRecordsItsFirstVersion) {
  const std::string line = raw("pub_create", R"({"projectId":"p","cmd":{"title":"  Spring "}})");
  // Ordered keeps the members as they were written. Value is not used here since it would not show
  // the order the reply came in.
  const json::Ordered reply = json::parse_ordered(line)["resolve"];
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "pub_type", "title", "state", "created_at", "revision"}));
  EXPECT_EQ(reply["title"], "Spring");
  EXPECT_EQ(reply["pub_type"], "photobook");
  EXPECT_EQ(reply["state"], "draft");
  EXPECT_EQ(reply["revision"], 1);
  const std::string id = reply["id"].get<std::string>();

  // Compared as text, so the sorted keys and the fraction on whole numbers are both part of the
  // expectation. 297.0 written as 297 would fail here.
  EXPECT_EQ(text("SELECT spec_json FROM publications WHERE id='" + id + "'"), R"({"height_mm":297.0,"width_mm":210.0})");
  const std::string receipt = text("SELECT receipt_json FROM publication_command_events");
  // The stored receipt has its keys sorted, so the result record begins with created_at, while the
  // reply above begins with id. The two forms hold the same record in different order.
  EXPECT_NE(receipt.find(R"("results":[{"created_at":)"), std::string::npos) << receipt;
  const std::string command_id = text("SELECT command_id FROM publication_command_events");

  const Value versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", id}});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["label"], "创建出版物");
  EXPECT_EQ(versions[0]["revision"], 1);
  EXPECT_EQ(versions[0]["kind"], "working");
  // The version takes the id of the command that made it. Other tests rely on this and use the
  // commandId of a receipt as the versionId.
  EXPECT_EQ(versions[0]["id"], command_id);
  const std::string stored = text("SELECT snapshot_json FROM publication_versions");
  // The digest is taken over the parsed and key-sorted content, not over the stored bytes. That is
  // why a stored text with different spacing can still match its digest.
  EXPECT_EQ(versions[0]["snapshotSha256"], base::sha256_hex(json::canonical(json::parse(stored))));
  EXPECT_NE(versions[0]["snapshotSha256"], base::sha256_hex(stored)) << "the digest is of the key-sorted form";
  // rfind with position 0 tests for a prefix. The stored text puts schemaVersion before
  // publication; sorted keys would reverse them, which is the reason the two digests above differ.
  EXPECT_EQ(stored.rfind(R"({"schemaVersion":1,"publication":{"id":)", 0), 0u) << stored;

  // A second call with the same arguments is a new publication.
  EXPECT_NE(create("  Spring "), id);
  EXPECT_EQ(ok("pub_list", {{"projectId", "p"}}).size(), 2u);
}

// Checks the frame boxes against numbers worked out by hand. A 210 by 297 page with 15 at each
// edge leaves 180 by 267. Split in two, the cells are 90 and 133.5 apart and each box is 5 less
// than its cell: 85 and 128.5. The second column starts at 15 + 90 = 105 and the second row at 15
// + 133.5 = 148.5.
TEST_F(PublicationHarness, GenerateFollowsTheGeometryOfOneTwoAndFourPerPage) {
  struct Case {
    std::int64_t per_page;
    // Pages without the cover. Five photos at one, two and four per page fill 5, 3 and 2 pages,
    // the last one being only partly filled when the division leaves a remainder.
    std::size_t content_pages;
    std::vector<std::array<double, 4>> first_page;  // x, y, width, height, top to bottom then left to right
  };
  const std::vector<Case> cases = {
      {1, 5, {{15, 15, 180, 267}}},
      {2, 3, {{15, 15, 180, 128.5}, {15, 148.5, 180, 128.5}}},
      {4, 2, {{15, 15, 85, 128.5}, {105, 15, 85, 128.5}, {15, 148.5, 85, 128.5}, {105, 148.5, 85, 128.5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.per_page);
    // A new publication for each case, since one that already has pages refuses to be generated
    // again.
    const std::string id = create();
    // The reply is the number of content pages. The cover is not counted in it, which is why the
    // page list below is expected to be one longer.
    EXPECT_EQ(ok("pub_generate", {{"projectId", "p"}, {"cmd", {{"publicationId", id}, {"photosPerPage", c.per_page}}}}),
              static_cast<std::int64_t>(c.content_pages));
    const Value pages = ok("pub_pages", {{"projectId", "p"}, {"publicationId", id}});
    ASSERT_EQ(pages.size(), c.content_pages + 1);
    EXPECT_EQ(pages[0]["pageNumber"], 0);
    ASSERT_EQ(pages[0]["frames"].size(), 1u);
    // The cover repeats the first photo in a frame that fills its box, whereas the frames of the
    // content pages use "fit".
    EXPECT_EQ(pages[0]["frames"][0]["fitMode"], "fill");
    EXPECT_EQ(pages[0]["frames"][0]["widthMm"], 180.0);
    EXPECT_EQ(pages[0]["frames"][0]["thumbnailPath"], photos_[0].thumbnail.string());
    const Value& first = pages[1]["frames"];
    ASSERT_EQ(first.size(), c.first_page.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      // Exact comparison of doubles works here because the expected values are multiples of one
      // half, which binary floating point holds exactly.
      EXPECT_EQ(first[i]["xMm"], c.first_page[i][0]);
      EXPECT_EQ(first[i]["yMm"], c.first_page[i][1]);
      EXPECT_EQ(first[i]["widthMm"], c.first_page[i][2]);
      EXPECT_EQ(first[i]["heightMm"], c.first_page[i][3]);
      EXPECT_EQ(first[i]["fitMode"], "fit");
    }
    const Value doc = layout(id);
    EXPECT_EQ(doc["revision"], 2);
    EXPECT_EQ(doc["layout"]["pages"][0]["side"], "cover");
    // The index equals the page number here, the cover being number 0. Page 1 is on the right and
    // page 2 on the left; four per page still gives two content pages, so index 2 exists in each
    // of the three cases.
    EXPECT_EQ(doc["layout"]["pages"][1]["side"], "right");
    EXPECT_EQ(doc["layout"]["pages"][2]["side"], "left");
    const Value versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", id}});
    EXPECT_EQ(versions[0]["label"], "从作品序列生成");
  }
}

// Each refusal is compared with the row counts taken just before it, so a command that wrote part
// of its work and then failed would show. The cases share the store and run in order, and the last
// one changes the empty project for good.
TEST_F(PublicationHarness, GenerateRefusalsWriteNothing) {
  // Already has its pages, so a second generation is a conflict. The two below have none: one lies
  // in the project without a sequence, the other is refused for its count first and used for a
  // successful run at the end.
  const std::string done = generated(1);
  const std::string empty = create("Empty", "empty");
  const std::string fresh = create();
  struct Case {
    std::string project, pub;
    std::int64_t per_page;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"p", done, 1, "CONFLICT", "该出版物已有页面，请新建出版物生成另一版"},
      {"empty", empty, 1, "VALIDATION_ERROR", "作品序列为空，无法生成页面"},
      {"p", fresh, 3, "VALIDATION_ERROR", "每页照片数须为 1、2 或 4"},
      {"empty", empty, 1, "ASSET_NOT_FOUND", "作品序列中的照片缺少项目资产，请重新关联后再生成"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.message);
    // The last case puts a photo without an asset into the empty project's sequence (after start-up,
    // whose backfill would give it one).
    if (i == 3) {
      // Both the kept decision and the sequence entry are written, so the project's sequence is no
      // longer empty and the refusal has to come from the asset that is lacking. The run of 64
      // letters only fills the digest column.
      sql("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
        "thumbnail_path,preview_path,created_at) VALUES('loose','empty',1,'/o','o.jpg',1,'" + std::string(64, 'c') +
        "',10,10,'/t','/v','t');"
        "INSERT INTO photo_decisions(project_id,photo_id,status,user_note,updated_at,rating) "
        "VALUES('empty','loose','keep','','t',0)");
      sql("INSERT INTO sequence_items(project_id,photo_id,position,updated_at) VALUES('empty','loose',0,'t')");
    }
    // Counted after the SQL above and inside the loop, so the difference covers the refused call
    // alone.
    const std::int64_t events = count("SELECT COUNT(*) FROM publication_command_events");
    const std::int64_t pages = count("SELECT COUNT(*) FROM publication_pages");
    const Value e = error("pub_generate", {{"projectId", c.project}, {"cmd", {{"publicationId", c.pub}, {"photosPerPage", c.per_page}}}});
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(count("SELECT COUNT(*) FROM publication_command_events"), events);
    EXPECT_EQ(count("SELECT COUNT(*) FROM publication_pages"), pages);
  }
  // Unlisted keys of `cmd` are skipped and the count defaults to one per page.
  EXPECT_EQ(ok("pub_generate", {{"projectId", "p"}, {"cmd", {{"publicationId", fresh}, {"note", "x"}}}}), 5);
  // The publication exists, but in project "p". Asked for through another project it gets the same
  // message as one that does not exist.
  const Value e = error("pub_generate", {{"projectId", "empty"}, {"cmd", {{"publicationId", fresh}}}});
  EXPECT_EQ(e["message"], "出版物不存在或项目已归档");
}

// Takes the refusals of pub_execute in two groups: requests that do not read as a record, answered
// with a string, and well-formed requests that break a rule, answered with a code and message.
// Nothing may be recorded for the second group, which the event count at the end checks.
TEST_F(PublicationHarness, ExecuteEnvelopeRules) {
  const std::string pub = generated(2);
  const Value page = layout(pub)["layout"]["pages"][1];
  const Value page_update = {{"pageId", page["id"]}, {"widthMm", 210.0}, {"heightMm", 297.0}, {"marginMm", 15.0}, {"bleedMm", 3.0}};

  // Records that do not read get the shell's argument error naming `request` and the command.
  const std::string prefix = "invalid args `request` for command `pub_execute`: ";
  struct Unreadable {
    std::string name;
    Value request;
    std::string fault;
  };
  // Each of these starts as an acceptable request and is then spoiled in one place, so the fault
  // named in the answer can come from that place only.
  Value no_data = envelope(pub, 2, {op("UpdatePage", page_update)});
  no_data["operations"][0]["action"].erase("data");
  Value lower_tag = envelope(pub, 2, {op("updatePage", page_update)});
  Value extra = envelope(pub, 2, {op("UpdatePage", page_update)});
  extra["note"] = 1;
  Value fraction = envelope(pub, 2, {op("UpdatePage", page_update)});
  // 2.0 is refused although it equals 2, because the revision is read as an integer. Lengths in
  // millimetres are more lenient: ReplaysConflictsAndTheSizeCap sends 210 and 210.0 for the same
  // width.
  fraction["baseRevision"] = 2.0;
  const std::vector<Unreadable> unreadable = {
      {"no data", no_data, "missing field `data`"},
      {"tag case", lower_tag, "unknown variant `updatePage`, expected one of `Create`"},
      {"extra key", extra, "unknown field `note`, expected one of `schemaVersion`"},
      {"fraction", fraction, "invalid type: floating point `2.0`, expected i64"},
  };
  for (const Unreadable& u : unreadable) {
    SCOPED_TRACE(u.name);
    const Value r = execute(u.request);
    // An ASSERT, because reading the value as a string below would throw if the answer were a
    // record.
    ASSERT_TRUE(r["reject"].is_string()) << json::canonical(r);
    const std::string t = r["reject"].get<std::string>();
    EXPECT_EQ(t.rfind(prefix, 0), 0u) << t;
    EXPECT_NE(t.find(u.fault), std::string::npos) << t;
  }

  // The envelope rules, before any database work.
  struct Rule {
    std::string name;
    Value request;
    std::string message;
  };
  // Replaces one top-level field of a valid envelope. The rest stays valid, so the message belongs
  // to the field that was changed.
  const auto with = [&](const std::string& key, Value v) {
    Value e = envelope(pub, 2, {op("UpdatePage", page_update)});
    e[key] = std::move(v);
    return e;
  };
  Value twice = envelope(pub, 2, {op("UpdatePage", page_update), op("UpdatePage", page_update)});
  twice["operations"][1]["opId"] = twice["operations"][0]["opId"];
  Value cased = envelope(pub, 2, {op("UpdatePage", page_update), op("UpdatePage", page_update)});
  std::string upper = base::uuid_v4();
  cased["operations"][0]["opId"] = upper;
  // The cast to unsigned char is required: toupper is undefined for a negative value, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  cased["operations"][1]["opId"] = upper;
  // Every operation gets its own opId, so the request breaks the limit on their number and not the
  // rule against repeated ids.
  const Value hundred_one = [&] {
    Value ops = Value::array();
    for (int i = 0; i < 101; ++i) ops.push_back(op("UpdatePage", page_update));
    return envelope(pub, 2, ops);
  }();
  const std::string invalid = "这次出版操作无效，请重新打开后重试";
  std::string chinese;
  // The character takes three bytes in UTF-8, so 54 of them make 162 bytes. A limit counted in
  // characters would see just 54, so this case tells the two ways of counting apart.
  for (int i = 0; i < 54; ++i) chinese += "字";
  const std::vector<Rule> rules = {
      {"schema 2", with("schemaVersion", 2), invalid},
      {"negative base", with("baseRevision", -1), invalid},
      {"base too large", with("baseRevision", 9007199254739001LL), invalid},
      {"162-byte key", with("idempotencyKey", chinese), invalid},
      {"empty key", with("idempotencyKey", ""), invalid},
      {"command id", with("commandId", "not-a-uuid"), invalid},
      {"no operations", with("operations", Value::array()), invalid},
      {"101 operations", hundred_one, invalid},
      {"repeated opId", twice, "请勿重复提交同一项版面操作"},
      {"create with text", envelope(pub, 2, {op("Create", {{"title", "x"}}), op("DeleteText", {{"textId", base::uuid_v4()}})}),
       "保存或恢复版本需要单独确认"},
      {"blank label", envelope(pub, 2, {op("CaptureVersion", {{"label", "   "}})}), "版本名称须为1–120个字符"},
      {"stale base", envelope(pub, 1, {op("UpdatePage", page_update)}), "出版物已有修改，请重新查看后再保存"},
      {"create at base 1", envelope(base::uuid_v4(), 1, {op("Create", {{"title", "x"}})}), "出版物已有修改，请重新查看后再保存"},
      {"unknown publication", envelope(base::uuid_v4(), 2, {op("UpdatePage", page_update)}), "出版物不存在或不属于当前项目"},
      {"create existing id", envelope(pub, 0, {op("Create", {{"title", "x"}})}), "这次操作编号已用于其他内容，请重新打开出版物"},
      {"bad fit mode", envelope(pub, 2, {op("UpdateFrame", frame_update(page["frames"][0], 15.0))}), ""},
      {"draft to finalized", envelope(pub, 2, {op("UpdateState", {{"state", "finalized"}})}),
       "出版物状态不能从草稿改为已定稿，请按草稿→审阅中→已定稿→已交付逐级流转"},
  };
  const std::int64_t events = count("SELECT COUNT(*) FROM publication_command_events");
  // Taken by value because one case is altered in the loop: the table holds a valid frame update,
  // and its fitMode and expected message are filled in here.
  for (Rule r : rules) {
    SCOPED_TRACE(r.name);
    if (r.name == "bad fit mode") {
      r.request["operations"][0]["action"]["data"]["fitMode"] = "square";
      r.message = "照片框或裁切设置无效";
    }
    const Value e = execute(r.request)["reject"];
    EXPECT_EQ(e["message"], r.message) << json::canonical(e);
    // Ties retriable to the code: a revision conflict may be tried again after a fresh read, and
    // the other refusals in the table may not.
    EXPECT_EQ(e["retriable"].get<bool>(), e["code"] == "REVISION_CONFLICT");
    if (r.name == "stale base" || r.name == "create at base 1") {
      EXPECT_EQ(e["code"], "REVISION_CONFLICT");
      // The answer tells the caller where the publication stands. The stale request learns that it
      // is at 2; a create with a new id and base 1 is told 0, because there is no such publication
      // yet.
      EXPECT_EQ(e["currentRevision"], r.name == "stale base" ? 2 : 0);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM publication_command_events"), events);
  // Two forms of one UUID are two operation ids.
  EXPECT_TRUE(execute(cased).contains("resolve"));
}

// Sends one command in several writings and then reuses its ids for other content. The first reply
// is kept throughout, as later replays, even during a promotion, have to return exactly that
// receipt.
TEST_F(PublicationHarness, ReplaysConflictsAndTheSizeCap) {
  const std::string pub = generated(2);
  const Value page = layout(pub)["layout"]["pages"][1];
  const std::string page_id = page["id"].get<std::string>();
  const std::string command = base::uuid_v4(), key = base::uuid_v4(), op_id = base::uuid_v4();
  // Written by hand so that the key order, the notation of the width and the white space are under
  // the test's control. The ids are fixed outside it, which makes each text it returns the same
  // command.
  const auto request_text = [&](const std::string& width, const std::string& space) {
    return "{\"operations\":[{\"action\":{\"data\":{\"pageId\":\"" + page_id + "\",\"widthMm\":" + width +
           ",\"heightMm\":297.0,\"marginMm\":10.0,\"bleedMm\":3.0},\"type\":\"UpdatePage\"}," + space + "\"opId\":\"" +
           op_id + "\"}],\"schemaVersion\":3,\"commandId\":\"" + command + "\",\"idempotencyKey\":\"" + key +
           "\",\"projectId\":\"p\",\"publicationId\":\"" + pub + "\",\"baseRevision\":2}";
  };
  const Value first = json::parse(raw("pub_execute", "{\"request\":" + request_text("210.0", "") + "}"));
  ASSERT_TRUE(first.contains("resolve")) << json::canonical(first);
  EXPECT_EQ(first["resolve"]["revision"], 3);
  EXPECT_TRUE(first["resolve"]["changed"].get<bool>());
  // Other key order, white space and 210 for 210.0 are the same request: the first receipt again.
  const Value again = json::parse(raw("pub_execute", "{\"request\":" + request_text("210", " \t ") + "}"));
  // Base 2 is stale by now, the publication being at 3, and still there is no revision conflict.
  // The known command is answered from its receipt before its base is compared.
  EXPECT_EQ(again["resolve"], first["resolve"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM publication_command_events"), 3);  // create, generate, this one

  // Any other reuse of the command id, the key or an operation id is a conflict.
  Value other = envelope(pub, 3, {op("UpdatePage", {{"pageId", page_id}, {"widthMm", 200.0}, {"heightMm", 297.0},
                                                    {"marginMm", 10.0}, {"bleedMm", 3.0}})});
  // Each round has new ids except for the one field under test. The base is the current revision 3
  // and the width is a new value, so the reused id is what causes the refusal.
  for (const std::string field : {"commandId", "idempotencyKey", "opId"}) {
    SCOPED_TRACE(field);
    Value r = other;
    r["commandId"] = base::uuid_v4();
    r["idempotencyKey"] = base::uuid_v4();
    if (field == "opId") r["operations"][0]["opId"] = op_id;
    else r[field] = field == "commandId" ? command : key;
    const Value e = execute(r)["reject"];
    EXPECT_EQ(e["code"], "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(e["message"], "这次操作编号已用于其他内容，请重新打开出版物");
  }

  // The cap counts the request's written text: exactly 1 MiB passes (the action then refuses the
  // caption), one byte more does not.
  const auto sized = [&](std::size_t total) {
    // Makes new ids on each call, so the two requests are separate commands and neither is taken
    // for a replay.
    const std::string head = "{\"schemaVersion\":3,\"commandId\":\"" + base::uuid_v4() + "\",\"idempotencyKey\":\"" +
                             base::uuid_v4() + "\",\"projectId\":\"p\",\"publicationId\":\"" + pub +
                             "\",\"baseRevision\":3,\"operations\":[{\"opId\":\"" + base::uuid_v4() +
                             "\",\"action\":{\"type\":\"AddText\",\"data\":{\"textId\":\"" + base::uuid_v4() +
                             "\",\"pageId\":\"" + page_id +
                             "\",\"xMm\":20.0,\"yMm\":20.0,\"widthMm\":50.0,\"heightMm\":10.0,\"text\":\"";
    const std::string tail = "\",\"sizePt\":12.0,\"align\":\"left\"}}}]}";
    // The caption is the padding: its length is the wanted total less the fixed text before and
    // after it. The total has to exceed those two together, because the subtraction is unsigned.
    // The wrapper that raw is given around the request is not part of the count.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  Value at_cap = json::parse(raw("pub_execute", "{\"request\":" + sized(1'048'576) + "}"))["reject"];
  // The complaint about the 300 characters of a caption shows that the request got past the size
  // check. With one byte more the answer is the size message instead.
  EXPECT_EQ(at_cap["message"], "图注须为1–300个字符");
  Value over = json::parse(raw("pub_execute", "{\"request\":" + sized(1'048'577) + "}"))["reject"];
  EXPECT_EQ(over["message"], "这次版面操作过大，请分次保存");

  // A promotion freezes new commands before anything else is looked at; a replay still answers.
  Value unknown = envelope(base::uuid_v4(), 1, {op("DeleteText", {{"textId", base::uuid_v4()}})});
  sql("INSERT INTO v2_promotions(id,project_id,initiated_by,state,from_revision,created_at,updated_at) "
      "VALUES('pr','p','me','pending',1,'t','t')");
  // The publication does not exist either, so without the promotion this request would be refused
  // as not found. Getting the other code shows which check comes first.
  EXPECT_EQ(execute(unknown)["reject"]["code"], "AUTHORITY_MISMATCH");
  EXPECT_EQ(json::parse(raw("pub_execute", "{\"request\":" + request_text("210.0", "") + "}"))["resolve"], first["resolve"]);
  // Lifts the promotion and archives the project in one go. The same request is now refused for
  // the project, again before anyone looks for the publication.
  sql("DELETE FROM v2_promotions; UPDATE projects SET deleted_at='2024-06-01T00:00:00Z' WHERE id='p'");
  EXPECT_EQ(execute(unknown)["reject"]["message"], "项目不存在或已归档");
  // The list and pages of an archived project's publications still read.
  EXPECT_EQ(ok("pub_list", {{"projectId", "p"}}).size(), 1u);
  // Four pages are the cover and the three that five photos fill at two per page. The layout read
  // below refuses for the same archived project, so the reads do not share one rule.
  EXPECT_EQ(ok("pub_pages", {{"projectId", "p"}, {"publicationId", pub}}).size(), 4u);
  EXPECT_EQ(error("pub_layout", {{"projectId", "p"}, {"publicationId", pub}})["message"], "出版物不存在或项目已归档");
}

// Sends several operations in one envelope and checks that they count as one step: one revision,
// one version, and nothing kept if one of them fails.
TEST_F(PublicationHarness, BatchesAreOneRevisionStep) {
  const std::string pub = generated(2);
  const Value page = layout(pub)["layout"]["pages"][1];
  const Value frame = page["frames"][0];
  const std::string text_id = base::uuid_v4();
  const Value add = {{"textId", text_id}, {"pageId", page["id"]}, {"xMm", 20.0}, {"yMm", 20.0}, {"widthMm", 60.0},
                     {"heightMm", 10.0},  {"text", " Caption "}, {"sizePt", 12.0}, {"align", "left"}};
  // The update is the added caption with another alignment and without the page, which is given
  // only when a caption is added.
  Value update = add;
  update.erase("pageId");
  update["align"] = "center";
  // The second operation edits the caption that the first one adds, so it can succeed only if the
  // operations are applied in order within the batch.
  const Value batch = envelope(pub, 2, {op("AddText", add), op("UpdateText", update), op("UpdateFrame", frame_update(frame, 20.0))});
  const Value r = execute(batch)["resolve"];
  EXPECT_EQ(r["revision"], 3);
  EXPECT_EQ(r["results"], Value::parse("[null,null,null]"));
  // Joins the two JSON columns to check them in one read. The caption keeps its outer spaces,
  // unlike publication titles and version labels, and the alignment is the one from the update.
  EXPECT_EQ(text("SELECT content_json||style_json FROM publication_texts"), R"({"text":" Caption "}{"align":"center","sizePt":12.0})");
  Value versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}});
  // Create, generate and the batch: three operations together added a single version.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["label"], "调整版面");
  EXPECT_EQ(versions[0]["revision"], 3);

  // The same values again: nothing changes, the audit row is still written.
  const std::int64_t events = count("SELECT COUNT(*) FROM publication_command_events");
  // This has new ids, so it is a new command and not a replay. It leaves the revision at 3 and
  // adds an event but no version.
  const Value same = execute(envelope(pub, 3, {op("UpdateText", update), op("UpdateFrame", frame_update(frame, 20.0))}))["resolve"];
  EXPECT_FALSE(same["changed"].get<bool>());
  EXPECT_EQ(same["revision"], 3);
  EXPECT_EQ(same["results"], Value::parse("[null,null]"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM publication_command_events"), events + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM publication_versions"), 3);

  // A box past the bleed refuses the whole batch.
  update["xMm"] = 40.0;
  // The frame is 180 wide, so at x 40 it ends at 220, beyond a 210 page; at x 20 it ended at 200.
  // The caption is 60 wide and would fit at 40, which makes it the operation that must be undone.
  const Value past = execute(envelope(pub, 3, {op("UpdateText", update), op("UpdateFrame", frame_update(frame, 40.0))}))["reject"];
  EXPECT_EQ(past["message"], "内容超出页面及出血范围，请调整位置和尺寸");
  // The caption is still at 20, so the first operation did not survive the refusal of the second.
  EXPECT_EQ(text("SELECT CAST(x_mm AS TEXT) FROM publication_texts"), "20.0");
  EXPECT_EQ(layout(pub)["revision"], 3);
}

// A publication written as bare rows has no version at all. The first edit then has to record two:
// the state it found and the state it made.
TEST_F(PublicationHarness, APublicationWithoutVersionsGetsItsBaselineInTheSameCommit) {
  const std::string pub = base::uuid_v4();
  // The page is inserted without sizes, so it takes the table's defaults; the width of 210
  // expected at the end comes from there.
  sql("INSERT INTO publications(id,project_id,title,spec_json,created_at,updated_at) VALUES('" + pub +
      "','p','Old','{\"height_mm\":297.0,\"width_mm\":210.0}','t','t');"
      "INSERT INTO publication_pages(id,publication_id,page_number,created_at,updated_at) VALUES('pg','" + pub +
      "',1,'t','t')");
  const Value r = execute(envelope(pub, 1, {op("UpdatePage", {{"pageId", "pg"}, {"widthMm", 200.0}, {"heightMm", 297.0},
                                                              {"marginMm", 15.0}, {"bleedMm", 3.0}})}))["resolve"];
  EXPECT_EQ(r["revision"], 2);
  const Value versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}});
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1]["label"], "开始记录版本");
  EXPECT_EQ(versions[1]["revision"], 1);
  EXPECT_EQ(versions[0]["label"], "调整版面");
  EXPECT_EQ(versions[0]["revision"], 2);
  // Both versions carry the id of the one command that caused them, which is what binds the
  // baseline to the edit.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT command_id) FROM publication_versions"), 1);
  const Value old = ok("pub_version", {{"projectId", "p"}, {"publicationId", pub}, {"versionId", versions[1]["id"]}});
  // 210 is the width before the edit, which set 200. The baseline was therefore taken from the old
  // rows and not after they had been changed.
  EXPECT_EQ(old["layout"]["pages"][0]["widthMm"], 210.0);
}

// Spoils four of the five thumbnails in different ways and expects null for them, while the first
// stays usable. The second half asks the same of a stored version, where the file must also match
// the one recorded.
TEST_F(PublicationHarness, PreviewsAreTheCheckedThumbnailOfTheFramesImage) {
  const std::string pub = generated(1);  // cover and pages 1-5 show photos 1, 1, 2, 3, 4, 5
  // Photo 1 keeps its thumbnail; the others are made unfit in one way each.
  write_file(photos_[1].thumbnail, flat_png(100, 100));
  // 321 pixels wide is refused here, and the replacement of 320 further down is accepted in the
  // current layout. The two sit on either side of the limit.
  write_file(photos_[2].thumbnail, flat_jpeg(321, 200));
  std::filesystem::remove(photos_[3].thumbnail);
  // The link leads to the good thumbnail of the first photo, so it is refused for being a link and
  // not for what it points to.
  std::filesystem::create_symlink(photos_[0].thumbnail, photos_[3].thumbnail);
  // The JPEG at the front is valid; the zeros after it bring the file to more than 1,048,576
  // bytes, so size alone makes it unfit.
  write_file(photos_[4].thumbnail, flat_jpeg(100, 100) + std::string(1'048'577, '\0'));
  const Value doc = layout(pub);
  const Value& previews = doc["previews"];
  ASSERT_EQ(previews.size(), 6u);
  const std::string own = photos_[0].thumbnail.string();
  EXPECT_EQ(previews[0]["thumbnailPath"], own);
  EXPECT_EQ(previews[1]["thumbnailPath"], own);
  // From index 2 on, preview i belongs to photos_[i - 1], because the first photo is on both the
  // cover and page 1.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(previews[i]["thumbnailPath"].is_null()) << i;
  EXPECT_EQ(previews[2]["frameId"], doc["layout"]["pages"][2]["frames"][0]["id"]);

  // A version shows a preview only while today's file is the one it recorded.
  const std::string version = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}})[0]["id"].get<std::string>();
  const Value args = {{"projectId", "p"}, {"publicationId", pub}, {"versionId", version}};
  EXPECT_EQ(ok("pub_version", args)["previews"][0]["thumbnailPath"], own);
  // Another valid thumbnail at the same path. The version no longer shows it, as the file is not
  // the one it recorded, while the current layout has no such record to compare with and shows it.
  write_file(photos_[0].thumbnail, flat_jpeg(320, 100));
  EXPECT_TRUE(ok("pub_version", args)["previews"][0]["thumbnailPath"].is_null());
  EXPECT_EQ(layout(pub)["previews"][0]["thumbnailPath"], own);

  // Other white space in the stored text reads; altered content does not.
  sql("DROP TRIGGER publication_versions_no_update");
  // Adds a space before and a line break after the JSON. The digest is taken over the parsed
  // content, so it still matches.
  sql("UPDATE publication_versions SET snapshot_json=' '||snapshot_json||'\n' WHERE id='" + version + "'");
  EXPECT_TRUE(call("pub_version", args).contains("resolve"));
  // Moves the frames that stand at 15 to 16. The text is still valid JSON of the right shape, and
  // only the digest gives the change away.
  sql("UPDATE publication_versions SET snapshot_json=replace(snapshot_json,'\"xMm\":15.0','\"xMm\":16.0') WHERE id='" +
      version + "'");
  const Value altered = error("pub_version", args);
  EXPECT_EQ(altered["code"], "RECOVERY_ERROR");
  EXPECT_EQ(altered["message"], "出版版本记录不完整，请从备份恢复");
}

// The stored text of a version rewritten without changing its content: number notation, left-out
// nulls and records in their array form.
json::Ordered without_nulls(const json::Ordered& v) {
  // Elements of an array are kept even when they are null, because leaving one out would shift
  // those after it. Members of an object are dropped when null.
  if (v.is_array()) {
    json::Ordered out = json::Ordered::array();
    for (const json::Ordered& e : v) out.push_back(without_nulls(e));
    return out;
  }
  if (!v.is_object()) return v;
  json::Ordered out = json::Ordered::object();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!it.value().is_null()) out[it.key()] = without_nulls(it.value());
  return out;
}
// Goes down through the whole value: 15.0 becomes 15, 0.5 and existing integers stay as they are.
// The cast to int64 is defined only for numbers in its range, which the millimetres and crop
// values of a layout are.
json::Ordered whole_floats_as_integers(const json::Ordered& v) {
  if (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<std::int64_t>(v.get<double>())))
    return static_cast<std::int64_t>(v.get<double>());
  json::Ordered out = v;
  if (v.is_structured())
    for (auto it = out.begin(); it != out.end(); ++it) *it = whole_floats_as_integers(*it);
  return out;
}
// Drops the member names and keeps the values in their written order. A reader then knows a field
// by its position alone, so null members have to remain; this is not to be combined with
// without_nulls.
json::Ordered as_array(const json::Ordered& record) {
  json::Ordered out = json::Ordered::array();
  for (const json::Ordered& member : record) out.push_back(member);
  return out;
}

// Rewrites one stored version in three other notations and expects the same layout from each. It
// then restores from the last of them to see that the odd writing does not spread into new
// versions.
TEST_F(PublicationHarness, AStoredVersionReadsInEveryWritingOfTheSameContent) {
  const std::string pub = generated(2);
  const std::string version =
      execute(envelope(pub, 2, {op("CaptureVersion", {{"label", "v1"}})}))["resolve"]["commandId"].get<std::string>();
  const Value args = {{"projectId", "p"}, {"publicationId", pub}, {"versionId", version}};
  const Value saved = ok("pub_version", args)["layout"];
  const std::string stored = text("SELECT snapshot_json FROM publication_versions WHERE id='" + version + "'");
  // These two make sure that the text contains what the rewritings act on. Without a 0.5 or a null
  // in it, a case could pass while testing nothing.
  ASSERT_NE(stored.find(R"("cropX":0.5)"), std::string::npos) << stored;
  ASSERT_NE(stored.find(R"("layoutJson":null)"), std::string::npos) << stored;
  const json::Ordered form = json::parse_ordered(stored);
  const auto replace_all = [](std::string t, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contained the searched
    // text could not loop for ever.
    for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) t.replace(at, from.size(), to);
    return t;
  };
  json::Ordered arrays = form;
  // The frames are turned into arrays first and the outermost record afterwards, in the table
  // below. The pages in between remain objects, so the text mixes both forms.
  for (json::Ordered& page : arrays["pages"])
    for (json::Ordered& frame : page["frames"]) frame = as_array(frame);
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"whole numbers without a fraction, 0.5 as 5e-1",
       replace_all(json::write(whole_floats_as_integers(form)), R"(":0.5)", R"(":5e-1)")},
      {"null optionals left out", json::write(without_nulls(form))},
      {"the layout and its frames in array form", json::write(as_array(arrays))},
  };
  sql("DROP TRIGGER publication_versions_no_update");
  for (const Case& c : cases) {
    // A rewriting that gives back the stored text would prove nothing, so it stops the test.
    ASSERT_NE(c.text, stored) << c.what;
    {
      // Bound as parameters, so quotes in the JSON need no escaping. The inner block ends the
      // lease before the next command reads the row.
      store::Store s = store::Store::open_pool(database_in(root_));
      store::Lease db = s.lease();
      db.prepare("UPDATE publication_versions SET snapshot_json=? WHERE id=?").bind(1, c.text).bind(2, version).run();
    }
    EXPECT_EQ(ok("pub_version", args)["layout"], saved) << c.what;
  }
  // The last writing restores too, and the versions written since are the engine's own text.
  const Value frame = saved["pages"][1]["frames"][0];
  // Capturing the version was revision 3, so this edit makes 4 and the restore 5. The frame is
  // moved first so that the restore has something to bring back.
  ASSERT_TRUE(execute(envelope(pub, 3, {op("UpdateFrame", frame_update(frame, 30.0))})).contains("resolve"));
  EXPECT_EQ(execute(envelope(pub, 4, {op("RestoreVersion", {{"versionId", version}})}))["resolve"]["revision"], 5);
  EXPECT_EQ(layout(pub)["layout"], saved);
  // The row restored from now holds the array form, yet the version of revision 5 equals the first
  // stored text byte for byte. What is written comes from the layout that was read and not from a
  // copy of the old text.
  EXPECT_EQ(text("SELECT snapshot_json FROM publication_versions WHERE publication_id='" + pub + "' AND revision=5"), stored);
}

// Creating gives version 1 and the loop adds 2 to 31, so there is exactly one more than a page
// holds.
TEST_F(PublicationHarness, VersionsPageThirtyAtATime) {
  const std::string pub = create();
  std::string rows;
  // These rows serve the listing alone: their snapshot is an empty object and the digest a filler
  // that does not belong to it.
  for (int r = 2; r <= 31; ++r)
    rows += "INSERT INTO publication_versions(id,publication_id,project_id,revision,label,kind,snapshot_json,"
            "snapshot_sha256,command_id,created_at) VALUES('v" + std::to_string(r) + "','" + pub + "','p'," +
            std::to_string(r) + ",'l','working','{}','" + std::string(64, 'a') + "','c','t');";
  sql(rows);
  const Value first = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}});
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(first[0]["revision"], 31);
  // Newest first, 31 down to 2. The revision of the last entry is what a caller passes as "before"
  // to get the next page.
  EXPECT_EQ(first[29]["revision"], 2);
  // "before" is exclusive: 2 gives revision 1, and 1 gives an empty list, not an error.
  const Value rest = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}, {"before", 2}});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["revision"], 1);
  EXPECT_EQ(ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}, {"before", 1}}), Value::array());
  // The publication does not exist either. The message is about the page number, so that value is
  // checked before the publication is looked up.
  const Value bad = error("pub_versions", {{"projectId", "p"}, {"publicationId", base::uuid_v4()}, {"before", 0}});
  EXPECT_EQ(bad["message"], "版本页码无效");
}

// Walks one publication through the states, with the forbidden moves tried in between, and uses a
// second one for the rule on open threads. Both depend on a refusal leaving the revision alone.
TEST_F(PublicationHarness, StateFlowFollowsItsTableAndFinalizesOnlyWithoutOpenThreads) {
  const std::string pub = generated(2);
  const Value page = layout(pub)["layout"]["pages"][1];
  const Value page_update = {{"pageId", page["id"]}, {"widthMm", 200.0}, {"heightMm", 297.0}, {"marginMm", 15.0}, {"bleedMm", 3.0}};
  std::int64_t rev = 2;
  // Captures rev by reference, so each call uses the revision reached so far.
  const auto to = [&](const std::string& state) { return execute(envelope(pub, rev, {op("UpdateState", {{"state", state}})})); };
  const std::string tail = "，请按草稿→审阅中→已定稿→已交付逐级流转";
  struct Step {
    std::string target;
    std::string refusal;  // empty: passes with `label`
    std::string label;
  };
  // The steps form one path, and a refused one leaves the state as it was. After the refused
  // "delivered", for example, the publication is still in review, and "draft" is a permitted move
  // from there.
  const std::vector<Step> steps = {
      {"in_review", "", "送审"},
      {"delivered", "出版物状态不能从审阅中改为已交付" + tail, ""},
      {"draft", "", "退回草稿"},
      {"in_review", "", "送审"},
      {"finalized", "", "定稿"},
      {"draft", "出版物状态不能从已定稿改为草稿" + tail, ""},
      {"in_review", "", "送审"},
      {"finalized", "", "定稿"},
      {"delivered", "", "交付"},
      {"in_review", "出版物状态不能从已交付改为审阅中" + tail, ""},
      {"draft", "出版物状态不能从已交付改为草稿" + tail, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.target + " at " + std::to_string(rev));
    const Value r = to(s.target);
    if (!s.refusal.empty()) {
      EXPECT_EQ(r["reject"]["code"], "CONFLICT");
      EXPECT_EQ(r["reject"]["message"], s.refusal);
      EXPECT_FALSE(r["reject"]["retriable"].get<bool>());
      continue;
    }
    ASSERT_TRUE(r.contains("resolve")) << json::canonical(r);
    // Incremented inside the check, so rev is already the new base for the edit refused below and
    // for the next step.
    EXPECT_EQ(r["resolve"]["revision"], ++rev);
    EXPECT_EQ(r["resolve"]["results"], Value::parse("[null]"));
    EXPECT_EQ(text("SELECT state FROM publications WHERE id='" + pub + "'"), s.target);
    EXPECT_EQ(ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}})[0]["label"], s.label);
    // Out of draft only the state may change.
    if (s.target != "draft") {
      const Value e = execute(envelope(pub, rev, {op("UpdatePage", page_update)}))["reject"];
      EXPECT_EQ(e["message"], "请在可编辑的出版草稿中修改版面");
    }
  }
  // The same state again changes nothing.
  const Value same = to("delivered")["resolve"];
  EXPECT_FALSE(same["changed"].get<bool>());
  EXPECT_EQ(same["revision"], rev);

  // Open publication threads of any revision hold finalizing back; closed ones and other anchors do not.
  const std::string other = generated(1);
  const auto thread = [&](const std::string& id, const std::string& anchor, const std::string& state) {
    sql("INSERT INTO comment_threads(id,project_id,anchor_json,state,created_at,updated_at) VALUES('" + id + "','p','" +
        anchor + "','" + state + "','t','t')");
  };
  // The start of an anchor; the revision and type are added for each thread.
  const std::string mine = R"({"publication_id":")" + other + R"(","revision":)";
  // Of these five, "a" and "b" count: open and on this publication, at revisions 1 and 2. "c" is
  // resolved, "d" belongs to the first publication and "e" to the project as a whole.
  thread("a", mine + "1,\"type\":\"publication\"}", "open");
  thread("b", mine + "2,\"type\":\"publication\"}", "open");
  thread("c", mine + "2,\"type\":\"publication\"}", "resolved");
  thread("d", R"({"publication_id":")" + pub + R"(","revision":2,"type":"publication"})", "open");
  thread("e", R"({"type":"project"})", "open");
  ASSERT_TRUE(execute(envelope(other, 2, {op("UpdateState", {{"state", "in_review"}})})).contains("resolve"));
  const Value held = execute(envelope(other, 3, {op("UpdateState", {{"state", "finalized"}})}))["reject"];
  EXPECT_EQ(held["code"], "CONFLICT");
  // The 3 is the publication's current revision and the 2 the number of open threads, although
  // neither of them was opened at revision 3.
  EXPECT_EQ(held["message"], "第 3 版还有 2 条未解决的审阅意见，请先逐条处理或退回草稿");
  EXPECT_EQ(text("SELECT state FROM publications WHERE id='" + other + "'"), "in_review");
  sql("UPDATE comment_threads SET state='resolved' WHERE id IN ('a','b')");
  // The same move at the same base 3 passes once the two threads are resolved, so the refusal had
  // not used up a revision.
  const Value passed = execute(envelope(other, 3, {op("UpdateState", {{"state", "finalized"}})}))["resolve"];
  EXPECT_EQ(passed["revision"], 4);
}

// UpdateSpec writes into a JSON column that may hold keys it does not know. The test plants such a
// key and follows it through setting, repeating and clearing the two values.
TEST_F(PublicationHarness, ExhibitionSpecKeepsOtherKeysAndWritesOnlyChanges) {
  const std::string book = create();
  const std::string show =
      ok("pub_create", {{"projectId", "p"}, {"cmd", {{"title", "Wall"}, {"pubType", "exhibition"}}}})["id"].get<std::string>();
  const auto spec = [&](const std::string& pub, std::int64_t base, Value data) {
    return execute(envelope(pub, base, {op("UpdateSpec", std::move(data))}));
  };
  // The publication was created without a type and is a photobook, so it is refused for its kind
  // and not for the value, which is in range.
  const Value refused = spec(book, 1, {{"viewingDistanceMm", 2500}})["reject"];
  EXPECT_EQ(refused["code"], "CONFLICT");
  EXPECT_EQ(refused["message"], "观看距离与悬挂中心线只用于展览出版物");

  // "note" stands for a key the command does not handle; it has to be there in each later read of
  // the column.
  sql("UPDATE publications SET spec_json='{\"height_mm\":297.0,\"note\":\"x\",\"width_mm\":210.0}' WHERE id='" + show + "'");
  struct Case {
    Value data;
    std::string message;  // empty: accepted
  };
  const std::string distance = "观看距离须为 300–20000 毫米，或留空表示不记录";
  const std::string hang = "悬挂中心线须为 300–3000 毫米，或留空表示不记录";
  // The first three are just outside a bound. The last has both values wrong and names the
  // distance, so that one is checked first.
  const std::vector<Case> refusals = {
      {{{"viewingDistanceMm", 299.9}}, distance},
      {{{"viewingDistanceMm", 20000.1}}, distance},
      {{{"hangCenterMm", 3000.5}}, hang},
      {{{"viewingDistanceMm", 299}, {"hangCenterMm", 1}}, distance},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(json::canonical(c.data));
    const Value e = spec(show, 1, c.data)["reject"];
    EXPECT_EQ(e["code"], "VALIDATION_ERROR");
    EXPECT_EQ(e["message"], c.message);
  }
  // Sent as integers and stored with a fraction, 2500 as 2500.0, with the new keys in sorted order
  // among the old ones. Base 1 still holds because the refusals before it moved nothing.
  const Value set = spec(show, 1, {{"viewingDistanceMm", 2500}, {"hangCenterMm", 1450}})["resolve"];
  EXPECT_EQ(set["revision"], 2);
  const std::string spec_sql = "SELECT spec_json FROM publications WHERE id='" + show + "'";
  EXPECT_EQ(text(spec_sql),
            R"({"hang_center_mm":1450.0,"height_mm":297.0,"note":"x","viewing_distance_mm":2500.0,"width_mm":210.0})");
  EXPECT_EQ(ok("pub_versions", {{"projectId", "p"}, {"publicationId", show}})[0]["label"], "定展览规格");
  const std::string updated = text("SELECT updated_at FROM publications WHERE id='" + show + "'");

  // The same figures (2500 for 2500.0) write nothing.
  const Value same = spec(show, 2, {{"viewingDistanceMm", 2500.0}, {"hangCenterMm", 1450}})["resolve"];
  EXPECT_FALSE(same["changed"].get<bool>());
  // Besides the revision, the row's time of change is compared, so a write of equal values would
  // be noticed.
  EXPECT_EQ(text("SELECT updated_at FROM publications WHERE id='" + show + "'"), updated);

  // The bounds themselves pass; both absent remove both keys.
  EXPECT_TRUE(spec(show, 2, {{"viewingDistanceMm", 20000}, {"hangCenterMm", 3000}}).contains("resolve"));
  EXPECT_TRUE(spec(show, 3, {{"viewingDistanceMm", 300}, {"hangCenterMm", 300}}).contains("resolve"));
  // A value left out is cleared and does not keep its former setting. A caller who wants to change
  // one of the two has to send the other along.
  EXPECT_TRUE(spec(show, 4, Value::object()).contains("resolve"));
  EXPECT_EQ(text(spec_sql), R"({"height_mm":297.0,"note":"x","width_mm":210.0})");

  // Out of draft the engine refuses first.
  ASSERT_TRUE(execute(envelope(show, 5, {op("UpdateState", {{"state", "in_review"}})})).contains("resolve"));
  // 1600 is a permitted distance, so the refusal can only come from the state.
  EXPECT_EQ(spec(show, 6, {{"viewingDistanceMm", 1600}})["reject"]["message"], "请在可编辑的出版草稿中修改版面");
}

// Saves a version, moves away from it and restores it several times, under conditions that should
// pass and others that should not. The revision in each base counts the accepted commands alone,
// which makes the numbers a check on the refusals.
TEST_F(PublicationHarness, SavedVersionsRestoreWithTheirIds) {
  const std::string pub = generated(2);
  const Value before = layout(pub)["layout"];
  const std::string text_id = base::uuid_v4();
  const Value add = {{"textId", text_id}, {"pageId", before["pages"][1]["id"]}, {"xMm", 20.0}, {"yMm", 20.0},
                     {"widthMm", 60.0},   {"heightMm", 10.0}, {"text", "Caption"}, {"sizePt", 12.0}, {"align", "left"}};
  ASSERT_TRUE(execute(envelope(pub, 2, {op("AddText", add)})).contains("resolve"));
  const Value saved_layout = layout(pub)["layout"];

  // Saving is a revision step of its own, 3 to 4, although the layout is the same. The label is
  // trimmed.
  const Value saved = execute(envelope(pub, 3, {op("CaptureVersion", {{"label", "  v1 "}})}))["resolve"];
  EXPECT_TRUE(saved["changed"].get<bool>());
  EXPECT_EQ(saved["revision"], 4);
  Value versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}});
  EXPECT_EQ(versions[0]["label"], "v1");
  EXPECT_EQ(versions[0]["kind"], "saved");
  EXPECT_EQ(versions[0]["revision"], 4);
  const Value v1 = versions[0]["id"];
  EXPECT_EQ(ok("pub_version", {{"projectId", "p"}, {"publicationId", pub}, {"versionId", v1}})["layout"], saved_layout);

  // Edit away from it: move a frame, drop the caption, then restore.
  const Value frame = saved_layout["pages"][1]["frames"][0];
  // Two kinds of change: a frame that is still there but moved, and a caption whose row is gone.
  // The restore has to bring both back.
  ASSERT_TRUE(execute(envelope(pub, 4, {op("UpdateFrame", frame_update(frame, 30.0)), op("DeleteText", {{"textId", text_id}})}))
                  .contains("resolve"));
  const Value restored = execute(envelope(pub, 5, {op("RestoreVersion", {{"versionId", v1}})}))["resolve"];
  EXPECT_EQ(restored["revision"], 6);
  // The comparison includes the ids, so frames and captions have to return under the ids they had
  // and not as new rows.
  EXPECT_EQ(layout(pub)["layout"], saved_layout);
  versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}});
  EXPECT_EQ(versions[0]["label"], "恢复：v1");
  EXPECT_EQ(versions[0]["kind"], "working");
  // The restored frame id takes edits again.
  EXPECT_EQ(execute(envelope(pub, 6, {op("UpdateFrame", frame_update(frame, 25.0))}))["resolve"]["revision"], 7);

  // A photo changed since refuses and leaves the pages.
  sql("UPDATE source_assets SET width=4001 WHERE id='" + photos_[0].asset_id + "'");
  // One string of frame ids and positions, so rows that were moved or replaced by the refused
  // restore would show.
  const std::string pages_sql = "SELECT group_concat(id||x_mm) FROM publication_frames ORDER BY id";
  const std::string pages_now = text(pages_sql);
  const Value changed = execute(envelope(pub, 7, {op("RestoreVersion", {{"versionId", v1}})}))["reject"];
  EXPECT_EQ(changed["code"], "CONFLICT");
  EXPECT_EQ(changed["message"], "历史版面的照片或图像版本已变化，请重新关联后再恢复");
  EXPECT_EQ(text(pages_sql), pages_now);
  // Put back, because the restores that follow use the same version and need the recorded width.
  sql("UPDATE source_assets SET width=4000 WHERE id='" + photos_[0].asset_id + "'");

  // A layout that no longer builds can still be restored.
  sql("UPDATE publication_frames SET x_mm=900 WHERE id='" + frame["id"].get<std::string>() + "'");
  EXPECT_EQ(error("pub_layout", {{"projectId", "p"}, {"publicationId", pub}})["code"], "VALIDATION_ERROR");
  // Base 7 again, since the refused restore before it left the revision there.
  EXPECT_EQ(execute(envelope(pub, 7, {op("RestoreVersion", {{"versionId", v1}})}))["resolve"]["revision"], 8);
  EXPECT_EQ(layout(pub)["layout"], saved_layout);

  // A caption id another publication took since refuses as a conflict, nothing changed.
  ASSERT_TRUE(execute(envelope(pub, 8, {op("DeleteText", {{"textId", text_id}})})).contains("resolve"));
  const std::string other = generated(1);
  Value taken = add;
  // The caption's id is free after the deletion above, so the second publication can take it. The
  // saved version still names that id, and the restore then finds it in use elsewhere.
  taken["pageId"] = layout(other)["layout"]["pages"][1]["id"];
  ASSERT_TRUE(execute(envelope(other, 2, {op("AddText", taken)})).contains("resolve"));
  const Value clash = execute(envelope(pub, 9, {op("RestoreVersion", {{"versionId", v1}})}))["reject"];
  EXPECT_EQ(clash["code"], "CONFLICT");
  EXPECT_FALSE(clash["retriable"].get<bool>());
  EXPECT_EQ(layout(pub)["revision"], 9);
  // The pages are counted as well as the revision, since a restore that had removed the old pages
  // before it failed would leave fewer of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM publication_pages WHERE publication_id='" + pub + "'"),
            static_cast<std::int64_t>(saved_layout["pages"].size()));

  // Another publication's version is not found here.
  const Value foreign = execute(envelope(other, 3, {op("RestoreVersion", {{"versionId", v1}})}))["reject"];
  EXPECT_EQ(foreign["message"], "找不到这份出版版本");
}

// A restore replaces the current layout, so that layout must be on record first. The test has the
// three situations: it already has a version, it has none, and it cannot be recorded.
TEST_F(PublicationHarness, ARestoreRecordsTheRevisionItLeavesOnlyWhenThatHasNoVersion) {
  const std::string pub = generated(1);
  const std::string v1 =
      execute(envelope(pub, 2, {op("CaptureVersion", {{"label", "v1"}})}))["resolve"]["commandId"].get<std::string>();
  const Value frame = layout(pub)["layout"]["pages"][1]["frames"][0];
  ASSERT_TRUE(execute(envelope(pub, 3, {op("UpdateFrame", frame_update(frame, 30.0))})).contains("resolve"));
  // Counts the versions of one revision of this publication, which tells a missing record from a
  // doubled one.
  const auto at = [&](int revision) {
    return count("SELECT COUNT(*) FROM publication_versions WHERE publication_id='" + pub +
                 "' AND revision=" + std::to_string(revision));
  };

  // Revision 4 has its version: the restore adds only its own.
  ASSERT_TRUE(execute(envelope(pub, 4, {op("RestoreVersion", {{"versionId", v1}})})).contains("resolve"));
  EXPECT_EQ(at(4), 1);
  EXPECT_EQ(at(5), 1);

  // Without one (a revision the rows jumped to), the layout left is recorded first, readable and
  // intact.
  ASSERT_TRUE(execute(envelope(pub, 5, {op("UpdateFrame", frame_update(frame, 17.0))})).contains("resolve"));
  const Value left = layout(pub)["layout"];
  // Commands cannot skip revisions, so the number is set directly. No version exists for 10, while
  // the layout itself is unchanged since it was read into left.
  sql("UPDATE publications SET revision=10 WHERE id='" + pub + "'");
  EXPECT_EQ(execute(envelope(pub, 10, {op("RestoreVersion", {{"versionId", v1}})}))["resolve"]["revision"], 11);
  const Value versions = ok("pub_versions", {{"projectId", "p"}, {"publicationId", pub}});
  EXPECT_EQ(versions[0]["label"], "恢复：v1");
  // The version for 10 comes right after the restore's own, and its layout equals the one read
  // before the restore, so it was recorded before the pages were replaced.
  EXPECT_EQ(versions[1]["revision"], 10);
  EXPECT_EQ(versions[1]["label"], "开始记录版本");
  EXPECT_EQ(ok("pub_version", {{"projectId", "p"}, {"publicationId", pub}, {"versionId", versions[1]["id"]}})["layout"],
            left);

  // A layout left that no longer builds is not recorded; the restore still passes.
  sql("UPDATE publication_frames SET x_mm=900 WHERE id='" + frame["id"].get<std::string>() + "';"
      "UPDATE publications SET revision=20 WHERE id='" + pub + "'");
  EXPECT_EQ(execute(envelope(pub, 20, {op("RestoreVersion", {{"versionId", v1}})}))["resolve"]["revision"], 21);
  EXPECT_EQ(at(20), 0);
  EXPECT_EQ(at(21), 1);
}


// Publications laid out row by row, as the engine would have stored them, for the read-only checks.
class PublicationRowsHarness : public PublicationHarness {
 protected:
  // A frame as its row will hold it, in millimetres. An empty asset becomes NULL. The members with
  // defaults come last, so the tests can leave them off in brace lists; a new member in front
  // would shift those lists.
  struct F {
    std::string asset;
    double x, y, w, h;
    std::string fit = "fill";
    double zoom = 1;
  };
  struct T {
    double x, y, w, h;
    // Stored as given, so a test can also write content whose "text" is not a string.
    std::string content = R"({"text":"x"})";
  };
  // One page with its frames and texts. The members are filled by position in the tests, so their
  // order is part of how the cases are read.
  struct P {
    std::int64_t number;
    std::string side = "right";
    double w = 210, h = 297, margin = 15, bleed = 3;
    std::vector<F> frames;
    std::vector<T> texts;
  };
  PublicationRowsHarness() {
    // Originals on disk with embedded profiles; photo 5 is a small 1181 × 1181 picture.
    std::filesystem::create_directories(root_ / "originals");
    // The base constructor has already run, so photos_ and the database are there. The updates are
    // gathered and run as one batch, before any process has been started.
    std::string updates;
    for (const PublicationPhoto& ph : photos_) {
      const std::filesystem::path file = root_ / "originals" / (ph.photo_id + ".jpg");
      // The file only has to exist; its content is no picture. The pixel sizes the checks expect
      // are those in source_assets.
      write_file(file, "jpeg");
      updates += "UPDATE photos SET original_path='" + file.string() + "' WHERE id='" + ph.photo_id + "';";
    }
    updates += "UPDATE source_assets SET source_profile_digest='icc';"
               "UPDATE source_assets SET width=1181,height=1181 WHERE id='p-as5';";
    sql(updates);
  }
  std::string laid_out(const std::string& type, const std::string& spec, const std::vector<P>& pages,
                       const std::string& title = "Book") {
    // The parts are joined into SQL as they are, so type, spec and title must not contain a single
    // quote. No version rows are written, and the caller gets back the id that the page, frame and
    // text ids start with.
    const std::string pub = base::uuid_v4();
    std::string rows = "INSERT INTO publications(id,project_id,pub_type,title,spec_json,created_at,updated_at) VALUES('" +
                       pub + "','p','" + type + "','" + title + "','" + spec + "','t','t');";
    int n = 0;
    for (const P& p : pages) {
      // Numbered by the place in the list and not by page number: the second page given is "pg2"
      // whatever number it carries.
      const std::string page = pub + "-pg" + std::to_string(++n);
      rows += "INSERT INTO publication_pages(id,publication_id,page_number,side,width_mm,height_mm,margin_mm,bleed_mm,"
              "created_at,updated_at) VALUES('" + page + "','" + pub + "'," + std::to_string(p.number) + ",'" + p.side +
              "'," + num(p.w) + "," + num(p.h) + "," + num(p.margin) + "," + num(p.bleed) + ",'t','t');";
      // One counter for frames and texts together. On a page with three frames the first text is
      // "t4".
      int k = 0;
      for (const F& f : p.frames)
        rows += "INSERT INTO publication_frames(id,page_id,x_mm,y_mm,width_mm,height_mm,fit_mode,asset_id,crop_zoom,"
                "created_at,updated_at) VALUES('" + page + "-f" + std::to_string(++k) + "','" + page + "'," + num(f.x) +
                "," + num(f.y) + "," + num(f.w) + "," + num(f.h) + ",'" + f.fit + "'," +
                (f.asset.empty() ? "NULL" : "'" + f.asset + "'") + "," + num(f.zoom) + ",'t','t');";
      for (const T& t : p.texts)
        rows += "INSERT INTO publication_texts(id,page_id,x_mm,y_mm,width_mm,height_mm,content_json,created_at,"
                "updated_at) VALUES('" + page + "-t" + std::to_string(++k) + "','" + page + "'," + num(t.x) + "," +
                num(t.y) + "," + num(t.w) + "," + num(t.h) + ",'" + t.content + "','t','t');";
    }
    sql(rows);
    return pub;
  }
  static std::string num(double v) {
    std::ostringstream s;
    // 17 digits are enough to read back the same double, and a plain value stays short: 2.5 is
    // written as 2.5. The small offsets used in the bleed cases must not be rounded away.
    s.precision(17);
    s << v;
    return s.str();
  }
  // A null minimum leaves the choice to the command, which the tests expect to report as 300.
  Value preflight(const std::string& pub, Value min_ppi = nullptr) {
    return ok("pub_preflight", {{"projectId", "p"}, {"publicationId", pub}, {"minPpi", std::move(min_ppi)}});
  }
};

// Lays out a small publication for each rule and compares the complete list of issues, so an
// additional one fails the case just like a missing one.
TEST_F(PublicationRowsHarness, PreflightRulesOneCaseEach) {
  // The picture has 1181 pixels across 100 mm: 1181 × 25.4 / 100 = 299.97, reported as 299. That
  // is just below the default of 300, and a minimum of 299 lets it pass.
  const F small{"p-as5", 20, 20, 100, 100};
  // This asset has 4000 by 3000 pixels. The shorter side gives 762 ppi in 100 mm, so the cases
  // built on it can break another rule without a resolution issue beside it.
  const F large{"p-as1", 20, 20, 100, 100};
  // The frame is passed by value, so each case changes its own copy and the two models above stay
  // as they are.
  const auto with = [](F f, auto change) {
    change(f);
    return f;
  };
  // At 400 mm the 1181 pixels give 74.99 ppi, reported as 74. The required figure in the
  // exhibition cases depends on the viewing distance, 87 at 1000 mm and 25 at 20000 mm, or on the
  // minimum if one is missing or the distance is short.
  const P wall{1, "right", 600, 600, 15, 3, {{"p-as5", 20, 20, 400, 400}}, {}};
  struct Expected {
    std::string code;
    Value measured, required;
  };
  struct Case {
    std::string name, type, spec;
    std::vector<P> pages;
    Value min_ppi;
    std::vector<Expected> issues;
  };
  // Some figures behind the table: a crop of 2.5 leaves 1600 by 1200 pixels of the large picture,
  // still 304.8 ppi, but takes the small one from 299.97 to 119. A frame at x -1 covers 1 of the 3
  // mm of bleed and is 2 short. On a 420 wide spread the middle is 210, so a frame starting at 200
  // lies 10 across it. A text at 1 with a margin of 10 is 9 outside.
  const std::vector<Case> cases = {
      {"1181 px in 100 mm", "portfolio", "{}", {{1, "right", 210, 297, 15, 3, {small}, {}}}, nullptr,
       {{"low_resolution", 299, 300}}},
      {"1181 px at 299 ppi", "portfolio", "{}", {{1, "right", 210, 297, 15, 3, {small}, {}}}, 299, {}},
      {"fill takes the smaller axis", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(small, [](F& f) { f.h = 50; })}, {}}}, 300, {{"low_resolution", 299, 300}}},
      {"fit takes the larger axis", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(small, [](F& f) { f.h = 50; f.fit = "fit"; })}, {}}}, 300, {}},
      {"crop 2.5 with pixels to spare", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.zoom = 2.5; })}, {}}}, nullptr,
       {{"crop_enlargement", 2.5, 2}}},
      {"crop 2", "portfolio", "{}", {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.zoom = 2; })}, {}}},
       nullptr, {}},
      {"crop 2.5 without pixels", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(small, [](F& f) { f.zoom = 2.5; })}, {}}}, nullptr,
       {{"low_resolution", 119, 300}}},
      {"exhibition at 1000 mm", "exhibition", R"({"viewing_distance_mm":1000})", {wall}, nullptr,
       {{"exhibition_low_resolution", 74, 87}}},
      {"exhibition at 20000 mm", "exhibition", R"({"viewing_distance_mm":20000})",
       {{1, "right", 2000, 2000, 15, 3, {{"p-as5", 20, 20, 1900, 1900}}, {}}}, nullptr,
       {{"exhibition_low_resolution", 15, 25}}},
      {"exhibition at 300 mm, minimum 200", "exhibition", R"({"viewing_distance_mm":300})", {wall}, 200,
       {{"exhibition_low_resolution", 74, 200}}},
      {"exhibition without a distance", "exhibition", "{}", {wall}, nullptr,
       {{"viewing_distance_missing", nullptr, nullptr}, {"low_resolution", 74, 300}}},
      {"2 mm short of the bleed", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.x = -1; })}, {}}}, nullptr,
       {{"bleed_shortfall", 2, 3}}},
      {"into the bleed", "portfolio", "{}", {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.x = -3; })}, {}}},
       nullptr, {}},
      {"within the tolerance", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.x = -0.04; })}, {}}}, nullptr, {}},
      {"spine of a spread", "portfolio", "{}",
       {{1, "spread", 420, 297, 15, 3, {with(large, [](F& f) { f.x = 200; })}, {}}}, nullptr,
       {{"spine_crossing", 10, nullptr}}},
      {"middle of a left page", "portfolio", "{}",
       {{1, "left", 420, 297, 15, 3, {with(large, [](F& f) { f.x = 200; })}, {}}}, nullptr, {}},
      {"text 1 mm from the edge", "portfolio", "{}", {{1, "right", 210, 297, 10, 3, {}, {{1, 20, 50, 10}}}}, nullptr,
       {{"text_outside_safety", 9, 10}}},
      {"pages 1, 2, 5", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {large}, {}}, {2, "left", 210, 297, 15, 3, {large}, {}},
        {5, "right", 210, 297, 15, 3, {large}, {}}},
       nullptr, {{"page_gap", 2, 5}}},
      {"pages -1, 0, 2", "portfolio", "{}",
       {{-1, "back", 210, 297, 15, 3, {large}, {}}, {0, "cover", 210, 297, 15, 3, {large}, {}},
        {2, "left", 210, 297, 15, 3, {large}, {}}},
       nullptr, {}},
      {"photobook placing one of five", "photobook", "{}", {{1, "right", 210, 297, 15, 3, {large}, {}}}, nullptr,
       {{"sequence_not_placed", nullptr, 4}}},
      {"linked original", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.asset = "p-as2"; })}, {}}}, nullptr,
       {{"original_offline", nullptr, nullptr}}},
      {"frame without a photo", "portfolio", "{}",
       {{1, "right", 210, 297, 15, 3, {with(large, [](F& f) { f.asset = ""; f.fit = "stretch"; f.x = -1; })}, {}}},
       nullptr, {{"frame_unbound", nullptr, nullptr}}},
  };
  // Photo 2's original is a link to an existing file: links are not followed.
  const std::filesystem::path linked = root_ / "originals" / "p-ph2.jpg";
  std::filesystem::remove(linked);
  std::filesystem::create_symlink(root_ / "originals" / "p-ph1.jpg", linked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value report = preflight(laid_out(c.type, c.spec, c.pages), c.min_ppi);
    // The report names the minimum it worked with, 300 where the case gives none.
    EXPECT_EQ(report["minPpi"], c.min_ppi.is_null() ? Value(300) : c.min_ppi);
    const Value& issues = report["issues"];
    // Stops the case if the number differs, since the loop below reads both lists by the same
    // index.
    ASSERT_EQ(issues.size(), c.issues.size()) << json::canonical(issues);
    for (std::size_t i = 0; i < issues.size(); ++i) {
      EXPECT_EQ(issues[i]["code"], c.issues[i].code);
      EXPECT_EQ(issues[i]["measured"], c.issues[i].measured) << c.issues[i].code;
      EXPECT_EQ(issues[i]["required"], c.issues[i].required) << c.issues[i].code;
    }
  }
}

// Separates the counters from the list: 250 issues are counted and 200 are returned.
TEST_F(PublicationRowsHarness, PreflightCountsEveryIssueAndKeepsTwoHundred) {
  P page{1, "right", 210, 297, 15, 3, {}, {}};
  for (int i = 0; i < 250; ++i) page.frames.push_back({"p-as1", 20, 20, 100, 100, "stretch"});
  // One frame loses its photo and becomes the single blocking issue; the other 249 are warnings
  // for the stretched fit. The type is not a photobook, so the photos left unplaced add nothing to
  // the counts.
  page.frames[0].asset = "";
  const std::string pub = laid_out("portfolio", "{}", {page});
  const std::string line = raw("pub_preflight", R"({"projectId":"p","publicationId":")" + pub + "\"}");
  const json::Ordered report = json::parse_ordered(line)["resolve"];
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"minPpi", "pages", "frames", "texts", "blocking", "warnings", "infos",
                                            "truncated", "issues"}));
  EXPECT_EQ(report["pages"], 1);
  EXPECT_EQ(report["frames"], 250);
  EXPECT_EQ(report["blocking"], 1);
  EXPECT_EQ(report["warnings"], 249);
  EXPECT_EQ(report["infos"], 0);
  // The counters above add up to 250 while the list stops at 200; this flag is what tells the
  // caller that the list is incomplete.
  EXPECT_EQ(report["truncated"], true);
  ASSERT_EQ(report["issues"].size(), 200u);
  keys.clear();
  const json::Ordered& first = report["issues"][0];
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "severity", "pageNumber", "frameId", "textId", "measured", "required"}));
  EXPECT_EQ(first["code"], "frame_unbound");
  EXPECT_EQ(first["severity"], "blocking");
  EXPECT_EQ(first["pageNumber"], 1);
  EXPECT_EQ(first["frameId"], pub + "-pg1-f1");
  EXPECT_TRUE(first["textId"].is_null());
  EXPECT_EQ(report["issues"][1]["code"], "stretched_fit");

  // The minimum's range is checked before anything is read.
  struct Bound {
    Value min_ppi;
    bool passes;
  };
  for (const Bound& b : std::vector<Bound>{{72, true}, {1200, true}, {71, false}, {1201, false}}) {
    SCOPED_TRACE(json::canonical(b.min_ppi));
    // The values out of range go with a publication that does not exist. Being told about the
    // range and not about the publication shows the order of the checks.
    const Value r = call("pub_preflight", {{"projectId", "p"}, {"publicationId", b.passes ? pub : base::uuid_v4()},
                                           {"minPpi", b.min_ppi}});
    if (b.passes) {
      EXPECT_EQ(r["resolve"]["minPpi"], b.min_ppi);
    } else {
      EXPECT_EQ(r["reject"]["code"], "VALIDATION_ERROR");
      EXPECT_EQ(r["reject"]["message"], "最低分辨率要求须为 72–1200 PPI");
    }
  }
  EXPECT_EQ(error("pub_preflight", {{"projectId", "p"}, {"publicationId", base::uuid_v4()}})["message"],
            "出版物不存在或项目已归档");
}

// Plays the file dialog: the answer is handed to the process first, then the export is requested.
// The test covers the content of the file, replacing one, a failed write, and the places where no
// list may be written.
TEST_F(PublicationRowsHarness, WorklistIsSavedWhereTheDialogSays) {
  // The frames are given out of reading order on purpose, the lower one first, so that the sorted
  // rows of the file do not follow the ids.
  const std::vector<P> pages = {
      {-1, "back", 210, 297, 15, 3, {}, {{20, 20, 50, 10, R"({"text":"plain"})"}}},
      {1,
       "right",
       210,
       297,
       15,
       3,
       {{"p-as1", 20, 130, 100, 100, "fit", 1.25}, {"p-as1", 20, 20, 100, 100, "fill", 1.25}, {"", 120, 20, 50, 50, "stretch"}},
       {{20, 240, 50, 10, R"j({"text":"=SUM(A1)"})j"},
        {20, 255, 50, 10, R"({"text":"Hello, \"world\""})"},
        {20, 270, 50, 10, R"({"text":5})"}}},
  };
  const std::string pub = laid_out("portfolio", "{}", pages, "Spring/Summer: 2024");
  const std::string args = R"({"projectId":"p","publicationId":")" + pub + "\"}";
  // The reply line, and every other line the harness wrote before it.
  const auto export_with = [&](const std::string& answer, std::vector<std::string>* others = nullptr) {
    // The answer has to be there before the command, as the export asks for it while it runs.
    harness().send(R"({"dialog":)" + answer + "}");
    // Draws from the same counter as raw, so ids stay unique when a test uses both.
    const std::int64_t id = ++calls_;
    harness().send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"pub_export\",\"args\":" + args + "}");
    // The comma belongs to the prefix: without it, the id 1 would also match a reply to 12.
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    while (auto l = harness().line()) {
      if (l->starts_with(prefix)) return json::parse(*l);
      if (others) others->push_back(*l);
    }
    ADD_FAILURE() << "no reply";
    return Value();
  };

  std::vector<std::string> others;
  // A null answer stands for a dialog that was closed without a choice. The command then succeeds
  // with null and is not refused.
  EXPECT_TRUE(export_with("null", &others)["resolve"].is_null());
  ASSERT_EQ(others.size(), 1u);
  // The title's slash and colon both turn into hyphens in the proposed name; the space stays.
  EXPECT_EQ(others[0], R"({"dialogOpened":{"kind":"save","title":"导出作品清单（选择新的文件名）","filters":)"
                       R"([{"name":"作品清单 CSV","extensions":["csv"]}],"defaultName":"worklist-Spring-Summer- 2024.csv"}})");

  // Neither "out" nor "deep" exists yet, so the export has to create the folders.
  const std::filesystem::path target = home_.path() / "out" / "deep" / "list.csv";
  const Value r = export_with("[\"" + target.string() + "\"]")["resolve"];
  const std::string bytes = read_file(target);
  const std::string f = pub + "-pg2-f", t = pub + "-pg2-t";
  // Rows are ordered by page, then from top to bottom and left to right, hence frame 2, 3, 1. With
  // a zoom of 1.25 the picture keeps 3200 by 2400 pixels over 100 mm, 812.8 and 609.6 ppi; fill
  // reports the lower and fit the higher. A text beginning with an equals sign gets an apostrophe
  // in front, so a spreadsheet does not run it, and quotes are doubled.
  EXPECT_EQ(bytes,
            "\xEF\xBB\xBF"
            "page_number,side,kind,id,x_mm,y_mm,width_mm,height_mm,delivered_width_px,delivered_height_px,"
            "effective_ppi,crop_zoom,fit_mode,text,asset_id\r\n"
            "-1,back,text," + pub + "-pg1-t1,20,20,50,10,,,,,,plain,\r\n"
            "1,right,frame," + f + "2,20,20,100,100,4000,3000,609.6,1.25,fill,,p-as1\r\n"
            "1,right,frame," + f + "3,120,20,50,50,,,,1,stretch,,\r\n"
            "1,right,frame," + f + "1,20,130,100,100,4000,3000,812.8,1.25,fit,,p-as1\r\n"
            "1,right,text," + t + "4,20,240,50,10,,,,,,'=SUM(A1),\r\n"
            "1,right,text," + t + "5,20,255,50,10,,,,,,\"Hello, \"\"world\"\"\",\r\n"
            "1,right,text," + t + "6,20,270,50,10,,,,,,,\r\n");
  // Digest and size are those of the bytes read back from the file, the byte order mark included.
  EXPECT_EQ(r, Value({{"path", target.string()}, {"sha256", base::sha256_hex(bytes)}, {"bytes", bytes.size()}}));

  // An existing file is replaced whole, with no temporary left beside it.
  write_file(target, std::string(100'000, 'x'));
  EXPECT_EQ(export_with("[\"" + target.string() + "\"]")["resolve"]["bytes"], bytes.size());
  EXPECT_EQ(read_file(target), bytes);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(target.parent_path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // A write that fails leaves what was at the path and no temporary.
  const std::filesystem::path taken = home_.path() / "out" / "taken.csv";
  // A folder with something in it stands at the target path. A file cannot be put in its place,
  // which makes the write fail without touching permissions.
  std::filesystem::create_directories(taken / "inside");
  const Value failed = export_with("[\"" + taken.string() + "\"]")["reject"];
  EXPECT_EQ(failed["code"], "EXPORT");
  // Only the beginning is compared, because the cause added after it may differ from system to
  // system.
  EXPECT_EQ(failed["message"].get<std::string>().rfind("写入作品清单失败：", 0), 0u) << failed["message"];
  EXPECT_TRUE(std::filesystem::is_directory(taken / "inside"));
  entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(home_.path() / "out")) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 2u);  // "deep" and "taken.csv"

  // Never over an original of the project, a sidecar beside one or the store: refused, untouched.
  const std::filesystem::path original = root_ / "originals" / (photos_[0].photo_id + ".jpg");
  const std::filesystem::path sidecar = root_ / "originals" / (photos_[0].photo_id + ".xmp");
  const std::filesystem::path store_file = root_ / "projects.sqlite";
  write_file(sidecar, "<x:xmpmeta/>");
  // The store is written by the harness meanwhile: it is the same file, not another in its place.
  const auto inode = [](const std::filesystem::path& file) {
    // The inode number tells whether the path still leads to the same file, which equal content
    // would not. A failed stat gives 0.
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t store_inode = inode(store_file);
  // Without this, two failed lookups would both give 0 and pass as equal at the end.
  ASSERT_NE(store_inode, ino_t{0});
  // Nor over another project's original, however the path reaches it, nor anything below the data
  // folder.
  const std::filesystem::path elsewhere = home_.path() / "photosQ" / "IMG_00000.jpg";
  write_file(elsewhere, "another project's jpeg");
  const ino_t elsewhere_inode = inode(elsewhere);
  // Copies a row of project "p" and changes the id, project and path, so the other columns hold
  // acceptable values. The protected file then belongs to a project other than the one exporting.
  sql("INSERT INTO photos (id, project_id, import_index, original_path, filename, file_size, content_sha256, width, "
      "height, orientation, thumbnail_path, preview_path, created_at) SELECT 'photo-of-empty', 'empty', 1, '" +
      elsewhere.string() + "', filename, file_size, content_sha256, width, height, orientation, thumbnail_path, "
      "preview_path, created_at FROM photos WHERE project_id='p' LIMIT 1");
  // The fifth path reaches the same original by way of "..", so comparing the text of the paths is
  // not enough. The last two do not exist yet and are refused for where they lie.
  const std::vector<std::filesystem::path> refused = {
      original, sidecar, store_file, elsewhere, home_.path() / "out" / ".." / "photosQ" / "IMG_00000.jpg",
      root_ / "exports" / "list.csv", root_ / "exports-in-flight" / "list.record"};
  for (const std::filesystem::path& kept : refused) {
    const Value answer = export_with("[\"" + kept.string() + "\"]")["reject"];
    EXPECT_EQ(answer["code"], "ORIGINAL_PROTECTED") << kept;
  }
  EXPECT_EQ(read_file(original), "jpeg");
  EXPECT_EQ(read_file(sidecar), "<x:xmpmeta/>");
  EXPECT_EQ(inode(store_file), store_inode);
  EXPECT_EQ(read_file(elsewhere), "another project's jpeg");
  EXPECT_EQ(inode(elsewhere), elsewhere_inode);
  // The folder itself must not appear either, so the refusal has to come before any folder is
  // created.
  EXPECT_FALSE(std::filesystem::exists(root_ / "exports"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "exports-in-flight" / "list.record"));

  // An answer that is not an absolute path writes nothing, nor one that a NUL would cut short.
  const Value relative = export_with(R"(["list.csv"])")["reject"];
  EXPECT_EQ(relative["code"], "INVALID_PATH");
  EXPECT_FALSE(relative["retriable"].get<bool>());
  const std::filesystem::path cut = home_.path() / "out" / "cut.csv";
  // The escape puts a NUL in the middle of the path. A C function would stop there and see
  // cut.csv, which is why the check below looks for that shorter name.
  EXPECT_EQ(export_with("[\"" + cut.string() + "\\u0000.txt\"]")["reject"]["code"], "INVALID_PATH");
  EXPECT_FALSE(std::filesystem::exists(cut));
}

// Exports publications that have no pages. The list is then just its heading, and the command
// still succeeds.
TEST_F(PublicationRowsHarness, WorklistNamesAndEmptyLayouts) {
  struct Case {
    std::string title, name;
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "照";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "照";
  const std::vector<Case> cases = {
      {"Spring/Summer: 2024", "worklist-Spring-Summer- 2024.csv"},
      {"   ", "worklist-publication.csv"},
      {" a\\\\b ", "worklist-a--b.csv"},
      {hundred, "worklist-" + eighty + ".csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string pub = laid_out("portfolio", "{}", {}, c.title);
    // In a folder of the user's own: the data root and all below it are the program's.
    std::filesystem::create_directories(home_.path() / "worklists");
    // Named after the publication's id, which differs in each round, so no case reads the file of
    // another.
    const std::filesystem::path target = home_.path() / "worklists" / (pub + ".csv");
    harness().send("{\"dialog\":[\"" + target.string() + "\"]}");
    ok("pub_export", {{"projectId", "p"}, {"publicationId", pub}});
    EXPECT_EQ(read_file(target).size(), 144u);
  }
}

}  // namespace

}  // namespace publication_test
