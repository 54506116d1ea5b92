// Semantic ranking and its index file: 500 candidates of at most 400 characters ranked with no
// vector stored and with every vector stored, and the load of a full index file (500 × 512).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "knowledge/semantic.h"
#include "knowledge/semantic_index.h"

namespace {
namespace fs = std::filesystem;
using namespace halvesta::agent::knowledge;

// Times ranking 500 generated texts against one query, with and without stored vectors, then
// loading the index file and recomputing its checksum. The benchmarks share one lazily built
// fixture, which embeds every text once and publishes the vectors to a temporary index file. The
// cached ranking, the load and the checksum all depend on that file. Both rankings and the load
// check their results, so a run that took another path is reported as an error rather than as a
// time.
const char* const kWords[] = {"street", "light",  "window", "woman",  "child",   "car",    "rain",   "night",
                              "shadow", "river",  "bridge", "market", "morning", "crowd",  "train",  "station",
                              "dog",    "bicycle", "harbor", "boat",  "mountain", "field", "portrait", "wall",
                              "door",   "smile",  "hands",  "table",  "coffee",  "evening", "snow",  "road"};
const char* const kGlue[] = {"the", "a", "in", "on", "near", "with", "under", "beside", "and", "at"};

// Distinct English observation-like texts of 400 characters.
std::vector<std::string> candidates() {
  // The fixed seed gives the same texts on every run, which keeps timings comparable.
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 500; ++i) {
    std::string t;
    while (t.size() < 399) {
      // The moduli 10 and 32 are the lengths of kGlue and kWords; change them together with the
      // arrays.
      t += kGlue[rng() % 10];
      t += ' ';
      t += kWords[rng() % 32];
      t += ' ';
    }
    // The loop stops at 399 characters or just past; cutting to 399, perhaps inside a word, leaves
    // room for the full stop that makes 400.
    t.resize(399);
    t += '.';
    out.push_back(t);
  }
  return out;
}

// Key i belongs to text i: rank_cached receives both lists in parallel, and the fixture stores
// vector i under key i.
std::vector<std::string> keys() {
  std::vector<std::string> k;
  for (int i = 0; i < 500; ++i) k.push_back(halvesta::base::sha256_hex("doc" + std::to_string(i)));
  return k;
}

const std::string kQuery = "a woman near the window on a rainy night in the street";

// Members initialise in declaration order, so dir must stay above file, which is built from it;
// texts and keys are ready before the constructor body uses them.
struct Fixture {
  fs::path dir = fs::temp_directory_path() / "halvesta-bench-semantic";
  fs::path file = dir / "cache" / "semantic-v1-bench.json";
  std::vector<std::string> texts = candidates();
  std::vector<std::string> ks = keys();
  Fixture() {
    // The directory name is fixed, so whatever an earlier run left there is cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const semantic::SemanticRanking r = semantic::rank_cached(kQuery, texts, ks, std::nullopt, 3000);
    // The loop below dereferences all 500 vectors, so a partial embedding has to stop here.
    if (r.report.embedded != 500)
      throw std::runtime_error("only " + std::to_string(r.report.embedded) + " candidates embedded: " + r.report.status);
    std::vector<semantic_index::Entry> entries;
    for (int i = 0; i < 500; ++i)
      entries.push_back({ks[i], halvesta::base::sha256_hex("photo" + std::to_string(i)), *r.vectors[i]});
    semantic_index::publish(file, *r.profile, std::move(entries));
    // A file written this instant is read and checked whole every time; once settled, its checked
    // vectors are kept by the file's identity.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  // Built on the first call, whichever benchmark makes it, and destroyed at program exit, when the
  // directory is removed.
  static Fixture f;
  return f;
}

void BM_RankUncached(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Without an index file no stored vector can be used, hence the check for zero cache hits.
    const semantic::SemanticRanking r = semantic::rank_cached(kQuery, f.texts, f.ks, std::nullopt, 3000);
    if (r.report.embedded != 500 || r.report.cache_hits != 0) state.SkipWithError("not every candidate was embedded");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RankUncached)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RankAllCached(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const semantic::SemanticRanking r = semantic::rank_cached(kQuery, f.texts, f.ks, f.file, 3000);
    // With fewer than 500 hits the time would include embedding candidates.
    if (r.report.cache_hits != 500) state.SkipWithError("the stored vectors were not used");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RankAllCached)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// A file just written: read, parsed and checked whole.
void BM_LoadFullIndex(benchmark::State& state) {
  Fixture& f = fixture();
  // Kept in memory so that each iteration can write the same index again.
  const semantic_index::Index stored = semantic_index::load(f.file).index;
  for (auto _ : state) {
    state.PauseTiming();
    // Rewriting right before each load makes the file new again, so vectors kept from the previous
    // load cannot stand in for reading it; the pause leaves the write untimed.
    semantic_index::write(f.file, stored);
    state.ResumeTiming();
    const semantic_index::Loaded l = semantic_index::load(f.file);
    if (l.status != "loaded" || l.index.entries.size() != 500) state.SkipWithError("the index did not load");
    benchmark::DoNotOptimize(l);
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(f.file)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LoadFullIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The part of a load spent recomputing the checksum from the index in memory.
void BM_ChecksumFullIndex(benchmark::State& state) {
  // Loaded once before the loop, so file reading and parsing stay out of the time.
  const semantic_index::Loaded l = semantic_index::load(fixture().file);
  for (auto _ : state) benchmark::DoNotOptimize(semantic_index::checksum(l.index));
}
BENCHMARK(BM_ChecksumFullIndex)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
