// The preview, inspection, observation and export commands driven through halvesta-headless as
// the page drives them, with the save and folder dialogs answered on its input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "harness_process.h"
#include "support/process.h"
#include "images/export.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/paths.h"
#include "store/db.h"
#include "store/project_view.h"
#include "support/files.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"
#include "vision/observations/upload_compress.h"

namespace previews_and_export_test {

using namespace halvesta;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// A picture of one flat shade, n * 37 % 256: 0 for n = 0, 37 for 1, and 3 for 7 (259 - 256). As 37
// is odd, the first 256 values of n give different shades, which covers the 230 photos of the
// largest test.
std::string jpeg_bytes(int n, std::uint32_t w = 40, std::uint32_t h = 30) {
  platform::Image img;
  img.width = w;
  img.height = h;
  img.layout = platform::PixelLayout::Rgb;
  // Three bytes for each pixel. The width is widened before the multiplication so that the product
  // is not worked out in 32 bits.
  img.data.assign(static_cast<std::size_t>(w) * h * 3, static_cast<std::uint8_t>(n * 37 % 256));
  return platform::encode_jpeg(img, 90);
}

// A test seeds the data root first, then starts a HarnessProcess on the same home and talks to it
// in JSON lines. The answer to a dialog is sent before the call that opens it, so that it is
// waiting when the dialog comes.
class PreviewsAndExport : public ::testing::Test {
 protected:
  // Has to be the folder the process works out from the home it is given; seeded anywhere else,
  // the project would not be found.
  fs::path data_root() const { return home.path() / std::string(platform::kApplicationIdentifier) / "Corvalen"; }
  fs::path cache() const { return data_root() / "cache"; }

  // Project "p": photos imported from `originals` (prepared into the cache like the import road
  // does), each kept and in the sequence in import order; and the archived project "old".
  std::vector<PhotoRow> seed(int photos, const std::string& note = "") {
    // Both folders must exist before the database is opened and the originals are written into
    // them.
    fs::create_directories(cache());
    fs::create_directories(originals);
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    ProjectRow p;
    p.id = "p";
    // The markup characters in the title are there for the HTML export, which must escape them.
    p.title = "Walk & <Talk>";
    p.brief = "brief";
    insert_project(db, p);
    ProjectRow old;
    old.id = "old";
    // A deletion time is what makes "old" archived. The tests use it to see that commands refuse
    // such a project as not found.
    old.deleted_at = "2024-06-01T00:00:00+00:00";
    insert_project(db, old);
    std::vector<PhotoRow> rows;
    std::vector<std::string> ids;
    for (int i = 0; i < photos; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "img%03d.jpg", i);
      const fs::path original = originals / name;
      write(original, jpeg_bytes(i));
      // Makes real thumbnail and preview files in the cache. The exports embed their bytes and the
      // repair tests delete them, so rows with invented paths would not do.
      const images::PreparedPhoto prepared = images::prepare(original, cache());
      PhotoRow r;
      r.id = "ph" + std::to_string(i);
      r.project_id = "p";
      // Import numbers start at 1 while ids and file names start at 0: ph0 is img000.jpg with
      // import number 1.
      r.import_index = i + 1;
      r.original_path = prepared.original_path.string();
      r.filename = prepared.filename;
      r.content_sha256 = prepared.content_sha256;
      r.width = prepared.width;
      r.height = prepared.height;
      r.thumbnail_path = prepared.thumbnail_path.string();
      r.preview_path = prepared.preview_path.string();
      r.status = "keep";
      // The note goes to the first photo alone, which leaves the later ones to show how an empty
      // note is written.
      r.note = i == 0 ? note : "";
      insert_photo(db, r);
      rows.push_back(r);
      ids.push_back(r.id);
    }
    // The sequence is written in a transaction and has to be committed; without the commit the
    // photos would be kept but have no place in the sequence.
    store::Transaction tx(db);
    store::write_sequence(db, "p", ids);
    tx.commit();
    return rows;
  }
  static void write(const fs::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Sends one call and returns its reply, with the other lines before it.
  json::Value call(HarnessProcess& h, std::int64_t id, const std::string& cmd, const std::string& args,
                   std::vector<std::string>* others = nullptr) {
    // The arguments are spliced in as they are, so they must be JSON text already. Each call of
    // one process needs an id of its own, as the reply is found by it.
    h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    return h.reply_to(id, others);
  }
  // The same, the reply line as the harness wrote it (members in the order sent).
  std::string call_text(HarnessProcess& h, std::int64_t id, const std::string& cmd, const std::string& args,
                        std::vector<std::string>* others = nullptr) {
    h.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}");
    // The comma belongs to the prefix: without it, waiting for the reply to 1 would also accept a
    // line that begins with the id 10.
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    while (const std::optional<std::string> line = h.line()) {
      if (line->starts_with(prefix)) return *line;
      if (others) others->push_back(*line);
    }
    // Reached when the output ends before the reply came, as when the process stopped early. The
    // empty text returned then fails the caller's comparison as well.
    ADD_FAILURE() << "no reply to " << id;
    return {};
  }

  // The data root lives in one temporary folder, the originals and the exports in another, so that
  // what an export makes is kept apart from the application's own files.
  TempDir home{"halvesta-headless-export"};
  TempDir outside{"halvesta-export-target"};
  // Built from `outside`, so it has to be declared after it: members are initialised in the order
  // of their declaration.
  fs::path originals = outside.path() / "originals";
};

// Takes one project through the four forms that write a single file, checking the dialog each
// opens, the bytes written and what the reply says about them.
TEST_F(PreviewsAndExport, FileExportsThroughTheSaveDialog) {
  // The note looks like a spreadsheet formula, to show that the CSV form does not pass it on as
  // one.
  const std::vector<PhotoRow> rows = seed(2, "=SUM(A1)");
  HarnessProcess h(home.path());

  const fs::path csv = outside.path() / "list.csv";
  h.send(R"({"dialog":[")" + csv.string() + R"("]})");
  std::vector<std::string> others;
  const std::string r = call_text(h, 1, "export_project", R"({"projectId":"p","format":"csv"})", &others);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0], R"({"dialogOpened":{"kind":"save","title":"导出编辑快照（选择新的文件名）","filters":)"
                       R"([{"name":"导出文件","extensions":["csv"]}],"defaultName":"corvalen-p.csv"}})");
  const std::string bytes = read_file(csv);
  // The byte order mark is a literal of its own because the f of "frame" is a hex digit and would
  // otherwise be read into the last escape. The formula note gets an apostrophe in front, and
  // lines end in CR LF.
  EXPECT_EQ(bytes, "\xEF\xBB\xBF" "frame,id,filename,status,rating,sequence,note,sha256,missing\r\n"
                   "\"1\",\"ph0\",\"img000.jpg\",\"keep\",\"0\",\"1\",\"'=SUM(A1)\",\"" + rows[0].content_sha256 +
                   "\",\"false\"\r\n\"2\",\"ph1\",\"img001.jpg\",\"keep\",\"0\",\"2\",\"\",\"" + rows[1].content_sha256 +
                   "\",\"false\"\r\n");
  // Compared as text, so the order of the members counts too. The digest and the size are those of
  // the file as read back, byte order mark included.
  EXPECT_EQ(r,
            R"({"id":1,"resolve":{"path":")" + csv.string() + R"(","sha256":")" + base::sha256_hex(bytes) +
                R"(","bytes":)" + std::to_string(bytes.size()) + "}}");

  const fs::path doc = outside.path() / "doc.json";
  h.send(R"({"dialog":[")" + doc.string() + R"("]})");
  // A null includePaths counts as false, as the two checks on the written document show.
  EXPECT_TRUE(call(h, 2, "export_project", R"({"projectId":"p","format":"json","includePaths":null})").contains("resolve"));
  const std::string text = read_file(doc);
  const json::Value parsed = json::parse(text);
  EXPECT_EQ(text, json::pretty(parsed));  // ascending keys, two-space indentation
  EXPECT_EQ(parsed["includesLocalPaths"], false);
  EXPECT_EQ(text.find(rows[0].original_path), std::string::npos);

  const fs::path sheet = outside.path() / "sheet.html";
  h.send(R"({"dialog":[")" + sheet.string() + R"("]})");
  call(h, 3, "export_project", R"({"projectId":"p","format":"html","includePaths":true})");
  const std::string html = read_file(sheet);
  EXPECT_TRUE(html.starts_with(
      R"(<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>Walk &amp; &lt;Talk&gt;</title>)"));
  // The HTML sheet embeds the thumbnail's bytes, so it can be opened without the cache. The print
  // form further down embeds the larger preview instead.
  EXPECT_NE(html.find("<p>已保留 2 张 · 预览图接触印相</p><main><figure><img alt=\"img000.jpg\" src=\"data:image/jpeg;base64," +
                      base::base64_encode(read_file(rows[0].thumbnail_path)) +
                      "\"><figcaption>01 / img000.jpg</figcaption></figure>"),
            std::string::npos);
  EXPECT_TRUE(html.ends_with("</figcaption></figure></main></html>"));

  const fs::path print = outside.path() / "print.html";
  h.send(R"({"dialog":[")" + print.string() + R"("]})");
  others.clear();
  call(h, 4, "export_project", R"({"projectId":"p","format":"print"})", &others);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_NE(others[0].find(R"("extensions":["html"]}],"defaultName":"corvalen-p.html")"), std::string::npos);
  const std::string ref = read_file(print);
  EXPECT_NE(ref.find("<figure class=\"plate half\"><img alt=\"img001.jpg\" src=\"data:image/jpeg;base64," +
                     base::base64_encode(read_file(rows[1].preview_path)) + "\"><figcaption><strong>02</strong>"),
            std::string::npos);
  EXPECT_TRUE(ref.ends_with("<span>2</span></footer></section></html>"));

  // Closing the input tells the process to finish. Its remaining output is read before the wait,
  // so that it cannot block on a full pipe, and the exit code shows that it ended in order.
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// A JSON document of megabytes: its size is told before it starts, its progress comes on the
// channel the call passed, and the id it was given stops it only while it runs.
TEST_F(PreviewsAndExport, ALongJsonExportTellsItsSizeAndProgress) {
  seed(2);
  {
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    EventRow e;
    e.project_id = "p";
    // Four events with 4000 photos before and 4000 after make 32000 photo records, enough to take
    // the document over the 2 MiB checked below.
    for (int i = 0; i < 4; ++i) {
      e.id = "big" + std::to_string(i);
      e.previous_json = R"({"photos":[)";
      for (int k = 0; k < 4000; ++k)
        *e.previous_json += std::string(k ? "," : "") + R"({"id":"ph)" + std::to_string(k) + R"(","rating":)" +
                            std::to_string((i + k) % 5) + R"(,"note":")" + std::to_string(k) + R"("})";
      *e.previous_json += "]}";
      e.next_json = e.previous_json;
      insert_decision_event(db, e);
    }
  }
  HarnessProcess h(home.path());
  const json::Value size = call(h, 1, "estimate_export", R"({"projectId":"p","format":"json"})");
  ASSERT_TRUE(size["resolve"].is_object()) << size.dump();
  // The estimate is given for CSV as well, while an archived project and a format name in capitals
  // are refused with different codes.
  EXPECT_TRUE(call(h, 2, "estimate_export", R"({"projectId":"p","format":"csv"})")["resolve"]["bytes"].is_number());
  EXPECT_EQ(call(h, 3, "estimate_export", R"({"projectId":"old","format":"json"})")["reject"]["code"], "NOT_FOUND");
  EXPECT_EQ(call(h, 4, "estimate_export", R"({"projectId":"p","format":"JSON"})")["reject"]["code"], "INVALID_INPUT");

  const fs::path doc = outside.path() / "long.json";
  h.send(R"({"dialog":[")" + doc.string() + R"("]})");
  std::vector<std::string> others;
  // The channel's number, 7, comes back as the id of each progress line. Those lines arrive before
  // the reply, so they are collected in `others`.
  const json::Value r = call(h, 5, "export_project",
                             R"({"projectId":"p","format":"json","exportId":"x","onProgress":{"__halvestaChannel":7}})",
                             &others);
  ASSERT_TRUE(r["resolve"].is_object()) << r.dump();
  const std::uint64_t bytes = r["resolve"]["bytes"];
  EXPECT_EQ(bytes, fs::file_size(doc));
  // 2 << 20 is 2097152 bytes. The document must be this long for the export to have progress worth
  // telling.
  EXPECT_GT(bytes, std::uint64_t{2} << 20);
  const std::uint64_t estimate = size["resolve"]["bytes"];
  // The estimate may be off by a factor of two either way; the test of all the forms, with smaller
  // projects, holds them to a tenth.
  EXPECT_GT(estimate, bytes / 2);
  EXPECT_LT(estimate, bytes * 2);
  std::vector<std::uint64_t> written;
  for (const std::string& line : others) {
    const json::Value v = json::parse(line);
    // The line that tells of the opened dialog is among the others too and carries no channel.
    if (!v.contains("channel")) continue;
    EXPECT_EQ(v["channel"], "onProgress");
    EXPECT_EQ(v["id"], 7);
    written.push_back(v["message"]["written"]);
    // The estimate told with each step is at least what is written so far, so a progress bar drawn
    // from the two cannot pass its end.
    EXPECT_GE(v["message"]["estimate"].get<std::uint64_t>(), written.back());
  }
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
  // The last step told may fall short of the full size: the reply, not the progress, says that the
  // export is complete.
  EXPECT_LE(written.back(), bytes);
  // Once it has ended, its id stops nothing.
  EXPECT_EQ(call(h, 6, "cancel_export", R"({"exportId":"x"})")["resolve"], false);
  EXPECT_EQ(call(h, 7, "cancel_export", R"({})")["reject"]["code"], "INVALID_INPUT");

  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Every form tells its estimate before it starts (within a tenth of what it writes) and its
// progress as it writes, as the JSON document does; nothing hidden stays beside what it wrote.
TEST_F(PreviewsAndExport, EveryFormTellsItsEstimateAndProgress) {
  seed(6, "a note");
  HarnessProcess h(home.path());
  std::int64_t id = 1;
  // Three forms write one file and two make a folder. The checks are the same for all five, apart
  // from how the size on the disk is added up.
  for (const std::string format : {"csv", "html", "print", "sidecar", "shared"}) {
    const json::Value size = call(h, id++, "estimate_export", R"({"projectId":"p","format":")" + format + R"("})");
    ASSERT_TRUE(size["resolve"]["bytes"].is_number()) << size.dump();
    const std::uint64_t estimate = size["resolve"]["bytes"];
    // Each form gets an empty folder of its own, so that whatever is found in it afterwards was
    // made by this export.
    const fs::path place = outside.path() / format;
    fs::create_directory(place);
    const bool folder = format == "sidecar" || format == "shared";
    // A folder form is answered with the parent folder, a file form with the full name of the new
    // file. The print form writes HTML and so shares that extension.
    const fs::path chosen = folder ? place : place / ("export." + std::string(format == "csv" ? "csv" : "html"));
    h.send(R"({"dialog":[")" + chosen.string() + R"("]})");
    std::vector<std::string> others;
    const json::Value r = call(h, id++, "export_project",
                               R"({"projectId":"p","format":")" + format +
                                   R"(","exportId":"e-)" + format + R"(","onProgress":{"__halvestaChannel":3}})",
                               &others);
    ASSERT_TRUE(r["resolve"].is_object()) << format << " " << r.dump();
    // What is on the disk: the file, or every file of the new folder.
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(place)) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u) << format;  // the chosen name only, nothing hidden beside it
    std::uint64_t bytes = 0;
    if (folder) {
      // Finding the text at position 0 makes this a test of the beginning of the name; what
      // follows it differs from export to export.
      EXPECT_EQ(made[0].filename().string().rfind("halvesta-" + format + "-p-", 0), 0u) << made[0];
      for (const auto& e : fs::directory_iterator(made[0])) bytes += fs::file_size(e.path());
    } else {
      bytes = fs::file_size(made[0]);
    }
    // Worked out in whole numbers: for 1000 bytes written, the estimate may lie from 900 to 1100.
    EXPECT_GE(estimate, bytes * 9 / 10) << format << " wrote " << bytes;
    EXPECT_LE(estimate, bytes * 11 / 10) << format << " wrote " << bytes;
    std::vector<std::uint64_t> written;
    for (const std::string& line : others) {
      const json::Value v = json::parse(line);
      if (!v.contains("channel")) continue;
      written.push_back(v["message"]["written"]);
      // Progress repeats the first estimate until more than that is written, then goes up with it:
      // an estimate of 1000 is told as 1040 once 1040 bytes are out.
      EXPECT_EQ(v["message"]["estimate"].get<std::uint64_t>(), std::max(estimate, written.back())) << format;
    }
    ASSERT_FALSE(written.empty()) << format;
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end())) << format;
    EXPECT_LE(written.back(), bytes) << format;
    // Ended, its id stops nothing.
    EXPECT_EQ(call(h, id++, "cancel_export", R"({"exportId":"e-)" + format + R"("})")["resolve"], false);
  }
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// What an export killed part-way left beside its chosen name (named in the data root's record of
// exports in flight) is gone after the next start; a hidden name not in the record stays.
TEST_F(PreviewsAndExport, TheNextStartSweepsWhatAKilledExportLeft) {
  seed(1);
  // Two leftovers that the record will name, one holding a file and the other a folder, and a
  // third in the same style of name that it will not.
  const fs::path left = outside.path() / ".halvesta-00112233445566aa.partial";
  const fs::path folder_left = outside.path() / ".halvesta-00112233445566bb.partial";
  const fs::path unrecorded = outside.path() / ".halvesta-00112233445566cc.partial";
  // Each output is made inside a hidden folder of its own, which the record names with what it and
  // the folder holding it are (device and inode).
  fs::create_directory(left);
  write(left / "output", "part of an export");
  fs::create_directories(folder_left / "output");
  write(folder_left / "output" / "001-img.json", "{}");
  write(unrecorded, "not ours to remove");
  // Gives one line of the record: device and inode of the parent folder, then of the hidden entry,
  // then its path. The entry must exist already, and lstat is used for it so that a link would be
  // described as itself and not as its target.
  const auto line = [](const fs::path& hidden) {
    struct stat folder {}, it {};
    EXPECT_EQ(::stat(hidden.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(::lstat(hidden.c_str(), &it), 0);
    return std::to_string(folder.st_dev) + " " + std::to_string(folder.st_ino) + " " + std::to_string(it.st_dev) +
           " " + std::to_string(it.st_ino) + " " + hidden.string() + "\n";
  };
  fs::create_directories(data_root() / "exports-in-flight");
  // The record has to be complete before the process starts, since it is the start that reads it.
  write(data_root() / "exports-in-flight" / "ended.record", line(left) + line(folder_left));
  HarnessProcess h(home.path());
  EXPECT_TRUE(call(h, 1, "estimate_export", R"({"projectId":"p","format":"csv"})").contains("resolve"));
  // Swept beside the start, the record with them.
  const fs::path record = data_root() / "exports-in-flight" / "ended.record";
  // The sweep runs beside the start, so an answered call does not prove that it is done. The test
  // polls for up to 60 seconds until both leftovers and the record are gone.
  EXPECT_TRUE(halvesta::testing::wait_for(
      [&] { return !fs::exists(left) && !fs::exists(folder_left) && !fs::exists(record); }, std::chrono::seconds(60)));
  // Checked after the wait, when the sweep is over; checked earlier, the file could still be there
  // just because nothing had been swept yet.
  EXPECT_TRUE(fs::exists(unrecorded));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Every string of the document that names a place on this machine: an absolute path, or text
// holding the data root or the originals' folder.
void machine_paths(const json::Value& v, const std::vector<std::string>& roots, std::vector<std::string>& found) {
  // Goes down through arrays and objects alike. Only values are looked at: a path used as an
  // object's key would not be found.
  if (v.is_array() || v.is_object()) {
    for (const auto& [key, child] : v.items()) machine_paths(child, roots, found);
  } else if (v.is_string()) {
    const std::string text = v.get<std::string>();
    // A leading slash is enough for a hit, even outside the given roots. The roots are also
    // searched for inside longer texts, such as a message that quotes a path.
    bool hit = text.starts_with('/');
    for (const std::string& root : roots) hit = hit || text.find(root) != std::string::npos;
    if (hit) found.push_back(text);
  }
}

TEST_F(PreviewsAndExport, JsonWithoutPathsHoldsNoPathOfTheMachineSidecarsIncluded) {
  seed(2);
  // Sidecars beside the originals, under the same names with another extension. Applying them puts
  // their paths into the project's events, which is where an export could give them away.
  write(originals / "img000.xmp", R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="4"/></rdf:RDF></x:xmpmeta>)");
  write(originals / "img001.xmp", R"(<x:xmpmeta><rdf:RDF><rdf:Description xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)");
  HarnessProcess h(home.path());
  ASSERT_TRUE(call(h, 1, "apply_sidecar_judgement", R"({"projectId":"p","photoId":"ph0","expectedRevision":1})")
                  .contains("resolve"));
  // Expects revision 2 because applying the first sidecar moved the project on from 1, so the two
  // calls cannot change places.
  ASSERT_TRUE(call(h, 2, "backfill_sidecar_judgements", R"({"projectId":"p","expectedRevision":2})").contains("resolve"));

  const fs::path doc = outside.path() / "doc.json";
  h.send(R"({"dialog":[")" + doc.string() + R"("]})");
  ASSERT_TRUE(call(h, 3, "export_project", R"({"projectId":"p","format":"json","includePaths":false})").contains("resolve"));
  const json::Value parsed = json::parse(read_file(doc));
  EXPECT_EQ(parsed["includesLocalPaths"], false);
  std::vector<std::string> found;
  machine_paths(parsed, {home.path().string(), outside.path().string()}, found);
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(found.empty()) << found.front();
  ASSERT_GE(parsed["events"].size(), 2u);  // both applies are in the document, without their sidecars' paths

  // With paths the same document names the sidecar it applied.
  const fs::path full = outside.path() / "full.json";
  h.send(R"({"dialog":[")" + full.string() + R"("]})");
  call(h, 4, "export_project", R"({"projectId":"p","format":"json","includePaths":true})");
  // The counterpart of the check above: the path is there when asked for, so its absence before
  // came from leaving paths out and not from the events lacking one.
  EXPECT_NE(read_file(full).find((originals / "img000.xmp").string()), std::string::npos);
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(PreviewsAndExport, ExportsNeverReplaceFilesOriginalsOrTheCache) {
  const std::vector<PhotoRow> rows = seed(1);
  write(outside.path() / "mine.json", "mine");
  // Read before any export, to be compared once all the refusals are over.
  const std::string original_before = read_file(rows[0].original_path);
  HarnessProcess h(home.path());
  struct Case {
    std::string path, code;
  };
  std::int64_t id = 1;
  // Five answers a dialog could give: a file that exists, the original, the two files made from
  // it, and a relative path. The photo's files are refused with a code of their own, not merely as
  // files that exist.
  for (const Case& c : std::vector<Case>{{(outside.path() / "mine.json").string(), "FILE_IO"},
                                         {rows[0].original_path, "ORIGINAL_PROTECTED"},
                                         {rows[0].thumbnail_path, "ORIGINAL_PROTECTED"},
                                         {rows[0].preview_path, "ORIGINAL_PROTECTED"},
                                         {"relative.json", "INVALID_PATH"}}) {
    h.send(R"({"dialog":[")" + c.path + R"("]})");
    const json::Value r = call(h, id++, "export_project", R"({"projectId":"p","format":"json"})");
    EXPECT_EQ(r["reject"]["code"], c.code) << c.path;
    if (c.code == "ORIGINAL_PROTECTED") {
      EXPECT_EQ(r["reject"]["message"], "不能覆盖原图或图像缓存");
    }
  }
  EXPECT_EQ(read_file(outside.path() / "mine.json"), "mine");
  EXPECT_EQ(read_file(rows[0].original_path), original_before);
  EXPECT_TRUE(fs::exists(rows[0].thumbnail_path));

  // A cancelled dialog writes nothing; a bad format or project is refused before any dialog.
  h.send(R"({"dialog":null})");
  // Cancelling counts as an answer and not as an error: the call resolves with null.
  EXPECT_EQ(json::canonical(call(h, 10, "export_project", R"({"projectId":"p","format":"sidecar"})")),
            R"({"id":10,"resolve":null})");
  // Shared by the three calls that follow; it has to stay empty through all of them, which shows
  // that none got as far as a dialog.
  std::vector<std::string> others;
  EXPECT_EQ(json::canonical(call(h, 11, "export_project", R"({"projectId":"p","format":"Print"})", &others)),
            R"({"id":11,"reject":{"code":"INVALID_INPUT","message":"导出格式不合法","retriable":false}})");
  EXPECT_EQ(call(h, 12, "export_project", R"({"projectId":"old","format":"csv"})", &others)["reject"]["message"],
            "项目不存在或已归档");
  // An argument of the wrong type is rejected with a plain string, unlike the object with code and
  // message that the other refusals give.
  EXPECT_TRUE(call(h, 13, "export_project", R"({"projectId":"p","format":"csv","includePaths":"yes"})", &others)
                  ["reject"].is_string());
  EXPECT_TRUE(others.empty());  // no dialog opened
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(PreviewsAndExport, FolderExportsMakeANewFolderEachTime) {
  const std::vector<PhotoRow> rows = seed(2);
  HarnessProcess h(home.path());
  std::vector<std::string> others;
  h.send(R"({"dialog":[")" + outside.path().string() + R"("]})");
  const json::Value shared = call(h, 1, "export_project", R"({"projectId":"p","format":"shared"})", &others);
  // A folder dialog has no file filters and no default name, because the export names the new
  // folder itself.
  EXPECT_EQ(others.at(0), R"({"dialogOpened":{"kind":"folder","title":"选择导出的父文件夹（将在其中新建文件夹）",)"
                          R"("filters":[],"defaultName":null}})");
  const fs::path folder = shared["resolve"]["path"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), outside.path());
  EXPECT_TRUE(folder.filename().string().starts_with("halvesta-shared-p-"));
  for (const char* f : {"manifest.json", "README.txt", "ph0.preview.jpg", "ph1.preview.jpg"})
    EXPECT_TRUE(fs::is_regular_file(folder / f)) << f;
  // A folder has no bytes of its own to digest, so the reply gives the digest of its manifest.
  EXPECT_EQ(shared["resolve"]["sha256"], base::sha256_hex(read_file(folder / "manifest.json")));

  h.send(R"({"dialog":[")" + outside.path().string() + R"("]})");
  const json::Value one = call(h, 2, "export_project", R"({"projectId":"p","format":"sidecar"})");
  h.send(R"({"dialog":[")" + outside.path().string() + R"("]})");
  const json::Value two = call(h, 3, "export_project", R"({"projectId":"p","format":"sidecar"})");
  // The same form, project and parent folder twice: the second export gets a new name and does not
  // write into the first one's folder.
  EXPECT_NE(one["resolve"]["path"], two["resolve"]["path"]);
  // For the sidecar form this equals the number of photos exported, two here, and is not the size
  // of the files.
  EXPECT_EQ(one["resolve"]["bytes"], 2);
  EXPECT_TRUE(fs::is_regular_file(fs::path(one["resolve"]["path"].get<std::string>()) / "001-img000.json"));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// The shared copy of a project without photos: its folder dialog opens and takes its answer, the
// media policy refuses it, no folder is made, and the next export takes its own answer.
TEST_F(PreviewsAndExport, ARefusedSharedCopyTakesItsOwnDialogAnswer) {
  seed(1);
  {
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    ProjectRow empty;
    empty.id = "empty";
    insert_project(db, empty);
  }
  const fs::path chosen = outside.path() / "chosen";
  fs::create_directories(chosen);
  HarnessProcess h(home.path());
  h.send(R"({"dialog":[")" + chosen.string() + R"("]})");
  std::vector<std::string> others;
  // The dialog's answer is used up although the export is refused after it. Were it left waiting,
  // the CSV export below would be given the folder as its file name.
  EXPECT_EQ(call_text(h, 1, "export_project", R"({"projectId":"empty","format":"shared"})", &others),
            R"({"id":1,"reject":{"code":"MEDIA_POLICY","message":"共享需要 1–10000 张有效照片","retriable":false}})");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(others[0].starts_with(R"({"dialogOpened":{"kind":"folder",)")) << others[0];
  EXPECT_TRUE(fs::is_empty(chosen));

  const fs::path csv = chosen / "list.csv";
  h.send(R"({"dialog":[")" + csv.string() + R"("]})");
  const json::Value next = call(h, 2, "export_project", R"({"projectId":"p","format":"csv"})");
  // The path is the CSV file just sent, which shows that the second call took the second answer.
  EXPECT_EQ(next["resolve"]["path"], csv.string()) << json::canonical(next);
  EXPECT_TRUE(fs::is_regular_file(csv));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

// Repairs more photos than one call takes on, so that the caller has to repeat it, and then checks
// that a call with nothing to do changes and announces nothing.
TEST_F(PreviewsAndExport, RepairAllThroughTheHarness) {
  // 230 is above both limits met here, the 50 items an audit lists and the 200 photos one repair
  // handles.
  const std::vector<PhotoRow> rows = seed(230);
  for (const PhotoRow& r : rows) fs::remove(r.thumbnail_path);
  // The first photo loses its preview as well, so that one item has both of its files to rebuild.
  fs::remove(rows[0].preview_path);
  HarnessProcess h(home.path());
  const json::Value audit = call(h, 1, "audit_photo_previews", R"({"projectId":"p"})");
  // The count covers all 230 photos while the list stops at 50, so the length of the list must not
  // be taken for the number of broken ones.
  EXPECT_EQ(audit["resolve"]["needsRepair"], 230);
  EXPECT_EQ(audit["resolve"]["items"].size(), 50u);

  std::vector<std::string> others;
  const json::Value first = call(h, 2, "repair_all_broken_previews", R"({"projectId":"p"})", &others);
  EXPECT_EQ(first["resolve"]["repaired"], 200);
  EXPECT_EQ(first["resolve"]["remaining"], 30);
  EXPECT_EQ(first["resolve"]["items"][0]["rebuilt"], json::parse(R"(["thumbnail","preview"])"));
  // There are no drafts in this project, so every count is zero; the member is still there because
  // photos were repaired.
  EXPECT_EQ(json::canonical(first["resolve"]["recheck"]),
            R"({"drafts":0,"draftsScanned":0,"recheckFailed":0,"recheckOwed":0,"recheckRemaining":0,)"
            R"("recheckedDrafts":0})");
  // One event for each kind and not one for each photo, in this order.
  EXPECT_EQ(others, (std::vector<std::string>{R"({"event":"draft:updated","payload":{"projectId":"p"}})",
                                              R"({"event":"agent:task:updated","payload":{"projectId":"p"}})"}));
  const json::Value second = call(h, 3, "repair_all_broken_previews", R"({"projectId":"p"})");
  EXPECT_EQ(second["resolve"]["repaired"], 30);
  EXPECT_EQ(second["resolve"]["remaining"], 0);
  others.clear();
  const json::Value third = call(h, 4, "repair_all_broken_previews", R"({"projectId":"p"})", &others);
  EXPECT_EQ(third["resolve"]["repaired"], 0);
  // With nothing repaired there is no reason to look at drafts again: the member is left out
  // altogether, and no event is sent.
  EXPECT_FALSE(third["resolve"].contains("recheck"));
  EXPECT_TRUE(others.empty());

  EXPECT_EQ(call_text(h, 5, "inspect_photo_preview", R"({"projectId":"p","photoId":"ph3"})"),
            R"({"id":5,"resolve":{"photoId":"ph3","filename":"img003.jpg","outcome":"healthy","rebuilt":[],)"
            R"("detail":"这两份派生文件本来就能读，没有改写"}})");
  EXPECT_EQ(json::canonical(call(h, 6, "repair_photo_previews", R"({"projectId":"p","photoIds":[]})")),
            R"({"id":6,"reject":{"code":"INVALID_INPUT","message":"没有要点名的照片","retriable":false}})");
  // The answer has one item for each id given, so a photo named twice is answered twice.
  EXPECT_EQ(call(h, 7, "repair_photo_previews", R"({"projectId":"p","photoIds":["ph1","ph1"]})")["resolve"].size(), 2u);
  EXPECT_EQ(call(h, 8, "audit_photo_previews", R"({"projectId":"old"})")["reject"]["message"], "项目不存在或已归档");
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(PreviewsAndExport, RepairAllReportsTheDraftRecheck) {
  const std::vector<PhotoRow> rows = seed(2);
  // One broken thumbnail is needed for the repair to do something; without it the drafts would not
  // be looked at.
  fs::remove(rows[0].thumbnail_path);
  {
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    db.exec(
        "INSERT INTO agent_tasks(id,project_id,goal,base_revision,allowed_ids_json,selected_ids_json,target_count,"
        "state,reason,budget_json,usage_json,created_at,updated_at) VALUES('t','p','goal',1,'[]','[]',1,'completed',"
        "'r','{\"maxModelTurns\":8,\"maxToolCalls\":40,\"maxDurationSeconds\":600,\"maxCloudImages\":0,"
        "\"maxCostMinorUsd\":0,\"maxContextTokens\":32000,\"maxTotalTokens\":200000,\"maxOutputTokens\":4000}',"
        "'{\"modelTurns\":0,\"toolCalls\":0,\"inputEstimate\":0,\"outputEstimate\":0,\"cloudImages\":0,"
        "\"costMinorUsd\":0}','2026-01-01','2026-01-01')");
    // The three drafts are alike apart from their ids, each at revision 3. What sets them apart is
    // the evaluation receipts written next.
    for (const char* d : {"float", "text", "fresh"})
      db.prepare("INSERT INTO drafts VALUES(?,'p','t','方案',1,3,'pending','摘要','2026-01-01','2026-01-01')")
          .bind(1, d)
          .run();
    // 3.0 leaves "float" owed; a newer "3" does not hide the older 3 of "text".
    const char* receipts[][2] = {{"float", "3.0"}, {"text", "3"}, {"text", "\"3\""}, {"fresh", "2"}};
    int n = 0;
    // The revision goes into the JSON unquoted, so it keeps the type it is written with: 3.0 is a
    // fraction, "\"3\"" a string, and 3 and 2 are whole numbers.
    for (const auto& r : receipts)
      db.prepare("INSERT INTO tool_calls VALUES('t',?,'evaluate_draft','fp',?)")
          .bind(1, "c" + std::to_string(n++))
          .bind(2, std::string(R"({"ok":true,"result":{"mode":"structured_local_evaluation","draft_id":")") + r[0] +
                       R"(","draft_revision":)" + r[1] + "}}")
          .run();
  }
  HarnessProcess h(home.path());
  const json::Value repair = call(h, 1, "repair_all_broken_previews", R"({"projectId":"p"})");
  EXPECT_EQ(repair["resolve"]["repaired"], 1);
  // The owed drafts are evaluated again through the tool dispatcher.
  EXPECT_FALSE(repair["resolve"].contains("recheckError"));
  // Of three drafts scanned, "text" has a receipt for exactly 3 and is settled. "float" has just
  // 3.0 and "fresh" just 2, so two are owed and both are evaluated again.
  EXPECT_EQ(json::canonical(repair["resolve"]["recheck"]),
            R"({"drafts":3,"draftsScanned":3,"recheckFailed":0,"recheckOwed":2,"recheckRemaining":0,)"
            R"("recheckedDrafts":2})");
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();
}

TEST_F(PreviewsAndExport, ObservationPixelVersionsAndInspection) {
  const std::vector<PhotoRow> rows = seed(1);
  {
    store::Store s = store::Store::open(database_in(data_root()));
    store::Lease db = s.lease();
    // Two rows for one photo that differ in their version alone, both without a preview digest.
    // The first inserted has id 1, which the last check relies on.
    for (const char* version : {"m3-vision-5-upload512-q75@e", "m3-vision-5-upload512-q75"}) {
      store::Statement st = db.prepare(
          "INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,"
          "created_at) VALUES(?,?,'m',?,'inspect_photos','{}','2024-05-01T10:00:00+00:00')");
      st.bind(1, rows[0].id).bind(2, rows[0].content_sha256).bind(3, std::string(version));
      st.run();
    }
  }
  HarnessProcess h(home.path());
  const json::Value audit = call(h, 1, "audit_observation_pixel_versions", R"({"projectId":"p"})");
  // One of the two rows cannot be given a digest because its version does not fit the pipeline;
  // the other is the one backfilled below.
  EXPECT_EQ(json::canonical(audit["resolve"]["reasons"]), R"({"pipeline_changed":1})");
  std::vector<std::string> others;
  const json::Value backfill = call(h, 2, "backfill_observation_pixel_versions", R"({"projectId":"p"})", &others);
  EXPECT_EQ(backfill["resolve"]["backfilled"], 1);
  EXPECT_EQ(backfill["resolve"]["recheck"]["recheckedDrafts"], 0);
  EXPECT_TRUE(others.empty());  // no draft was re-checked: no event

  const json::Value original = call(h, 3, "get_original_photo", R"({"projectId":"p","photoId":"ph0"})");
  EXPECT_EQ(original["resolve"]["kind"], "original");
  const json::Value managed = call(h, 4, "get_color_managed_preview", R"({"projectId":"p","photoId":"ph0"})");
  // The colour-managed view is made from the original, whose file is still there, and not from the
  // smaller preview in the cache.
  EXPECT_EQ(managed["resolve"]["pixelSource"], "original");
  EXPECT_TRUE(managed["resolve"].contains("dataUrl"));
  const json::Value view = call(h, 5, "get_display_managed_inspection", R"({"projectId":"p","photoId":"ph0"})");
  EXPECT_TRUE(view["resolve"].contains("status"));
  h.close_input();
  h.rest();
  EXPECT_EQ(h.wait_exit(), 0) << h.error_output();

  // Opened after the process has ended, so what is read is what it left in the database.
  store::Store s = store::Store::open(database_in(data_root()));
  // The row with id 1 has the longer version, so that was the one backfilled. Its digest is of the
  // preview as compressed for upload, worked out here with the same function.
  EXPECT_EQ(scalar(s, "SELECT preview_sha256 FROM photo_observations WHERE id=1"),
            agent::compress_profile(rows[0].preview_path, false).sha256);
}

}  // namespace

}  // namespace previews_and_export_test
