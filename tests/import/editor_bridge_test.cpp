// Editor renders: the export manifest and its checks, the import into the render store and its
// rows, and the versions list.
#include "import/editor_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/digest.h"
#include "platform/image_codecs.h"
#include "support/errors.h"
#include "support/plain_images.h"
#include "support/project_store.h"
#include "support/temp_dir.h"

namespace editor_bridge_test {

using namespace halvesta;
using namespace halvesta::import;
using namespace halvesta::testing;
namespace fs = std::filesystem;

namespace {

// SetUp gives the project's asset this digest, so items built with it find their original. A test
// for a missing original has to replace it.
const std::string kSource(64, 'a');
const std::string kCatalog(64, 'c');

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns.
void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string png(std::uint32_t w, std::uint32_t h, platform::SampleType sample = platform::SampleType::U8) {
  return flat_png(w, h, sample);
}
std::string jpeg(std::uint32_t w, std::uint32_t h) { return flat_jpeg(w, h); }

// The digest is computed from the bytes passed in, while size, format and depth are simply
// declared. A test can therefore describe a file wrongly in one respect and leave the rest true.
json::Value item(const std::string& file, const std::string& bytes, std::uint32_t w, std::uint32_t h,
                 const char* format = "PNG", int depth = 8) {
  return {{"sourceSha256", kSource},
          {"externalPhotoId", "photo-1"},
          {"externalVariantId", "variant-" + file},
          {"variantId", "0b8f6c1e-4a6d-4c1e-9b51-1f7b1c2d3e4f"},
          {"renderId", "7c0d8f3a2b1e4d5c8a9b0c1d2e3f4a5b"},
          {"renderFilename", file},
          {"renderSha256", base::sha256_hex(bytes)},
          {"width", w},
          {"height", h},
          {"bitDepth", depth},
          {"mediaFormat", format}};
}

// A batch that passes the checks as it stands; tests break one field at a time. The provider is in
// upper case here, though the loaded manifest and the rows hold it in lower case.
json::Value batch(json::Value items) {
  return {{"schemaVersion", 3},
          {"transferBatchId", "{5d1c3a9e-2b4f-4e6a-8c7d-9e0f1a2b3c4d}"},
          {"provider", "LIGHTROOM_CLASSIC"},
          {"catalogFingerprint", kCatalog},
          {"issuedAt", "2026-03-01T10:00:00+01:00"},
          {"items", std::move(items)}};
}

AppError parse_error(const std::string& text) { return error_of([&] { parse_manifest(text); }); }

// Two stages are kept apart. The first cases have the wrong shape and fail while the text is
// parsed; the later ones parse well and are refused by check_item for their values, with a
// different message.
TEST(Manifest, StrictReadingAndChecks) {
  const std::string good = json::write(json::Ordered(batch({item("a.png", "x", 4, 3)})));
  EXPECT_EQ(parse_manifest(good).transfer_batch_id, "{5d1c3a9e-2b4f-4e6a-8c7d-9e0f1a2b3c4d}");
  const std::string unreadable = "照片信息无法读取，请重新从插件导出。";
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
  };
  const Case unreadable_cases[] = {
      {"version as a string", [](json::Value& b) { b["schemaVersion"] = "3"; }},
      {"extra batch key", [](json::Value& b) { b["extra"] = 1; }},
      {"missing batch key", [](json::Value& b) { b.erase("issuedAt"); }},
      {"null", [](json::Value& b) { b["provider"] = nullptr; }},
      {"extra item key", [](json::Value& b) { b["items"][0]["x"] = 1; }},
      {"bit depth 256", [](json::Value& b) { b["items"][0]["bitDepth"] = 256; }},
      {"negative width", [](json::Value& b) { b["items"][0]["width"] = -1; }},
      {"fractional height", [](json::Value& b) { b["items"][0]["height"] = 3.0; }},
  };
  for (const Case& c : unreadable_cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one edit does not carry over into the next and hide which field
    // was refused.
    json::Value b = batch({item("a.png", "x", 4, 3)});
    c.edit(b);
    const AppError e = parse_error(json::canonical(b));
    EXPECT_EQ(e.code(), "VALIDATION_ERROR");
    EXPECT_EQ(e.message(), unreadable);
  }
  // A repeated key is refused even though both values agree.
  EXPECT_EQ(parse_error(R"({"schemaVersion":3,"schemaVersion":3})").message(), unreadable);
  // Text after the closing brace makes the whole manifest unreadable; trailing spaces do not, as
  // the size test further down relies on.
  EXPECT_EQ(parse_error(good + " x").message(), unreadable);

  const Case item_cases[] = {
      {"upper-case digest", [](json::Value& i) { i["renderSha256"] = std::string(64, 'A'); }},
      {"variant id", [](json::Value& i) { i["variantId"] = "not-a-uuid"; }},
      {"empty photo id", [](json::Value& i) { i["externalPhotoId"] = ""; }},
      {"513-byte variant id", [](json::Value& i) { i["externalVariantId"] = std::string(513, 'v'); }},
      {"slash", [](json::Value& i) { i["renderFilename"] = "a/b.png"; }},
      {"backslash", [](json::Value& i) { i["renderFilename"] = "a\\b.png"; }},
      {"two dots", [](json::Value& i) { i["renderFilename"] = "a..b.png"; }},
      {"format case", [](json::Value& i) { i["mediaFormat"] = "png"; }},
  };
  for (const Case& c : item_cases) {
    SCOPED_TRACE(c.name);
    json::Value i = item("a.png", "x", 4, 3);
    c.edit(i);
    // Parsing stays outside error_of, so a case that already failed to parse would break the test
    // instead of passing as a check_item refusal.
    const ManifestItem parsed = parse_manifest(json::canonical(batch({i}))).items[0];
    EXPECT_EQ(error_of([&] { check_item(parsed); }).message(), "照片对应信息无效，请重新导出。");
  }
  // A lone dot passes this check of the name's form; the import refuses it later, when it looks
  // for a file of that name.
  json::Value i = item(".", "x", 4, 3);
  i["externalVariantId"] = std::string(170, 'v') + "变";  // 513 bytes would fail; this is 173
  // The URN form with an upper-case prefix and hyphens is accepted, as is the bare 32-digit form
  // used by the other items.
  i["renderId"] = "URN:UUID:7c0d8f3a-2b1e-4d5c-8a9b-0c1d2e3f4a5b";
  EXPECT_NO_THROW(check_item(parse_manifest(json::canonical(batch({i}))).items[0]));
}

// One project with two photos that share a single asset, which is why one imported render is later
// listed once for each photo.
class EditorImport : public ::testing::Test {
 protected:
  ProjectStore ps;
  TempDir exported{"halvesta-export"};
  // Listing the versions registers the preview paths here; the tests then resolve them through the
  // same object.
  platform::AssetScope assets;
  fs::path renders() { return render_store_of(ps.store()); }

  void SetUp() override {
    ps.add_project("p");
    ps.add_photos("p", {"ph1", "ph2"});
    // The asset is 4 × 3 while the imported renders are 8 × 6 and 4 × 4: a render is measured
    // against its manifest item, not against the original.
    ps.exec("INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,"
            "created_at) VALUES('asset','p','" + kSource + "','/o.jpg',1,4,3,'t')");
    ps.exec("INSERT INTO asset_aliases(photo_id,asset_id) VALUES('ph1','asset'),('ph2','asset')");
  }
  // Padding follows the JSON, so it changes the file's size and digest but not the content that is
  // read from it.
  void manifest(const json::Value& b, const std::string& padding = "") {
    write(exported / std::string(kManifestFileName), json::canonical(b) + padding);
  }
  std::uint64_t run() { return import_batch(ps.store(), "p", exported.path(), renders()); }
  std::string run_error() { return error_of([&] { run(); }).message(); }
};

TEST_F(EditorImport, ImportsOnceListsWithPreviewsAndImportsNothingAgain) {
  const std::string a = png(8, 6), b = png(4, 4, platform::SampleType::U16);
  write(exported / "a.png", a);
  write(exported / "b.png", b);
  // A link is accepted as long as it ends inside the exported folder; the refusal test has one
  // that leads out.
  fs::create_symlink(exported / "a.png", exported / "link.png");
  json::Value items = {item("a.png", a, 8, 6), item("b.png", b, 4, 4, "PNG", 16), item("link.png", a, 8, 6)};
  items[2]["externalVariantId"] = items[0]["externalVariantId"];  // same variant, same content: counted once
  manifest(batch(items));
  // Three items make two renders, because the third repeats the variant and the content of the
  // first.
  EXPECT_EQ(run(), 2u);
  // Files in the render store are named by their digest, not by the name they had in the export.
  EXPECT_TRUE(fs::is_regular_file(renders() / (base::sha256_hex(a) + ".png")));
  EXPECT_TRUE(fs::is_regular_file(renders() / "previews" / (base::sha256_hex(b) + "-1400.jpg")));
  // Imported variants are not made current; that is left open while the job is in review_pending.
  EXPECT_EQ(ps.scalar("SELECT group_concat(external_software||is_current) FROM edit_variants"),
            "lightroom_classic0,lightroom_classic0");
  EXPECT_EQ(ps.scalar("SELECT group_concat(DISTINCT source_type||' '||source_ref) FROM renditions"),
            "external_lightroom {5d1c3a9e-2b4f-4e6a-8c7d-9e0f1a2b3c4d}");
  EXPECT_EQ(ps.scalar("SELECT provider||state||items_json FROM transfer_jobs"), "lightroom_classicreview_pending[]");
  const std::string before = ps.dump() + ps.scalar("SELECT group_concat(id) FROM renditions");
  // The same folder again is no error: it counts nothing new and leaves the rows and their ids as
  // they were.
  EXPECT_EQ(run(), 0u);
  EXPECT_EQ(ps.dump() + ps.scalar("SELECT group_concat(id) FROM renditions"), before);

  const std::vector<EditorVersion> versions = list_editor_versions(ps.store(), "p", assets);
  ASSERT_EQ(versions.size(), 4u);  // two renders, each once per photo of the shared asset
  EXPECT_EQ(versions[0].provider, "lightroom_classic");
  for (const EditorVersion& v : versions) EXPECT_TRUE(assets.resolve(v.preview_path)) << v.preview_path;
  fs::remove(renders() / "previews" / (base::sha256_hex(b) + "-1400.jpg"));
  // A render without its preview drops out for both photos, so four entries become two.
  EXPECT_EQ(list_editor_versions(ps.store(), "p", assets).size(), 2u);

  // The same batch id with one byte more in its manifest.
  manifest(batch(items), " ");
  // The items are the ones already imported, so the refusal comes from the manifest's bytes
  // differing under a known batch id.
  EXPECT_EQ(run_error(), "这批照片的导入记录不一致，请重新导出。");
}

TEST_F(EditorImport, RendersThatDoNotMatchTheirItemAreRefused) {
  const std::string a = png(8, 6), deep = png(4, 4, platform::SampleType::U16), j = jpeg(8, 8);
  write(exported / "a.png", a);
  write(exported / "deep.png", deep);
  write(exported / "j.jpg", j);
  TempDir elsewhere{"halvesta-elsewhere"};
  write(elsewhere / "o.png", a);
  // The target holds the right bytes and the item describes them truly, so its place outside the
  // folder is the one thing to refuse.
  fs::create_symlink(elsewhere / "o.png", exported / "out.png");
  const std::string mismatch = "照片尺寸或格式与导出信息不一致，请重新导出。";
  struct Case {
    const char* name;
    json::Value item;
    std::string message;
  };
  json::Value unknown = item("a.png", a, 8, 6);
  unknown["sourceSha256"] = std::string(64, 'b');
  json::Value changed = item("a.png", a, 8, 6);
  changed["renderSha256"] = std::string(64, 'd');
  const Case cases[] = {
      {"width", item("a.png", a, 9, 6), mismatch},
      {"16-bit declared 8", item("deep.png", deep, 4, 4), mismatch},
      {"JPEG declared PNG", item("j.jpg", j, 8, 8, "PNG"), mismatch},
      {"JPEG declared 16", item("j.jpg", j, 8, 8, "JPEG", 16), mismatch},
      {"link out of the folder", item("out.png", a, 8, 6), "照片文件不完整，或超过 512 MB，请重新导出。"},
      {"dot", item(".", a, 8, 6), "照片文件不完整，或超过 512 MB，请重新导出。"},
      {"no source", unknown, "当前项目中没有对应的原照片。请先导入原照片，或检查是否选错项目。"},
      {"digest", changed, "照片已改变或损坏，请重新导出。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one batch id, which works because a refused batch leaves no transfer job
    // behind.
    manifest(batch({c.item}));
    EXPECT_EQ(run_error(), c.message);
  }
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(ps.scalar_int("SELECT COUNT(*) FROM renditions") + ps.scalar_int("SELECT COUNT(*) FROM transfer_jobs"), 0);
  // The first two items were stored before the third failed; no row was written.
  manifest(batch({item("a.png", a, 8, 6), item("j.jpg", j, 8, 8, "JPEG"), item("deep.png", deep, 4, 4)}));
  EXPECT_EQ(run_error(), mismatch);
  // The stored file stays after the failure. Rows are written after the items have passed, so a
  // failed batch can leave files but no records.
  EXPECT_TRUE(fs::is_regular_file(renders() / (base::sha256_hex(j) + ".jpg")));
  EXPECT_EQ(ps.scalar_int("SELECT COUNT(*) FROM transfer_jobs"), 0);
}

TEST_F(EditorImport, ManifestFileRules) {
  const std::string a = png(8, 6);
  write(exported / "a.png", a);
  const json::Value b = batch({item("a.png", a, 8, 6)});
  const std::string text = json::canonical(b);
  const std::string folder_message = "请选择插件生成的完整照片文件夹。";

  // One byte over the limit: the text plus its padding comes to kMaxManifestBytes + 1. The next
  // call writes exactly the limit, which is accepted.
  manifest(b, std::string(kMaxManifestBytes - text.size() + 1, ' '));
  EXPECT_EQ(run_error(), folder_message);
  manifest(b, std::string(kMaxManifestBytes - text.size(), ' '));
  const LoadedManifest m = load_manifest(exported.path());
  EXPECT_EQ(m.provider, "lightroom_classic");
  // The digest covers the raw file, padding included, and not the parsed content.
  EXPECT_EQ(m.digest, base::sha256_hex(text + std::string(kMaxManifestBytes - text.size(), ' ')));

  const fs::path path = exported / std::string(kManifestFileName);
  TempDir elsewhere{"halvesta-elsewhere"};
  fs::rename(path, elsewhere / "m.json");
  // The linked manifest is a good one, moved away unchanged, yet a link in its place is refused.
  fs::create_symlink(elsewhere / "m.json", path);
  EXPECT_EQ(run_error(), folder_message);
  fs::remove(path);
  // A missing manifest is a file error with its own code, unlike one that exists but is not a
  // regular file.
  EXPECT_EQ(error_of([&] { run(); }).code(), "FILE_IO");

  // A FIFO (or a link to one) would hold an ordinary read for ever.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(run_error(), folder_message);
  // The FIFO must go before the next cases write their manifests, as opening one for writing waits
  // until a reader comes.
  fs::remove(path);

  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
  };
  const Case batch_cases[] = {
      {"version 4", [](json::Value& v) { v["schemaVersion"] = 4; }},
      {"provider case", [](json::Value& v) { v["provider"] = "capture_one"; }},
      {"no items", [](json::Value& v) { v["items"] = json::Value::array(); }},
      {"501 items", [](json::Value& v) { v["items"] = json::Value(std::vector<json::Value>(501, v["items"][0])); }},
      {"time without offset", [](json::Value& v) { v["issuedAt"] = "2026-03-01T10:00:00"; }},
      {"batch id", [](json::Value& v) { v["transferBatchId"] = "urn:uuid:x"; }},
  };
  for (const Case& c : batch_cases) {
    SCOPED_TRACE(c.name);
    json::Value v = b;
    c.edit(v);
    manifest(v);
    EXPECT_EQ(run_error(), "照片信息不完整，请重新导出（每次最多 500 张）。");
  }
  ps.exec("UPDATE projects SET deleted_at='t'");
  // The manifest on disk is still the last bad one from the loop, so this message also shows that
  // the project is checked before the batch fields.
  EXPECT_EQ(run_error(), "项目不存在或已归档");
  EXPECT_EQ(error_of([&] { list_editor_versions(ps.store(), "p", assets); }).message(), "项目不存在或已归档");
}

}  // namespace

}  // namespace editor_bridge_test
