// Crash safety of the store with real processes: kvstore_crash_child runs
// seeded random multi-sets and multi-removes on one storage directory and is
// killed with SIGKILL at a random moment, many times over. After every kill a
// fresh store instance in this process loads the directory and must read back
// every acknowledged write and removal (a key of the operation in flight may
// show its old or its new state), and the directory must hold no manifest
// member without its value file. Value files that no member names and
// temporary files of an interrupted atomic write may be left; they are
// reported apart and are no error.
//
// The child's operations and the kill points are seeded; how far the child
// gets before a kill depends on the machine's speed, which only moves the
// kills around.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvstore/check.h"
#include "kvstore/store.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/test_temp_dir.h"

extern char** environ;

namespace vk::kvstore {
namespace {

constexpr int kKills = 40;
constexpr unsigned kSeed = 20240611;

using State = std::map<std::string, std::string>;

// What one child run printed.
struct ChildOutput {
  std::vector<Dynamic> acknowledged;  // operations in order
  std::optional<Dynamic> in_flight;   // announced, never acknowledged
  std::vector<std::string> errors;    // operations that answered with errors
  int acks = 0;
};

ChildOutput ParseOutput(const std::string& text) {
  ChildOutput out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("op ", 0) == 0) {
      auto op = ParseJson(line.substr(3));
      if (!op.ok()) {
        out.errors.push_back("unreadable line: " + line);
        continue;
      }
      out.in_flight = std::move(op.value());
    } else if (line == "ack" && out.in_flight) {
      out.acknowledged.push_back(std::move(*out.in_flight));
      out.in_flight.reset();
      ++out.acks;
    } else {
      out.errors.push_back(line);
      out.in_flight.reset();
    }
  }
  // An incomplete last line: that operation had not started.
  return out;
}

// Runs the child on `dir` with `seed`, waits for `acks` acknowledgements
// (or an error line), waits `delay` more and kills it. Returns its output.
std::string RunAndKill(const std::string& dir, unsigned long long seed, int acks,
                       std::chrono::microseconds delay) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string seed_text = std::to_string(seed);
  std::string program = VK_CRASH_CHILD;
  char* argv[] = {program.data(), const_cast<char*>(dir.c_str()),
                  const_cast<char*>(seed_text.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << program;
    return {};
  }

  std::string output;
  auto read_some = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  auto complete_acks = [&] {
    int n = 0;
    for (std::size_t at = output.find("\nack\n"); at != std::string::npos;
         at = output.find("\nack\n", at + 1)) {
      ++n;
    }
    return n;
  };
  // A child that stops making progress for 10 s is stuck: kill it anyway and
  // let the checks below tell what it left.
  while (complete_acks() < acks && output.find("\nerror ") == std::string::npos &&
         read_some(10000)) {
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  while (read_some(10000)) {
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child ended on its own, status " << status;
  return output;
}

void Apply(const Dynamic& op, State& state) {
  if (op.contains("set")) {
    for (const Dynamic& entry : op["set"]) {
      state[entry[0].get<std::string>()] = entry[1].get<std::string>();
    }
  } else {
    for (const Dynamic& key : op["remove"]) state.erase(key.get<std::string>());
  }
}

// What a fresh store instance reads from `dir`.
State Load(const std::string& dir) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  KeyValueStoreProcessState::Config config;
  config.scheduler = &scheduler;
  config.fs = &RealFileSystem();
  config.storage_directory = dir;
  KeyValueStoreProcessState process(std::move(config));
  KeyValueStoreCore core(process);
  State state;
  Dynamic keys = core.GetAllKeys();
  EXPECT_TRUE(keys[0].is_null()) << keys.dump();
  if (!keys[1].is_array()) return state;
  Dynamic got = core.MultiGet(keys[1]);
  EXPECT_TRUE(got[0].is_null()) << got[0].dump();
  for (const Dynamic& pair : got[1]) {
    if (pair[1].is_string()) state[pair[0].get<std::string>()] = pair[1].get<std::string>();
  }
  return state;
}

std::string Describe(const std::optional<std::string>& v) {
  if (!v) return "(absent)";
  return v->size() > 40 ? v->substr(0, 40) + "... (" + std::to_string(v->size()) + " bytes)"
                        : "\"" + *v + "\"";
}

TEST(CrashTest, AcknowledgedWritesSurviveSigkillAtRandomMoments) {
  TestTempDir temp;
  const std::string dir = temp.Path("KeyValueStorage_V1");
  std::mt19937 rng(kSeed);
  State acknowledged;  // what the store must hold, up to the operation in flight
  int kills_in_flight = 0, total_acks = 0, unreferenced_seen = 0;

  for (int run = 0; run < kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int acks = static_cast<int>(rng() % 6);
    const auto delay = std::chrono::microseconds(rng() % 4000);
    ChildOutput out = ParseOutput(RunAndKill(dir, kSeed + run, acks, delay));
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    total_acks += out.acks;
    for (const Dynamic& op : out.acknowledged) Apply(op, acknowledged);

    // Which state each key may be in: the acknowledged one, or for a key of
    // the operation in flight also the one that operation gives it.
    State after_in_flight = acknowledged;
    std::set<std::string> keys;
    for (const auto& [k, v] : acknowledged) keys.insert(k);
    if (out.in_flight) {
      ++kills_in_flight;
      Apply(*out.in_flight, after_in_flight);
      for (const auto& [k, v] : after_in_flight) keys.insert(k);
    }
    const State loaded = Load(dir);
    for (const auto& [k, v] : loaded) keys.insert(k);
    for (const std::string& key : keys) {
      auto lookup = [&key](const State& s) -> std::optional<std::string> {
        auto it = s.find(key);
        return it == s.end() ? std::nullopt : std::optional<std::string>(it->second);
      };
      const auto got = lookup(loaded);
      EXPECT_TRUE(got == lookup(acknowledged) || (out.in_flight && got == lookup(after_in_flight)))
          << "key \"" << key << "\": loaded " << Describe(got) << ", acknowledged "
          << Describe(lookup(acknowledged)) << ", in flight "
          << (out.in_flight ? Describe(lookup(after_in_flight)) : "(none)");
    }

    const StorageReport report = ReadStorageDirectory(RealFileSystem(), dir);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    for (const std::string& name : report.other_files) {
      EXPECT_TRUE(name[0] == '.' && name.find(".tmp-") != std::string::npos)
          << "unexpected file " << name;
    }
    // The layout reader and the store agree on every value.
    State listed;
    for (auto it = report.values.begin(); it != report.values.end(); ++it) {
      if (it.value().is_string()) listed[it.key()] = it.value().get<std::string>();
    }
    EXPECT_EQ(listed, loaded);
    unreferenced_seen += static_cast<int>(!report.unreferenced_value_files.empty());

    // The next run starts from what is on disk now.
    acknowledged = loaded;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(total_acks, kKills) << "the child hardly ran";
  std::printf("%d kills, %d with an operation in flight, %d acknowledged operations, "
              "%d times unreferenced value files\n",
              kKills, kills_in_flight, total_acks, unreferenced_seen);
}

}  // namespace
}  // namespace vk::kvstore
