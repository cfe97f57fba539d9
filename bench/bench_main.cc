// The entry point of every benchmark group: each group defines Register().
#include "bench/bench_rows.h"

int main(int argc, char** argv) {
  vk::bench::Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
