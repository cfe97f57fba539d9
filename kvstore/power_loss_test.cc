// Power-loss sweep: random sequences of writes run on a file system that
// keeps what was flushed apart from what was only written; for every step
// of each sequence the power is cut after that step, the disk is rebuilt as
// a reboot finds it, and a new store opens it. It must find a manifest that
// parses, every value readable, and exactly the state after some prefix of
// the entries written (each set, merge or remove entry, each clear), in
// order, that holds every entry of every acknowledged operation: old or new
// values only, nothing acknowledged missing, no entry without every earlier
// one. (An operation the power cut short may be there in part: the store
// answers each entry on its own.)
//
// Writes are applied in groups of one to three that share one manifest
// write, as writes arriving together from the script do.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvstore/check.h"
#include "kvstore/store.h"
#include "kvstore/store_test_util.h"
#include "platform/foundation/test_power_loss_fs.h"

namespace vk::kvstore {
namespace {

using State = std::map<std::string, std::string>;

constexpr const char* kDir = "/container/Library/KeyValueStorage_V1";

enum class Kind { kSet, kMerge, kRemove, kClear };

struct Op {
  Kind kind;
  Dynamic argument;  // entries or keys
  bool ends_group;   // its group's manifest write follows it
};

// A JSON object text of about `length` characters: around the inline limit,
// so that values move between the manifest and value files.
std::string ObjectText(std::mt19937& rng, const std::string& member) {
  static const std::size_t kLengths[] = {12, 600, 1010, 1018, 1030, 1100, 4000};
  std::size_t length = kLengths[rng() % std::size(kLengths)];
  std::string text = "{\"" + member + "\":\"";
  const std::size_t overhead = text.size() + 2;
  text.append(length > overhead ? length - overhead : 1, static_cast<char>('a' + rng() % 26));
  return text + "\"}";
}

std::vector<Op> RandomSequence(unsigned seed, int length) {
  std::mt19937 rng(seed);
  auto key = [&rng] { return "k" + std::to_string(rng() % 5); };
  std::vector<Op> ops;
  for (int i = 0; i < length; ++i) {
    const unsigned pick = rng() % 20;
    Op op{};
    if (pick < 9) {
      op.kind = Kind::kSet;
      op.argument = Dynamic::array();
      for (unsigned n = 1 + rng() % 3; n > 0; --n) {
        op.argument.push_back(Dynamic::array({key(), ObjectText(rng, "s" + std::to_string(i))}));
      }
    } else if (pick < 15) {
      op.kind = Kind::kMerge;
      op.argument = Dynamic::array();
      for (unsigned n = 1 + rng() % 2; n > 0; --n) {
        op.argument.push_back(Dynamic::array({key(), ObjectText(rng, "m" + std::to_string(i))}));
      }
    } else if (pick < 19) {
      op.kind = Kind::kRemove;
      op.argument = Dynamic::array({key()});
      if (rng() % 2 == 0) op.argument.push_back(key());
    } else {
      op.kind = Kind::kClear;
    }
    ops.push_back(std::move(op));
  }
  // Groups of one to three writes; a clear stands alone.
  int left = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (left == 0) left = 1 + static_cast<int>(rng() % 3);
    --left;
    const bool next_is_clear = i + 1 < ops.size() && ops[i + 1].kind == Kind::kClear;
    ops[i].ends_group = left == 0 || ops[i].kind == Kind::kClear || next_is_clear ||
                        i + 1 == ops.size();
    if (ops[i].ends_group) left = 0;
  }
  return ops;
}

// A store opened on `fs`, as a launch opens it.
class Opened {
 public:
  Opened(Scheduler& scheduler, FileSystem& fs) {
    KeyValueStoreProcessState::Config config;
    config.scheduler = &scheduler;
    config.fs = &fs;
    config.storage_directory = kDir;
    config.container_root = "/container";
    state_ = std::make_unique<KeyValueStoreProcessState>(std::move(config));
    core_ = std::make_unique<KeyValueStoreCore>(*state_);
  }
  KeyValueStoreCore& core() { return *core_; }

  // Every key and its value; false when the store cannot read them all.
  bool Read(State& out) {
    Dynamic keys = core_->GetAllKeys();
    if (!keys[0].is_null()) return false;
    Dynamic got = core_->MultiGet(keys[1]);
    if (!got[0].is_null()) return false;
    out.clear();
    for (const Dynamic& pair : got[1]) {
      if (!pair[1].is_string()) return false;
      out[pair[0].get<std::string>()] = pair[1].get<std::string>();
    }
    return true;
  }

 private:
  std::unique_ptr<KeyValueStoreProcessState> state_;
  std::unique_ptr<KeyValueStoreCore> core_;
};

// Runs the sequence; answers how many operations were acknowledged (answered
// without an error) before the first that was not.
int RunSequence(Scheduler& scheduler, FileSystem& fs, const std::vector<Op>& ops) {
  Opened store(scheduler, fs);
  KeyValueStoreCore& core = store.core();
  int acknowledged = 0;
  bool failed = false;
  std::vector<KeyValueStoreCore::Applied> group;
  auto settle = [&](Dynamic answer) {
    if (!answer[0].is_null()) failed = true;
    if (!failed) ++acknowledged;
  };
  for (const Op& op : ops) {
    if (op.kind == Kind::kClear) {
      settle(core.Clear());
      continue;
    }
    group.push_back(op.kind == Kind::kSet     ? core.ApplyMultiSet(op.argument)
                    : op.kind == Kind::kMerge ? core.ApplyMultiMerge(op.argument)
                                              : core.ApplyMultiRemove(op.argument));
    if (op.ends_group) {
      const std::optional<Dynamic> error = core.CommitWrites();
      for (auto& applied : group) settle(core.Settle(std::move(applied), error));
      group.clear();
    }
  }
  return acknowledged;
}

// The state after each entry of the sequence, one at a time (states[0] is
// the empty store); `ends[i]` is the index of the state after operation i.
void Reference(Scheduler& scheduler, const std::vector<Op>& ops, std::vector<State>& states,
               std::vector<std::size_t>& ends) {
  PowerLossFileSystem fs;
  Opened store(scheduler, fs);
  KeyValueStoreCore& core = store.core();
  states.assign(1, State());
  ends.clear();
  auto record = [&](const Dynamic& answer) {
    EXPECT_TRUE(answer[0].is_null()) << answer;
    State now;
    EXPECT_TRUE(store.Read(now));
    states.push_back(std::move(now));
  };
  for (const Op& op : ops) {
    if (op.kind == Kind::kClear) {
      record(core.Clear());
    } else {
      for (const Dynamic& entry : op.argument) {
        const Dynamic one = Dynamic::array({entry});
        record(op.kind == Kind::kSet     ? core.MultiSet(one)
               : op.kind == Kind::kMerge ? core.MultiMerge(one)
                                         : core.MultiRemove(one));
      }
    }
    ends.push_back(states.size() - 1);
  }
}

std::string Describe(const State& state) {
  std::string out = "{";
  for (const auto& [key, value] : state) {
    out += " " + key + ":" + value.substr(0, 12) + "..(" + std::to_string(value.size()) + ")";
  }
  return out + " }";
}

TEST(PowerLossTest, EveryCutLeavesAPrefixWithEveryAcknowledgedOperation) {
  testing::LogRecorder quiet_log;
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  constexpr int kSequences = 60;
  constexpr int kLength = 14;
  long cuts = 0;
  int violations = 0;
  for (unsigned seed = 1; seed <= kSequences; ++seed) {
    SCOPED_TRACE("sequence " + std::to_string(seed));
    const std::vector<Op> ops = RandomSequence(seed, kLength);
    std::vector<State> states;
    std::vector<std::size_t> ends;
    Reference(scheduler, ops, states, ends);
    long total_steps = 0;
    {
      PowerLossFileSystem fs;
      ASSERT_EQ(RunSequence(scheduler, fs, ops), kLength);
      total_steps = fs.steps();
    }
    for (long cut = 0; cut <= total_steps; ++cut) {
      ++cuts;
      PowerLossFileSystem fs;
      fs.CutAfter(cut);
      const int acknowledged = RunSequence(scheduler, fs, ops);
      const std::size_t least = acknowledged == 0 ? 0 : ends[acknowledged - 1];
      std::unique_ptr<PowerLossFileSystem> disk = fs.Recovered();

      const StorageReport report = ReadStorageDirectory(*disk, kDir);
      EXPECT_TRUE(report.problems.empty())
          << "cut after step " << cut << ": " << ::testing::PrintToString(report.problems);
      State recovered;
      Opened reopened(scheduler, *disk);
      ASSERT_TRUE(reopened.Read(recovered)) << "cut after step " << cut;
      bool prefix = false;
      for (std::size_t k = least; k < states.size(); ++k) {
        if (states[k] == recovered) prefix = true;
      }
      if (!prefix) {
        ++violations;
        ADD_FAILURE() << "cut after step " << cut << " of " << total_steps << ", "
                      << acknowledged << " operations acknowledged: recovered "
                      << Describe(recovered) << " is no state after " << least
                      << " or more entries; after " << least << ": " << Describe(states[least]);
      }
      // The recovered store takes writes again.
      Dynamic answer = reopened.core().MultiSet(
          Dynamic::array({Dynamic::array({"after", std::string(2000, 'z')})}));
      EXPECT_TRUE(answer[0].is_null()) << "cut after step " << cut;
    }
  }
  std::printf("power-loss sweep: %d sequences, %ld cut points, %d violations\n", kSequences,
              cuts, violations);
}

}  // namespace
}  // namespace vk::kvstore
