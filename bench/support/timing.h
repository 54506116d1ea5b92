#pragma once
// Timing helpers the benchmarks share: wall and calling-thread CPU time, medians, and a call timed
// against a reference read in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace halvesta::bench {

// CPU time of the calling thread: a figure the machine's other load does not stretch.
inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Timed {
  double wall = 0, cpu = 0;
};

// `work` run once on this thread, timed.
template <typename Work>
Timed timed(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = thread_cpu_ms();
  work();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          thread_cpu_ms() - cpu};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Calls against the reference read taken beside each: medians of both, wall and CPU, their ratios
// and how far the call goes beyond the read.
struct AgainstRead {
  std::vector<double> calls, calls_cpu, reads, reads_cpu;
  void add(const Timed& call, const Timed& read) {
    calls.push_back(call.wall);
    calls_cpu.push_back(call.cpu);
    reads.push_back(read.wall);
    reads_cpu.push_back(read.cpu);
  }
  void report(benchmark::State& state) const {
    state.counters["median_ms"] = median(calls);
    state.counters["layout_median_ms"] = median(reads);
    state.counters["ratio"] = median(calls) / median(reads);
    state.counters["beyond_read_ms"] = median(calls) - median(reads);
    state.counters["cpu_median_ms"] = median(calls_cpu);
    state.counters["cpu_layout_median_ms"] = median(reads_cpu);
    state.counters["cpu_ratio"] = median(calls_cpu) / median(reads_cpu);
  }
};

}  // namespace halvesta::bench
