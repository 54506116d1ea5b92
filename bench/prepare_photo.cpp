// Photo preparation of a 24-megapixel JPEG (fingerprint twice, scaled decode, the 320 and 1400
// derived files) side by side with `vipsthumbnail` run twice (320 and 1400) on the same file,
// the preparation of 200 such photos spread over 1 to 8 threads, and on a corpus of real
// photographs: preparing against libjpeg-turbo's decode at the same DCT scale (CPU per photo),
// and the whole import through halvesta-headless against `vipsthumbnail` eight at a time.
//
//   ./bench_prepare_photo                                   # everything
//   ./bench_prepare_photo --benchmark_filter=Corpus         # the corpus comparisons
//   ./bench_prepare_photo --benchmark_filter='Many/threads:8'  # one case, so peak memory is its own
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "images/image_pipeline.h"
#include "platform/image_codecs.h"
#include "platform/image_tool.h"
#include "store/db.h"
#include "support/harness_client.h"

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

// ---- a corpus of real photographs --------------------------------------------------------------
// HALVESTA_BENCH_CORPUS names a folder of JPEG photographs; without it, every JPEG of at least one
// megapixel among the photographs of Debian's wallpaper packages: the photographic themes of
// plasma-workspace-wallpapers, and /usr/share/backgrounds of ukui-wallpapers and mate-backgrounds
// (1.3 to 17.9 MP). Links to one file count once.
std::vector<fs::path> corpus() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    const auto add_jpegs = [&out](const fs::path& folder) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code unreadable;
        const fs::path file = fs::canonical(it->path(), unreadable);
        const std::string ext = images::lower_extension(file).value_or("");
        if (unreadable || !fs::is_regular_file(file) || (ext != "jpg" && ext != "jpeg")) continue;
        const std::string bytes = images::read_file_bytes(file);
        const auto [w, h] = images::upright_size(bytes, platform::ImageFormat::Jpeg);
        if (std::uint64_t(w) * h >= 1'000'000) out.push_back(file);
      }
    };
    if (const char* folder = std::getenv("HALVESTA_BENCH_CORPUS")) {
      add_jpegs(folder);
    } else {
      for (const char* theme : {"Path", "FallenLeaf", "BytheWater", "ColdRipple", "DarkestHour", "Kite",
                                "OneStandsOut", "ColorfulCups", "EveningGlow", "summer_1am", "Autumn", "MilkyWay"})
        add_jpegs(fs::path("/usr/share/wallpapers") / theme);
      add_jpegs("/usr/share/backgrounds");
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return files;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void corpus_counters(benchmark::State& state, const std::vector<fs::path>& files) {
  double megapixels = 0;
  for (const fs::path& f : files) {
    const auto [w, h] = images::upright_size(images::read_file_bytes(f), platform::ImageFormat::Jpeg);
    megapixels += double(w) * h / 1e6;
  }
  state.counters["photos"] = static_cast<double>(files.size());
  state.counters["mean_MP"] = files.empty() ? 0 : megapixels / files.size();
}

// Preparing each photo of the corpus (both derived files into a fresh cache) against the decoder's
// floor: reading the file and decoding it with libjpeg-turbo at the same DCT scale (the smallest
// n/8 covering the 1400 preview, integer DCT), output discarded. CPU time of this one thread.
void BM_CorpusPrepareVsDecode(benchmark::State& state) {
  const std::vector<fs::path> files = corpus();
  if (files.empty()) {
    state.SkipWithError("no corpus: apt-get install plasma-workspace-wallpapers, or set HALVESTA_BENCH_CORPUS");
    return;
  }
  double decode_ms = 0, prepare_ms = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    for (const fs::path& f : files) {
      const double start = thread_cpu_ms();
      const std::string bytes = images::read_file_bytes(f);
      benchmark::DoNotOptimize(platform::decode_jpeg_scaled(bytes, images::kPreviewEdge, {}).data.data());
      decode_ms += thread_cpu_ms() - start;
    }
    const fs::path cache = work_dir() / ("corpus-" + base::uuid_v4());
    for (const fs::path& f : files) {
      const double start = thread_cpu_ms();
      images::prepare(f, cache);
      prepare_ms += thread_cpu_ms() - start;
    }
    fs::remove_all(cache);
    ++rounds;
  }
  const double n = static_cast<double>(files.size() * rounds);
  state.counters["decode_cpu_ms_per_photo"] = decode_ms / n;
  state.counters["prepare_cpu_ms_per_photo"] = prepare_ms / n;
  state.counters["prepare_over_decode"] = prepare_ms / decode_ms;
  corpus_counters(state, files);
}
BENCHMARK(BM_CorpusPrepareVsDecode)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

double process_peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The whole import of the corpus through halvesta-headless (folder picked, "import_photos", the
// job polled until it ends; a fresh data root) against `vipsthumbnail -s 320` and `-s 1400` run
// on every file, eight processes at a time. Wall times, and the harness's peak resident memory.
void BM_CorpusImportVsVips(benchmark::State& state) {
  const std::vector<fs::path> files = corpus();
  const fs::path vips = "/usr/bin/vipsthumbnail";
  if (files.empty() || !fs::exists(vips)) {
    state.SkipWithError("needs the corpus and vipsthumbnail (libvips-tools)");
    return;
  }
  const fs::path folder = work_dir() / "corpus-import";
  fs::create_directories(folder);
  for (std::size_t i = 0; i < files.size(); ++i)
    fs::copy_file(files[i], folder / (std::to_string(i) + "-" + files[i].filename().string()),
                  fs::copy_options::overwrite_existing);
  double import_s = 0, vips_s = 0, peak = 0;
  for (auto _ : state) {
    const fs::path home = work_dir() / ("home-" + base::uuid_v4());
    const fs::path data_root = bench::data_root_in(home);
    fs::create_directories(data_root / "cache");
    {
      store::Store store = store::Store::open(data_root / store::kDatabaseFileName);
      store.lease().exec("INSERT INTO projects(id,title,created_at,updated_at) VALUES('p','P','t','t')");
      store.close();
    }
    {
      bench::HarnessClient harness(home);
      harness.send("{\"dialog\":[" + json::canonical(json::Value(folder.string())) + "]}");
      const std::string token = harness.call("choose_import", {{"projectId", "p"}, {"folder", true}}).value().get<std::string>();
      const auto start = std::chrono::steady_clock::now();
      const std::string job =
          harness.call("import_photos", {{"projectId", "p"}, {"selectionToken", token}}).value().get<std::string>();
      for (int polls = 0; polls < 60'000; ++polls) {
        const json::Value got = harness.call("get_import_job", {{"jobId", job}}).value();
        if (got["status"].get<std::string>() != "running") {
          if (got["imported"].get<std::int64_t>() != static_cast<std::int64_t>(files.size()))
            state.SkipWithError("not every photo was imported");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      import_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      peak = std::max(peak, process_peak_mib(harness.pid()));
    }
    fs::remove_all(home);

    const fs::path out = work_dir() / ("vips-" + base::uuid_v4());
    fs::create_directories(out);
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < files.size();)
          for (const char* size : {"320", "1400"})
            platform::run_process({vips.string(), files[i].string(), "-s", size, "-o",
                                   (out / (std::to_string(i) + "-" + size + ".jpg")).string()},
                                  std::chrono::minutes(1));
      });
    for (std::thread& t : pool) t.join();
    vips_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(out);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["import_s"] = import_s / n;
  state.counters["vips_s"] = vips_s / n;
  state.counters["import_over_vips"] = import_s / vips_s;
  state.counters["import_peak_MiB"] = peak;
  corpus_counters(state, files);
}
BENCHMARK(BM_CorpusImportVsVips)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(work_dir(), ignored);
  return 0;
}
