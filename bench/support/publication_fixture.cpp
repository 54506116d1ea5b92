/*
 * Fills a fresh temporary data root with one project, its photos and a single publication by plain
 * SQL, and builds the request that moves that publication's first frame. Rows go in parents first,
 * under one transaction: project, photos with assets and aliases, publication, then pages with
 * their frames and texts. The returned object owns both the open store and the directory tree. The
 * request takes its publication, frame and base revision from that object, and nothing here
 * advances `revision`, so a caller that applies several requests has to keep it current.
 */
#include "support/publication_fixture.h"

#include <fstream>
#include <vector>

#include "base/digest.h"
#include "base/uuid.h"
#include "platform/image_codecs.h"
#include "support/harness_client.h"

namespace halvesta::bench {

// The store is closed before its files go, and the `error_code` overload keeps a failed removal
// from throwing out of a destructor.
PublicationFixture::~PublicationFixture() {
  store.close();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

std::string thumbnail_bytes() {
  platform::Image img;
  img.width = 320;
  img.height = 200;
  // Three bytes a pixel, 192000 in all. The largest value written below is (319 + 199 + 80) / 3 +
  // 22 = 221, so the cast to a byte never wraps.
  img.data.assign(std::size_t{320} * 200 * 3, 0);
  // A smooth picture with some grain, about the size of a real thumbnail.
  for (std::size_t y = 0; y < 200; ++y)
    for (std::size_t x = 0; x < 320; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        img.data[(y * 320 + x) * 3 + c] = static_cast<std::uint8_t>((x + y + 40 * c) / 3 + (x * y * (c + 3)) % 23);
  return platform::encode_jpeg(img, 85);
}

// `photos` must be at least 1 when there are pages, because frames pick their asset modulo it;
// with no pages `frame` stays empty.
std::unique_ptr<PublicationFixture> make_publication_fixture(int photos, int pages) {
  const auto home = std::filesystem::temp_directory_path() / ("halvesta-bench-pub-" + base::uuid_v4());
  const auto root = data_root_in(home);
  std::filesystem::create_directories(root / "cache");
  auto f = std::unique_ptr<PublicationFixture>(new PublicationFixture{
      home, root, store::Store::open(root / store::kDatabaseFileName), base::uuid_v4(), ""});
  const std::string jpeg = thumbnail_bytes();
  // Declared after `f`, so an exception unwinds the transaction and the lease before the fixture
  // closes the store and deletes the directory.
  store::Lease db = f->store.lease();
  store::Transaction tx(db);
  const std::string t = store::timestamp();
  db.prepare("INSERT INTO projects(id,title,brief,created_at,updated_at) VALUES('p','基准项目','',?,?)").bind(1, t).bind(2, t).run();
  auto photo = db.prepare(
      "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
      "thumbnail_path,preview_path,created_at) VALUES(?,'p',?,'/o.jpg','o.jpg',1000,?,6000,4000,?,'/v.jpg',?)");
  auto asset = db.prepare(
      "INSERT INTO source_assets(id,project_id,content_sha256,original_locator,file_size,width,height,created_at) "
      "VALUES(?,'p',?,'/o.jpg',1000,6000,4000,?)");
  auto alias = db.prepare("INSERT INTO asset_aliases(photo_id,asset_id) VALUES(?,?)");
  std::vector<std::string> assets;
  for (int i = 1; i <= photos; ++i) {
    // The digest is of the id, not of a file: distinct for each photo, shared with its asset, and
    // part of the thumbnail's name.
    const std::string id = "ph" + std::to_string(i), digest = base::sha256_hex(id);
    const auto thumb = root / "cache" / (digest + "-320.jpg");
    std::ofstream(thumb, std::ios::binary) << jpeg;
    photo.reset();
    photo.bind(1, id).bind(2, i).bind(3, digest).bind(4, thumb.string()).bind(5, t).run();
    asset.reset();
    asset.bind(1, "as" + std::to_string(i)).bind(2, digest).bind(3, t).run();
    alias.reset();
    alias.bind(1, id).bind(2, "as" + std::to_string(i)).run();
    assets.push_back("as" + std::to_string(i));
  }
  db.prepare("INSERT INTO publications(id,project_id,title,spec_json,created_at,updated_at) VALUES(?,'p','Book',"
             "'{\"height_mm\":297.0,\"width_mm\":210.0}',?,?)")
      .bind(1, f->pub).bind(2, t).bind(3, t).run();
  auto page = db.prepare(
      "INSERT INTO publication_pages(id,publication_id,page_number,side,created_at,updated_at) VALUES(?,?,?,?,?,?)");
  auto frame = db.prepare(
      "INSERT INTO publication_frames(id,page_id,x_mm,y_mm,width_mm,height_mm,asset_id,created_at,updated_at) "
      "VALUES(?,?,?,?,85,128.5,?,?,?)");
  auto text = db.prepare(
      "INSERT INTO publication_texts(id,page_id,x_mm,y_mm,width_mm,height_mm,content_json,style_json,created_at,"
      "updated_at) VALUES(?,?,?,?,40,8,'{\"text\":\"Caption of the photograph\"}','{\"align\":\"left\",\"sizePt\":9.0}',?,?)");
  // Runs on across pages: with 3 photos the first page shows as1, as2, as3, as1 and the second
  // begins at as2.
  int next = 0;
  for (int n = 0; n < pages; ++n) {
    const std::string page_id = base::uuid_v4();
    page.reset();
    page.bind(1, page_id).bind(2, f->pub).bind(3, n).bind(4, n == 0 ? "cover" : (n % 2 ? "right" : "left"));
    page.bind(5, t).bind(6, t).run();
    for (int i = 0; i < 4; ++i) {
      const std::string id = base::uuid_v4();
      if (f->frame.empty()) f->frame = id;
      frame.reset();
      // Corners fall at x 15 or 105 and y 15 or 148.5, so the last frame ends at 190 × 277 on the
      // 210 × 297 page.
      frame.bind(1, id).bind(2, page_id).bind(3, 15.0 + (i % 2) * 90).bind(4, 15.0 + (i / 2) * 133.5);
      frame.bind(5, assets[static_cast<std::size_t>(next++ % photos)]).bind(6, t).bind(7, t).run();
      text.reset();
      // The upper captions start at 145, 1.5 mm below frames that end at 143.5.
      text.bind(1, base::uuid_v4()).bind(2, page_id).bind(3, 15.0 + (i % 2) * 90).bind(4, 145.0 + (i / 2) * 133.5);
      text.bind(5, t).bind(6, t).run();
    }
  }
  tx.commit();
  return f;
}

// Every call is a new command, since its id, also the idempotency key, is fresh. Position and size
// other than `x` repeat what the first frame was inserted with.
json::Value update_frame_request(const PublicationFixture& f, double x) {
  const json::Value data = {{"frameId", f.frame}, {"xMm", x},        {"yMm", 15.0},      {"widthMm", 85.0},
                            {"heightMm", 128.5},  {"fitMode", "fit"}, {"cropX", 0.5},     {"cropY", 0.5},
                            {"cropZoom", 1.0},    {"assetId", nullptr}, {"renditionId", nullptr}};
  const std::string id = base::uuid_v4();
  return {{"schemaVersion", 3}, {"commandId", id}, {"idempotencyKey", id}, {"projectId", "p"},
          {"publicationId", f.pub}, {"baseRevision", f.revision},
          {"operations", {{{"opId", base::uuid_v4()}, {"action", {{"type", "UpdateFrame"}, {"data", data}}}}}}};
}

}  // namespace halvesta::bench
