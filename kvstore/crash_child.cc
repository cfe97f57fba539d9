// Test-only program for the crash test: runs a seeded random sequence of
// multi-set and multi-remove operations on a storage directory until it is
// killed, announcing each operation before it starts and acknowledging it
// once it has answered.
//
// Usage: kvstore_crash_child STORAGE_DIRECTORY SEED
//
// Standard output, one line each, flushed at once:
//   op {"set":[[key,value],...]}   or   op {"remove":[key,...]}
//       written in full before the operation starts
//   ack                             the operation answered without errors
//   error <answer>                  it answered with errors (the test fails)
// An "op" line with no "ack" after it is the operation that was in flight
// when the program was killed: each of its keys may show the old or the new
// state. An incomplete last line means that operation had not started.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kvstore/store.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace {

// Few keys, so that overwrites (short over long, long over short, long over
// long) and removals of both kinds are frequent.
const char* const kKeys[] = {"a",      "b",      "c",         "d",        "e/f",
                             "g\\h",   "caf\xC3\xA9", "\xF0\x9F\x94\x91", "long key " "0123456789",
                             "k10",    "k11",    "k12"};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Pieces a value is built from: their UTF-16 lengths are 1, 1, 1, 1 and 2.
struct Piece {
  const char* text;
  int units;
};
const Piece kPieces[] = {{"x", 1}, {"/", 1}, {"\"", 1}, {"\xC3\xA9", 1}, {"\xF0\x9F\x98\x80", 2}};

// A value of exactly `units` UTF-16 code units, starting with a serial so
// that every write differs from the one before.
std::string MakeValue(std::mt19937_64& rng, int units, long serial) {
  std::string value = std::to_string(serial) + ":";
  int left = units - static_cast<int>(value.size());
  if (left < 0) return value.substr(0, static_cast<std::size_t>(units));
  while (left > 0) {
    const Piece& p = kPieces[rng() % 5];
    if (p.units > left) continue;
    value += p.text;
    left -= p.units;
  }
  return value;
}

int ValueLength(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return static_cast<int>(rng() % 40);    // short
    case 1: return 1024;                             // longest inline
    case 2: return 1025;                             // shortest in a file
    case 3: return 20 + static_cast<int>(rng() % 200);
    default: return 1025 + static_cast<int>(rng() % 30000);  // long
  }
}

// 1 to 4 distinct keys.
std::vector<std::string> PickKeys(std::mt19937_64& rng) {
  std::vector<int> order(kKeyCount);
  for (int i = 0; i < kKeyCount; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const int n = 1 + static_cast<int>(rng() % 4);
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back(kKeys[order[i]]);
  return keys;
}

void Line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STORAGE_DIRECTORY SEED\n", argv[0]);
    return 2;
  }
  const unsigned long long seed = std::strtoull(argv[2], nullptr, 10);
  std::mt19937_64 rng(seed);

  vk::Scheduler scheduler(vk::Scheduler::Mode::kReal);
  vk::kvstore::KeyValueStoreProcessState::Config config;
  config.scheduler = &scheduler;
  config.fs = &vk::RealFileSystem();
  config.storage_directory = argv[1];
  vk::kvstore::KeyValueStoreProcessState state(std::move(config));
  vk::kvstore::KeyValueStoreCore core(state);

  for (long serial = static_cast<long>(seed % 100000) * 1000000;; ++serial) {
    vk::Dynamic answer;
    if (rng() % 3 != 0) {
      vk::Dynamic entries = vk::Dynamic::array();
      for (const std::string& key : PickKeys(rng)) {
        entries.push_back(vk::Dynamic::array({key, MakeValue(rng, ValueLength(rng), serial)}));
      }
      Line("op " + vk::WriteJson(vk::Dynamic{{"set", entries}}));
      answer = core.MultiSet(entries);
    } else {
      vk::Dynamic keys = vk::Dynamic::array();
      for (const std::string& key : PickKeys(rng)) keys.push_back(key);
      Line("op " + vk::WriteJson(vk::Dynamic{{"remove", keys}}));
      answer = core.MultiRemove(keys);
    }
    Line(answer[0].is_null() ? "ack" : "error " + vk::WriteJson(answer));
  }
}
