/*
 * Assembles the script thread, the shared module queue, the module bridge and the script engine,
 * and takes them apart again. Start, Reload and Evaluate each post a task to the script queue, so
 * they take effect in the order they were called. Every such task holds the shared Impl, which
 * keeps the state alive until the task has run or been dropped. RequestStop bypasses the queue.
 */
#include "platform/script/framework.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/foundation/log.h"
#include "platform/script/engine_host.h"
#include "platform/script/module_bridge.h"

namespace vk::script {

struct Framework::Impl {
  FrameworkOptions options;
  std::unique_ptr<SerialQueue> script_loop;
  SerialQueue* script_queue = nullptr;  // the same, for the script thread's own use
  std::unique_ptr<SerialQueue> shared_queue;
  std::once_flag terminate_once;

  // Script thread (made and, after the script thread ends, destroyed by the
  // owner).
  std::unique_ptr<ModuleBridge> bridge;
  std::unique_ptr<EngineHost> engine;
  // The arguments of the last Start, kept so that Reload can run the same application again.
  std::string started_module;
  int root_view_id = 0;
  Dynamic initial_properties;
  Dynamic launch_options;
  bool started = false;

  void Terminate(int status) {
    // The first status wins: Terminate(3) followed by Terminate(0) reports 3 only.
    std::call_once(terminate_once, [&] {
      if (options.terminate) options.terminate(status);
    });
  }
};

Framework::Framework(FrameworkOptions options) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  Scheduler& scheduler = *impl.options.scheduler;
  impl.script_loop = std::make_unique<SerialQueue>(scheduler, "script");
  impl.script_queue = impl.script_loop.get();
  impl.shared_queue = std::make_unique<SerialQueue>(scheduler, "modules");

  ModuleBridge::Options bridge;
  bridge.scheduler = &scheduler;
  bridge.script_loop = impl.script_loop->Handle();
  if (impl.options.main_thread) bridge.main_thread = impl.options.main_thread->Handle();
  bridge.shared_queue = impl.shared_queue.get();
  bridge.module_context = impl.options.module_context;
  bridge.modules = impl.options.modules;
  bridge.policy = impl.options.dispatch_policy;
  if (!bridge.policy) {
    bridge.policy = scheduler.is_virtual() ? QueuedDispatchPolicy() : MeasuredDispatchPolicy();
  }
  // The bridge is made before the engine because the engine is constructed with a reference to it.
  impl.bridge = std::make_unique<ModuleBridge>(std::move(bridge));

  EngineHost::Options engine;
  engine.scheduler = &scheduler;
  engine.script_loop = impl.script_loop->Handle();
  engine.fs = impl.options.module_context.fs;
  engine.bundle_location = impl.options.bundle_location;
  engine.package_path = impl.options.package_path;
  engine.console = impl.options.console;
  engine.on_script_error = impl.options.on_script_error;
  engine.random_bytes = impl.options.random_bytes;
  // An explicit source of random bytes takes precedence over the identifiers.
  if (!engine.random_bytes && impl.options.module_context.identifiers) {
    // A seeded run's script randomness comes from its identifier source.
    engine.random_bytes = [ids = impl.options.module_context.identifiers](std::span<std::uint8_t> bytes) {
      ids->Fill(bytes.data(), bytes.size());
      return true;
    };
  }
  if (scheduler.is_virtual()) {
    // Virtual host time reads as the instant of the launch (the real time
    // then, unless the run fixes it) plus the host time since.
    const double epoch_ms =
        impl.options.start_time_ms
            ? *impl.options.start_time_ms
            : std::chrono::duration<double, std::milli>(
                  std::chrono::system_clock::now().time_since_epoch() - scheduler.Now())
                  .count();
    // With a start time of 1000 ms and 2.5 ms of host time, this gives floor(1002.5) = 1002.
    // Without a start time, the host time already elapsed was subtracted from the epoch, so the
    // clock begins at the real time. The scheduler is captured by reference and must outlive the
    // engine.
    engine.now_ms = [&scheduler, epoch_ms] {
      return std::floor(epoch_ms +
                        std::chrono::duration<double, std::milli>(scheduler.Now()).count());
    };
  }
  // A raw pointer, because Impl owns the engine: a shared one would form a cycle and Impl would
  // never be freed.
  engine.terminate = [raw = impl_.get()](int status) { raw->Terminate(status); };
  impl.engine = std::make_unique<EngineHost>(std::move(engine), *impl.bridge);
}

Framework::~Framework() {
  std::shared_ptr<Impl> impl = impl_;
  // This comes before the Join below: the script thread may be waiting for a module that only this
  // thread could create.
  impl->bridge->CancelMainThreadCreations();
  impl->engine->RequestStop();
  impl->script_loop->Post([impl] {
    impl->engine->DestroyContext();
    impl->bridge->RetireModules();
    // Quit waits for the last module to retire, since modules return to this queue to be
    // destroyed.
    impl->bridge->WhenRetired([queue = impl->script_queue] { queue->Quit(); });
  });
  impl->script_loop->Join();
  impl->script_loop.reset();  // drops what was posted after the end
  // The engine refers to the bridge, and the bridge was given a plain pointer to the shared queue,
  // so each goes before what it uses.
  impl->engine.reset();
  impl->bridge.reset();
  impl->shared_queue.reset();
}

void Framework::Start(std::string module_name, int root_view_id, Dynamic initial_properties,
                      Dynamic launch_options) {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->Post([impl, module_name = std::move(module_name), root_view_id,
                           initial_properties = std::move(initial_properties),
                           launch_options = std::move(launch_options)]() mutable {
    impl->started_module = std::move(module_name);
    impl->root_view_id = root_view_id;
    impl->initial_properties = std::move(initial_properties);
    impl->launch_options = std::move(launch_options);
    impl->started = true;
    impl->engine->LoadAndRun(impl->started_module, impl->root_view_id, impl->initial_properties,
                             impl->launch_options);
  });
}

void Framework::Reload() {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->Post([impl] {
    FrameworkLog(LogLevel::kInfo, "Reloading the script application");
    impl->engine->DestroyContext();
    impl->bridge->RetireModules();
    // Before any Start there is nothing to run again, so only the context and modules go. Unlike
    // the destructor, this does not wait for WhenRetired: old modules may still be finishing
    // queued calls while the bundle loads.
    if (impl->started) {
      impl->engine->LoadAndRun(impl->started_module, impl->root_view_id,
                               impl->initial_properties, impl->launch_options);
    }
  });
}

// The source is not remembered, so a Reload does not run it again.
void Framework::Evaluate(std::string source, std::string url) {
  std::shared_ptr<Impl> impl = impl_;
  impl->script_loop->Post([impl, source = std::move(source), url = std::move(url)] {
    impl->engine->Evaluate(source, url);
  });
}

// Called directly, not posted: a script that never yields would keep a posted task from ever
// running.
void Framework::RequestStop() {
  impl_->bridge->CancelMainThreadCreations();
  impl_->engine->RequestStop();
}

TaskRunner* Framework::script_thread() { return impl_->script_loop.get(); }
TaskRunner* Framework::shared_module_queue() { return impl_->shared_queue.get(); }

}  // namespace vk::script
