// The native module definition of the key-value store, registered as
// `KeyValueStore` (methods multiGet, multiSet, multiMerge, multiRemove, clear,
// getAllKeys; see store.h).
#pragma once

#include <memory>

#include "kvstore/store.h"
#include "platform/script/module.h"

namespace vk::kvstore {

inline constexpr const char* kModuleName = "KeyValueStore";

// The process-wide state for `config`: every caller asking for the same
// scheduler, file system and storage directory while one such state is alive
// gets that one, so store instances share their queue, value cache and
// directory-created flag. The state lives as long as a store holds it.
// Thread-safe.
std::shared_ptr<KeyValueStoreProcessState> DefaultProcessState(
    const KeyValueStoreProcessState::Config& config);

// The module: each instance uses the default process state of the context's
// storage directory (<application support>/<bundle id>/KeyValueStorage_V1)
// and migrates older storage locations when it is created.
script::ModuleDefinition KeyValueStoreModule();

}  // namespace vk::kvstore
