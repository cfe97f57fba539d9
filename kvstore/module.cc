/*
 * Builds the module definition whose create function turns a script context into a store instance.
 * It collects a config, gets the matching process state from the definition's table, and passes
 * the store a callback that carries out the migration.
 */
#include "kvstore/module.h"

#include "kvstore/layout.h"
#include "kvstore/migration.h"

namespace vk::kvstore {

// The info dictionary is not compared: a request that differs only there gets the state made with
// the earlier dictionary.
std::shared_ptr<KeyValueStoreProcessState> ProcessStateTable::StateFor(
    const KeyValueStoreProcessState::Config& config) {
  // Held across search and insertion, or two threads could both miss and add separate states for
  // one directory.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& state : states_) {
    const auto& c = state->config();
    if (c.scheduler == config.scheduler && c.fs == config.fs &&
        c.storage_directory == config.storage_directory &&
        c.container_root == config.container_root &&
        c.notifications == config.notifications) {
      return state;
    }
  }
  states_.push_back(std::make_shared<KeyValueStoreProcessState>(config));
  return states_.back();
}

script::ModuleDefinition KeyValueStoreModule() {
  script::ModuleDefinition definition;
  definition.name = kModuleName;
  definition.requires_main_queue_setup = false;
  // The table is held by shared_ptr, so copies of this function share one table.
  definition.create = [states = std::make_shared<ProcessStateTable>()](
                          const script::ModuleContext& context)
      -> std::unique_ptr<script::NativeModule> {
    FileSystem* fs = context.fs != nullptr ? context.fs : &RealFileSystem();
    const std::string bundle_id =
        context.main_bundle != nullptr ? context.main_bundle->BundleIdentifier() : std::string();
    KeyValueStoreProcessState::Config config;
    config.scheduler = context.scheduler;
    config.fs = fs;
    config.storage_directory = StorageDirectoryPath(context.container, bundle_id);
    config.container_root = context.container.root;
    if (context.main_bundle != nullptr) config.info_dictionary = context.main_bundle->InfoDictionary();

    KeyValueStore::Options options;
    // Paths are captured by value because `context` is only borrowed for this call; `fs` must
    // outlive the callback.
    options.migrate = [fs, paths = MigrationPaths{context.container.DocumentsDirectory(),
                                                  context.container.ApplicationSupportDirectory(),
                                                  bundle_id}] { MigrateOldStorage(*fs, paths); };
    return std::make_unique<KeyValueStore>(states->StateFor(config), std::move(options));
  };
  return definition;
}

}  // namespace vk::kvstore
