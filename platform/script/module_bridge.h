// The module bridge: a framework's native modules, their methods as script
// functions, and the script's calls to them: argument conversion, dispatch
// to the module queues in batches, and the retirement of modules at a reload
// or at the end of the framework.
//
// Threads: the bridge lives on the script thread, and every method of it runs
// there except CancelMainThreadCreations (any thread). Calls run on their
// module's method queue (or, for quick methods of the shared module queue, on
// the script thread on that queue's turn); synchronous methods run on the
// script thread.
//
// Ownership: the bridge owns the module instances. A retired instance is
// invalidated on its queue after the calls queued before, then comes back to
// the script thread to be destroyed; the bridge must not be destroyed before
// WhenRetired has reported.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/script/answer_port.h"
#include "platform/script/dispatch_policy.h"
#include "platform/script/module.h"

namespace vk::script {

// A created module: its instance, its method table and what the bridge keeps
// per method.
struct ModuleInstance {
  std::string name;
  std::unique_ptr<NativeModule> module;
  MethodTable table;
  TaskRunnerHandle queue;
  bool on_shared_queue = false;
  std::unique_ptr<MethodTiming[]> timings;  // by index in the table
  MethodTiming& TimingOf(const MethodTable::Method* m) {
    return timings[static_cast<std::size_t>(m - table.methods().data())];
  }
};

class ModuleBridge {
 public:
  struct Options {
    Scheduler* scheduler = nullptr;
    TaskRunnerHandle script_loop;
    TaskRunnerHandle main_thread;  // may be null: modules are then all made here
    SerialQueue* shared_queue = nullptr;  // outlives the bridge
    ModuleContext module_context;
    std::vector<ModuleDefinition> modules;
    std::shared_ptr<const DispatchPolicy> policy;
  };

  explicit ModuleBridge(Options options);
  ~ModuleBridge();
  ModuleBridge(const ModuleBridge&) = delete;
  ModuleBridge& operator=(const ModuleBridge&) = delete;

  // A script context begins: calls made in it answer through `port`.
  void Attach(JSGlobalContextRef ctx, std::shared_ptr<ContextAnswers> port);
  // The context ends (its port is closed): calls of its last turn not yet
  // handed to their queues are handed over now (they still run; their
  // answers are dropped).
  void Detach();

  // The script object of module `name` in the attached context, made anew
  // (the caller keeps one per context); null when there is no such module or
  // it could not be created.
  JSObjectRef MakeModuleObject(const std::string& name);
  // The names of the modules the script can ask for, in their order.
  std::vector<std::string> ModuleNames() const {
    std::vector<std::string> names;
    for (const ModuleDefinition& m : options_.modules) names.push_back(m.name);
    return names;
  }

  // Retires every module: Invalidate runs on its method queue after the
  // calls queued before, then the instance is destroyed on the script
  // thread. Modules asked for later are created anew.
  void RetireModules();
  // Runs `done` once no retired module is left (at once if none is).
  void WhenRetired(OnceClosure done);

  // Ends the waits for modules being created on the main thread, now and
  // for good (a stop, the end of the framework). Any thread.
  void CancelMainThreadCreations();

 private:
  struct Binding;
  struct Batch;
  struct CallGroup;
  struct Creations;

  static JSClassRef MethodClass();
  static JSValueRef CallMethod(JSContextRef ctx, JSObjectRef function, JSObjectRef self,
                               size_t argc, const JSValueRef argv[], JSValueRef* exception);
  static void FinalizeMethod(JSObjectRef object);

  JSValueRef Call(JSContextRef ctx, ModuleInstance* module, const MethodTable::Method& m,
                  size_t argc, const JSValueRef argv[], JSValueRef* exception);
  ModuleInstance* InstanceNamed(const std::string& name);
  std::unique_ptr<NativeModule> CreateOnMainThread(const ModuleDefinition& def,
                                                   const ModuleContext& context);
  void QueueCall(PendingCall call);
  void FlushCalls(bool run_here_allowed);
  static void RunCalls(const std::shared_ptr<ContextAnswers>& port, CallGroup& group,
                       const DispatchPolicy& policy, bool schedule_drain);
  void PostToQueue(const TaskRunnerHandle& queue, OnceClosure item, bool linger);
  static void DrainBatch(Batch& batch);
  void Retired(ModuleInstance* instance);
  void KeepSyncArgsSmall();

  Options options_;
  JSGlobalContextRef ctx_ = nullptr;
  std::shared_ptr<ContextAnswers> port_;
  std::uint64_t context_serial_ = 0;  // of the attached context
  JSObjectRef function_prototype_ = nullptr;

  std::map<std::string, std::unique_ptr<ModuleInstance>> modules_;
  std::map<ModuleInstance*, std::unique_ptr<ModuleInstance>> retiring_;
  std::vector<OnceClosure> when_retired_;
  std::shared_ptr<Creations> creations_;

  // Calls handed to module queues go in batches: a burst of calls to one
  // queue wakes it once and runs in one task, in the order they were made.
  std::mutex batches_mu_;
  std::map<TaskRunner*, std::shared_ptr<Batch>> batches_;  // by queue

  // Calls made during one script-thread task are handed to their queues when
  // that task is over: one hand-off per queue per task.
  std::vector<PendingCall> turn_calls_;
  bool flush_scheduled_ = false;

  // The argument array synchronous calls convert into, kept from call to
  // call while it holds only short strings.
  Dynamic sync_args_;
  bool sync_args_busy_ = false;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for posted tasks
};

}  // namespace vk::script
