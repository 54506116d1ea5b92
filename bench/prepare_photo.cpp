// Photo preparation of a 24-megapixel JPEG (fingerprint twice, scaled decode, the 320 and 1400
// derived files) side by side with `vipsthumbnail` run twice (320 and 1400) on the same file,
// and the preparation of 200 such photos spread over 1 to 8 threads.
//
//   ./bench_prepare_photo                                   # everything
//   ./bench_prepare_photo --benchmark_filter='Many/threads:8'  # one case, so peak memory is its own
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/image_tool.h"

using namespace halvesta;
namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("halvesta-bench-" + base::uuid_v4());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A 6000 × 4000 picture with gradients, texture and grain, so that it compresses like a photo
// (about 7 MB at quality 92) rather than like a flat test card.
const fs::path& original() {
  static const fs::path path = [] {
    platform::Image img;
    img.width = 6000;
    img.height = 4000;
    img.data.resize(std::size_t(img.width) * img.height * 3);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < img.height; ++y) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int grain = static_cast<int>(seed >> 27) - 16;
        const double t = std::sin(x * 0.013) * std::cos(y * 0.009) * 60 + std::sin((x + y) * 0.071) * 20;
        std::uint8_t* p = img.data.data() + (std::size_t(y) * img.width + x) * 3;
        p[0] = static_cast<std::uint8_t>(std::clamp(90 + x / 60.0 + t + grain, 0.0, 255.0));
        p[1] = static_cast<std::uint8_t>(std::clamp(110 + y / 50.0 + t / 2 + grain, 0.0, 255.0));
        p[2] = static_cast<std::uint8_t>(std::clamp(140 - t + grain, 0.0, 255.0));
      }
    }
    const std::string jpeg = platform::encode_jpeg(img, 92);
    fs::path p = work_dir() / "DSC_0001.jpg";
    std::ofstream(p, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    return p;
  }();
  return path;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void BM_Prepare24MP(benchmark::State& state) {
  const fs::path cache = work_dir() / "cache-single";
  for (auto _ : state) {
    const images::PreparedPhoto p = images::prepare(original(), cache);
    state.PauseTiming();
    fs::remove(p.thumbnail_path);
    fs::remove(p.preview_path);
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(original())) / 1e6;
}
BENCHMARK(BM_Prepare24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_VipsThumbnailTwice(benchmark::State& state) {
  const fs::path vips = "/usr/bin/vipsthumbnail";
  if (!fs::exists(vips)) {
    state.SkipWithError("vipsthumbnail is not installed (Debian package libvips-tools)");
    return;
  }
  const fs::path out = work_dir() / "vips";
  fs::create_directories(out);
  for (auto _ : state) {
    for (const char* size : {"320", "1400"}) {
      const auto run = platform::run_process(
          {vips.string(), original().string(), "-s", size, "-o", (out / (std::string("%s-") + size + ".jpg")).string()},
          std::chrono::minutes(1));
      if (run.exit_code != 0) state.SkipWithError(run.err.c_str());
    }
  }
}
BENCHMARK(BM_VipsThumbnailTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// 200 photos, each into a cache directory of its own so that every one writes both files.
void BM_PrepareMany(benchmark::State& state) {
  constexpr int kPhotos = 200;
  const int threads = static_cast<int>(state.range(0));
  original();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    const fs::path root = work_dir() / ("many-" + base::uuid_v4());
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i; (i = next++) < kPhotos;) images::prepare(original(), root / std::to_string(i));
      });
    }
    for (std::thread& t : pool) t.join();
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["photos_per_s"] = benchmark::Counter(kPhotos * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_PrepareMany)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  return 0;
}
