// The native module definition of the key-value store, registered as
// `KeyValueStore` (methods multiGet, multiSet, multiMerge, multiRemove, clear,
// getAllKeys; see store.h).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "kvstore/store.h"
#include "platform/script/module.h"

namespace vk::kvstore {

inline constexpr const char* kModuleName = "KeyValueStore";

// The process states of the store instances one module definition creates:
// every instance asking for the same scheduler, file system, notification
// center and storage directory gets the same state, so instances share their
// queue, value cache and directory-created flag.
//
// Ownership: the table keeps every state it made until it is destroyed, and
// the module definition owns the table, so a state (with its queue's thread)
// outlives every store instance made from the definition and is released
// where the definition is, never on its own queue. Destroying the table
// finishes each queue's running task and joins its thread. Thread-safe.
class ProcessStateTable {
 public:
  std::shared_ptr<KeyValueStoreProcessState> StateFor(
      const KeyValueStoreProcessState::Config& config);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<KeyValueStoreProcessState>> states_;
};

// The module: each instance uses the process state of the context's storage
// directory (<application support>/<bundle id>/KeyValueStorage_V1) from the
// definition's own table, and migrates older storage locations when it is
// created. The definition must outlive the instances it creates (the
// framework holds its definitions for its whole life).
script::ModuleDefinition KeyValueStoreModule();

}  // namespace vk::kvstore
