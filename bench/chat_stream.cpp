// The streamed chat answer through the command table as the page calls it: "agent_chat_stream"
// against a loopback stand-in of the cloud whose stream endpoint sends 2 MiB of 20,000 delta
// frames in 1 KiB pieces, each delta forwarded to the "onDelta" channel. Beside each call, the
// same bytes are read from the same endpoint without framing (the HTTP client alone). Reported:
// medians of both, their ratio, and the time from the piece that completes a delta's line being
// written by the server to that delta's channel message (median and 99th percentile).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/runtime.h"
#include "base/uuid.h"
#include "platform/asset_scope.h"
#include "platform/queued_dialogs.h"
#include "providers/hosted_stream.h"
#include "shell/backend.h"
#include "shell/commands.h"

using namespace halvesta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFrames = 20'000;
constexpr std::size_t kStreamBytes = 2 * 1024 * 1024;
constexpr std::size_t kPiece = 1024;
constexpr const char* kRequestId = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";

class MemoryKeyring : public cloud::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(service);
    return it == items_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void write(const std::string& service, const std::string& text) override {
    std::lock_guard lock(mu_);
    items_[service] = text;
  }
  void remove(const std::string& service) override {
    std::lock_guard lock(mu_);
    items_.erase(service);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// Channel messages timed as they are handed to the page.
class TimedSink : public platform::EventSink {
 public:
  void emit(std::string_view, const json::Value&) override {}
  void channel(std::string_view, std::uint64_t, const json::Value&) override {
    if (count < at.size()) at[count] = Clock::now();
    ++count;
  }
  std::vector<Clock::time_point> at = std::vector<Clock::time_point>(kFrames);
  std::size_t count = 0;
};

class NoBrowser : public platform::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

// The stream body: 20,000 delta frames padded to 2 MiB in all, then the final reply; and for each
// delta the index of the piece that holds its line end.
struct StreamBody {
  std::string bytes;
  std::vector<std::size_t> piece_of_delta;
  StreamBody() {
    const std::string done = "data: {\"reply\":{\"model\":\"deepseek-flash\",\"output\":[{\"content\":[{\"text\":"
                             "\"黄金时刻\",\"type\":\"output_text\"}],\"type\":\"message\"}],\"status\":\"completed\"},"
                             "\"type\":\"done\"}\n";
    const std::size_t per_frame = (kStreamBytes - done.size()) / kFrames;
    const std::string frame_head = "data: {\"text\":\"", frame_tail = "\",\"type\":\"delta\"}\n";
    const std::size_t text = per_frame - frame_head.size() - frame_tail.size();
    for (std::size_t i = 0; i < kFrames; ++i) {
      bytes += frame_head;
      bytes += std::string(text, static_cast<char>('a' + i % 26));
      bytes += frame_tail;
      piece_of_delta.push_back((bytes.size() - 1) / kPiece);
    }
    bytes.append(kStreamBytes - done.size() - bytes.size(), '\n');  // blank lines, ignored
    bytes += done;
  }
};

struct StandIn {
  StreamBody body;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::vector<Clock::time_point> written;  // by piece, for the last stream sent
  std::mutex mu;

  StandIn() {
    server.Get("/api/v2/auth/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"u-1","email":"ana@example.com","name":"Ana","avatar":null})", "application/json");
    });
    server.Get("/api/v2/ai/account", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"policy":"deepseek-flash-v1","enabled":true,"verified":true,"available":100})", "application/json");
    });
    server.Post("/api/v2/ai/deepseek-flash-v1/responses/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
        std::vector<Clock::time_point> times;
        times.reserve(body.bytes.size() / kPiece + 1);
        for (std::size_t at = 0; at < body.bytes.size(); at += kPiece) {
          times.push_back(Clock::now());
          if (!sink.write(body.bytes.data() + at, std::min(kPiece, body.bytes.size() - at))) return false;
        }
        sink.done();
        std::lock_guard lock(mu);
        written = std::move(times);
        return true;
      });
    });
    // Each piece leaves at once, as a service's stream would send it.
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct Bench {
  StandIn cloud_side;
  fs::path root = fs::temp_directory_path() / ("halvesta-bench-chat-" + base::uuid_v4());
  std::shared_ptr<cloud::CloudAuth> cloud;
  std::unique_ptr<shell::Backend> backend;
  TimedSink sink;
  platform::QueuedDialogs dialogs;
  NoBrowser browser;
  platform::AssetScope assets;
  base::WorkerPool runtime{4};
  std::unique_ptr<shell::AppHandle> app;
  std::unique_ptr<shell::CommandTable> table;
  std::string token = std::string(64, 'b');

  Bench() {
    fs::create_directories(root);
    cloud = cloud::CloudAuth::create(cloud_side.origin(), "app.bench", std::make_shared<MemoryKeyring>());
    cloud::Record record;
    record.session = cloud::Session{token, cloud::CloudUser{"u-1", "ana@example.com", "Ana", std::nullopt}};
    cloud->save(record);
    store::Store store = store::Store::open(root / store::kDatabaseFileName);
    agent::engine::AgentEngine engine = agent::engine::AgentEngine::hosted(store, cloud);
    backend = std::make_unique<shell::Backend>(shell::Backend{cloud, std::move(engine), std::move(store), root / "cache"});
    app = std::make_unique<shell::AppHandle>(shell::AppHandle{sink, dialogs, browser, assets});
    table = std::make_unique<shell::CommandTable>(*backend, *app, runtime);
  }
  ~Bench() {
    table.reset();
    fs::remove_all(root);
  }

  // One "agent_chat_stream" call; its wall time in ms.
  double framed() {
    sink.count = 0;
    const json::Value args = {{"turns", json::Value::array({{{"role", "user"}, {"content", "什么是黄金时刻？"}}})},
                              {"requestId", kRequestId},
                              {"onDelta", {{"__halvestaChannel", 1}}}};
    std::promise<shell::CommandReply> done;
    const auto start = Clock::now();
    table->dispatch("agent_chat_stream", args, [&](shell::CommandReply r) { done.set_value(std::move(r)); });
    const shell::CommandReply reply = done.get_future().get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply.ok || sink.count != kFrames) throw std::runtime_error("the stream failed: " + reply.json_text());
    return ms;
  }
  // The same request's bytes read by the HTTP client alone; its wall time in ms.
  double plain() {
    static const base::http::Client client;
    base::http::Request req{cloud_side.origin() + "/api/v2/ai/deepseek-flash-v1/responses/stream", "{}", {},
                            std::chrono::milliseconds(0)};
    req.headers.push_back({"Authorization", "Bearer " + token});
    std::size_t bytes = 0;
    const auto start = Clock::now();
    client.stream(req, [&](std::string_view chunk) {
      bytes += chunk.size();
      return true;
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (bytes != kStreamBytes) throw std::runtime_error("the plain read was short");
    return ms;
  }
  // Piece written → channel message, per delta of the last framed call, in ms.
  std::vector<double> latencies() {
    std::lock_guard lock(cloud_side.mu);
    std::vector<double> out;
    for (std::size_t i = 0; i < kFrames; ++i)
      out.push_back(std::chrono::duration<double, std::milli>(
                        sink.at[i] - cloud_side.written.at(cloud_side.body.piece_of_delta[i]))
                        .count());
    return out;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_StreamThroughCommandTable(benchmark::State& state) {
  Bench b;
  b.framed();  // the bearer check and the account answer come once, before the timed calls
  b.plain();
  std::vector<double> framed, plain, delta_median, delta_p99;
  for (auto _ : state) {
    framed.push_back(b.framed());
    const std::vector<double> l = b.latencies();
    delta_median.push_back(median(l));
    delta_p99.push_back(percentile(l, 0.99));
    plain.push_back(b.plain());
  }
  state.counters["framed_ms"] = median(framed);
  state.counters["plain_ms"] = median(plain);
  state.counters["ratio"] = median(framed) / median(plain);
  state.counters["delta_median_ms"] = median(delta_median);
  state.counters["delta_p99_ms"] = median(delta_p99);
}

// The framing alone over the body in memory, in 1 KiB pieces: the inner cost per call.
void BM_FramingInMemory(benchmark::State& state) {
  const StreamBody body;
  std::size_t deltas = 0;
  for (auto _ : state) {
    agent::providers::hosted_stream::LineFramer framer;
    std::optional<json::Value> reply;
    const auto on_delta = [&](const std::string&) { ++deltas; };
    for (std::size_t at = 0; at < body.bytes.size(); at += kPiece)
      framer.push(std::string_view(body.bytes).substr(at, kPiece), [&](std::string_view line) {
        agent::providers::hosted_stream::handle_line(line, kRequestId, on_delta, reply);
      });
    benchmark::DoNotOptimize(reply);
  }
  if (deltas != kFrames * state.iterations()) state.SkipWithError("deltas lost");
}

}  // namespace

BENCHMARK(BM_FramingInMemory)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamThroughCommandTable)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
