// The publication engine on a large layout: one UpdateFrame through "pub_execute" (the command's
// body: reading the request, the engine, the receipt written as text) against one read of the
// current snapshot (`publication_layout`), on a 512-page publication of 4,096 frames and texts
// over 1,000 photos with their 320-pixel thumbnails on disk; the same edit on a 24-page photobook;
// the same edits through halvesta-headless as the page sends them; and how long a formal write
// transaction waits behind the large edit.
//
// Each benchmark reports the median of its calls (`median_ms`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "publishing/commands.h"
#include "publishing/publication_versions.h"
#include "store/db.h"
#include "support/harness_client.h"
#include "support/publication_fixture.h"
#include "support/timing.h"

using namespace halvesta;
using bench::Timed;

namespace {

using Fixture = bench::PublicationFixture;

std::unique_ptr<Fixture> make_fixture(int photos, int pages) { return bench::make_publication_fixture(photos, pages); }

// The next edit: the first frame moved between two places.
json::Value next_edit(const Fixture& f) { return bench::update_frame_request(f, f.revision % 2 ? 16.0 : 15.0); }

// One edit through the command's body, on this thread.
Timed edit(Fixture& f) {
  const json::Value request = next_edit(f);
  const Timed took = bench::timed([&] { benchmark::DoNotOptimize(json::write(publishing::pub_execute(f.store, request))); });
  ++f.revision;
  return took;
}

Timed layout_read(Fixture& f) {
  return bench::timed([&] { benchmark::DoNotOptimize(publishing::publication_layout(f.store, "p", f.pub)); });
}

void BM_LayoutRead(benchmark::State& state) {
  auto f = make_fixture(1000, 512);
  std::vector<double> samples, cpu;
  for (auto _ : state) {
    const Timed r = layout_read(*f);
    samples.push_back(r.wall);
    cpu.push_back(r.cpu);
  }
  state.counters["median_ms"] = bench::median(samples);
  state.counters["cpu_median_ms"] = bench::median(cpu);
  state.counters["thumbnail_KiB"] = static_cast<double>(bench::thumbnail_bytes().size()) / 1024;
}

void BM_UpdateFrame(benchmark::State& state) {
  auto f = make_fixture(1000, static_cast<int>(state.range(0)));
  bench::AgainstRead s;
  for (auto _ : state) {
    const Timed e = edit(*f);
    s.add(e, layout_read(*f));
  }
  s.report(state);
}

// The same edit as the page sends it: "pub_execute" through halvesta-headless started on the
// fixture's data root, timed from the line sent to the reply read (CPU: the harness's threads);
// the layout read stays in this process, on the same database, while the harness is idle.
void BM_UpdateFrameThroughHarness(benchmark::State& state) {
  auto f = make_fixture(1000, static_cast<int>(state.range(0)));
  bench::HarnessClient harness(f->home);
  bench::AgainstRead s;
  for (auto _ : state) {
    const bench::TimedReply e = harness.call("pub_execute", {{"request", next_edit(*f)}});
    f->revision = e.value()["revision"].get<std::int64_t>();
    harness.wait_quiet(std::chrono::milliseconds(100));
    s.add({e.wall_ms, e.cpu_ms}, layout_read(*f));
  }
  s.report(state);
}

// A formal write (lease, "BEGIN IMMEDIATE", one update, commit) started 5 ms into the large edit.
void BM_FormalWriteBehindEdit(benchmark::State& state) {
  auto f = make_fixture(1000, 512);
  std::vector<double> waits;
  for (auto _ : state) {
    auto running = std::async(std::launch::async, [&] { return edit(*f).wall; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    waits.push_back(bench::timed([&] {
                      store::Lease db = f->store.lease();
                      store::Transaction tx(db);
                      db.exec("UPDATE projects SET updated_at=updated_at WHERE id='p'");
                      tx.commit();
                    }).wall);
    running.get();
  }
  state.counters["median_ms"] = bench::median(waits);
}

}  // namespace

BENCHMARK(BM_LayoutRead)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFrame)->Arg(512)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFrame)->Arg(24)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFrameThroughHarness)->Arg(512)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFrameThroughHarness)->Arg(24)->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormalWriteBehindEdit)->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
