// The store's operations with arbitrary argument shapes, on a file system in
// memory. The input is a JSON list of calls [name, argument] (name one of
// set, merge, remove, get, clear, keys); any other JSON value is given as
// the argument of every operation in turn. Properties: each call answers
// the documented shape; a call whose argument is not a list is rejected with
// an error and changes nothing; a set answered without errors stored each of
// its entries; what the store holds in memory is what a store opened afresh
// reads from the disk, with nothing that `device kv check` would report.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvstore/check.h"
#include "kvstore/store.h"
#include "platform/foundation/log.h"
#include "platform/foundation/test_power_loss_fs.h"

namespace {

using vk::Dynamic;
using vk::kvstore::KeyValueStoreCore;
using vk::kvstore::KeyValueStoreProcessState;

constexpr const char* kDir = "/c/Library/KeyValueStorage_V1";

struct Store {
  Store(vk::Scheduler& scheduler, vk::FileSystem& fs) {
    KeyValueStoreProcessState::Config config;
    config.scheduler = &scheduler;
    config.fs = &fs;
    config.storage_directory = kDir;
    config.container_root = "/c";
    state = std::make_unique<KeyValueStoreProcessState>(std::move(config));
    core = std::make_unique<KeyValueStoreCore>(*state);
  }
  std::unique_ptr<KeyValueStoreProcessState> state;
  std::unique_ptr<KeyValueStoreCore> core;
};

// Every key with its value, as the store answers them.
Dynamic Contents(KeyValueStoreCore& core) {
  Dynamic keys = core.GetAllKeys();
  VK_FUZZ_CHECK(keys.is_array() && keys.size() == 2, "getAllKeys answers [error, keys]");
  if (!keys[0].is_null()) return keys[0];
  Dynamic got = core.MultiGet(keys[1]);
  VK_FUZZ_CHECK(got[0].is_null(), "every listed key reads");
  Dynamic out = Dynamic::object();
  for (const Dynamic& pair : got[1]) out[pair[0].get<std::string>()] = pair[1];
  return out;
}

// [null] or [[error objects]].
void CheckErrors(const Dynamic& errors) {
  if (errors.is_null()) return;
  VK_FUZZ_CHECK(errors.is_array() && !errors.empty(), "errors are a non-empty list");
  for (const Dynamic& e : errors) {
    VK_FUZZ_CHECK(e.is_object() && e.contains("message") && e["message"].is_string(),
                  "each error has a message");
  }
}

void Call(KeyValueStoreCore& core, const std::string& name, const Dynamic& argument) {
  const Dynamic before = Contents(core);
  Dynamic answer;
  if (name == "set") {
    answer = core.MultiSet(argument);
  } else if (name == "merge") {
    answer = core.MultiMerge(argument);
  } else if (name == "remove") {
    answer = core.MultiRemove(argument);
  } else if (name == "get") {
    answer = core.MultiGet(argument);
    VK_FUZZ_CHECK(answer.is_array() && answer.size() == 2, "multiGet answers [errors, pairs]");
  } else if (name == "clear") {
    answer = core.Clear();
    VK_FUZZ_CHECK(answer[0].is_null(), "clear succeeds on a sound disk");
    VK_FUZZ_CHECK(Contents(core).empty(), "clear leaves nothing");
    return;
  } else {
    answer = core.GetAllKeys();
    VK_FUZZ_CHECK(answer[0].is_null() && answer[1].is_array(), "getAllKeys lists the keys");
    return;
  }
  VK_FUZZ_CHECK(answer.is_array() && !answer.empty(), "every call answers a list");
  CheckErrors(answer[0]);
  if (!argument.is_array()) {
    VK_FUZZ_CHECK(!answer[0].is_null(), "a call without a list is rejected");
    VK_FUZZ_CHECK(Contents(core) == before, "a rejected call changes nothing");
    return;
  }
  if (name == "set" && answer[0].is_null()) {
    const Dynamic after = Contents(core);
    std::map<std::string, Dynamic> last;
    for (const Dynamic& entry : argument) last[entry[0].get<std::string>()] = entry[1];
    for (const auto& [key, value] : last) {
      VK_FUZZ_CHECK(after.contains(key) && after[key] == value, "a set entry is stored");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vk::ScopedLogSink quiet([](std::string_view, vk::LogLevel, std::string_view) {});
  auto input = vk::fuzz::JsonInput(data, size);
  if (!input) return 0;
  vk::Scheduler scheduler(vk::Scheduler::Mode::kVirtualManual);
  vk::PowerLossFileSystem fs;
  Store store(scheduler, fs);
  static const char* kNames[] = {"set", "merge", "remove", "get", "clear", "keys"};
  const bool calls = input->is_array() && !input->empty() && (*input)[0].is_array() &&
                     !(*input)[0].empty() && (*input)[0][0].is_string();
  if (calls) {
    int n = 0;
    for (const Dynamic& call : *input) {
      if (++n > 64) break;
      if (!call.is_array() || call.empty() || !call[0].is_string()) continue;
      Call(*store.core, call[0].get<std::string>(), call.size() > 1 ? call[1] : Dynamic());
    }
  } else {
    for (const char* name : kNames) Call(*store.core, name, *input);
  }
  const Dynamic held = Contents(*store.core);
  Store reopened(scheduler, fs);
  VK_FUZZ_CHECK(Contents(*reopened.core) == held, "the disk holds what the store answers");
  const auto report = vk::kvstore::ReadStorageDirectory(fs, kDir);
  VK_FUZZ_CHECK(report.problems.empty(), "the storage directory has no problem");
  return 0;
}
