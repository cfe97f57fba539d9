// How a benchmark binary describes its table to scripts/bench.
//
// A group is one binary. Each of its benchmarks is either a baseline or a row
// (names must not contain "/", which Google Benchmark uses for suffixes):
//  - `baseline:<key>`, labelled with the text shown in the table's baseline
//    column;
//  - `row:<text>`, labelled `baseline=<key>,aim=<max ratio>`: its ratio is its
//    median time divided by the median time of baseline <key> from the same
//    run.
//  - `row:<text>` labelled `baseline=<key>,aim=<min ratio>,ratio=baseline/row`
//    (or `aim=report`): its ratio is the baseline's median time divided by
//    its own, how many times faster than the baseline the row is, and the
//    aim is the least ratio wanted.
// A benchmark that does several operations per iteration sets the counter
// `ops` (operations per iteration) so the table can show time per operation.
// The ratio itself is taken on iteration times, so row and baseline must do
// the same number of operations per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vk::bench {

// Registers the group's rows and baselines; defined once per group binary and
// called by the shared main (bench_main.cc).
void Register();

using BenchFn = std::function<void(benchmark::State&)>;

inline benchmark::internal::Benchmark* Baseline(const std::string& key,
                                                const std::string& description, BenchFn fn) {
  return benchmark::RegisterBenchmark(("baseline:" + key).c_str(),
                                      [fn = std::move(fn), description](benchmark::State& state) {
                                        fn(state);
                                        state.SetLabel(description);
                                      });
}

inline benchmark::internal::Benchmark* Row(const std::string& text, const std::string& baseline_key,
                                           double aim, BenchFn fn) {
  char aim_text[32];
  std::snprintf(aim_text, sizeof aim_text, "%g", aim);
  std::string label = "baseline=" + baseline_key + ",aim=" + aim_text;
  return benchmark::RegisterBenchmark(("row:" + text).c_str(),
                                      [fn = std::move(fn), label](benchmark::State& state) {
                                        fn(state);
                                        state.SetLabel(label);
                                      });
}

// A row whose ratio is the baseline's time over its own; `aim` is the least
// ratio wanted, or nullopt to report the ratio only.
inline benchmark::internal::Benchmark* RowFasterThan(const std::string& text,
                                                     const std::string& baseline_key,
                                                     std::optional<double> aim, BenchFn fn) {
  std::string aim_text = "report";
  if (aim) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", *aim);
    aim_text = buffer;
  }
  std::string label = "baseline=" + baseline_key + ",aim=" + aim_text + ",ratio=baseline/row";
  return benchmark::RegisterBenchmark(("row:" + text).c_str(),
                                      [fn = std::move(fn), label](benchmark::State& state) {
                                        fn(state);
                                        state.SetLabel(label);
                                      });
}

}  // namespace vk::bench
