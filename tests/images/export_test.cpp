/*
 * Checks what an export writes, byte for byte, and when it refuses to write. The first fixture
 * builds projects in memory, with photo files in a temporary folder, and passes them to the
 * renderers and to write_with_options. The second fills a database, reads a compacted view
 * together with its event cursor, and holds the output of write_export against render_with_options
 * over a full snapshot. The in-memory renderer is thus the reference for the streaming one.
 * Exports carry the time, so both fixtures swap the global clock in SetUp and must put it back in
 * TearDown.
 */
#include "images/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/time.h"
#include "images/fixtures.h"
#include "store/kept_view.h"
#include "store/project_view.h"
#include "support/project_fixture.h"
#include "support/temp_dir.h"

namespace halvesta::images::exports {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::write_file;

// Pins the time stamped into exportedAt and the print cover, so whole documents can be compared as
// bytes.
class FixedClock : public base::Clock {
 public:
  // 1714557600 seconds after the Unix epoch is 2024-05-01 10:00:00 UTC, the same instant as
  // kFixedTime below; change one and the other must follow.
  base::SysTime now() const override { return base::SysTime(std::chrono::seconds(1714557600)); }
};
constexpr std::string_view kFixedTime = "2024-05-01T10:00:00+00:00";

// Builds store::Project values by hand, without a database, so a test can set just the fields it
// is about. The photo files do exist on disk, because html and print embed their bytes.
class ExportTest : public ::testing::Test {
 protected:
  // The clock is installed by pointer, so TearDown has to clear it while clock_ is still alive; a
  // pointer left behind would dangle once the fixture is gone.
  void SetUp() override { base::set_current_clock(&clock_); }
  void TearDown() override { base::set_current_clock(nullptr); }

  // A photo whose thumbnail and preview files hold `thumb` and `preview`.
  store::Photo photo(const std::string& id, std::int64_t index, const std::string& name, std::string_view thumb = "t",
                     std::string_view preview = "p") {
    store::Photo p;
    p.id = id;
    p.index = index;
    p.name = name;
    // These names are test data too: the refusal test spells out "a-1400.jpg" to reach a preview
    // by another route.
    p.originalPath = (dir_ / ("orig-" + id + ".jpg")).string();
    p.thumbnailPath = (dir_ / (id + "-320.jpg")).string();
    p.previewPath = (dir_ / (id + "-1400.jpg")).string();
    // Not computed from the bytes written below; tests that expect a digest build the same 64 c's.
    p.contentSha256 = std::string(64, 'c');
    p.status = "undecided";
    write_file(p.originalPath, "original bytes");
    write_file(p.thumbnailPath, thumb);
    write_file(p.previewPath, preview);
    return p;
  }

  // The title holds an ampersand and tags, so html and print show whether it was escaped. Photos
  // and sequence start empty; a test that sets a sequence must add photos with those ids, or both
  // formats fail with EXPORT.
  store::Project project() {
    store::Project p;
    p.id = "proj-1";
    p.title = "Lake & <b>Hills</b>";
    p.brief = "brief";
    p.revision = 4;
    p.updatedAt = "2024-04-30T09:00:00+00:00";
    return p;
  }

  FixedClock clock_;
  testing::TempDir tmp_{"halvesta-export"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(ExportTest, FormatsAndTheirDialogExtensions) {
  EXPECT_EQ(destination("json"), "json");
  EXPECT_EQ(destination("csv"), "csv");
  EXPECT_EQ(destination("html"), "html");
  EXPECT_EQ(destination("print"), "html");
  // Both are accepted formats without a file extension, hence nullopt, while the names below
  // throw. Matching is exact: case and a leading space matter.
  EXPECT_EQ(destination("sidecar"), std::nullopt);
  EXPECT_EQ(destination("shared"), std::nullopt);
  for (const char* bad : {"Print", "JSON", "", " json", "pdf"}) {
    const AppError e = error_of([&] { destination(bad); });
    EXPECT_EQ(e.code(), "INVALID_INPUT") << bad;
    EXPECT_EQ(e.message(), "导出格式不合法");
  }
}

TEST_F(ExportTest, CsvIsQuotedDefusedWithBomAndCrlf) {
  store::Project p = project();
  store::Photo a = photo("a", 1, "A \"quoted\".jpg");
  a.note = "=HYPERLINK(\"x\")";
  a.rating = 5;
  a.status = "keep";
  store::Photo b = photo("b", 2, "b.jpg");
  b.note = "plain";
  b.isMissing = true;
  b.rating = -1;
  p.photos = {a, b};
  p.sequence = {"b"};
  const std::string sha(64, 'c');
  // b is first in the sequence and gets 1 in that column; a is outside it and gets an empty field.
  // The rating -1 is defused like text and comes out as '-1, since a leading minus could start a
  // formula.
  EXPECT_EQ(render_with_options(p, "csv", false),
            "\xEF\xBB\xBF"
            "frame,id,filename,status,rating,sequence,note,sha256,missing\r\n"
            "\"1\",\"a\",\"A \"\"quoted\"\".jpg\",\"keep\",\"5\",\"\",\"'=HYPERLINK(\"\"x\"\")\",\"" +
                sha + "\",\"false\"\r\n" + "\"2\",\"b\",\"b.jpg\",\"undecided\",\"'-1\",\"1\",\"plain\",\"" + sha +
                "\",\"true\"\r\n");
  // With paths on, original_path goes in between note and sha256, which moves the later columns
  // one to the right.
  const std::string with_paths = render_with_options(p, "csv", true);
  EXPECT_NE(with_paths.find("frame,id,filename,status,rating,sequence,note,original_path,sha256,missing\r\n"),
            std::string::npos);
  EXPECT_NE(with_paths.find(csv_field(a.originalPath)), std::string::npos);

  // No photos still gives the byte order mark and the header row, not an empty file.
  store::Project empty = project();
  EXPECT_EQ(render_with_options(empty, "csv", false),
            "\xEF\xBB\xBF" "frame,id,filename,status,rating,sequence,note,sha256,missing\r\n");
}

TEST_F(ExportTest, CsvFieldDefusesEveryFormulaLead) {
  struct Case {
    std::string in, out;
  };
  // The defusing apostrophe goes inside the double quotes, ahead of the text. The first character
  // alone decides, so a=b stays as it is, and inner double quotes are doubled whether or not the
  // text was defused.
  for (const Case& c : std::vector<Case>{{"=1+1", "\"'=1+1\""},
                                         {"+1", "\"'+1\""},
                                         {"-1", "\"'-1\""},
                                         {"@SUM", "\"'@SUM\""},
                                         {"\tx", "\"'\tx\""},
                                         {"\rx", "\"'\rx\""},
                                         {"a=b", "\"a=b\""},
                                         {"", "\"\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""}})
    EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST_F(ExportTest, JsonDocumentSortsKeysRedactsPathsAndParsesEvents) {
  store::Project p = project();
  p.photos = {photo("a", 1, "a.jpg")};
  p.sequence = {"a"};
  store::DecisionEvent e;
  e.id = "e1";
  e.photoId = "a";
  e.actor = "user";
  e.kind = "decision";
  // nextJson is parsed and loses its path, while contextJson, which is not JSON, turns into null
  // instead of failing the export.
  e.nextJson = R"({"status":"keep","originalPath":"/secret/a.jpg"})";
  e.contextJson = "not json";
  e.at = "2024-05-01T09:00:00+00:00";
  p.events = {e};

  const std::string text = render_with_options(p, "json", false);
  const json::Value doc = json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"archived", "brief", "events", "exportedAt", "history", "id",
                                            "includesLocalPaths", "photos", "revision", "schemaVersion", "sequence",
                                            "tags", "title", "updatedAt", "versions", "warning"}));
  EXPECT_EQ(doc["schemaVersion"], 2);
  EXPECT_EQ(doc["includesLocalPaths"], false);
  EXPECT_EQ(doc["exportedAt"], std::string(kFixedTime));
  EXPECT_EQ(doc["warning"], "仅含本地文件引用与编辑元数据，不包含原始照片二进制");
  // previousJson and reason were not set and appear as null rather than being left out.
  EXPECT_EQ(json::canonical(doc["events"][0]),
            R"({"actor":"user","at":"2024-05-01T09:00:00+00:00","context":null,"id":"e1","next":{"status":"keep"},)"
            R"("photoId":"a","previous":null,"reason":null,"type":"decision"})");
  // Searching the raw text, not the parsed fields, also catches a path left deep inside an event's
  // state.
  for (const char* key : {"originalPath", "thumbnailPath", "previewPath", "/secret"})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  EXPECT_EQ(text, json::pretty(doc));  // two-space indentation, no final line feed
  EXPECT_NE(text.back(), '\n');

  const json::Value full = json::parse(render_with_options(p, "json", true));
  EXPECT_EQ(full["includesLocalPaths"], true);
  EXPECT_EQ(full["photos"][0]["originalPath"], p.photos[0].originalPath);
  EXPECT_EQ(full["photos"][0]["thumbnailPath"], p.photos[0].thumbnailPath);
  EXPECT_EQ(full["photos"][0]["previewPath"], p.photos[0].previewPath);
  // With paths on, the states inside events keep theirs too, not just the photos.
  EXPECT_EQ(full["events"][0]["next"]["originalPath"], "/secret/a.jpg");
}

TEST_F(ExportTest, RedactionReachesEveryDepth) {
  // Camel case and snake case spellings both go, at the top, inside arrays and inside nested
  // objects. The values are plain numbers because the key alone decides.
  json::Value v = json::parse(
      R"({"preview_path":1,"a":[{"thumbnail_path":2,"keep":{"original_path":3,"previewPath":4,"x":5}}],"originalPath":6,)"
      R"("b":{"before":{"sidecarPath":7,"rating":0}},"sidecar_path":8})");
  // Works in place. An object that loses keys stays, as keep does with x alone.
  redact_paths(v);
  EXPECT_EQ(json::canonical(v), R"({"a":[{"keep":{"x":5}}],"b":{"before":{"rating":0}}})");
}

TEST_F(ExportTest, ContactSheetBytes) {
  store::Project p = project();
  p.brief = "It's \"here\"";
  // The three thumbnail bytes abc encode to YWJj, the image source expected below.
  p.photos = {photo("a", 1, "Tom's \"best\".jpg", "abc")};
  p.sequence = {"a"};
  EXPECT_EQ(render_with_options(p, "html", false),
            "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Lake &amp; &lt;b&gt;Hills&lt;/b&gt;"
            "</title><style>body{font-family:Georgia,'Songti SC',serif;padding:32px;color:#222}h1{font-weight:400}"
            "main{display:grid;grid-template-columns:repeat(4,1fr);gap:16px}figure{margin:0;break-inside:avoid}"
            "img{width:100%;height:150px;object-fit:contain;background:#eee}figcaption{font-size:11px;margin-top:6px}"
            "@media print{body{padding:0}}</style><h1>Lake &amp; &lt;b&gt;Hills&lt;/b&gt;</h1>"
            "<p>It&#39;s &quot;here&quot;</p><p>已保留 1 张 · 预览图接触印相</p><main>"
            "<figure><img alt=\"Tom&#39;s &quot;best&quot;.jpg\" src=\"data:image/jpeg;base64,YWJj\">"
            "<figcaption>01 / Tom&#39;s &quot;best&quot;.jpg</figcaption></figure></main></html>");

  store::Project twelve = project();
  // Twelve photos take the caption number from one digit to two: 9 is padded to 09, 12 stands as
  // it is.
  for (int i = 1; i <= 12; ++i) {
    twelve.photos.push_back(photo("p" + std::to_string(i), i, "n.jpg"));
    twelve.sequence.push_back("p" + std::to_string(i));
  }
  const std::string sheet = render_with_options(twelve, "html", false);
  EXPECT_NE(sheet.find("已保留 12 张"), std::string::npos);
  EXPECT_NE(sheet.find("<figcaption>09 / "), std::string::npos);
  EXPECT_NE(sheet.find("<figcaption>12 / "), std::string::npos);

  // An empty sequence is valid and gives an empty main element, unlike a sequence that names a
  // missing photo.
  store::Project none = project();
  EXPECT_NE(render_with_options(none, "html", false).find("已保留 0 张 · 预览图接触印相</p><main></main></html>"),
            std::string::npos);
}

// The plates of each page as "mode:nn" texts, read back from the document.
std::vector<std::vector<std::string>> pages_of(const std::string& doc) {
  std::vector<std::vector<std::string>> pages;
  for (std::size_t at = doc.find("<section class=\"sheet\">"); at != std::string::npos;
       at = doc.find("<section class=\"sheet\">", at + 1)) {
    // Bounds the inner search; without it the first page would also collect the plates of later
    // pages.
    const std::size_t end = doc.find("</section>", at);
    std::vector<std::string> plates;
    for (std::size_t f = doc.find("<figure class=\"plate ", at); f != std::string::npos && f < end;
         f = doc.find("<figure class=\"plate ", f + 1)) {
      // 21 is the length of the searched text up to and including the space after plate, so
      // mode_start lands on the mode name, which runs to the closing quote.
      const std::size_t mode_start = f + 21, mode_end = doc.find('"', mode_start);
      // 8 is the length of the strong tag. Two characters are read after it, enough for the few
      // plates here; a number of three digits would be cut.
      const std::size_t n = doc.find("<strong>", f) + 8;
      plates.push_back(doc.substr(mode_start, mode_end - mode_start) + ":" + doc.substr(n, 2));
    }
    pages.push_back(plates);
  }
  return pages;
}

TEST_F(ExportTest, PrintReferenceLaysOutPagesByBookMarks) {
  using Pages = std::vector<std::vector<std::string>>;
  // One mark for each photo, in sequence order, and the pages they should produce.
  struct Case {
    std::vector<std::optional<std::string>> marks;
    Pages pages;
  };
  // Half plates share a page in pairs; a full or spread plate takes a page alone and closes a
  // half-filled one. In the second case 01 is therefore alone before the spread, and 03 and 04
  // pair up after it. The third shows that marks match exactly: FULL and other count as half.
  for (const Case& c : std::vector<Case>{
           {{std::nullopt, std::nullopt, "full", std::nullopt}, {{"half:01", "half:02"}, {"full:03"}, {"half:04"}}},
           {{std::nullopt, "spread", std::nullopt, std::nullopt}, {{"half:01"}, {"spread:02"}, {"half:03", "half:04"}}},
           {{"half", "FULL", "other"}, {{"half:01", "half:02"}, {"half:03"}}},
       }) {
    store::Project p = project();
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
      store::Photo ph = photo("p" + std::to_string(i), static_cast<std::int64_t>(i + 1), "n.jpg");
      ph.bookMark = c.marks[i];
      p.photos.push_back(ph);
      p.sequence.push_back(ph.id);
    }
    const std::string doc = render_with_options(p, "print", false);
    EXPECT_EQ(pages_of(doc), c.pages);
    // The number in the footer is the count of photos in the sequence, not the page number: the
    // first case has three pages, and all three say 4.
    const std::string footer =
        "<footer><span>Halvesta · 印刷参考（非最终色彩管理）</span><span>" + std::to_string(c.marks.size()) + "</span>";
    std::size_t footers = 0;
    for (std::size_t at = doc.find(footer); at != std::string::npos; at = doc.find(footer, at + 1)) ++footers;
    EXPECT_EQ(footers, c.pages.size());
  }
}

TEST_F(ExportTest, PrintReferenceCoverAndSheetBytes) {
  store::Project p = project();
  // Preview and thumbnail hold different bytes, so the image source tells which one was read: xyz
  // encodes to eHl6, as the sheet below expects.
  p.photos = {photo("a", 1, "a<1>.jpg", "t", "xyz")};
  p.sequence = {"a"};
  const std::string doc = render_with_options(p, "print", false);
  const std::string head =
      "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Lake &amp; &lt;b&gt;Hills&lt;/b&gt; · 印刷参考"
      "</title><style>\n@page { size: A4 landscape; margin: 12mm; }\n";
  EXPECT_EQ(doc.substr(0, head.size()), head);
  // This stretch starts in the last style rule and runs into the cover, so a rule added after that
  // one breaks it.
  EXPECT_NE(doc.find("margin: 10mm auto; padding: 12mm; } }\n</style><div class=\"cover\"><p>Halvesta · 印刷参考</p>"
                     "<h1>Lake &amp; &lt;b&gt;Hills&lt;/b&gt;</h1><p>brief</p><p>作品序列 1 张 · 导出 " +
                     std::string(kFixedTime) + "</p><p class=\"hint\">"),
            std::string::npos);
  const std::string sheet =
      "</div><section class=\"sheet\"><header><span>Lake &amp; &lt;b&gt;Hills&lt;/b&gt;</span><span>第 1 页</span>"
      "</header><div class=\"plates\"><figure class=\"plate half\"><img alt=\"a&lt;1&gt;.jpg\" "
      "src=\"data:image/jpeg;base64,eHl6\"><figcaption><strong>01</strong> a&lt;1&gt;.jpg</figcaption></figure>"
      "</div><footer><span>Halvesta · 印刷参考（非最终色彩管理）</span><span>1</span></footer></section></html>";
  EXPECT_EQ(doc.substr(doc.size() - sheet.size()), sheet);
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 20);  // one after the title's style tag and each rule
}

TEST_F(ExportTest, RenderingFailures) {
  store::Project p = project();
  p.photos = {photo("a", 1, "a.jpg"), photo("b", 2, "b.jpg")};
  p.sequence = {"a", "ghost"};  // the ghost would be the second plate of page 1
  for (const char* format : {"html", "print"}) {
    // An unknown id fails the whole rendering instead of being skipped, even though the plate
    // before it is good.
    const AppError e = error_of([&] { render_with_options(p, format, false); });
    EXPECT_EQ(e.code(), "EXPORT");
    EXPECT_EQ(e.message(), "序列包含失效照片");
  }
  // An empty photo list must not bypass the sequence check: the same error is expected.
  store::Project empty_photos = project();
  empty_photos.sequence = {"x"};
  EXPECT_EQ(error_of([&] { render_with_options(empty_photos, "html", false); }).message(), "序列包含失效照片");

  p.sequence = {"a", "b"};
  // b's thumbnail stays, which is what lets the html rendering below succeed.
  fs::remove(p.photos[1].previewPath);
  EXPECT_EQ(error_of([&] { render_with_options(p, "print", false); }).code(), "FILE_IO");
  EXPECT_NO_THROW(render_with_options(p, "html", false));  // the contact sheet reads thumbnails only
}

TEST_F(ExportTest, SingleFileWriteReceiptAndRefusals) {
  store::Project p = project();
  p.photos = {photo("a", 1, "a.jpg")};
  p.sequence = {"a"};
  const fs::path target = dir_ / "out.csv";
  // The receipt describes the finished file, so its size and digest are checked against the bytes
  // read back from disk.
  const ExportReceipt r = write_with_options(p, "csv", target, false);
  const std::string written = read_file(target);
  EXPECT_EQ(written, render_with_options(p, "csv", false));
  EXPECT_EQ(r.path, target.string());
  EXPECT_EQ(r.bytes, written.size());
  EXPECT_EQ(r.sha256, base::sha256_hex(written));
  // The keys keep the order path, sha256, bytes, which is not alphabetical.
  EXPECT_EQ(json::write(to_json(r)),
            R"({"path":")" + target.string() + R"(","sha256":")" + r.sha256 + R"(","bytes":)" +
                std::to_string(written.size()) + "}");

  // An existing file is never replaced, even when the user confirmed it in the dialog.
  write_file(dir_ / "keep.json", "mine");
  EXPECT_EQ(error_of([&] { write_with_options(p, "json", dir_ / "keep.json", false); }).code(), "FILE_IO");
  EXPECT_EQ(read_file(dir_ / "keep.json"), "mine");

  struct Case {
    fs::path path;
    std::string code, message;
  };
  fs::create_directories(dir_ / "sub");
  // The photo files exist, yet the expected code is ORIGINAL_PROTECTED and not the FILE_IO that
  // keep.json got, so the protection check has to come before the one for an existing file. The
  // last path reaches the preview through sub/.., which a plain comparison of strings would miss.
  for (const Case& c : std::vector<Case>{
           {"relative.csv", "INVALID_PATH", "导出路径必须来自系统保存对话框"},
           {p.photos[0].originalPath, "ORIGINAL_PROTECTED", "不能覆盖原图或图像缓存"},
           {p.photos[0].thumbnailPath, "ORIGINAL_PROTECTED", "不能覆盖原图或图像缓存"},
           {p.photos[0].previewPath, "ORIGINAL_PROTECTED", "不能覆盖原图或图像缓存"},
           {dir_ / "sub" / ".." / (std::string("a") + "-1400.jpg"), "ORIGINAL_PROTECTED", "不能覆盖原图或图像缓存"},
       }) {
    const AppError e = error_of([&] { write_with_options(p, "csv", c.path, false); });
    EXPECT_EQ(e.code(), c.code) << c.path;
    EXPECT_EQ(e.message(), c.message) << c.path;
  }
  EXPECT_EQ(read_file(p.photos[0].previewPath), "p");
  // A missing cache file's name is protected as well: the repair would take it for its own.
  fs::remove(p.photos[0].thumbnailPath);
  EXPECT_EQ(error_of([&] { write_with_options(p, "html", p.photos[0].thumbnailPath, false); }).code(),
            "ORIGINAL_PROTECTED");
  // The refusal must not leave an empty file under the missing name either.
  EXPECT_FALSE(fs::exists(p.photos[0].thumbnailPath));
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_EQ(error_of([&] { write_with_options(p, "csv", dir_ / "nodir" / "x.csv", false); }).code(), "FILE_IO");
  // A cache file not there yet, recorded through a linked folder: the new name it resolves to is
  // protected as well, while other new names beside it are written.
  fs::create_directories(dir_ / "real");
  // Through link or through real, a-2048.jpg is one place. The photo records it one way and the
  // target is given the other, so the two texts differ although the file would be the same.
  fs::create_symlink(dir_ / "real", dir_ / "link");
  p.photos[0].previewPath = (dir_ / "link" / "a-2048.jpg").string();
  EXPECT_EQ(error_of([&] { write_with_options(p, "csv", dir_ / "real" / "a-2048.jpg", false); }).code(),
            "ORIGINAL_PROTECTED");
  EXPECT_NO_THROW(write_with_options(p, "csv", dir_ / "real" / "list.csv", false));
}

TEST_F(ExportTest, SidecarFolder) {
  store::Project p = project();
  // a has the higher index but comes first in the list. The manifest below keeps list order, 012
  // before 005.
  store::Photo a = photo("a", 12, " Lake view.jpg");
  a.note = "n";
  a.rating = 3;
  store::Photo b = photo("b", 5, "IMG_001.JPG");
  p.photos = {a, b};
  p.sequence = {"a"};
  const fs::path folder = dir_ / "halvesta-sidecar-proj-1-x";
  const ExportReceipt r = write_with_options(p, "sidecar", folder, true);
  // For a sidecar folder, bytes holds the number of photos, not a size, and the digest is that of
  // manifest.json.
  EXPECT_EQ(r.bytes, 2u);
  EXPECT_EQ(r.sha256, base::sha256_hex(read_file(folder / "manifest.json")));
  const json::Value rec = json::parse(read_file(folder / "012-Lake_view.json"));
  // sequencePosition counts from 1. fileName keeps the leading space that the record's own file
  // name drops.
  EXPECT_EQ(json::canonical(rec), R"({"exportedAt":")" + std::string(kFixedTime) +
                                      R"(","fileName":" Lake view.jpg","missing":false,"note":"n","originalPath":")" +
                                      a.originalPath + R"(","photoId":"a","rating":3,"schemaVersion":1,)"
                                      R"("sequencePosition":1,"sha256":")" + std::string(64, 'c') +
                                      R"(","status":"undecided"})");
  const json::Value second = json::parse(read_file(folder / "005-IMG_001_JPG.json"));
  // b is outside the sequence and has null, not 0, as its position.
  EXPECT_TRUE(second["sequencePosition"].is_null());
  EXPECT_EQ(read_file(folder / "manifest.json"),
            json::pretty(json::parse(R"({"schemaVersion":1,"project":{"id":"proj-1","title":"Lake & <b>Hills</b>",)"
                                     R"("revision":4},"photos":2,"sequence":["a"],"files":[{"file":"012-Lake_view.json",)"
                                     R"("photoId":"a"},{"file":"005-IMG_001_JPG.json","photoId":"b"}],)"
                                     R"("notice":"侧车仅含编辑元数据，不含图像；原图永不修改"})")));

  // Even the same project is refused a second time: a sidecar export needs a folder name not yet
  // in use.
  const AppError again = error_of([&] { write_with_options(p, "sidecar", folder, false); });
  EXPECT_EQ(again.code(), "INVALID_PATH");
  EXPECT_EQ(again.message(), "目标已存在；请换一个新文件夹名");
  write_with_options(p, "sidecar", dir_ / "plain", false);
  EXPECT_FALSE(json::parse(read_file(dir_ / "plain" / "012-Lake_view.json")).contains("originalPath"));
  // A project without photos lists no files.
  write_with_options(project(), "sidecar", dir_ / "none", false);
  EXPECT_EQ(read_file(dir_ / "none" / "manifest.json"),
            json::pretty(json::parse(R"({"schemaVersion":1,"project":{"id":"proj-1","title":"Lake & <b>Hills</b>",)"
                                     R"("revision":4},"photos":0,"sequence":[],"files":[],)"
                                     R"("notice":"侧车仅含编辑元数据，不含图像；原图永不修改"})")));
}

TEST_F(ExportTest, SidecarFileNames) {
  struct Case {
    std::int64_t index;
    std::string name, file;
  };
  // The index is padded to three places, a minus sign taking one of them: -5 gives -05, while 1234
  // stays whole. A trailing .jpg comes off first, then .jpeg, so a.jpeg.jpg shrinks to a, but
  // a.jpg.jpeg to a_jpg. The upper-case .JPG and .png are kept, their dot made an underscore. A
  // name with nothing left becomes photo, and the long names are cut to 60 characters.
  for (const Case& c : std::vector<Case>{{12, " Lake view.jpg", "012-Lake_view.json"},
                                         {5, "IMG_001.JPG", "005-IMG_001_JPG.json"},
                                         {5, ".jpg", "005-photo.json"},
                                         {7, "a.jpeg.jpg", "007-a.json"},
                                         {7, "a.jpg.jpeg", "007-a_jpg.json"},
                                         {1234, "湖边-1.png", "1234-湖边-1_png.json"},
                                         {-5, "x", "-05-x.json"},
                                         {1, std::string(80, 'z'), "001-" + std::string(60, 'z') + ".json"},
                                         {1, std::string(70, 'x') + "\xE6\xB9\x96", "001-" + std::string(60, 'x') + ".json"}})
    EXPECT_EQ(sidecar_file_name(c.index, c.name), c.file) << c.name;
}

// ---- the export as the command writes it ----
// From the store's kept view (its events compacted): the JSON document streamed with its events
// from the rows, byte for byte the document of the whole view, and nothing left under the chosen
// name when it fails or is cancelled.

// An edit state as a history entry carries it: every photo (forty here), paths included.
std::string state(int rating, int more = 38) {
  // The escaped quote and backslash and the text beyond ASCII exercise string escaping when a
  // state is laid out again.
  std::string photos = R"({"id":"a","originalPath":"/o/a.jpg","rating":)" + std::to_string(rating) +
                       R"(,"thumbnailPath":"/c/a.jpg"},{"id":"b","note":"引号\"与\\斜线","previewPath":"/c/b.jpg"})";
  // Two fixed photos come first, so a state holds more + 2. An added photo takes roughly 300
  // bytes, which lets a caller choose the size of the text.
  for (int i = 0; i < more; ++i)
    photos += R"(,{"id":"00000000-0000-4000-8000-0000000000)" + std::to_string(10 + i) +
              R"(","status":"keep","rating":3,"note":"","bookMark":null,"updatedAt":"2024-05-01T10:00:00+00:00",)"
              R"("originalPath":"/home/me/Pictures/shoot/IMG_1000.jpg","name":"IMG_1000.jpg","isMissing":false,)"
              R"("contentSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  // A path key at depth, a fraction, an empty object and an empty array test redaction and layout
  // beyond the photo list.
  return R"({"title":"T","photos":[)" + photos +
         R"(],"sequence":["a"],"nested":{"deep":[{"sidecar_path":"/s","kept":1.5}]},"empty":{},"none":[]})";
}

// Uses a real database, because the streaming export takes event texts from the rows and not from
// the view it is given.
class ExportStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_current_clock(&clock_);
    store::Lease db = store_.lease();
    testing::ProjectRow project;
    project.id = "p";
    project.title = "湖 & <山>";
    project.tags_json = R"(["x"])";
    testing::insert_project(db, project);
    for (int i = 1; i <= 3; ++i) {
      testing::PhotoRow photo;
      photo.id = std::string(1, static_cast<char>('a' + i - 1));
      photo.project_id = "p";
      photo.import_index = i;
      photo.filename = photo.id + ".jpg";
      photo.original_path = (dir_ / ("orig-" + photo.id + ".jpg")).string();
      photo.thumbnail_path = (dir_ / (photo.id + "-320.jpg")).string();
      photo.preview_path = (dir_ / (photo.id + "-1400.jpg")).string();
      photo.status = i == 1 ? "keep" : "undecided";
      photo.note = i == 2 ? "=1+1" : "";
      // The files must exist: html reads the thumbnail and print the preview of a photo in the
      // sequence.
      for (const std::string& f : {photo.original_path, photo.thumbnail_path, photo.preview_path}) write_file(f, "x");
      testing::insert_photo(db, photo);
    }
    // Just a is in the sequence, so b and c appear in the JSON and CSV lists but not on a sheet or
    // page.
    db.prepare("INSERT INTO sequence_items VALUES ('p','a',0,'t')").run();
    testing::insert_history_entry(db, "p", 1, "g1");
    testing::set_history_cursor(db, "p", 1);
    testing::insert_version(db, "v1", "p", "初稿", 2,
                            R"({"title":"T","brief":"","archivedAt":null,"photos":[],"sequence":[],"comparisons":[]})",
                            "2024-05-01T10:00:00+00:00");
    // Twelve events: two share each time, one text is not JSON, the context carries a path.
    for (int i = 0; i < 12; ++i) {
      testing::EventRow e;
      e.id = "e" + std::to_string(i);
      e.project_id = "p";
      e.photo_id = i % 3 == 0 ? std::nullopt : std::optional<std::string>("a");
      // Neighbouring events share a state: the next of event i is state(i + 1), also the previous
      // of event i + 1. Event 4 breaks the chain with text that is not JSON, event 7 by having no
      // next.
      e.previous_json = i == 4 ? std::optional<std::string>("{not json") : state(i);
      e.next_json = i == 7 ? std::nullopt : std::optional<std::string>(state(i + 1));
      e.reason = i % 2 ? std::optional<std::string>("因为") : std::nullopt;
      e.context_json = R"({"revision":)" + std::to_string(i) + R"(,"originalPath":"/o/x.jpg"})";
      // i / 2 gives days 01 to 06 with two events on each, so time alone cannot order them; the
      // stream has to settle ties as the snapshot does.
      e.created_at = "2024-05-0" + std::to_string(1 + i / 2) + "T10:00:00+00:00";
      testing::insert_decision_event(db, e);
    }
  }
  void TearDown() override { base::set_current_clock(nullptr); }

  // The kept view and its latest event's row, as the command reads them.
  std::pair<std::shared_ptr<const store::Project>, std::int64_t> view_at() {
    // Both reads share one transaction, so the cursor belongs to the same state of the database as
    // the view. Read separately, an event inserted in between could be covered by the cursor but
    // missing from the view.
    store::Lease db = store_.lease();
    store::Transaction tx(db, store::Transaction::Mode::Deferred);
    auto view = store::kept_view(db, "p", false, true);
    const std::int64_t cursor = store::last_event_row(db, "p");
    tx.commit();
    return {view, cursor};
  }

  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    // directory_iterator gives names in no fixed order, hidden ones included; sorting makes the
    // list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  FixedClock clock_;
  testing::TempDir dir_{"halvesta-export-stream"};
  // Opened inside dir_, so it must be declared after it; destruction runs in reverse, and store_
  // goes before the folder object.
  store::Store store_ = store::Store::open(dir_ / "projects.sqlite");
};

TEST_F(ExportStreamTest, JsonStreamedFromTheRowsIsTheWholeViewsDocument) {
  // The reference: these events carry their texts, and the in-memory renderer turns them into the
  // bytes the stream must match.
  const store::Project whole = store::snapshot(store_, "p", false);
  ASSERT_EQ(whole.events.size(), 12u);
  const auto [view, cursor] = view_at();
  ASSERT_FALSE(view->events.front().previousJson);  // the kept view holds no texts
  fs::create_directories(dir_ / "out");
  int n = 0;
  // Pages of one event (and of many) give the same bytes, with and without the local paths.
  for (const std::size_t page : {std::size_t{1}, std::size_t{4} << 20})
    for (const bool paths : {false, true}) {
      // A new name for each round, since a target that already exists is refused.
      const fs::path target = dir_ / "out" / ("export-" + std::to_string(n++) + ".json");
      std::vector<std::uint64_t> progress;
      // The callback receives running totals, not increments: the checks below want them in rising
      // order and the last equal to the file size. No stop switch is passed.
      ExportProgress follow{[&](std::uint64_t written) { progress.push_back(written); }, nullptr};
      const std::optional<ExportReceipt> r =
          write_export(*view, "json", target, paths, EventRows{store_, cursor, page}, follow);
      ASSERT_TRUE(r);
      const std::string expected = render_with_options(whole, "json", paths);
      const std::string written = read_file(target);
      EXPECT_EQ(written, expected) << "page " << page << " paths " << paths;
      EXPECT_EQ(r->bytes, expected.size());
      EXPECT_EQ(r->sha256, base::sha256_hex(expected));
      EXPECT_EQ(r->path, target.string());
      // Stops the test before back(), which is undefined on an empty vector.
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), expected.size());
    }
  // Only the chosen names: no hidden partial file stays beside them.
  EXPECT_EQ(names_in(dir_ / "out"), (std::vector<std::string>{"export-0.json", "export-1.json", "export-2.json",
                                                               "export-3.json"}));
  // Events added after the view was read are not in its document.
  {
    store::Lease db = store_.lease();
    testing::EventRow later;
    later.id = "later";
    later.project_id = "p";
    later.created_at = "2030-01-01T00:00:00+00:00";
    testing::insert_decision_event(db, later);
  }
  // The new row lies past cursor, so the stream leaves it out. whole was read before the insert
  // and is still the right reference.
  ASSERT_TRUE(write_export(*view, "json", dir_ / "out" / "before.json", false, EventRows{store_, cursor}));
  EXPECT_EQ(read_file(dir_ / "out" / "before.json"), render_with_options(whole, "json", false));
}

TEST_F(ExportStreamTest, LargeStatesAreWrittenInTheirPlaceOnePageAtATime) {
  // The newest events carry states of a large project: over a mebibyte (laid out for each event
  // that writes it) and over a page (laid out alone, its event in a page of its own).
  {
    store::Lease db = store_.lease();
    // Chained like the small events, so the largest state is written twice, as the next of large0
    // and the previous of large1. At roughly 300 bytes a photo, 15000 photos come to about 4.5
    // million bytes, above the 4194304 of the larger page size below.
    const std::vector<std::string> states = {state(13, 4500), state(14, 15000), state(15, 4500), state(16)};
    for (int i = 0; i < 3; ++i) {
      testing::EventRow e;
      e.id = "large" + std::to_string(i);
      e.project_id = "p";
      e.photo_id = "a";
      e.previous_json = states[i];
      e.next_json = states[i + 1];
      e.context_json = R"({"revision":)" + std::to_string(20 + i) + "}";
      e.created_at = "2025-01-0" + std::to_string(1 + i) + "T10:00:00+00:00";
      testing::insert_decision_event(db, e);
    }
  }
  const store::Project whole = store::snapshot(store_, "p", false);
  ASSERT_EQ(whole.events.size(), 15u);
  const auto [view, cursor] = view_at();
  fs::create_directories(dir_ / "out");
  for (const std::size_t page : {std::size_t{1}, std::size_t{4} << 20}) {
    const fs::path target = dir_ / "out" / ("large-" + std::to_string(page) + ".json");
    const std::optional<ExportReceipt> r = write_export(*view, "json", target, false, EventRows{store_, cursor, page});
    ASSERT_TRUE(r);
    const std::string expected = render_with_options(whole, "json", false);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both documents on a mismatch, and
    // they run to many megabytes.
    EXPECT_TRUE(read_file(target) == expected) << "page " << page;
    EXPECT_EQ(r->sha256, base::sha256_hex(expected));
  }
}

TEST_F(ExportStreamTest, OtherFormatsReadTheKeptViewAsTheWholeOne) {
  const store::Project whole = store::snapshot(store_, "p", false);
  const auto [view, cursor] = view_at();
  // These formats must come out the same although the compacted view lacks the event texts.
  for (const char* format : {"csv", "html", "print"}) {
    const fs::path target = dir_ / (std::string("out-") + format);
    ASSERT_TRUE(write_export(*view, format, target, true, EventRows{store_, cursor}));
    EXPECT_EQ(read_file(target), render_with_options(whole, format, true)) << format;
  }
}

TEST_F(ExportStreamTest, CancelOrFailureLeavesNothingUnderTheChosenName) {
  const auto [view, cursor] = view_at();
  fs::create_directories(dir_ / "out");
  // Cancelled before its first step, and at its last (as its bytes reach the file, before the
  // name is taken), with pages of one event each.
  for (const bool before : {true, false}) {
    // A new switch for each round, so the request made in the first does not carry over into the
    // second.
    auto stop = std::make_shared<durable::StopSwitch>();
    if (before) {
      EXPECT_TRUE(stop->request());
    }
    // In the second round the request comes from inside the progress callback and must still be
    // accepted: bytes reported as written do not yet mean that the export can no longer be
    // stopped.
    ExportProgress cancel{[&](std::uint64_t) { EXPECT_TRUE(stop->request()); }, stop};
    const fs::path target = dir_ / "out" / "cancelled.json";
    // Cancelling is not an error: the result is nullopt and nothing is thrown.
    EXPECT_EQ(write_export(*view, "json", target, false, EventRows{store_, cursor, 1}, cancel), std::nullopt);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(names_in(dir_ / "out").empty());
  }
  // A file already under the name is refused before anything is written, and stays as it was.
  write_file(dir_ / "out" / "mine.json", "mine");
  const AppError e = error_of([&] { write_export(*view, "json", dir_ / "out" / "mine.json", false, {store_, cursor}); });
  EXPECT_EQ(e.code(), "FILE_IO");
  EXPECT_EQ(e.message(), AppError::os_error(EEXIST).message());
  EXPECT_EQ(read_file(dir_ / "out" / "mine.json"), "mine");
  // A failure while writing (a photo's name is not UTF-8) leaves no file either.
  {
    store::Lease db = store_.lease();
    // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the name is invalid. The
    // block gives the lease back before view_at takes its own.
    db.prepare("UPDATE photos SET filename=CAST(X'C328' AS TEXT) WHERE id='c'").run();
  }
  // Read again, because view was taken before the update and still has the good name; the last
  // check goes on using view.
  const auto [broken, at] = view_at();
  EXPECT_EQ(error_of([&] { write_export(*broken, "json", dir_ / "out" / "broken.json", false, {store_, at}); }).code(),
            "EXPORT");
  EXPECT_EQ(names_in(dir_ / "out"), std::vector<std::string>{"mine.json"});
  // The checks of the whole view's write come first: a photo's own file is never the target.
  EXPECT_EQ(error_of([&] { write_export(*view, "json", view->photos[0].previewPath, false, {store_, cursor}); }).code(),
            "ORIGINAL_PROTECTED");
}

TEST_F(ExportStreamTest, SizeEstimateFollowsTheHistory) {
  const auto [view, cursor] = view_at();
  std::size_t events = 0;
  {
    store::Lease db = store_.lease();
    // Measured up to the same cursor as the view. The compacted view lacks these texts, so their
    // size is handed to json_size_estimate separately.
    events = store::events_text_size(db, "p", cursor);
  }
  const std::uint64_t estimate = json_size_estimate(*view, events);
  // Rendered with paths, the longer form. For a document of 300000 bytes the estimate must lie
  // between 200000 and 450000, both ends excluded.
  const std::string written = render_with_options(store::snapshot(store_, "p", false), "json", true);
  // Within a half of what is written, either way.
  EXPECT_GT(estimate, written.size() * 2 / 3) << written.size();
  EXPECT_LT(estimate, written.size() * 3 / 2) << written.size();
}

}  // namespace
}  // namespace halvesta::images::exports
