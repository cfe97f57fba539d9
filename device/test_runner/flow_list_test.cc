/*
 * Checks flow discovery against real files in a temporary directory, and sharding against made-up
 * flows that exist only as names. The fixture's Touch builds the directory tree that FindFlows
 * then reads. The shard tests check properties (coverage, balance, stability) instead of fixed
 * assignments, so they do not spell out which hash value a name has.
 */
#include "device/test_runner/flow_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/foundation/file_system.h"
#include "platform/foundation/test_temp_dir.h"

namespace vk::device::test_runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FlowListTest : public ::testing::Test {
 protected:
  // Takes a path relative to the temporary directory and creates its parents first. A failed
  // ASSERT here returns from Touch alone, and the calling test goes on with the failure recorded.
  void Touch(const std::string& rel) {
    const std::string path = temp.Path(rel);
    ASSERT_TRUE(RealFileSystem().CreateDirectories(path.substr(0, path.rfind('/'))).ok());
    ASSERT_TRUE(RealFileSystem().WriteFileAtomically(path, "quit\n").ok());
  }
  static std::vector<std::string> Names(const std::vector<Flow>& flows) {
    std::vector<std::string> names;
    for (const Flow& f : flows) names.push_back(f.name);
    return names;
  }
  TestTempDir temp;
};

TEST_F(FlowListTest, FindsFlowsByTheirPathUnderTheDirectoryGiven) {
  Touch("flows/login.flow");
  Touch("flows/contacts/add.flow");
  Touch("flows/contacts/notes.txt");
  Touch("flows/.hidden/secret.flow");
  Touch("flows/results/.veskora-test-results");  // an earlier run's results
  Touch("flows/results/copy.flow");
  Touch("other/login.flow");
  // This link points back at the directory being searched, so following it would recurse into the
  // same tree again.
  ASSERT_EQ(::symlink(temp.Path("flows").c_str(), temp.Path("flows/contacts/loop").c_str()), 0);
  // The target lies outside the searched tree and is itself called login.flow. The flow takes the
  // link's name, "linked", so it does not clash with flows/login.flow.
  ASSERT_EQ(::symlink(temp.Path("other/login.flow").c_str(), temp.Path("flows/linked.flow").c_str()), 0);

  auto flows = FindFlows({temp.Path("flows")});
  ASSERT_TRUE(flows.ok()) << flows.error().description;
  EXPECT_THAT(Names(flows.value()), ElementsAre("contacts/add", "linked", "login"));
  EXPECT_EQ(flows.value()[0].path, temp.Path("flows/contacts/add.flow"));

  // The same file reached twice counts once; a file given is named by itself.
  auto twice = FindFlows({temp.Path("flows/contacts"), temp.Path("flows/contacts/add.flow")});
  ASSERT_TRUE(twice.ok());
  EXPECT_THAT(Names(twice.value()), ElementsAre("add"));
}

TEST_F(FlowListTest, RefusesWhatCannotBeRunClearly) {
  Touch("a/login.flow");
  Touch("b/login.flow");
  Touch("notes.txt");
  // Each file is named relative to its own argument, so both become "login" although their paths
  // differ.
  auto same = FindFlows({temp.Path("a"), temp.Path("b")});
  ASSERT_FALSE(same.ok());
  EXPECT_THAT(same.error().description, HasSubstr("two flows are named \"login\""));
  auto missing = FindFlows({temp.Path("nowhere")});
  ASSERT_FALSE(missing.ok());
  // The second half of this text is what strerror gives for ENOENT.
  EXPECT_THAT(missing.error().description, HasSubstr("nowhere: No such file or directory"));
  Touch("...flow");
  auto dots = FindFlows({temp.Path("...flow")});
  ASSERT_FALSE(dots.ok());
  EXPECT_THAT(dots.error().description, HasSubstr("its name would be \"..\""));
  auto not_flow = FindFlows({temp.Path("notes.txt")});
  ASSERT_FALSE(not_flow.ok());
  EXPECT_THAT(not_flow.error().description, HasSubstr("a flow is a file named NAME.flow"));
}

TEST(Shard, ParsesKOfN) {
  const struct {
    const char* text;
    // An empty optional, written {}, means that the text must be refused.
    std::optional<std::pair<int, int>> shard;
  } kCases[] = {{"1/1", std::pair{1, 1}}, {"2/3", std::pair{2, 3}}, {"3/3", std::pair{3, 3}},
                {"0/3", {}},  {"4/3", {}},  {"1/0", {}},  {"-1/3", {}}, {"+1/3", {}},
                {"1/3x", {}}, {"13", {}},   {"/3", {}},   {"1/", {}},   {"99999999999/1", {}},
                {"1/10000", std::pair{1, 10000}}, {"1/10001", {}}};
  // The refused texts cover K outside 1..N, signs, trailing characters, a lacking slash or number,
  // a value too large for int, and one shard above kMaxShards.
  for (const auto& c : kCases) {
    auto shard = ParseShard(c.text);
    ASSERT_EQ(shard.has_value(), c.shard.has_value()) << c.text;
    if (shard) {
      EXPECT_EQ(std::pair(shard->index, shard->count), *c.shard) << c.text;
    }
  }
}

std::vector<Flow> MakeFlows(int n, const std::string& prefix = "flow") {
  std::vector<Flow> flows;
  for (int i = 0; i < n; ++i) flows.push_back({prefix + std::to_string(i), ""});
  return flows;
}

TEST(Shard, EveryFlowRunsInExactlyOneBalancedShard) {
  for (int count : {1, 2, 3, 7}) {
    // Sizes below the shard count matter: 5 flows in 7 shards are cut at 0, 0, 1, 2, 2, 3, 4 and
    // 5, so shards 1 and 4 are empty and the rest hold one flow.
    for (int n : {0, 1, 5, 50}) {
      const std::vector<Flow> flows = MakeFlows(n);
      std::multiset<std::string> seen;
      // The extremes start at the opposite ends of the possible range, so the first shard sets
      // both, and `most - least` cannot wrap below zero after the loop.
      std::size_t least = flows.size(), most = 0;
      for (int k = 1; k <= count; ++k) {
        const std::vector<Flow> part = SelectShard(flows, {k, count});
        least = std::min(least, part.size());
        most = std::max(most, part.size());
        EXPECT_TRUE(std::is_sorted(part.begin(), part.end(),
                                   [](const Flow& a, const Flow& b) { return a.name < b.name; }));
        for (const Flow& f : part) seen.insert(f.name);
      }
      // The total and the count per name together rule out lost and repeated flows; the multiset
      // keeps repeats that a set would hide.
      EXPECT_EQ(seen.size(), flows.size()) << n << " flows in " << count;
      for (const Flow& f : flows) EXPECT_EQ(seen.count(f.name), 1u) << f.name;
      EXPECT_LE(most - least, 1u) << n << " flows in " << count;
    }
  }
}

// Adding a flow moves at most one other flow across each boundary between
// shards, and does not depend on anything but the names.
TEST(Shard, AddingAFlowMovesFewOthers) {
  const int kShards = 4;
  std::vector<Flow> flows = MakeFlows(40);
  // Maps each flow name to the number of the shard that holds it, by asking for the shards one
  // after the other.
  auto where = [&](const std::vector<Flow>& all) {
    std::map<std::string, int> shard_of;
    for (int k = 1; k <= kShards; ++k) {
      for (const Flow& f : SelectShard(all, {k, kShards})) shard_of[f.name] = k;
    }
    return shard_of;
  };
  const auto before = where(flows);
  for (int added = 0; added < 10; ++added) {
    std::vector<Flow> more = flows;
    more.push_back({"new" + std::to_string(added), ""});
    const auto after = where(more);
    int moved = 0;
    // `at` throws if a flow has vanished from the shards, so a lost flow cannot pass as one that
    // stayed.
    for (const auto& [name, shard] : before) moved += after.at(name) != shard ? 1 : 0;
    // With 40 flows the cuts are at 10, 20 and 30, and with 41 they stay there. A flow added at
    // the front pushes one flow over each cut, three in all; one added at position 25 pushes a
    // flow over the last cut only.
    EXPECT_LE(moved, kShards - 1) << "adding new" << added;
  }
  std::vector<Flow> reversed(flows.rbegin(), flows.rend());
  EXPECT_EQ(where(reversed), before);
}

}  // namespace
}  // namespace vk::device::test_runner
