// The vision prefetch of an "inspect_photos" call of 12 photos with 1400-pixel previews, in
// process against the loopback fake cloud of the tests, as the engine's run loop calls it before
// the call's transaction and then the image-tool branch inside it:
//   - cached: every photo has a verified page-tier observation; prefetch + branch, nothing sent;
//   - uncached: the local work before the submit (binding, replay, scope, 12 uploads, cache
//     look-ups, gates, body, reservation) up to the moment the hosted transport starts;
//   - how long `reserve` and `settle` hold the write lock (their "BEGIN IMMEDIATE" transactions);
//   - BM_ThroughHarness: the same two calls made by a hosted task of halvesta-headless signed in
//     through the keyring against the fake cloud under a project consent, the model's rounds
//     scripted there: first the 12 photos uncached (one submit), then the same 12 again (all from
//     the cache). Figures: each call's receipt `durationMs` (the image-tool branch inside the
//     call's transaction), and as seen from the cloud's side, the span from the round that
//     carried the call to the submit (all local work before it), and from the round carrying the
//     cached call to the next round (prefetch, branch, receipt and the next context). No command
//     reaches a tool but a model's round of a task, so this is as far as the command table reaches
//     them. Needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/store.h"
#include "base/uuid.h"
#include "cloud/cloud_auth.h"
#include "fakes/fake_cloud.h"
#include "fakes/observation_answers.h"
#include "platform/image_codecs.h"
#include "policy/binding/model_binding.h"
#include "support/harness_client.h"
#include "support/keyring_item.h"
#include "support/project_fixture.h"
#include "support/project_store.h"
#include "support/timing.h"
#include "tools/tools.h"
#include "vision/ledger.h"
#include "vision/observations/upload_compress.h"
#include "vision/prefetch.h"

using namespace halvesta;
namespace fs = std::filesystem;
using json::Value;

namespace {

// Equal to `maxCloudImages` in both budgets below, so one uncached call over the whole set is as
// large as a task's image budget allows.
constexpr int kPhotos = 12;

// `seed` shifts the red channel, so each photo gets a different picture; the same seed gives the
// same picture again. At the right edge red reaches 254 + 11 for the last photo, and the cast
// wraps it to 9.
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
      // The exclusive-or pattern adds fine detail that two smooth gradients alone would lack,
      // which keeps the JPEG from shrinking to almost nothing.
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xff);
    }
  return platform::encode_jpeg(image, 88);
}

// State shared by the three in-process benchmarks. `fake` is declared first and so destroyed last:
// the auth object and the provider, which were given its origin, are gone before it is.
struct Fixture {
  testing::FakeCloud fake;
  std::shared_ptr<testing::MemoryCredentials> credentials = std::make_shared<testing::MemoryCredentials>();
  std::shared_ptr<cloud::CloudAuth> cloud;
  std::optional<agent::providers::OpenAiProvider> provider;
  testing::ProjectStore db;
  std::vector<std::string> ids;

  Fixture() {
    cloud = cloud::CloudAuth::create(fake.origin(), "app.bench", credentials);
    // The same user id as in the session saved below, so the fake's account and the stored sign-in
    // agree.
    fake.user["id"] = "u-1";
    cloud::Record record;
    record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "a@example.com", "A", std::nullopt}};
    // Saved before the provider is bound, so the signed-in account is already there when
    // `bind_account` runs.
    cloud->save(record);
    provider = agent::providers::OpenAiProvider::hosted(cloud).bind_account();
    db.add_project("p", 3);
    // The ids run from ph100 to ph111, all of one length, so their text order is also their
    // numeric order.
    for (int i = 0; i < kPhotos; ++i) ids.push_back("ph" + std::to_string(100 + i));
    db.add_photos("p", ids);
    fs::create_directories(db.root() / "previews");
    for (int i = 0; i < kPhotos; ++i) {
      const fs::path preview = db.root() / "previews" / (ids[i] + ".jpg");
      std::ofstream(preview, std::ios::binary) << preview_jpeg(i);
      // `printf('%064d', i)` pads the index to 64 digits, so photo 11 gets 62 zeros and "11". The
      // digests are distinct and well sized but are not computed from the preview files.
      db.exec("UPDATE photos SET content_sha256=printf('%064d'," + std::to_string(i) + "),preview_path='" +
              preview.string() + "' WHERE id='" + ids[i] + "'");
    }
  }
  // Makes `id` the project's running task with `call` pending, and stores it, so that a later
  // `load` gives `prefetch` what the run loop would have. Each iteration passes a new id, which
  // gives it an unused budget.
  void task(const std::string& id, const agent::ToolCall& call) {
    db.exec("UPDATE agent_tasks SET state='completed' WHERE project_id='p'");  // one live task per project
    db.add_task("p", id, "running", 3);
    db.exec("UPDATE agent_tasks SET provider_id='openai',allowed_ids_json='" + Value(ids).dump() +
            "',budget_json='{\"maxModelTurns\":8,\"maxToolCalls\":40,\"maxDurationSeconds\":600,\"maxCloudImages\":12,"
            "\"maxCostMinorUsd\":100,\"maxContextTokens\":32000,\"maxTotalTokens\":200000,\"maxOutputTokens\":4000}' "
            "WHERE id='" + id + "'");
    store::Lease l = db.store().lease();
    const auto identity = provider->identity();
    // The task's model binding is written from the same provider identity that the benchmarks
    // later hand to `prefetch`, and the consent below is derived from it too.
    agent::step(l, id, "model_binding", Value(agent::model_binding::text(identity)), "绑定");
    // With a null `task_id` the consent covers the project, not one task. A row is added at each
    // call, so several pile up, and the ledger benchmark takes the one with the highest id.
    l.prepare("INSERT INTO privacy_consents(project_id,task_id,mode,provider,quota,used,granted_at) VALUES('p',NULL,'project',?,1000,0,'2026-01-01T00:00:00+00:00')")
        .bind(1, agent::model_binding::consent_provider(identity))
        .run();
    agent::Task t = agent::load(l, id);
    // The pending outcome holds just this call. It has to be saved, because the benchmarks read
    // the task back from the store instead of using this object.
    t.pending = agent::ToolCallsOutcome{{call}};
    agent::save(l, t);
  }
  // The lease ends with this function. When the result is passed straight to `prefetch`, no lease
  // taken here is still held while the prefetch uses the store.
  agent::Task load(const std::string& id) {
    store::Lease l = db.store().lease();
    return agent::load(l, id);
  }
};

// Built at the first use and kept to the end of the process, so repetitions share one store and
// one fake cloud. A run filtered to BM_ThroughHarness never builds it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The arguments are the same every time and only the call id changes, so iterations differ in
// identity and not in the work they ask for.
agent::ToolCall call(const std::string& id) {
  return {id, "inspect_photos", {{"photo_ids", fixture().ids}, {"project_id", "p"}}};
}

// Every photo observed once with the digest of its page-tier upload.
void observe_all(Fixture& f, const std::string& version) {
  // Read in full before this function takes its own lease; they go into `photo_hash`, so each
  // observation carries the digest its photo row has now.
  std::vector<std::string> hashes;
  for (const std::string& id : f.ids) hashes.push_back(f.db.scalar("SELECT content_sha256 FROM photos WHERE id='" + id + "'"));
  store::Lease l = f.db.store().lease();
  for (int i = 0; i < kPhotos; ++i) {
    // The digest is that of the compressed result, not of the preview file on disk. A change to
    // the compression therefore reaches these rows without an edit here.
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

// Times the span a run loop would spend on an answered call: loading the task, the prefetch, then
// the tool branch with its commit. Creating the task row and its consent stays outside the clock.
void BM_CachedImageCall(benchmark::State& state) {
  Fixture& f = fixture();
  // Static because the library calls this function again for each repetition. Five iterations in
  // three repetitions give the ids cached-1 to cached-15, with no task id used twice.
  static int n = 0;
  const std::string version = agent::vision::cache_version_for_tool(f.provider->identity(), "inspect_photos");
  // Seeded in the first run only. BM_UncachedLocalWorkBeforeSubmit deletes these rows, so all
  // repetitions of this benchmark have to come before it, as the order of registration has them.
  if (n == 0) observe_all(f, version);
  for (auto _ : state) {
    const std::string id = "cached-" + std::to_string(++n);
    const agent::ToolCall c = call("c" + std::to_string(n));
    f.task(id, c);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<agent::VisionPrefetch> p = agent::vision::prefetch(f.db.store(), *f.provider, f.load(id), c);
    // Taken after the prefetch has returned, so the transaction covers the tool branch alone and
    // not the image work.
    store::Lease l = f.db.store().lease();
    store::Transaction tx(l);
    // Loaded again inside the transaction, so the branch works on the task as stored at that point
    // and not on the copy the prefetch was given.
    agent::Task t = agent::load(l, id);
    const Value out = agent::tools::execute(l, t, c, p ? &*p : nullptr);
    tx.commit();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Checked after the clock has stopped. An upload, or fewer than 12 hits, would mean that the
    // figure describes another path, so the run is marked as an error.
    if (!p || p->uploaded != 0 || out["cache_hits"] != kPhotos) state.SkipWithError("not answered from the cache");
    // The library wants seconds: a call of 12 ms is passed as 0.012.
    state.SetIterationTime(ms / 1000);
  }
}
// The fixed iteration count keeps the library from making trial runs to find its own, each of
// which would add tasks to the shared store.
BENCHMARK(BM_CachedImageCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(false);

// Ends the measurement inside `prefetch` by watching the clock it is given, so no hook in the
// transport is needed. Every iteration takes a new task, because the reservation of the one before
// stays behind with its own task.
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
    // Copied out before `now` is replaced; the wrapper would otherwise call itself without end.
    const auto base_now = timing.now;
    // Only the first reading is kept. Each one is still passed on unchanged, so the transport sees
    // the ordinary clock.
    timing.now = [&] {
      const auto t = base_now();
      if (!submit) submit = t;
      return t;
    };
    // The refusal ends the prefetch right after the submit, so there is no job to poll and no
    // answer to handle. It must be scripted before the prefetch starts.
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

// Calls the ledger directly with a receipt built by hand, so neither compression nor the network
// is part of the figures. `reserve` comes first, and `settle` then closes the same task and call.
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
    // Sixty-four characters, the length of a SHA-256 in hex; no request body is built here.
    r.bodySha256 = std::string(64, 'a');
    // Taken from the photo rows, so the receipt's hashes match what the store holds.
    for (const std::string& p : f.ids) r.photoHashes.emplace_back(p, f.db.scalar("SELECT content_sha256 FROM photos WHERE id='" + p + "'"));
    r.outputLimit = 1024;
    r.prefetch.kind = "inspect_photos";
    r.prefetch.requested = f.ids;
    for (const std::string& p : f.ids) r.prefetch.image_versions.push_back({p, std::string(64, '1'), "verified"});
    r.prefetch.uploaded = kPhotos;
    // The highest id belongs to the consent that `task` has just inserted for this iteration.
    r.prefetch.consent_id = std::stoll(f.db.scalar("SELECT MAX(id) FROM privacy_consents"));
    r.prefetch.model_id = r.identity.modelId;
    r.prefetch.cache_version = agent::vision::cache_version_for_tool(r.identity, "inspect_photos");
    const bench::Timed reserve = bench::timed([&] {
      agent::vision::reserve(f.db.store(), {id, c, kPhotos, 10, 50, agent::policy::RateCard::DeepSeekFlashPeak, r});
    });
    // What a successful answer would add: the reserved prefetch with one observation for each
    // photo. It is put together between the two timed calls, so neither figure includes it.
    agent::VisionPrefetch done = r.prefetch;
    for (const std::string& p : f.ids)
      done.observations.emplace_back(p, Value{{"interpretation", "i"}, {"photo_id", p}, {"uncertainty", "u"}, {"visible_facts", {"f"}}});
    const bench::Timed settle = bench::timed([&] { agent::vision::settle(3, f.db.store(), id, c, done, 10); });
    // Assigned anew in each iteration, so the report shows the last iteration's values, while the
    // benchmark's own time averages the sum of both calls.
    state.counters["reserve_ms"] = reserve.wall;
    state.counters["settle_ms"] = settle.wall;
    state.SetIterationTime((reserve.wall + settle.wall) / 1000);
  }
}
BENCHMARK(BM_ReserveAndSettleLockHold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// Must stay above the two keys built from it: variables of one source file are initialised in the
// order they are written.
const std::string kAi = "/ai/deepseek-flash-v1";
const std::string kRound = "POST " + kAi + "/responses";
const std::string kSubmit = "POST " + kAi + "/responses/async";

// A hosted model round: one "inspect_photos" call of `photos`, or the closing text.
std::string hosted_round(const std::string& call_id, const std::vector<std::string>& photos) {
  Value output = Value::array();
  // An empty list selects the closing message, and `call_id` is then not used.
  if (photos.empty())
    output.push_back({{"type", "message"}, {"content", Value::array({{{"type", "output_text"}, {"text", "看完了"}}})}});
  else
    output.push_back({{"type", "function_call"},
                      {"call_id", call_id},
                      {"name", "inspect_photos"},
                      {"arguments", json::canonical(Value{{"photo_ids", photos}, {"project_id", "p"}})}});
  // The token counts have to add up, 10 + 5 = 15. The call's arguments above are JSON text inside
  // a JSON string, the form in which a function call carries them.
  return json::canonical(Value{{"status", "completed"},
                               {"model", "deepseek-flash"},
                               {"output", output},
                               {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}}});
}

// Opens the database for a single query and closes it on return, so nothing stays open beside the
// harness. No row and a null both come back as an empty string, which callers can't tell apart.
std::string scalar_in(const fs::path& database, const std::string& sql) {
  store::Store s = store::Store::open_pool(database);
  store::Lease db = s.lease();
  auto st = db.prepare(sql);
  return st.step() && !st.is_null_at(0) ? st.text_at(0) : std::string();
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One harness serves all iterations, and each iteration is one task of three model rounds: the
// uncached call, the same call again, and the closing text. The times come from the fake cloud's
// request log and from the stored receipts, so the polling in this function does not enter them.
void BM_ThroughHarness(benchmark::State& state) {
  if (!testing::KeyringItem::available()) {
    state.SkipWithError("needs the keyring session of scripts/test.sh (HALVESTA_TEST_KEYRING=1)");
    return;
  }
  testing::KeyringItem item;
  // Without the item to itself this run would replace a sign-in that another holder is using, so
  // it skips.
  if (!item.take()) {
    state.SkipWithError("the keyring item is held elsewhere");
    return;
  }
  testing::FakeCloud fake;
  fake.ai_account = json::parse(R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":100})");
  cloud::Record record;
  record.session = cloud::Session{fake.issue_token(), cloud::CloudUser{"u-1", "ana@example.com", "Ana", std::nullopt}};
  // The sign-in reaches the harness through the keyring, as it is another process, so it must be
  // written before that process starts.
  item.keyring.write(item.service, json::write(cloud::to_json(record)));
  // Changed before the harness is started, since a process receives its environment at its start
  // and later changes here would not reach it.
  setenv("CORVALEN_CLOUD_ORIGIN", fake.origin().c_str(), 1);
  setenv("CORVALEN_OPENAI_API_KEY", "", 1);
  unsetenv("CORVALEN_AI_ENGINE");

  // Project "p" with 12 photos whose previews are 1400-pixel JPEGs, written before the start.
  const fs::path home = fs::temp_directory_path() / ("halvesta-bench-vision-harness-" + base::uuid_v4());
  const fs::path root = bench::data_root_in(home);
  fs::create_directories(root / "cache");
  fs::create_directories(home / "previews");
  const fs::path database = root / store::kDatabaseFileName;
  std::vector<std::string> ids;
  {
    // The block closes the transaction, the lease and the store, in that order, before the harness
    // opens the same data root.
    store::Store s = store::Store::open(database);
    store::Lease db = s.lease();
    store::Transaction tx(db);
    testing::insert_project(db, {.id = "p"});
    for (int i = 0; i < kPhotos; ++i) {
      ids.push_back("ph" + std::to_string(100 + i));
      const fs::path preview = home / "previews" / (ids.back() + ".jpg");
      std::ofstream(preview, std::ios::binary) << preview_jpeg(i);
      testing::PhotoRow row;
      row.id = ids.back();
      row.project_id = "p";
      row.import_index = i + 1;
      // No original exists at this path, so the run has just the previews to work from.
      row.original_path = "/nonexistent/" + row.id + ".jpg";
      row.filename = row.id + ".jpg";
      // 63 zeros and one letter, "a" for the first photo and "l" for the twelfth: distinct values,
      // not digests of the files.
      row.content_sha256 = std::string(63, '0') + std::string(1, static_cast<char>('a' + i));
      row.preview_path = preview.string();
      testing::insert_photo(db, row);
    }
    tx.commit();
  }
  // Kept as text because it is spliced into the request below, so it must remain a complete JSON
  // object. A task here uses 3 of the 8 model turns, 2 of the 40 tool calls and all 12 images.
  const char* budget =
      R"({"maxModelTurns":8,"maxToolCalls":40,"maxDurationSeconds":600,"maxCloudImages":12,"maxCostMinorUsd":100,)"
      R"("maxContextTokens":32000,"maxTotalTokens":200000,"maxOutputTokens":4000})";
  std::vector<double> cached_receipt, cached_span, uncached_receipt, uncached_before_submit;
  {
    // The enclosing block ends the client before the directory is removed further down. The
    // constructor also waits for the start-up work to finish, so that work does not fall into the
    // first iteration.
    bench::HarnessClient h(home);
    // The provider to consent to is asked of the harness, so the grant names the one it will check
    // and no copy of that text is kept here.
    const Value config = h.call("get_ai_config", {{"projectId", "p"}}).value();
    const Value granted = h.call("set_privacy_consent", {{"request",
                                                          {{"requestId", "consent-1"},
                                                           {"projectId", "p"},
                                                           {"mode", "project"},
                                                           {"provider", config["consentProvider"]},
                                                           {"quota", 1000}}}})
                              .value();
    if (granted["used"] != 0) throw std::runtime_error("no consent: " + granted.dump());
    int n = 0;
    for (auto _ : state) {
      ++n;
      {
        // The previous iteration's first call left its observations behind; with them in place
        // this one's would be answered from the cache and send no submit.
        store::Store s = store::Store::open_pool(database);
        store::Lease db = s.lease();
        db.exec("DELETE FROM photo_observations");  // nothing cached before the first call
      }
      // All four answers are queued before the task starts, because it runs on its own from then
      // on. They are used in the order round, submit, round, round, and the last one ends the
      // task.
      fake.script(kRound, {200, hosted_round("u", ids)});
      fake.script(kSubmit, {200, testing::completed_job(ids)});
      fake.script(kRound, {200, hosted_round("c", ids)});
      fake.script(kRound, {200, hosted_round("", {})});
      const std::string request_id = "r" + std::to_string(n);
      const Value started =
          h.call("agent_request",
                 json::parse(R"({"request":{"requestId":")" + request_id + R"(","projectId":"p","command":{"type":"StartTask",)"
                             R"("goal":"看十二张","selectedPhotoIds":)" + Value(ids).dump() + R"(,"targetCount":2,"budget":)" +
                             budget + "}}}"))
              .value();
      // A reply can resolve and still carry `ok` false, which `value()` does not catch.
      if (!started["ok"].get<bool>()) throw std::runtime_error("the task did not start: " + started.dump());
      const std::string task = started["data"]["taskId"];
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      std::string at;
      // The call above returns a task id, not a finished task, so the state is polled. An empty
      // state, when no row is found, just polls again until the two minutes are up.
      while ((at = scalar_in(database, "SELECT state FROM agent_tasks WHERE id='" + task + "'")) != "completed") {
        if (at == "failed" || at == "paused" || std::chrono::steady_clock::now() > until)
          throw std::runtime_error("the task ended " + scalar_in(database, "SELECT state||' '||reason FROM agent_tasks WHERE id='" + task + "'"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // The query joins the duration and the checked value: "35|12" with 12 expected returns 35.
      // With no row, or a null in either part, the text is empty, `find` gives npos, npos + 1
      // wraps to 0, and the comparison with "12" throws before `stod` is reached.
      auto receipt = [&](const char* call, const char* key, const std::string& expected) {
        const std::string r = scalar_in(database, "SELECT json_extract(result_json,'$.durationMs')||'|'||json_extract(result_json,'$.result." +
                                                      std::string(key) + "') FROM tool_calls WHERE task_id='" + task +
                                                      "' AND call_id='" + call + "'");
        if (r.substr(r.find('|') + 1) != expected) throw std::runtime_error(std::string("call ") + call + " answered " + r);
        return std::stod(r.substr(0, r.find('|')));
      };
      uncached_receipt.push_back(receipt("u", "uploaded_images", std::to_string(kPhotos)));
      cached_receipt.push_back(receipt("c", "cache_hits", std::to_string(kPhotos)));
      const std::vector<testing::Recorded> rounds = fake.requests_to(kRound), submits = fake.requests_to(kSubmit);
      // The fake keeps requests from all iterations, so after the nth there must be exactly 3n
      // rounds and n submits. One retry or extra round would shift the indexes below.
      if (rounds.size() != 3u * n || submits.size() != static_cast<std::size_t>(n)) throw std::runtime_error("unexpected requests");
      // In the second iteration rounds 3, 4 and 5 are its own: 3 to the latest submit is the
      // uncached work, and 4 to 5 is the cached call.
      uncached_before_submit.push_back(ms_between(rounds[3 * (n - 1)].at, submits.back().at));
      cached_span.push_back(ms_between(rounds[3 * (n - 1) + 1].at, rounds[3 * (n - 1) + 2].at));
      // The cached span alone becomes the benchmark's time; the other series are reported as
      // counters.
      state.SetIterationTime(cached_span.back() / 1000);
    }
  }
  auto slowest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  // Takes a copy, so sorting leaves the series in order. Five values give the third smallest, and
  // an even count would give the upper of the middle two.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["cached_span_median_ms"] = median(cached_span);
  state.counters["cached_span_max_ms"] = slowest(cached_span);
  state.counters["cached_receipt_max_ms"] = slowest(cached_receipt);
  state.counters["uncached_before_submit_median_ms"] = median(uncached_before_submit);
  state.counters["uncached_before_submit_max_ms"] = slowest(uncached_before_submit);
  state.counters["uncached_receipt_max_ms"] = slowest(uncached_receipt);
  std::error_code ec;
  // The harness has ended by now; a failed removal is ignored, as the figures are already set.
  fs::remove_all(home, ec);
}
// Without repetitions the keyring, the data root and the harness are set up once for all five
// iterations.
BENCHMARK(BM_ThroughHarness)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
