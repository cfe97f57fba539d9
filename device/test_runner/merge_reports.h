// `veskora-host test --merge`: the reports of the shards of one run joined.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vk::device::test_runner {

struct MergeOptions {
  std::vector<std::string> reports;
  std::optional<std::string> junit;
  std::optional<std::string> json;
};

// Joins the JSON reports of the shards of one run into one: every shard of
// the run must be there once (a report without a shard stands alone), and no
// flow may appear twice. Prints the failed flows and the summary; answers
// the exit status as a run would (0 only when every flow passed and no
// shard is missing).
int MergeReports(const MergeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vk::device::test_runner
