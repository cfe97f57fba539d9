// Which flows a test run covers: the flow files found under the paths given,
// each with a name, and the part of them one shard runs.
//
// A flow's name is its path relative to the directory argument it was found
// under, without ".flow" ("contacts/add" for flows/contacts/add.flow found
// under flows); a file given by itself is named by its file name. Names are
// what reports, output directories, approved pictures and shards go by, so
// they stay the same wherever the project is checked out.
//
// Directories are searched recursively, in name order. Directories whose
// name starts with '.' and the result directories of earlier runs (those
// holding kResultsMarker) are skipped; links to files are followed, links to
// directories are not (a link cannot make the search loop).
//
// Pure apart from reading the directories; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/status.h"

namespace vk::device::test_runner {

// The file that marks a directory as a test run's result directory.
inline constexpr const char* kResultsMarker = ".veskora-test-results";

struct Flow {
  std::string name;  // "contacts/add"
  std::string path;  // the file, as reached from the argument ("flows/contacts/add.flow")
};

// The flows under `paths`, sorted by name. An error for a path that does not
// exist, a file argument not named NAME.flow (nor named "." or ".." by it:
// a name becomes a path under the output and approved pictures' directories),
// and two different files with the same name (naming both); the same file
// reached twice counts once.
Result<std::vector<Flow>> FindFlows(const std::vector<std::string>& paths);

struct Shard {
  int index = 1;  // K, from 1
  int count = 1;  // N
};

// The most shards a run is cut into.
inline constexpr int kMaxShards = 10000;

// Parses "K/N" (1 <= K <= N <= kMaxShards); nothing when malformed.
std::optional<Shard> ParseShard(const std::string& text);

// The flows of shard K of N. The flows are ordered by a hash of their names
// (the first 8 bytes of SHA-256, ties by name) and cut into N consecutive
// parts whose sizes differ by at most one, and part K is answered, sorted by
// name. So every flow is in exactly one shard, the shards are balanced, and
// adding or removing a flow moves at most one flow across each boundary
// between shards: the rest stay where they were.
std::vector<Flow> SelectShard(const std::vector<Flow>& flows, const Shard& shard);

}  // namespace vk::device::test_runner
