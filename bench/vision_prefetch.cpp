// The vision prefetch of an "inspect_photos" call of 12 photos with 1400-pixel previews, in
// process against the loopback fake cloud of the tests, as the engine's run loop calls it before
// the call's transaction and then the image-tool branch inside it:
//   - cached: every photo has a verified page-tier observation; prefetch + branch, nothing sent;
//   - uncached: the local work before the submit (binding, replay, scope, 12 uploads, cache
//     look-ups, gates, body, reservation) up to the moment the hosted transport starts;
//   - how long `reserve` and `settle` hold the write lock (their "BEGIN IMMEDIATE" transactions).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "agent/model_binding.h"
#include "agent/store.h"
#include "agent/tools/tools.h"
#include "agent/upload_compress.h"
#include "agent/vision/ledger.h"
#include "agent/vision/prefetch.h"
#include "fakes/fake_cloud.h"
#include "platform/image_codecs.h"
#include "support/project_store.h"
#include "support/timing.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr int kPhotos = 12;

std::string preview_jpeg(int seed) {
  platform::Image image;
  image.width = 1400;
  image.height = 933;
  image.data.resize(std::size_t{image.width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = &image.data[(std::size_t{y} * image.width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / image.width + seed);
      p[1] = static_cast<std::uint8_t>(y * 255 / image.height);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  return platform::encode_jpeg(image, 88);
}

struct Fixture {
  testing::FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> credentials = std::make_shared<testing::MemoryCredentials>();
  std::shared_ptr<cloud::CloudAuth> cloud;
  std::optional<agent::providers::OpenAiProvider> provider;
  testing::ProjectStore db;
  std::vector<std::string> ids;

  Fixture() {
    cloud = cloud::CloudAuth::create(fake.origin(), "app.bench", credentials);
    fake.user["id"] = "u-1";
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "a@example.com", "A", std::nullopt}};
    cloud->save(record);
    provider = agent::providers::OpenAiProvider::hosted(cloud).bind_account();
    db.add_project("p", 3);
    for (int i = 0; i < kPhotos; ++i) ids.push_back("ph" + std::to_string(100 + i));
    db.add_photos("p", ids);
    fs::create_directories(db.root() / "previews");
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path preview = db.root() / "previews" / (ids[i] + ".jpg");
      std::ofstream(preview, std::ios::binary) << preview_jpeg(i);
      db.exec("UPDATE photos SET content_sha256=printf('%064d'," + std::to_string(i) + "),preview_path='" +
              preview.string() + "' WHERE id='" + ids[i] + "'");
    }
  }
  void task(const std::string& id, const agent::ToolCall& call) {
    db.exec("UPDATE agent_tasks SET state='completed' WHERE project_id='p'");  // one live task per project
    db.add_task("p", id, "running", 3);
    db.exec("UPDATE agent_tasks SET provider_id='openai',allowed_ids_json='" + Value(ids).dump() +
            "',budget_json='{\"maxModelTurns\":8,\"maxToolCalls\":40,\"maxDurationSeconds\":600,\"maxCloudImages\":12,"
            "\"maxCostMinorUsd\":100,\"maxContextTokens\":32000,\"maxTotalTokens\":200000,\"maxOutputTokens\":4000}' "
            "WHERE id='" + id + "'");
    store::Lease l = db.store().lease();
    const auto identity = provider->identity();
    agent::step(l, id, "model_binding", Value(agent::model_binding::text(identity)), "绑定");
    l.prepare("INSERT INTO privacy_consents(project_id,task_id,mode,provider,quota,used,granted_at) VALUES('p',NULL,'project',?,1000,0,'2026-01-01T00:00:00+00:00')")
        .bind(1, agent::model_binding::consent_provider(identity))
        .run();
    agent::Task t = agent::load(l, id);
    t.pending = agent::ToolCallsOutcome{{call}};
    agent::save(l, t);
  }
  agent::Task load(const std::string& id) {
    store::Lease l = db.store().lease();
    return agent::load(l, id);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

agent::ToolCall call(const std::string& id) {
  return {id, "inspect_photos", {{"photo_ids", fixture().ids}, {"project_id", "p"}}};
}

// Every photo observed once with the digest of its page-tier upload.
void observe_all(Fixture& f, const std::string& version) {
  std::vector<std::string> hashes;
  for (const std::string& id : f.ids) hashes.push_back(f.db.scalar("SELECT content_sha256 FROM photos WHERE id='" + id + "'"));
  store::Lease l = f.db.store().lease();
  for (int i = 0; i < kPhotos; ++i) {
    const agent::UploadImage u = agent::compress_profile(f.db.root() / "previews" / (f.ids[i] + ".jpg"), false);
    l.prepare("INSERT INTO photo_observations(photo_id,photo_hash,model_id,prompt_version,kind,observation_json,preview_sha256,created_at) VALUES(?,?,?,?,'inspect_photos',?,?,'2026-01-01T00:00:00+00:00')")
        .bind(1, f.ids[i])
        .bind(2, hashes[i])
        .bind(3, f.provider->identity().modelId)
        .bind(4, version)
        .bind(5, json::canonical(Value{{"interpretation", "i"}, {"photo_id", f.ids[i]}, {"uncertainty", "u"}, {"visible_facts", {"f"}}}))
        .bind(6, u.sha256)
        .run();
  }
}

void BM_CachedImageCall(benchmark::State& state) {
  Fixture& f = fixture();
  static int n = 0;
  const std::string version = agent::vision::cache_version_for_tool(f.provider->identity(), "inspect_photos");
  if (n == 0) observe_all(f, version);
  for (auto _ : state) {
    const std::string id = "cached-" + std::to_string(++n);
    const agent::ToolCall c = call("c" + std::to_string(n));
    f.task(id, c);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<agent::VisionPrefetch> p = agent::vision::prefetch(f.db.store(), *f.provider, f.load(id), c);
    store::Lease l = f.db.store().lease();
    store::Transaction tx(l);
    agent::Task t = agent::load(l, id);
    const Value out = agent::tools::execute(l, t, c, p ? &*p : nullptr);
    tx.commit();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!p || p->uploaded != 0 || out["cache_hits"] != kPhotos) state.SkipWithError("not answered from the cache");
    state.SetIterationTime(ms / 1000);
  }
}
BENCHMARK(BM_CachedImageCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(false);

void BM_UncachedLocalWorkBeforeSubmit(benchmark::State& state) {
  Fixture& f = fixture();
  static int n = 0;
  for (auto _ : state) {
    const std::string id = "uncached-" + std::to_string(++n);
    const agent::ToolCall wide = call("w" + std::to_string(n));
    f.task(id, wide);
    f.db.exec("DELETE FROM photo_observations");  // nothing cached: all 12 are prepared and reserved
    // The transport's first reading of its clock marks the end of the local work.
    std::optional<std::chrono::steady_clock::time_point> submit;
    agent::providers::hosted_jobs::Timing timing = agent::providers::hosted_jobs::system_timing();
    const auto base_now = timing.now;
    timing.now = [&] {
      const auto t = base_now();
      if (!submit) submit = t;
      return t;
    };
    f.fake.script("POST /ai/deepseek-flash-v1/responses/async", {400, "{}"});
    const auto start = std::chrono::steady_clock::now();
    try {
      agent::vision::prefetch(f.db.store(), *f.provider, f.load(id), wide, timing);
    } catch (const AppError&) {
      // The refused submit leaves the reservation waiting for recovery.
    }
    if (!submit) state.SkipWithError("no submit");
    state.SetIterationTime(std::chrono::duration<double>(*submit - start).count());
  }
}
BENCHMARK(BM_UncachedLocalWorkBeforeSubmit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_ReserveAndSettleLockHold(benchmark::State& state) {
  Fixture& f = fixture();
  static int n = 0;
  for (auto _ : state) {
    const std::string id = "ledger-" + std::to_string(++n);
    const agent::ToolCall c = call("l" + std::to_string(n));
    f.task(id, c);
    agent::vision::VisionReceipt r;
    r.requestId = "0b6f3c1e-8a4d-4c2b-9e1f-5a6b7c8d9e0f";
    r.identity = f.provider->identity();
    r.bodySha256 = std::string(64, 'a');
    for (const std::string& p : f.ids) r.photoHashes.emplace_back(p, f.db.scalar("SELECT content_sha256 FROM photos WHERE id='" + p + "'"));
    r.outputLimit = 1024;
    r.prefetch.kind = "inspect_photos";
    r.prefetch.requested = f.ids;
    for (const std::string& p : f.ids) r.prefetch.image_versions.push_back({p, std::string(64, '1'), "verified"});
    r.prefetch.uploaded = kPhotos;
    r.prefetch.consent_id = std::stoll(f.db.scalar("SELECT MAX(id) FROM privacy_consents"));
    r.prefetch.model_id = r.identity.modelId;
    r.prefetch.cache_version = agent::vision::cache_version_for_tool(r.identity, "inspect_photos");
    const bench::Timed reserve = bench::timed([&] {
      agent::vision::reserve(f.db.store(), {id, c, kPhotos, 10, 50, agent::policy::RateCard::DeepSeekFlashPeak, r});
    });
    agent::VisionPrefetch done = r.prefetch;
    for (const std::string& p : f.ids)
      done.observations.emplace_back(p, Value{{"interpretation", "i"}, {"photo_id", p}, {"uncertainty", "u"}, {"visible_facts", {"f"}}});
    const bench::Timed settle = bench::timed([&] { agent::vision::settle(3, f.db.store(), id, c, done, 10); });
    state.counters["reserve_ms"] = reserve.wall;
    state.counters["settle_ms"] = settle.wall;
    state.SetIterationTime((reserve.wall + settle.wall) / 1000);
  }
}
BENCHMARK(BM_ReserveAndSettleLockHold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
