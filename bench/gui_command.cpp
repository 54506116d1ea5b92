// The formal command path and the project reads on projects of growing size: "execute_gui_command"
// SetPhotoRating (compact reply and whole receipt), "get_project" compact and "list_projects"
// compact, each through the command's text body in process and, as the page calls them, through
// `halvesta-headless` JSON lines (timed from the line sent to the reply line read).
//
// Fixtures are written the way the application leaves them: every photo imported with its system
// audit event (through `internal_event`), and the formal history as the command transaction
// writes it: per entry an audit row whose states before and after are the project's whole edit
// state, a history row carrying the same two texts, and an undo group. Only the stored receipt of
// those history rows is shortened, since no measured command reads it.
//
// Each benchmark reports the median time of its calls and two memory figures per call: the peak
// of C++ heap bytes held above what was live before the call, and the size of the reply as text;
// the ratios the targets are judged by, the store and log bytes per command, and the temporary
// disk the fixtures take.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/digest.h"
#include "base/heap.h"
#include "base/uuid.h"
#include "pipeline/command_audit.h"
#include "pipeline/command_handler.h"
#include "store/edit_state.h"
#include "shell/backend.h"
#include "shell/lib.h"
#include "shell/project_commands.h"
#include "support/harness_path.h"
#include "platform/paths.h"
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


// ---- the harness as the page's peer: JSON lines in, reply lines out ----

// `halvesta-headless` on a data home written beforehand; replies are read in large chunks (into a
// buffer of their own, so nothing is cleared for a read) and only the reply line of the call
// waited for is kept.
class Harness {
 public:
  explicit Harness(const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 2);
      ::close(in[1]);
      ::close(out[0]);
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      // One heap, as the harness's own start sets it on the main line (base::use_one_heap).
      setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=1", 1);
      execl(bench::headless_path(), bench::headless_path(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Harness() {
    ::close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    ::close(out_);
  }
  void send(const std::string& line) {
    std::string all = line + "\n";
    for (std::size_t at = 0; at < all.size();) {
      const ssize_t n = ::write(in_, all.data() + at, all.size() - at);
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
  }
  // The reply line of call `id` (other lines skipped).
  std::string reply(std::int64_t id) {
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      const std::size_t nl = buffer_.find('\n', scanned_);
      if (nl == std::string::npos) {
        scanned_ = buffer_.size();
        const ssize_t n = ::read(out_, chunk_.data(), chunk_.size());
        if (n <= 0) std::abort();
        buffer_.append(chunk_.data(), static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (line.starts_with(prefix)) return line;
    }
  }
  std::string call(std::int64_t id, const std::string& cmd, const std::string& args) {
    send("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    return reply(id);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<char> chunk_ = std::vector<char>(4 << 20);
  std::size_t scanned_ = 0;
};

// ---- fixtures ----

shell::Backend backend_over(const std::filesystem::path& root) {
  store::Store store = store::Store::open(root / store::kDatabaseFileName);
  auto cloud = cloud::CloudAuth::create(cloud::kOfficialOrigin, "app.corvalen.halvesta.studio");
  agent::engine::AgentEngine engine = agent::engine::AgentEngine::hosted(store, cloud);
  return shell::Backend{std::move(cloud), std::move(engine), std::move(store), root / "cache"};
}

std::int64_t bytes_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// A data home whose data root holds the store, as the harness finds it.
struct Fixture {
  Fixture() : home(std::filesystem::temp_directory_path() / ("halvesta-bench-" + base::uuid_v4())) {
    std::filesystem::create_directories(root() / "cache");
  }
  ~Fixture() {
    close();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  std::filesystem::path root() const {
    return home / std::string(platform::kApplicationIdentifier) / "Corvalen";
  }
  shell::Backend& backend() {
    if (!open) open.emplace(backend_over(root()));
    return *open;
  }
  // The harness opens the same file: the process's own store is closed meanwhile.
  void close() {
    if (open) open->store.close();
    open.reset();
  }
  std::int64_t store_bytes() const { return bytes_of(root() / store::kDatabaseFileName); }
  std::int64_t log_bytes() const { return bytes_of(root() / (std::string(store::kDatabaseFileName) + "-wal")); }

  std::filesystem::path home;
  std::optional<shell::Backend> open;
  std::map<std::string, std::vector<std::string>> photos;  // by project
  std::map<std::string, std::int64_t> revision;
  int history = 0;  // formal history entries of project "p"
  int serial = 0;
};

std::int64_t g_disk_peak = 0;
void note_disk(const Fixture& f) { g_disk_peak = std::max(g_disk_peak, f.store_bytes() + f.log_bytes()); }

// A project with `photo_count` photos, each imported with its system audit event.
void add_project(Fixture& f, const std::string& project, int photo_count) {
  store::Lease db = f.backend().store.lease();
  store::Transaction tx(db);
  const std::string t = store::timestamp();
  db.prepare("INSERT INTO projects(id,title,brief,created_at,updated_at) VALUES(?,'基准项目','',?,?)")
      .bind(1, project)
      .bind(2, t)
      .bind(3, t)
      .run();
  auto photo = db.prepare(
      "INSERT INTO photos(id,project_id,import_index,original_path,filename,file_size,content_sha256,width,height,"
      "thumbnail_path,preview_path,created_at) VALUES(?,?,?,?,?,24000000,?,6000,4000,?,?,?)");
  auto decision = db.prepare("INSERT INTO photo_decisions(project_id,photo_id,updated_at) VALUES(?,?,?)");
  std::int64_t revision = 1;
  for (int i = 1; i <= photo_count; ++i) {
    const std::string id = base::uuid_v4();
    const std::string digest = base::sha256_hex(id);
    const std::string original = "/home/photographer/Pictures/2026/IMG_" + std::to_string(10000 + i) + ".CR3";
    photo.reset();
    photo.bind(1, id).bind(2, project).bind(3, i).bind(4, original).bind(5, "IMG_" + std::to_string(10000 + i) + ".CR3");
    photo.bind(6, digest).bind(7, "/cache/" + digest + "-320.jpg").bind(8, "/cache/" + digest + "-1400.jpg");
    photo.bind(9, t).run();
    decision.reset();
    decision.bind(1, project).bind(2, id).bind(3, t).run();
    pipeline::internal_event(db, project, "import", nullptr,
                             {{"hash", digest}, {"index", i}, {"originalPath", original}, {"photoId", id}},
                             "system_import", id, revision);
    ++revision;
    f.photos[project].push_back(id);
  }
  db.prepare("UPDATE projects SET revision=? WHERE id=?").bind(1, revision).bind(2, project).run();
  tx.commit();
  f.revision[project] = revision;
}

// Formal history of project "p" up to `total` entries, as the command transaction writes it: an
// audit row whose states before and after are the whole edit state, a history row carrying the
// same two texts, and an undo group (only the stored receipt is shortened: no measured command
// reads it).
void grow_history(Fixture& f, int total) {
  if (f.history >= total) return;
  store::Lease db = f.backend().store.lease();
  store::Transaction tx(db);
  const std::string state = encode(store::capture(db, "p"));
  auto audit = db.prepare(
      "INSERT INTO command_events VALUES(?,'p',?,?,?,'human','gui_direct','SetPhotoRating',?,NULL,NULL,?,?,?,?,?,?,?)");
  auto event = db.prepare("INSERT INTO decision_events VALUES(?,'p',?,'user','rating',?,?,NULL,?,?)");
  auto group = db.prepare("INSERT INTO command_history(project_id,position,group_id) VALUES('p',?,?)");
  std::int64_t cursor = 0;
  {
    auto st = db.prepare("SELECT cursor FROM history_heads WHERE project_id='p'");
    if (st.step()) cursor = st.int64_at(0);
  }
  db.prepare("DELETE FROM command_history WHERE project_id='p' AND position>?").bind(1, cursor).run();
  std::int64_t& revision = f.revision["p"];
  const auto& photos = f.photos["p"];
  for (int k = f.history + 1; k <= total; ++k) {
    const std::string id = base::uuid_v4();
    const std::string photo = photos[static_cast<std::size_t>(k) % photos.size()];
    const json::Value command = {{"photoIds", {photo}}, {"rating", k % 6}, {"type", "SetPhotoRating"}};
    const std::string t = store::timestamp();
    audit.reset();
    audit.bind(1, id).bind(2, "cmd-" + id).bind(3, "key-" + id).bind(4, base::sha256_hex(id));
    audit.bind(5, json::canonical(command)).bind(6, id).bind(7, state).bind(8, state);
    audit.bind(9, R"({"changed":true})").bind(10, revision).bind(11, revision + 1).bind(12, t).run();
    const json::Value context = {{"causationId", nullptr}, {"commandId", "cmd-" + id}, {"compensatesGroupId", nullptr},
                                 {"compensation", false}, {"revision", revision + 1}, {"source", "gui_direct"}};
    event.reset();
    event.bind(1, base::uuid_v4()).bind(2, photo).bind(3, state).bind(4, state).bind(5, json::canonical(context));
    event.bind(6, t).run();
    group.reset();
    group.bind(1, ++cursor).bind(2, id).run();
    ++revision;
  }
  db.prepare("INSERT INTO history_heads VALUES('p',?) ON CONFLICT(project_id) DO UPDATE SET cursor=excluded.cursor")
      .bind(1, cursor)
      .run();
  db.prepare("UPDATE projects SET revision=? WHERE id='p'").bind(1, revision).run();
  tx.commit();
  f.history = total;
}

std::map<std::string, std::unique_ptr<Fixture>>& fixtures() {
  static std::map<std::string, std::unique_ptr<Fixture>> made;
  return made;
}

// "small": project "p" of 100 photos; "large": project "p" of 10,000 photos; "list": ten
// projects of 2,000 photos each; "empty": nothing (the harness seeds its demo on each).
Fixture& fixture(const std::string& name) {
  std::unique_ptr<Fixture>& f = fixtures()[name];
  if (!f) {
    f = std::make_unique<Fixture>();
    if (name == "small") add_project(*f, "p", 100);
    if (name == "large") add_project(*f, "p", 10000);
    if (name == "list")
      for (int i = 0; i < 10; ++i) add_project(*f, "list-" + std::to_string(i), 2000);
    note_disk(*f);
  }
  return *f;
}

// ---- measuring ----

struct Sample {
  double ms;
  std::int64_t held;
  std::size_t reply_bytes;
};

std::map<std::string, double> g_medians;

double report(benchmark::State& state, std::vector<Sample>& samples, const std::string& key = {}) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  const Sample& median = samples[samples.size() / 2];
  state.counters["median_ms"] = median.ms;
  state.counters["max_ms"] = samples.back().ms;
  std::int64_t held = 0;
  for (const Sample& s : samples) held = std::max(held, s.held);
  state.counters["heap_held_MiB"] = static_cast<double>(held) / (1 << 20);
  state.counters["reply_MiB"] = static_cast<double>(median.reply_bytes) / (1 << 20);
  if (!key.empty()) g_medians[key] = median.ms;
  return median.ms;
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

// The next rating request for project "p": a new rating every time, so every call changes it.
pipeline::GuiCommandRequest next_rating(Fixture& f) {
  ++f.serial;
  pipeline::GuiCommandRequest r;
  r.command_id = "bench-" + std::to_string(f.serial) + "-" + base::uuid_v4();
  r.project_id = "p";
  r.expected_project_revision = f.revision["p"];
  r.idempotency_key = "key-" + r.command_id;
  const auto& photos = f.photos["p"];
  const int n = static_cast<int>(photos.size());
  r.command = pipeline::SetPhotoRating{{photos[static_cast<std::size_t>(f.serial % n)]}, 1 + (f.serial / n + f.serial) % 5};
  return r;
}

// The envelope's own revision: its last "revision" member.
std::int64_t reply_revision(std::string_view reply) {
  const std::size_t at = reply.rfind("\"revision\":");
  const bool ok = reply.starts_with(R"({"ok":true)") || reply.find(R"("resolve":{"ok":true)") != std::string_view::npos;
  if (at == std::string_view::npos || !ok) return -1;
  return std::atoll(reply.data() + at + 11);
}

// One SetPhotoRating per iteration through the command's text body, after history grown to
// `history` entries.
void rating(benchmark::State& state, const std::string& name, int history, bool compact, const std::string& key) {
  Fixture& f = fixture(name);
  grow_history(f, history);
  NoEvents events;
  // Unmeasured first calls: the view is kept and a log left by the fixture's writing is copied back.
  for (int i = 0; i < 3; ++i) {
    const std::string reply = pipeline::execute_gui_command_text(f.backend().store, events, next_rating(f), compact);
    f.revision["p"] = reply_revision(reply);
    ++f.history;
  }
  std::vector<Sample> samples;
  const std::int64_t store_before = f.store_bytes();
  int commands = 0;
  for (auto _ : state) {
    const pipeline::GuiCommandRequest r = next_rating(f);
    samples.push_back(measure([&] {
      const std::string reply = pipeline::execute_gui_command_text(f.backend().store, events, r, compact);
      f.revision["p"] = reply_revision(reply);
      if (f.revision["p"] < 0) state.SkipWithError(reply.substr(0, 300).c_str());
      return reply.size();
    }));
    ++commands;
    ++f.history;
  }
  report(state, samples, key);
  state.counters["history"] = f.history;
  state.counters["store_MB_per_command"] = static_cast<double>(f.store_bytes() - store_before) / 1e6 / commands;
  state.counters["log_MiB_after"] = static_cast<double>(f.log_bytes()) / (1 << 20);
  if (key.starts_with("rating_1000") && g_medians.contains("rating_0"))
    state.counters["ratio_to_no_history"] = g_medians[key] / g_medians["rating_0"];
  note_disk(f);
}

// The same through the harness as the page calls it; the harness starts on the store first.
void harness_rating(benchmark::State& state, int history, const std::string& key) {
  Fixture& f = fixture("large");
  grow_history(f, history);
  f.close();
  Harness h(f.home);
  std::int64_t id = 0;
  h.call(++id, "get_project", R"({"projectId":"p","compact":true})");  // warm, as the page opens the project
  std::this_thread::sleep_for(std::chrono::seconds(3));                // start-up's background work ends
  auto request_args = [&] {
    return "{\"request\":" + json::canonical(pipeline::to_json(next_rating(f))) + ",\"compact\":true}";
  };
  for (int i = 0; i < 3; ++i) {  // unmeasured first calls, as in process
    f.revision["p"] = reply_revision(h.call(++id, "execute_gui_command", request_args()));
    ++f.history;
  }
  std::vector<Sample> samples;
  for (auto _ : state) {
    const std::string args = request_args();
    samples.push_back(measure([&] {
      const std::string reply = h.call(++id, "execute_gui_command", args);
      f.revision["p"] = reply_revision(reply);
      if (f.revision["p"] < 0) state.SkipWithError(reply.substr(0, 300).c_str());
      return reply.size();
    }));
    ++f.history;
  }
  report(state, samples, key);
  state.counters["history"] = f.history;
  if (key == "harness_rating_1000" && g_medians.contains("harness_rating_0"))
    state.counters["ratio_to_no_history"] = g_medians[key] / g_medians["harness_rating_0"];
}

void get_project(benchmark::State& state) {
  Fixture& f = fixture("large");
  grow_history(f, 1000);
  std::vector<Sample> samples;
  for (auto _ : state)
    samples.push_back(measure([&] { return shell::get_project_text(f.backend(), "p", true).size(); }));
  report(state, samples);
  state.counters["history"] = f.history;
}

void harness_get_project(benchmark::State& state) {
  Fixture& f = fixture("large");
  grow_history(f, 1000);
  f.close();
  Harness h(f.home);
  std::int64_t id = 0;
  h.call(++id, "get_project", R"({"projectId":"p","compact":true})");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<Sample> samples;
  for (auto _ : state)
    samples.push_back(measure([&] { return h.call(++id, "get_project", R"({"projectId":"p","compact":true})").size(); }));
  report(state, samples);
}

// The whole receipt at 10,000 photos and 1,000 entries: the peak heap against its bound of
// 1.3 × the reply + 64 MiB.
void full_receipt(benchmark::State& state) {
  Fixture& f = fixture("large");
  grow_history(f, 1000);
  NoEvents events;
  std::vector<Sample> samples;
  for (auto _ : state) {
    const pipeline::GuiCommandRequest r = next_rating(f);
    samples.push_back(measure([&] {
      const std::string reply = pipeline::execute_gui_command_text(f.backend().store, events, r, false);
      f.revision["p"] = reply_revision(reply);
      if (f.revision["p"] < 0) state.SkipWithError(reply.substr(0, 300).c_str());
      return reply.size();
    }));
    ++f.history;
  }
  report(state, samples);
  std::int64_t held = 0;
  for (const Sample& s : samples) held = std::max(held, s.held);
  state.counters["heap_over_bound"] =
      static_cast<double>(held) / (1.3 * static_cast<double>(samples[0].reply_bytes) + 64.0 * (1 << 20));
  note_disk(f);
}

void list_projects(benchmark::State& state) {
  Fixture& f = fixture("list");
  std::vector<Sample> samples;
  for (auto _ : state)
    samples.push_back(measure([&] { return shell::list_projects_text(f.backend(), false, true).size(); }));
  report(state, samples);
}

// Start-up to the first "list_projects" reply through the harness, on the ten projects against
// an empty data root (a new one each time: the harness seeds its demo there), then the list's
// median through the harness.
void harness_list_projects(benchmark::State& state) {
  Fixture& f = fixture("list");
  f.close();
  std::vector<double> empty_ms, full_ms;
  auto start_up = [](const std::filesystem::path& home) {
    const auto t0 = std::chrono::steady_clock::now();
    Harness h(home);
    h.call(1, "list_projects", R"({"compact":true})");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < 3; ++i) {
    Fixture empty;
    empty_ms.push_back(start_up(empty.home));
    full_ms.push_back(start_up(f.home));
  }
  std::sort(empty_ms.begin(), empty_ms.end());
  std::sort(full_ms.begin(), full_ms.end());
  Harness h(f.home);
  std::int64_t id = 0;
  h.call(++id, "list_projects", R"({"compact":true})");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<Sample> samples;
  for (auto _ : state)
    samples.push_back(measure([&] { return h.call(++id, "list_projects", R"({"compact":true})").size(); }));
  report(state, samples);
  state.counters["start_up_empty_ms"] = empty_ms[1];
  state.counters["start_up_listed_ms"] = full_ms[1];
  state.counters["start_up_ratio"] = full_ms[1] / empty_ms[1];
}

}  // namespace

int main(int argc, char** argv) {
  base::use_one_heap();  // the heap settings the harness and the application start with
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using benchmark::RegisterBenchmark;
  auto ms = [](benchmark::internal::Benchmark* b, int n) { b->Iterations(n)->Unit(benchmark::kMillisecond); };
  // In this order: the 10,000-photo history grows from 0 to 100 to 1,000 entries along the run.
  ms(RegisterBenchmark("SetPhotoRating/100 photos/full receipt",
                       [](benchmark::State& s) { rating(s, "small", 0, false, ""); }), 200);
  ms(RegisterBenchmark("SetPhotoRating/100 photos/compact",
                       [](benchmark::State& s) { rating(s, "small", 0, true, ""); }), 200);
  ms(RegisterBenchmark("SetPhotoRating/10000 photos/0 entries/compact",
                       [](benchmark::State& s) { rating(s, "large", 0, true, "rating_0"); }), 20);
  ms(RegisterBenchmark("Harness SetPhotoRating/10000 photos/0 entries/compact",
                       [](benchmark::State& s) { harness_rating(s, 0, "harness_rating_0"); }), 20);
  ms(RegisterBenchmark("SetPhotoRating/10000 photos/100 entries/compact",
                       [](benchmark::State& s) { rating(s, "large", 100, true, "rating_100"); }), 20);
  ms(RegisterBenchmark("SetPhotoRating/10000 photos/1000 entries/compact",
                       [](benchmark::State& s) { rating(s, "large", 1000, true, "rating_1000"); }), 20);
  ms(RegisterBenchmark("Harness SetPhotoRating/10000 photos/1000 entries/compact",
                       [](benchmark::State& s) { harness_rating(s, 1000, "harness_rating_1000"); }), 20);
  ms(RegisterBenchmark("get_project compact/10000 photos/1000 entries", get_project), 20);
  ms(RegisterBenchmark("Harness get_project compact/10000 photos/1000 entries", harness_get_project), 20);
  ms(RegisterBenchmark("SetPhotoRating/10000 photos/1000 entries/full receipt", full_receipt), 2);
  ms(RegisterBenchmark("list_projects compact/10 x 2000 photos", list_projects), 20);
  ms(RegisterBenchmark("Harness list_projects compact/10 x 2000 photos", harness_list_projects), 20);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("temporary disk at the peak: %.2f GB\n", static_cast<double>(g_disk_peak) / 1e9);
  fixtures().clear();
  return 0;
}
