// The formal command path on projects of growing size: "execute_gui_command" SetPhotoRating with
// the whole receipt (and, for comparison, the compact one), and "get_project" compact.
//
// Fixtures are written the way the application leaves them: every photo imported with its system
// audit event (through `internal_event`), and the formal history as the command transaction
// writes it: per entry an audit row whose states before and after are the project's whole edit
// state, a history row carrying the same two texts, and an undo group. Only the stored receipt of
// those history rows is shortened, since no measured command reads it.
//
// Each benchmark reports the median time of its calls and two memory figures per call: the peak
// of C++ heap bytes held above what was live before the call, and the size of the reply as text.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/digest.h"
#include "base/uuid.h"
#include "pipeline/command_audit.h"
#include "pipeline/command_handler.h"
#include "store/edit_state.h"
#include "shell/backend.h"
#include "shell/project_commands.h"
#include "store/db.h"
#include "store/project_view.h"

using namespace halvesta;

// ---- heap accounting: live and peak bytes of every C++ allocation ----

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                    static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void uncounted(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                     ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

class NoEvents : public platform::EventSink {
 public:
  void emit(std::string_view, const json::Value&) override {}
  void channel(std::string_view, std::uint64_t, const json::Value&) override {}
};

shell::Backend backend_over(const std::filesystem::path& root) {
  store::Store store = store::Store::open(root / store::kDatabaseFileName);
  auto cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.corvalen.halvesta.studio");
  agent::engine::AgentEngine engine = agent::engine::AgentEngine::hosted(store, cloud);
  return shell::Backend{std::move(cloud), std::move(engine), std::move(store), root / "cache"};
}

struct Fixture {
  explicit Fixture(const std::filesystem::path& root) : dir(root), backend(backend_over(root)) {}
  ~Fixture() {
    backend.store.close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  shell::Backend backend;
  std::vector<std::string> photos;
  std::int64_t revision = 1;
  int serial = 0;
};

std::map<std::pair<int, int>, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> made;
  return made;
}

// A project "p" with `photo_count` imported photos and `history` formal history entries, in a
// data root of its own under the temporary folder (removed at the end of the run).
std::unique_ptr<Fixture> make_fixture(int photo_count, int history) {
  const auto root = std::filesystem::temp_directory_path() / ("halvesta-bench-" + base::uuid_v4());
  std::filesystem::create_directories(root);
  auto f = std::make_unique<Fixture>(root);
  store::Lease db = f->backend.store.lease();
  {
    store::Transaction tx(db);
    const std::string t = store::timestamp();
    db.prepare("INSERT INTO projects(id,title,brief,created_at,updated_at) VALUES('p','基准项目','',?,?)")
        .bind(1, t)
        .bind(2, t)
        .run();
    auto photo = db.prepare(
        "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
        "thumbnail_path,preview_path,created_at) VALUES(?,'p',?,?,?,24000000,?,6000,4000,?,?,?)");
    auto decision = db.prepare("INSERT INTO photo_decisions(project_id,photo_id,updated_at) VALUES('p',?,?)");
    for (int i = 1; i <= photo_count; ++i) {
      const std::string id = base::uuid_v4();
      const std::string digest = base::sha256_hex(id);
      const std::string original = "/home/photographer/Pictures/2026/IMG_" + std::to_string(10000 + i) + ".CR3";
      photo.reset();
      photo.bind(1, id).bind(2, i).bind(3, original).bind(4, "IMG_" + std::to_string(10000 + i) + ".CR3");
      photo.bind(5, digest).bind(6, "/cache/" + digest + "-320.jpg").bind(7, "/cache/" + digest + "-1400.jpg");
      photo.bind(8, t).run();
      decision.reset();
      decision.bind(1, id).bind(2, t).run();
      pipeline::internal_event(db, "p", "import",
                               nullptr, {{"hash", digest}, {"index", i}, {"originalPath", original}, {"photoId", id}},
                               "system_import", id, f->revision);
      ++f->revision;
      f->photos.push_back(id);
    }
    tx.commit();
  }
  if (history > 0) {
    store::Transaction tx(db);
    const std::string state = encode(store::capture(db, "p"));
    auto audit = db.prepare(
        "INSERT INTO command_events VALUES(?,'p',?,?,?,'human','gui_direct','SetPhotoRating',?,NULL,NULL,?,?,?,?,?,?,?)");
    auto event = db.prepare("INSERT INTO decision_events VALUES(?,'p',?,'user','rating',?,?,NULL,?,?)");
    auto group = db.prepare("INSERT INTO command_history(project_id,position,group_id) VALUES('p',?,?)");
    for (int k = 1; k <= history; ++k) {
      const std::string id = base::uuid_v4();
      const std::string photo = f->photos[static_cast<std::size_t>(k) % f->photos.size()];
      const json::Value command = {{"photoIds", {photo}}, {"rating", k % 6}, {"type", "SetPhotoRating"}};
      const std::string t = store::timestamp();
      audit.reset();
      audit.bind(1, id).bind(2, "cmd-" + id).bind(3, "key-" + id).bind(4, base::sha256_hex(id));
      audit.bind(5, json::canonical(command)).bind(6, id).bind(7, state).bind(8, state);
      audit.bind(9, R"({"changed":true})").bind(10, f->revision).bind(11, f->revision + 1).bind(12, t).run();
      const json::Value context = {{"causationId", nullptr}, {"commandId", "cmd-" + id}, {"compensatesGroupId", nullptr},
                                   {"compensation", false}, {"revision", f->revision + 1}, {"source", "gui_direct"}};
      event.reset();
      event.bind(1, base::uuid_v4()).bind(2, photo).bind(3, state).bind(4, state).bind(5, json::canonical(context));
      event.bind(6, t).run();
      group.reset();
      group.bind(1, k).bind(2, id).run();
      ++f->revision;
    }
    db.prepare("INSERT INTO history_heads VALUES('p',?)").bind(1, history).run();
    tx.commit();
  }
  db.prepare("UPDATE projects SET revision=? WHERE id='p'").bind(1, f->revision).run();
  return f;
}

Fixture& fixture(int photos, int history) {
  std::unique_ptr<Fixture>& f = fixtures()[{photos, history}];
  if (!f) f = make_fixture(photos, history);
  return *f;
}

struct Sample {
  double ms;
  std::int64_t held;
  std::size_t reply_bytes;
};

void report(benchmark::State& state, std::vector<Sample>& samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  const Sample& median = samples[samples.size() / 2];
  state.counters["median_ms"] = median.ms;
  state.counters["max_ms"] = samples.back().ms;
  std::int64_t held = 0;
  for (const Sample& s : samples) held = std::max(held, s.held);
  state.counters["heap_held_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["reply_MiB"] = static_cast<double>(median.reply_bytes) / (1 << 20);
}

template <class Call>
Sample measure(Call&& call) {
  const std::int64_t before = g_live.load();
  g_peak.store(before);
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t bytes = call();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), g_peak.load() - before, bytes};
}

// One SetPhotoRating per iteration, changing the rating each time; the reply is written as text as
// the command layer writes it.
void BM_SetPhotoRating(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const bool compact = state.range(2) != 0;
  NoEvents events;
  std::vector<Sample> samples;
  for (auto _ : state) {
    ++f.serial;
    pipeline::GuiCommandRequest r;
    r.command_id = "bench-" + std::to_string(f.serial) + "-" + base::uuid_v4();
    r.project_id = "p";
    r.expected_project_revision = f.revision;
    r.idempotency_key = "key-" + r.command_id;
    // A new rating every time, so every call changes the project.
    const std::size_t photo = static_cast<std::size_t>(f.serial) % f.photos.size();
    r.command = pipeline::SetPhotoRating{{f.photos[photo]}, 1 + (f.serial / static_cast<int>(f.photos.size()) + f.serial) % 5};
    samples.push_back(measure([&] {
      json::Ordered reply = pipeline::execute_gui_command(f.backend.store, events, r, compact);
      if (reply["ok"] != true) state.SkipWithError(json::write(reply["error"]).c_str());
      f.revision = reply["revision"].get<std::int64_t>();
      return json::write(reply).size();
    }));
  }
  report(state, samples);
}
// photos, history entries, compact
BENCHMARK(BM_SetPhotoRating)->Args({100, 0, 0})->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPhotoRating)->Args({100, 0, 1})->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPhotoRating)->Args({10000, 0, 0})->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPhotoRating)->Args({10000, 100, 0})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPhotoRating)->Args({10000, 1000, 0})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetPhotoRating)->Args({10000, 1000, 1})->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GetProjectCompact(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<Sample> samples;
  for (auto _ : state)
    samples.push_back(measure([&] { return store::to_text(shell::get_project(f.backend, "p", true)).size(); }));
  report(state, samples);
}
BENCHMARK(BM_GetProjectCompact)->Args({100, 0})->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetProjectCompact)->Args({10000, 1000})->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtures().clear();
  return 0;
}
