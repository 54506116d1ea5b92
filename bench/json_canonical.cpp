// Canonical writing and fingerprinting of a medium document (a project of 200 photos, ~40 KB).
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "pipeline/command_audit.h"

using namespace halvesta;

namespace {

// Times four operations on one generated document: canonical writing from a Value and from an
// Ordered, fingerprinting, and parsing. Each benchmark builds its input before the timed loop, so
// construction and conversion stay out of the result. Every field derives from the loop index, so
// runs work on identical data.
json::Ordered medium_document() {
  json::Ordered photos = json::Ordered::array();
  for (int i = 0; i < 200; ++i) {
    json::Ordered p;
    p["id"] = "photo-" + std::to_string(i);
    p["path"] = "/Users/photographer/Pictures/2026/Shoot/IMG_" + std::to_string(1000 + i) + ".CR2";
    p["status"] = i % 3 == 0 ? "keep" : "undecided";
    p["rating"] = i % 6;
    // Every fifth note mixes multi-byte UTF-8 with a tab and quotes, which JSON must escape; the
    // others are empty.
    p["note"] = i % 5 == 0 ? "逆光，注意高光\t\"warm\"" : "";
    // For i = 13: iso 100 * (5 + 1) = 600, aperture 1.8 + 3 * 0.4 = 3.0, shutter 1/43.
    p["exposure"] = json::Ordered{{"iso", 100 * (i % 8 + 1)}, {"aperture", 1.8 + i % 10 * 0.4}, {"shutter", 1.0 / (i + 30)}};
    p["tags"] = json::Ordered::array({"portrait", "golden-hour", "série-" + std::to_string(i % 4)});
    photos.push_back(std::move(p));
  }
  json::Ordered doc;
  doc["title"] = "Autumn portfolio";
  doc["revision"] = 42;
  doc["photos"] = std::move(photos);
  doc["sequence"] = json::Ordered::array();
  // Odd ids downwards, 199 to 1, so 100 references.
  for (int i = 199; i >= 0; i -= 2) doc["sequence"].push_back("photo-" + std::to_string(i));
  return doc;
}

void BM_CanonicalValue(benchmark::State& state) {
  json::Value doc = medium_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::canonical(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The document never changes, so the size of the last text holds for every iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalValue);

void BM_CanonicalOrdered(benchmark::State& state) {
  json::Ordered doc = medium_document();  // members must be sorted while writing
  for (auto _ : state) benchmark::DoNotOptimize(json::canonical(doc));
}
BENCHMARK(BM_CanonicalOrdered);

void BM_Fingerprint(benchmark::State& state) {
  json::Value doc = medium_document();
  for (auto _ : state) benchmark::DoNotOptimize(store::fingerprint(doc));
}
BENCHMARK(BM_Fingerprint);

void BM_Parse(benchmark::State& state) {
  // Written once, outside the loop, so only parsing is timed.
  std::string text = json::write(medium_document());
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

}  // namespace

BENCHMARK_MAIN();
