#pragma once
// The `main` of a benchmark whose figures count for the application: the heap settings of the
// application's and the harness's start (`base::use_one_heap`, before any thread starts), then
// the benchmarks asked for.
#include <benchmark/benchmark.h>

#include "base/heap.h"

namespace halvesta::bench {

inline int run_under_application_heap(int argc, char** argv) {
  base::use_one_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace halvesta::bench
