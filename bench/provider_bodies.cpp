// A model round's request body for a protocol of 400 messages (200 calls, 200 stored results of
// about 10 KB each: some 2 MB), built from the round's request and written compact as the round
// sends it, beside the canonical writer writing the finished body value once. Side by side in one loop, medians of
// 30; one benchmark per vendor body (Responses, Anthropic Messages, Gemini).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "providers/anthropic.h"
#include "providers/gemini.h"
#include "providers/responses.h"
#include "support/application_main.h"

using namespace halvesta;
using agent::providers::ModelTurnRequest;

namespace {

ModelTurnRequest big_request() {
  ModelTurnRequest r;
  r.task.id = "task-1";
  r.task.projectId = "project-1";
  r.task.goal = "挑出 12 张适合做画册开篇的照片";
  r.task.targetCount = 12;
  r.task.budget.maxOutputTokens = 4000;
  r.layers = {{"system", std::string(6000, 's')}, {"project", {{"title", "第一次散步"}, {"scope_count", 500}}}};
  for (int i = 0; i < 200; ++i) {
    const std::string id = "call-" + std::to_string(i);
    r.protocol.push_back({"model", {{"calls", json::Value::array({{{"callId", id}, {"name", "list_photos"},
                                                                   {"args", {{"project_id", "project-1"}, {"limit", 100}}}}})}}});
    json::Value photos = json::Value::array();
    for (int p = 0; p < 50; ++p)
      photos.push_back({{"id", "photo-" + std::to_string(i * 50 + p)},
                        {"name", "IMG_" + std::to_string(1000 + p) + ".jpg"},
                        {"rating", p % 6},
                        {"status", "undecided"},
                        {"note", "人工备注：逆光，人物在画面右侧 \"留白\""},
                        {"width", 6000},
                        {"height", 4000}});
    r.protocol.push_back({"tool", {{"name", "list_photos"},
                                   {"result", {{"callId", id}, {"ok", true}, {"result", {{"photos", photos}}},
                                               {"error", nullptr}, {"observationRefs", json::Value::array()},
                                               {"durationMs", 3}, {"billingEstimate", nullptr}}}}});
  }
  r.tool_specs = json::Value::array();
  return r;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `round_text` writes what the round sends; `turn_body` is the same body as a value.
void side_by_side(benchmark::State& state, const std::function<std::string(const ModelTurnRequest&)>& round_text,
                  const std::function<json::Value(const ModelTurnRequest&)>& turn_body) {
  const ModelTurnRequest request = big_request();
  const json::Value body = turn_body(request);
  const std::size_t bytes = json::canonical(body).size();
  if (round_text(request) != json::canonical(body)) state.SkipWithError("the round's text differs from its body");
  for (auto _ : state) {
    std::vector<double> built, written;
    for (int i = 0; i < 30; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      std::string a = round_text(request);
      auto t1 = std::chrono::steady_clock::now();
      std::string b = json::canonical(body);
      auto t2 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      built.push_back(ms(t1 - t0));
      written.push_back(ms(t2 - t1));
    }
    state.counters["build_and_write_ms"] = median(built);
    state.counters["write_once_ms"] = median(written);
    state.counters["ratio"] = median(built) / median(written);
    state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
  }
}

namespace providers = agent::providers;

void BM_ResponsesBody(benchmark::State& state) {
  side_by_side(
      state, [](const ModelTurnRequest& r) { return providers::responses::turn_text("m", r); },
      [](const ModelTurnRequest& r) { return providers::responses::turn_body("m", r); });
}
void BM_AnthropicBody(benchmark::State& state) {
  side_by_side(
      state, [](const ModelTurnRequest& r) { return providers::anthropic::turn_text("m", r); },
      [](const ModelTurnRequest& r) { return providers::anthropic::turn_body("m", r); });
}
void BM_GeminiBody(benchmark::State& state) {
  side_by_side(
      state, [](const ModelTurnRequest& r) { return providers::gemini::turn_text("m", r); },
      [](const ModelTurnRequest& r) { return providers::gemini::turn_body("m", r); });
}

BENCHMARK(BM_ResponsesBody)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicBody)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiBody)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The heap settings of the application's and the harness's start, under which rounds are built.
int main(int argc, char** argv) { return halvesta::bench::run_under_application_heap(argc, argv); }
