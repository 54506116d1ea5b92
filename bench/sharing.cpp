// Promoting a project of 1,000 photos into the shared workspace of a loopback fake cloud, through
// "share_project" of halvesta-headless as the page calls it, against re-encoding the same
// previews alone, one after another, in this process; with the harness's peak resident memory
// during the promotion above its level before it, and the largest re-encoded preview.
// The harness is signed in through the desktop keyring: run it in the keyring session of
// scripts/test.sh.
//
//   ./bench_sharing            # HALVESTA_BENCH_PHOTOS=200 for a shorter run
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/uuid.h"
#include "cloud/cloud_auth.h"
#include "cloud/cloud_credentials.h"
#include "fakes/fake_cloud.h"
#include "images/shared_export.h"
#include "platform/image_codecs.h"
#include "platform/paths.h"
#include "store/db.h"
#include "support/harness_client.h"
#include "support/keyring_item.h"

using namespace halvesta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t photo_count() {
  const char* n = std::getenv("HALVESTA_BENCH_PHOTOS");
  return n && *n ? static_cast<std::size_t>(std::atoi(n)) : 1000;
}

struct WorkDir {
  fs::path path = fs::temp_directory_path() / ("halvesta-bench-sharing-" + base::uuid_v4());
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A 1600 × 1000 preview with gradients and grain of its own, as the cache holds them.
std::string preview_jpeg(std::size_t index) {
  platform::Image img;
  img.width = 1600;
  img.height = 1000;
  img.data.resize(std::size_t(img.width) * img.height * 3);
  std::uint32_t seed = 777u + static_cast<std::uint32_t>(index) * 7919u;
  const double phase = static_cast<double>(index) * 0.41;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 28) - 8;
      const double t = std::sin(x * 0.011 + phase) * std::cos(y * 0.013) * 70;
      std::uint8_t* p = &img.data[(std::size_t(y) * img.width + x) * 3];
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::clamp(128 + static_cast<int>(t) + grain + c * 9, 0, 255));
    }
  }
  return platform::encode_jpeg(img, 85);
}

// The data root: project "p" with the photos, each with its preview file in the cache.
std::vector<fs::path> seed(const fs::path& data_home, std::size_t photos) {
  const fs::path root = bench::data_root_in(data_home);
  const fs::path previews = root / "cache" / "previews";
  fs::create_directories(previews);
  store::Store store = store::Store::open(root / std::string(store::kDatabaseFileName));
  store::Lease db = store.lease();
  store::Transaction tx(db);
  db.exec("INSERT INTO projects(id,title,brief,revision,created_at,updated_at,tags_json) VALUES('p','Shared','',1,"
          "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00','[]')");
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < photos; ++i) {
    const std::string id = "ph-" + std::to_string(i);
    const fs::path preview = previews / (id + ".jpg");
    std::ofstream(preview, std::ios::binary) << preview_jpeg(i);
    paths.push_back(preview);
    db.prepare("INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,"
               "height,thumbnail_path,preview_path,created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)")
        .bind(1, id)
        .bind(2, "p")
        .bind(3, static_cast<std::int64_t>(i + 1))
        .bind(4, "/nonexistent/" + id + ".jpg")
        .bind(5, id + ".jpg")
        .bind(6, std::int64_t{2048})
        .bind(7, std::string(64, 'a'))
        .bind(8, std::int64_t{1600})
        .bind(9, std::int64_t{1000})
        .bind(10, preview.string())
        .bind(11, preview.string())
        .bind(12, "2026-01-01T00:00:00+00:00")
        .run();
    db.prepare("INSERT INTO photo_decisions(project_id,photo_id,status,updated_at) VALUES('p',?,'undecided',"
               "'2026-01-01T00:00:00+00:00')")
        .bind(1, id)
        .run();
  }
  tx.commit();
  return paths;
}

// "VmHWM" (the resident high-water mark) or "VmRSS" of a process, in MiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0;
}
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_PromoteAgainstReencodingAlone(benchmark::State& state) {
  const std::size_t photos = photo_count();
  const WorkDir dir;
  const std::vector<fs::path> previews = seed(dir.path, photos);
  testing::FakeCloud fake;
  fake.keep_upload_bodies = false;
  // The login record is the application's one keyring item: taken under the keyring tests' lock,
  // and removed when the bench ends.
  testing::KeyringItem item;
  if (!item.take()) {
    state.SkipWithError("cannot take the keyring lock");
    return;
  }
  cloud::Record record;
  record.session = cloud::Session{fake.issue_token(), cloud::CloudAuth::user(fake.user)};
  item.keyring.write(item.service, json::write(cloud::to_json(record)));
  ::setenv("CORVALEN_CLOUD_ORIGIN", fake.origin().c_str(), 1);

  for (auto _ : state) {
    // The same previews re-encoded alone, one at a time.
    const Clock::time_point alone_start = Clock::now();
    std::size_t largest = 0;
    for (const fs::path& p : previews) largest = std::max(largest, images::shared_export::preview_bytes(p).size());
    const double alone = seconds_since(alone_start);

    bench::HarnessClient harness(dir.path);
    reset_peak(harness.pid());
    const double before = status_mib(harness.pid(), "VmRSS");
    const json::Value share_args = {{"request",
                                     {{"projectId", "p"},
                                      {"expectedRevision", 1},
                                      {"baseUrl", fake.origin()},
                                      {"webUrl", "https://review.corvalen.app"},
                                      {"action", "resume"},
                                      {"previewUploadAuthorized", true}}}};
    // Other keyring sessions on this machine rewrite the keyring file, which can drop the item
    // this session wrote: write it again and retry a refused token check.
    bench::TimedReply reply;
    for (int attempt = 0; attempt < 3; ++attempt) {
      item.keyring.write(item.service, json::write(cloud::to_json(record)));
      reply = harness.call("share_project", share_args);
      if (reply.ok() || reply.line["reject"]["code"] != "AUTH_REQUIRED") break;
    }
    if (!reply.ok() || reply.value()["authority"] != "shared") {
      state.SkipWithError(("share_project failed: " + reply.line.dump()).c_str());
      break;
    }
    const double promote = reply.wall_ms / 1000.0;
    state.counters["promote_s"] = promote;
    state.counters["reencode_alone_s"] = alone;
    state.counters["ratio"] = promote / alone;
    state.counters["previews_per_s"] = static_cast<double>(photos) / promote;
    state.counters["peak_above_MiB"] = status_mib(harness.pid(), "VmHWM") - before;
    state.counters["largest_preview_MiB"] = static_cast<double>(largest) / 1048576.0;
  }
}

BENCHMARK(BM_PromoteAgainstReencodingAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
