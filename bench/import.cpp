// Importing 1,000 JPEG originals of 2560 × 1600 into a project through an import job, against
// preparing the same files alone on every core; and how long a write transaction of a formal
// command waits for the store's one connection while the import runs, and the peak resident
// memory of the import.
//
//   ./bench_import            # HALVESTA_BENCH_PHOTOS=200 for a shorter run
//
// Besides the wall times it reports the CPU the process spent in each phase (on a shared machine
// the wall ratio moves with the load) and how long each formal write held the connection (its
// synced commit), which the import's writes wait for.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "images/image_pipeline.h"
#include "import/importer.h"
#include "platform/image_codecs.h"
#include "store/db.h"

using namespace halvesta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t photo_count() {
  const char* n = std::getenv("HALVESTA_BENCH_PHOTOS");
  return n && *n ? static_cast<std::size_t>(std::atoi(n)) : 1000;
}

// HALVESTA_BENCH_NO_FORMAL=1: the import alone, to tell its own cost from the formal writes'.
bool without_formal_writes() {
  const char* v = std::getenv("HALVESTA_BENCH_NO_FORMAL");
  return v && *v && *v != '0';
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// The originals, caches and stores of the run; removed when the program ends.
struct WorkDir {
  fs::path path = fs::temp_directory_path() / ("halvesta-bench-import-" + base::uuid_v4());
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

// Runs `work(i)` for i in [0, n) on every core.
template <typename Work>
void on_every_core(std::size_t n, Work work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < cores(); ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  for (std::thread& t : threads) t.join();
}

// A 2560 × 1600 picture with gradients, texture and grain that differ from file to file, so each
// compresses like a photo (about 1.5 MB at quality 90) and has content of its own.
void write_photo(const fs::path& path, std::size_t index) {
  platform::Image img;
  img.width = 2560;
  img.height = 1600;
  img.data.resize(std::size_t(img.width) * img.height * 3);
  std::uint32_t seed = 12345u + static_cast<std::uint32_t>(index) * 7919u;
  const double phase = static_cast<double>(index) * 0.37;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = static_cast<int>(seed >> 27) - 16;
      const double t = std::sin(x * 0.013 + phase) * std::cos(y * 0.009) * 60 + std::sin((x + y) * 0.071) * 20;
      std::uint8_t* p = img.data.data() + (std::size_t(y) * img.width + x) * 3;
      p[0] = static_cast<std::uint8_t>(std::clamp(90 + x / 30.0 + t + grain, 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(110 + y / 25.0 + t / 2 + grain, 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(140 - t + grain, 0.0, 255.0));
    }
  }
  const std::string jpeg = platform::encode_jpeg(img, 90);
  std::ofstream(path, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
}

const fs::path& originals() {
  static const fs::path folder = [] {
    fs::path f = work_dir() / "shoot";
    fs::create_directories(f);
    on_every_core(photo_count(), [&](std::size_t i) { write_photo(f / ("DSC_" + std::to_string(10000 + i) + ".jpg"), i); });
    return f;
  }();
  return folder;
}

// User and system CPU seconds of the whole process so far.
double process_cpu_s() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Peak resident memory of the process (kB) since the last `reset_peak_memory`, from Linux.
long peak_memory_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_ImportAgainstPreparingAlone(benchmark::State& state) {
  const fs::path folder = originals();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  std::size_t bytes = 0;
  for (const fs::path& f : files) bytes += fs::file_size(f);

  for (auto _ : state) {
    const std::string run = base::uuid_v4();
    // Preparing alone: every file on every core, nothing written to a database.
    const fs::path alone_cache = work_dir() / ("cache-alone-" + run);
    const auto prepare_start = Clock::now();
    const double prepare_cpu_start = process_cpu_s();
    on_every_core(files.size(), [&](std::size_t i) { images::prepare(files[i], alone_cache); });
    const double prepare_s = seconds_since(prepare_start);
    const double prepare_cpu_s = process_cpu_s() - prepare_cpu_start;

    // The import job over the folder into a fresh store, with a formal write every 10 ms beside it.
    const fs::path root = work_dir() / ("root-" + run);
    fs::create_directories(root);
    store::Store store = store::Store::open(root / store::kDatabaseFileName);
    {
      store::Lease db = store.lease();
      db.exec(
          "INSERT INTO projects(id,title,created_at,updated_at) VALUES"
          "('p','Import','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00'),"
          "('other','Edited meanwhile','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
    }
    import::ImportManager imports(cores());
    std::atomic<bool> importing{true};
    std::vector<double> waits_ms, holds_ms;
    std::thread formal([&] {
      while (importing.load() && !without_formal_writes()) {
        const auto asked = Clock::now();
        {
          store::Lease db = store.lease();
          store::Transaction tx(db);
          waits_ms.push_back(seconds_since(asked) * 1000);
          db.prepare("UPDATE projects SET revision=revision+1 WHERE id='other'").run();
          tx.commit();
        }
        holds_ms.push_back(seconds_since(asked) * 1000 - waits_ms.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    reset_peak_memory();
    const auto import_start = Clock::now();
    const double import_cpu_start = process_cpu_s();
    const std::string job_id = import::import_photos(imports, store, root / "cache", "p", {folder}, nullptr);
    if (!imports.wait_idle(std::chrono::hours(1))) state.SkipWithError("the import did not end");
    const double import_s = seconds_since(import_start);
    const double import_cpu_s = process_cpu_s() - import_cpu_start;
    importing = false;
    formal.join();

    const store::ImportJob job = imports.get(job_id);
    if (job.imported != files.size()) state.SkipWithError("not every photo was imported");
    state.SetIterationTime(import_s);
    state.counters["photos"] = static_cast<double>(files.size());
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["prepare_alone_s"] = prepare_s;
    state.counters["import_s"] = import_s;
    state.counters["import_over_prepare"] = import_s / prepare_s;
    // CPU of the whole process over each phase: on a shared machine the wall ratio moves with the
    // load, the CPU a photo costs much less.
    state.counters["prepare_alone_cpu_s"] = prepare_cpu_s;
    state.counters["import_cpu_s"] = import_cpu_s;
    state.counters["photos_per_s"] = static_cast<double>(files.size()) / import_s;
    state.counters["formal_wait_p50_ms"] = percentile(waits_ms, 0.5);
    state.counters["formal_wait_p99_ms"] = percentile(waits_ms, 0.99);
    state.counters["formal_wait_max_ms"] = percentile(waits_ms, 1.0);
    state.counters["formal_hold_p50_ms"] = percentile(holds_ms, 0.5);
    state.counters["formal_hold_p99_ms"] = percentile(holds_ms, 0.99);
    double held_ms = 0;
    for (const double h : holds_ms) held_ms += h;
    state.counters["formal_hold_total_s"] = held_ms / 1000;
    state.counters["formal_writes"] = static_cast<double>(waits_ms.size());
    state.counters["import_peak_MiB"] = static_cast<double>(peak_memory_kb()) / 1024;
    store.close();
  }
}
BENCHMARK(BM_ImportAgainstPreparingAlone)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
