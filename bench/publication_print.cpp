// Print work on the large publication, through halvesta-headless as the page calls it: the print
// preflight ("pub_preflight"), the production worklist ("pub_export", its save dialog answered
// beforehand, the file rendered and written), and a RestoreVersion through "pub_execute", each
// against one build of the current snapshot (`publication_layout`) in this process, on the same
// database, in the same run. The publication is bench_publication_edit's: 512 pages, 4,096 frames
// and texts over 1,000 photos with their 320-pixel thumbnails on disk.
//
// Each benchmark reports the medians of its calls (`median_ms`, `layout_median_ms`); the `cpu_`
// figures are the CPU time of the harness's threads during the call and of this thread during the
// read, which the machine's other load does not stretch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "base/uuid.h"
#include "publishing/publication_versions.h"
#include "support/harness_client.h"
#include "support/publication_fixture.h"
#include "support/timing.h"

using namespace halvesta;

namespace {

using bench::Timed;

Timed layout_read(bench::PublicationFixture& f) {
  return bench::timed([&] { benchmark::DoNotOptimize(publishing::publication_layout(f.store, "p", f.pub)); });
}

Timed of(const bench::TimedReply& reply) { return {reply.wall_ms, reply.cpu_ms}; }

// Target: at most 1.3 × the layout read.
void BM_Preflight(benchmark::State& state) {
  auto f = bench::make_publication_fixture(1000, 512);
  bench::HarnessClient harness(f->home);
  const json::Value args = {{"projectId", "p"}, {"publicationId", f->pub}};
  bench::AgainstRead s;
  for (auto _ : state) {
    const bench::TimedReply call = harness.call("pub_preflight", args);
    call.value();
    harness.wait_quiet(std::chrono::milliseconds(100));
    s.add(of(call), layout_read(*f));
  }
  s.report(state);
}

// Target: at most 100 ms beyond the layout read. Each call writes the worklist over the last one.
void BM_Worklist(benchmark::State& state) {
  auto f = bench::make_publication_fixture(1000, 512);
  bench::HarnessClient harness(f->home);
  const auto target = f->home / "out" / "worklist.csv";
  const json::Value args = {{"projectId", "p"}, {"publicationId", f->pub}};
  const std::string answer = "{\"dialog\":[" + json::canonical(json::Value(target.string())) + "]}";
  bench::AgainstRead s;
  std::size_t bytes = 0;
  for (auto _ : state) {
    harness.send(answer);
    const bench::TimedReply call = harness.call("pub_export", args);
    call.value();
    bytes = std::filesystem::file_size(target);
    harness.wait_quiet(std::chrono::milliseconds(100));
    s.add(of(call), layout_read(*f));
  }
  s.report(state);
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024;
}

json::Value restore_request(const bench::PublicationFixture& f, const std::string& version) {
  const std::string id = base::uuid_v4();
  return {{"schemaVersion", 3}, {"commandId", id}, {"idempotencyKey", id}, {"projectId", "p"},
          {"publicationId", f.pub}, {"baseRevision", f.revision},
          {"operations",
           {{{"opId", base::uuid_v4()}, {"action", {{"type", "RestoreVersion"}, {"data", {{"versionId", version}}}}}}}}};
}

// Target: at most 3 × the layout read (one snapshot build). One edit first gives the publication
// its first two versions; the calls then restore them in turn.
void BM_RestoreVersion(benchmark::State& state) {
  auto f = bench::make_publication_fixture(1000, 512);
  bench::HarnessClient harness(f->home);
  f->revision = harness.call("pub_execute", {{"request", bench::update_frame_request(*f, 16.0)}})
                    .value()["revision"]
                    .get<std::int64_t>();
  const json::Value listed = harness.call("pub_versions", {{"projectId", "p"}, {"publicationId", f->pub}}).value();
  std::vector<std::string> versions;
  for (const json::Value& v : listed) versions.push_back(v["id"].get<std::string>());
  if (versions.size() != 2) {
    state.SkipWithError("the edit did not leave two versions");
    return;
  }
  harness.wait_quiet(std::chrono::milliseconds(100));
  bench::AgainstRead s;
  std::size_t next = 0;
  for (auto _ : state) {
    const bench::TimedReply call = harness.call("pub_execute", {{"request", restore_request(*f, versions[next++ % 2])}});
    f->revision = call.value()["revision"].get<std::int64_t>();
    harness.wait_quiet(std::chrono::milliseconds(100));
    s.add(of(call), layout_read(*f));
  }
  s.report(state);
}

}  // namespace

BENCHMARK(BM_Preflight)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Worklist)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreVersion)->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
