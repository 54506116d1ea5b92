// Sidecar judgements and editor renders through halvesta-headless, as the page reaches them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/digest.h"
#include "harness_process.h"
#include "platform/image_codecs.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/plain_images.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace sidecar_editor_test {

using namespace halvesta;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends; whatever reads
// the path afterwards finds all the bytes. An existing file is replaced, not appended to.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// `attrs` is pasted in as it stands, so each caller supplies its own quote characters, which lets
// one case use single quotes.
std::string desc(std::string_view attrs) {
  return "<x:xmpmeta><rdf:RDF><rdf:Description " + std::string(attrs) + "/></rdf:RDF></x:xmpmeta>";
}

class HeadlessJudgements : public ::testing::Test {
 protected:
  TempDir home{"halvesta-headless"};
  TempDir originals{"halvesta-originals"};
  // Tests seed the database here and then start the harness on `home.path()`, so this must be the
  // folder the process derives from that home; otherwise it would not see the seeded rows.
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }
  store::Store open() {
    // Creating `cache` also creates the data root above it, which has to be there before the
    // database is opened inside it.
    fs::create_directories(data_root() / "cache");
    return store::Store::open(database_in(data_root()));
  }
  // A photo of "p" whose original lies in `originals`, with the sidecar text beside it.
  void photo(store::Lease& db, const std::string& id, std::int64_t index, const std::string& xmp) {
    PhotoRow row;
    row.id = id;
    row.project_id = "p";
    row.import_index = index;
    row.filename = id + ".CR2";
    // Only the path of the original is recorded; no .CR2 file is written. The sidecar is tied to
    // it by folder and stem, with .XMP in place of .CR2.
    row.original_path = (originals / (id + ".CR2")).string();
    insert_photo(db, row);
    write(originals / (id + ".XMP"), xmp);
  }
};

TEST_F(HeadlessJudgements, SidecarRulesAsProposals) {
  struct Case {
    const char* id;
    std::string xmp;
    const char* rating;  // sidecarRating as JSON; nullptr: no proposal
    bool ambiguous = false;
  };
  // The order counts: photos are inserted in it and the listing is checked against it. In
  // "comment", the 2 inside the XML comment still counts against the 4, so there is a proposal
  // with a JSON null rating, unlike a nullptr case, which has none. In "microsoft" two ratings
  // agree on 1, so nothing is ambiguous.
  const Case cases[] = {
      {"attribute", desc(R"(xmp:Rating="4")"), "4"},
      {"element", "<xmp:Rating> 5 </xmp:Rating>", "5"},
      {"plus", desc(R"(xmp:Rating="+3")"), "3"},
      {"single-quotes", desc("xmp:Rating='3'"), nullptr},
      {"comment", "<!-- xmp:Rating=\"2\" -->" + desc(R"(xmp:Rating="4")"), "null", true},
      {"microsoft", desc(R"(MicrosoftPhoto:Rating="1" xmp:Rating="1")"), "1"},
      {"self-closing", "<xmp:Rating/>", nullptr},
  };
  {
    // The block ends the lease and the store before the harness process opens the same database.
    store::Store s = open();
    store::Lease db = s.lease();
    ProjectRow p;
    p.id = "p";
    insert_project(db, p);
    std::int64_t index = 0;
    for (const Case& c : cases) photo(db, c.id, ++index, c.xmp);
  }
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"sidecar_proposals","args":{"projectId":"p"}})");
  const json::Value listed = h.reply_to(1)["resolve"];
  h.send(R"({"id":2,"cmd":"sidecar_proposals","args":{"projectId":"missing"}})");
  EXPECT_EQ(h.reply_to(2), json::parse(R"({"id":2,"resolve":[]})"));
  h.send(R"({"id":3,"cmd":"sidecar_proposals","args":{}})");
  EXPECT_EQ(h.reply_to(3), json::parse(R"({"id":3,"reject":"command sidecar_proposals missing required key projectId"})"));
  // `next` moves only past cases that have a proposal. After "plus" it is 3; "single-quotes" finds
  // "comment" at index 3, so it counts as not proposed and `next` stays for the following case.
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The size check comes first because the last case, "self-closing", is reached with `next` at
    // 5, past the end of the five proposals.
    const bool proposed = next < listed.size() && listed[next]["photoId"] == c.id;
    // This has to stop the test: after one mismatch `next` would be out of step and every later
    // comparison misleading.
    ASSERT_EQ(proposed, c.rating != nullptr) << listed.dump();
    if (!proposed) continue;
    const json::Value& p = listed[next++];
    EXPECT_EQ(p["sidecarRating"], json::parse(c.rating));
    EXPECT_EQ(p["ambiguousRating"], c.ambiguous);
    EXPECT_EQ(p["sidecarPath"], (originals / (std::string(c.id) + ".XMP")).string());
    EXPECT_EQ(p["batchSafe"], !c.ambiguous);
  }
  // Catches surplus proposals after the last expected one, which the loop would not notice.
  EXPECT_EQ(next, listed.size());

  h.send(R"({"id":4,"cmd":"apply_sidecar_judgement","args":{"projectId":"p","photoId":"comment","expectedRevision":1}})");
  EXPECT_EQ(h.reply_to(4)["reject"],
            json::parse(R"({"code":"CONFLICT","message":"边车里有两处不一致的评分，请先在外部软件里统一","retriable":false})"));
  // Expecting revision 1 again shows that the refused judgement above did not advance the project;
  // this one succeeds and moves it to 2.
  h.send(R"({"id":5,"cmd":"apply_sidecar_judgement","args":{"projectId":"p","photoId":"attribute","expectedRevision":1}})");
  const json::Value applied = h.reply_to(5)["resolve"];
  EXPECT_EQ(applied["revision"], 2);
  EXPECT_EQ(applied["photos"][0]["rating"], 4);
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// A sidecar the reader cannot take (a FIFO nobody writes, one too large) fails the listing and the
// batch of the whole project at once with its error, never a hang, and leaves the revision as it
// was: once it is gone, the batch on the same revision adopts the other photo's judgement.
TEST_F(HeadlessJudgements, AnUntakableSidecarFailsTheWholeProject) {
  {
    store::Store s = open();
    store::Lease db = s.lease();
    ProjectRow p;
    p.id = "p";
    insert_project(db, p);
    photo(db, "good", 1, desc(R"(xmp:Rating="4")"));
    photo(db, "bad", 2, "");
  }
  const fs::path bad = originals / "bad.XMP";
  HarnessProcess h(home.path());
  int id = 0;
  // `args` is raw JSON text. The id is raised before sending, so the reply waited for is the one
  // to this very command.
  const auto ask = [&](const std::string& cmd, const std::string& args) {
    h.send(R"({"id":)" + std::to_string(++id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    return h.reply_to(id);
  };
  const std::string listing = R"({"projectId":"p"})";
  const std::string batch = R"({"projectId":"p","expectedRevision":1})";
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ, used in the FIFO case, expands to a plain `return` on
    // failure.
    std::function<void()> make;
    const char* code;
    const char* message;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, which is how a careless
  // reader would hang. The oversized file is 2 * 1024 * 1024 + 1 = 2,097,153 bytes, one more than
  // 2 MiB.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0); }, "SIDECAR_UNREADABLE", "旁边的 XMP 文件读不到，请检查这个文件"},
      {"oversized", [&] { write(bad, std::string(2'097'153, ' ')); }, "SIDECAR_TOO_LARGE", "旁边的 XMP 文件过大，不当成这张照片的判断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier file must go first: mkfifo fails on an existing path, and writing the oversized
    // text into a leftover FIFO would block for want of a reader.
    fs::remove(bad);
    c.make();
    for (const auto& [cmd, args] : {std::pair{"sidecar_proposals", listing}, std::pair{"backfill_sidecar_judgements", batch}}) {
      SCOPED_TRACE(cmd);
      const json::Value r = ask(cmd, args);
      ASSERT_TRUE(r["reject"].is_object()) << r.dump();
      EXPECT_EQ(r["reject"]["code"], c.code);
      EXPECT_EQ(r["reject"]["message"], c.message);
    }
  }
  // From here "bad" has no sidecar at all, which is no error: it is merely absent from the
  // listing.
  fs::remove(bad);
  const json::Value listed = ask("sidecar_proposals", listing)["resolve"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["photoId"], "good");
  // Pins the number of members in a proposal, so adding or dropping one has to be matched here.
  EXPECT_EQ(listed[0].size(), 12u) << listed[0].dump();
  const json::Value r = ask("backfill_sidecar_judgements", batch)["resolve"];
  EXPECT_EQ(r["applied"], 1) << r.dump();
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(HeadlessJudgements, BatchApplyReportsCountsAndTruncatesItsAuditList) {
  {
    store::Store s = open();
    store::Lease db = s.lease();
    ProjectRow p;
    p.id = "p";
    p.revision = 7;
    insert_project(db, p);
    // Ids run from ph101 to ph155, all with three digits, so sorting them as text gives the same
    // order as the import index.
    for (int i = 1; i <= 55; ++i) photo(db, "ph" + std::to_string(100 + i), i, desc(R"(xmp:Rating="2" crs:Pick="1")"));
    // Ratings 2 and 3 disagree, so the batch leaves this photo out; it shows up neither in
    // `applied` nor in `skipped`.
    photo(db, "amb", 56, desc(R"(xmp:Rating="2" crs:Rating="3")"));
  }
  HarnessProcess h(home.path());
  h.send(R"({"id":1,"cmd":"backfill_sidecar_judgements","args":{"projectId":"p","expectedRevision":6}})");
  EXPECT_EQ(h.reply_to(1)["reject"]["code"], "REVISION_CONFLICT");
  h.send(R"({"id":2,"cmd":"backfill_sidecar_judgements","args":{"projectId":"p","expectedRevision":7}})");
  const json::Value r = h.reply_to(2)["resolve"];
  EXPECT_EQ(r["applied"], 55);
  EXPECT_EQ(r["skipped"], 0);
  // The whole batch is one step, 7 to 8, however many photos it changes.
  EXPECT_EQ(r["project"]["revision"], 8);
  EXPECT_EQ(r["project"]["sequence"].size(), 55u);
  // The 55 photos now have their judgements and "amb" needs a decision of its own, so a repeat is
  // rejected rather than reported as zero applied.
  h.send(R"({"id":3,"cmd":"backfill_sidecar_judgements","args":{"projectId":"p","expectedRevision":8}})");
  EXPECT_EQ(h.reply_to(3)["reject"]["message"],
            "没有可以一键回填的判断：外部软件写着的那些，本地要么已经有了，要么得逐条确认");
  h.close_input();
  h.rest();
  ASSERT_EQ(h.wait_exit(), 0) << h.error_output();

  store::Store s = open();
  store::Lease db = s.lease();
  store::Statement st = db.prepare("SELECT stored_text(after_json) FROM command_events WHERE command_type='sidecar_apply'");
  ASSERT_TRUE(st.step());
  const json::Value after = json::parse(st.text_at(0));
  EXPECT_EQ(after["applied"], 55);
  // The count stays at the full 55 while the id list stops at 50; index 49 is the fiftieth photo,
  // 100 + 50 = ph150.
  EXPECT_EQ(after["photoIds"].size(), 50u);
  EXPECT_EQ(after["photoIds"][49], "ph150");
  EXPECT_EQ(after["photoIdsTruncated"], true);
  // A single event exists, so neither rejected batch left one of this type.
  EXPECT_FALSE(st.step());
}

TEST_F(HeadlessJudgements, EditorFolderImportsOnceAndListsServedPreviews) {
  // Has the length of a SHA-256 in hex. The manifest's `sourceSha256` and the photo's
  // `content_sha256` both carry it, which links a render to its photo.
  const std::string source(64, 'e');
  {
    store::Store s = open();
    store::Lease db = s.lease();
    ProjectRow p;
    p.id = "p";
    insert_project(db, p);
    PhotoRow row;
    row.id = "ph1";
    row.project_id = "p";
    row.filename = "DSC_1.NEF";
    row.content_sha256 = source;
    insert_photo(db, row);
  }
  TempDir good{"halvesta-export"}, bad{"halvesta-export-bad"};
  const std::string render = flat_png(6, 4);
  const std::string deep = flat_png(6, 4, platform::SampleType::U16);
  // Digest and dimensions are true for both renders, but `bitDepth` is fixed at 8, so the 16-bit
  // one contradicts its manifest in that respect alone.
  auto manifest = [&](const fs::path& dir, const std::string& file, const std::string& bytes, const char* batch_id) {
    write(dir / file, bytes);
    const json::Value item = {{"sourceSha256", source},      {"externalPhotoId", "c1-photo"},
                              {"externalVariantId", "v1"},   {"variantId", "11111111-2222-4333-8444-555555555555"},
                              {"renderId", "66666666777748889999aaaaaaaaaaaa"},
                              {"renderFilename", file},      {"renderSha256", base::sha256_hex(bytes)},
                              {"width", 6},                  {"height", 4},
                              {"bitDepth", 8},               {"mediaFormat", "PNG"}};
    const json::Value b = {{"schemaVersion", 3},        {"transferBatchId", batch_id},
                           {"provider", "CAPTURE_ONE"}, {"catalogFingerprint", std::string(64, '0')},
                           {"issuedAt", "2026-03-01T09:00:00Z"}, {"items", json::Value::array({item})}};
    write(dir / ".halvesta-manifest.json", json::pretty(b));
  };
  manifest(good.path(), "render.png", render, "urn:uuid:0f0e0d0c-0b0a-4908-8706-050403020100");
  manifest(bad.path(), "deep.png", deep, "0f0e0d0c-0b0a-4908-8706-0504030201ff");

  HarnessProcess h(home.path(), {"--serve", "0"});
  const std::optional<std::string> serving = h.line();
  ASSERT_TRUE(serving) << h.error_output();
  const std::string url = json::parse(*serving)["serving"].get<std::string>();
  const std::size_t slash = url.find('/', 7);
  httplib::Client c(url.substr(0, slash));
  const std::string base = url.substr(slash);

  auto call = [&](int id, const std::string& cmd, const std::optional<std::string>& folder) {
    // The dialog's answer is sent ahead of the command that will ask for it; null stands for a
    // cancelled dialog, and the import then resolves to null.
    h.send(folder ? R"({"dialog":[")" + *folder + R"("]})" : std::string(R"({"dialog":null})"));
    h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":{"projectId":"p"}})");
    std::vector<std::string> others;
    json::Value reply = h.reply_to(id, &others);
    return reply;
  };
  EXPECT_EQ(call(1, "import_editor_results", std::nullopt), json::parse(R"({"id":1,"resolve":null})"));
  EXPECT_EQ(call(2, "import_editor_results", good.path().string()), json::parse(R"({"id":2,"resolve":1})"));
  // The same folder given as a file URL adds nothing: the result counts new renders, 1 the first
  // time and 0 now.
  EXPECT_EQ(call(3, "import_editor_results", "file://" + good.path().string()),
            json::parse(R"({"id":3,"resolve":0})"));
  EXPECT_EQ(call(4, "import_editor_results", bad.path().string())["reject"],
            json::parse(R"({"code":"VALIDATION_ERROR","message":"照片尺寸或格式与导出信息不一致，请重新导出。",)"
                        R"("retriable":false})"));
  EXPECT_EQ(call(5, "import_editor_results", "file://elsewhere" + good.path().string())["reject"]["message"],
            "请选择本机文件夹。");

  // `base::` still names the namespace despite the local string `base`, since lookup before `::`
  // ignores variables. The preview is named after the digest of the render's bytes.
  const fs::path preview =
      data_root() / "editor-renders" / "previews" / (base::sha256_hex(render) + "-1400.jpg");
  const auto fetch = [&] { return c.Get(base + "file", httplib::Params{{"path", preview.string()}}, {})->status; };
  // The import alone does not make the preview available; the same request gives 200 only after
  // `list_editor_versions` has run.
  EXPECT_EQ(fetch(), 404);
  h.send(R"({"id":6,"cmd":"list_editor_versions","args":{"projectId":"p"}})");
  const json::Value versions = h.reply_to(6)["resolve"];
  ASSERT_EQ(versions.size(), 1u) << versions.dump();
  EXPECT_EQ(versions[0]["photoName"], "DSC_1.NEF");
  EXPECT_EQ(versions[0]["provider"], "capture_one");
  EXPECT_EQ(versions[0]["previewPath"], preview.string());
  EXPECT_EQ(fetch(), 200);
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

}  // namespace

}  // namespace sidecar_editor_test
