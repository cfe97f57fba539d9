// The native module system as modules see it. A module exports methods in
// three styles (promise, callback, synchronous) plus methods with no answer.
// Arguments arrive as one dynamic array (the script's arguments, callback
// excluded). Answers are run-once objects: Promise and Callback. Settling
// one posts the answer to the script thread; answers addressed to a script
// context that was reloaded or exited are dropped.
//
// Every call of a promise or callback method is answered exactly once:
//  - the first Resolve/Reject (or call) counts; a later one is logged and
//    ignored, in every build;
//  - a method that raises a C++ exception before answering is answered with
//    the exception's text, code kMethodRaisedCode;
//  - an answer destroyed without being given (other than after a reload or an
//    exit, where every answer of the old script context is dropped) is
//    answered with code kAnswerDroppedCode and a message naming the module
//    and the method.
// A promise method's failure reaches the script as a rejected promise; a
// callback method's as one argument, an error object {message, code}.
// Synchronous methods that raise throw an Error in the script.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/closure.h"
#include "platform/foundation/container.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/json.h"
#include "platform/foundation/shared_text.h"
#include "platform/foundation/status.h"

namespace vk::script {

struct Rejection {
  std::string code;
  std::string message;
  std::optional<Error> underlying;  // reaches the script as error.nativeError
};

// The code of the answer the framework gives for an answer object destroyed
// without being given.
inline constexpr const char* kAnswerDroppedCode = "E_ANSWER_DROPPED";
// The code of the answer the framework gives for a method that raised a C++
// exception before answering; the message is the exception's text.
inline constexpr const char* kMethodRaisedCode = "E_NATIVE_EXCEPTION";

// The callback argument array for a failure: [{"message": ..., "code": ...}].
Dynamic CallbackError(std::string code, std::string message);

// An answer whose long strings are shared rather than copied (a value the
// module also keeps in a cache): where `value` holds TextPlaceholder(i), the
// script receives texts[i] as a string.
struct AnswerWithTexts {
  Dynamic value;
  std::vector<SharedText> texts;
};

// The place of texts[index] in an answer's value.
Dynamic TextPlaceholder(std::size_t index);
// The index `value` stands for, if it is a placeholder.
std::optional<std::size_t> TextPlaceholderIndex(const Dynamic& value);
// The answer's value with each placeholder replaced by a copy of its text.
Dynamic WithTextsCopied(AnswerWithTexts answer);

// Where the framework's own answers go: a receiver of outcomes by answer id.
// The script framework implements it; a Promise or Callback made on it holds
// a reference, so the port lives as long as any answer addressed to it.
// Thread-safe; each id is delivered or dropped at most once (the answer
// objects see to that). For a callback the outcome is the argument array.
// `texts` are the texts of the placeholders in a Dynamic outcome (see
// AnswerWithTexts).
class AnswerPort {
 public:
  virtual ~AnswerPort() = default;
  virtual void Deliver(std::uint64_t id, std::variant<Dynamic, Rejection> outcome,
                       std::vector<SharedText> texts) = 0;
  // The answer object of `id` was destroyed without being given.
  virtual void Drop(std::uint64_t id) = 0;
};

// A pending promise answer. Move-only; the first Resolve or Reject settles
// it, a later one is logged and ignored. Destroyed unsettled, it settles as
// a rejection with code kAnswerDroppedCode (a Promise made on a function
// calls it with that rejection).
class Promise {
 public:
  using Settle = OnceFunction<void(std::variant<Dynamic, Rejection>)>;
  explicit Promise(Settle settle) : settle_(std::move(settle)) {}
  Promise(std::shared_ptr<AnswerPort> port, std::uint64_t id)
      : port_(std::move(port)), id_(id) {}
  Promise(Promise&&) noexcept = default;
  // Drops the answer this one held (as its destruction would), then takes
  // `other`'s.
  Promise& operator=(Promise&& other) noexcept;
  ~Promise();

  void Resolve(Dynamic value);
  void Reject(std::string code, std::string message,
              std::optional<Error> underlying = std::nullopt);
  bool settled() const { return !settle_ && !port_; }

 private:
  void Finish(std::variant<Dynamic, Rejection> outcome);
  void DropUnsettled();

  Settle settle_;
  std::shared_ptr<AnswerPort> port_;
  std::uint64_t id_ = 0;
};

// A pending callback answer: called once with the elements of an array; a
// later call is logged and ignored. Destroyed uncalled, it is called with
// CallbackError(kAnswerDroppedCode, ...) (a Callback made on a function
// calls it with that array).
class Callback {
 public:
  using Fn = OnceFunction<void(Dynamic /*array*/)>;
  explicit Callback(Fn fn) : fn_(std::move(fn)) {}
  Callback(std::shared_ptr<AnswerPort> port, std::uint64_t id)
      : port_(std::move(port)), id_(id) {}
  Callback(Callback&&) noexcept = default;
  // Drops the answer this one held (as its destruction would), then takes
  // `other`'s.
  Callback& operator=(Callback&& other) noexcept;
  ~Callback();

  // `args` must be an array; cb(...args) is called in the script.
  void operator()(Dynamic args) { (*this)(AnswerWithTexts{std::move(args), {}}); }
  void operator()(AnswerWithTexts args);
  bool called() const { return !fn_ && !port_; }

 private:
  void DropUncalled();

  Fn fn_;
  std::shared_ptr<AnswerPort> port_;
  std::uint64_t id_ = 0;
};

// What a module declares. `argc` counts the script arguments a method takes
// (without the callback); a call with another count throws a TypeError in the
// script and the method is not called.
class MethodTable {
 public:
  using PromiseMethod = std::function<void(const Dynamic& args, Promise answer)>;
  using CallbackMethod = std::function<void(const Dynamic& args, Callback answer)>;
  using SyncMethod = std::function<Dynamic(const Dynamic& args)>;
  using VoidMethod = std::function<void(const Dynamic& args)>;

  enum class Kind { kPromise, kCallback, kSync, kVoid };
  struct Method {
    std::string name;
    Kind kind;
    int argc;
    PromiseMethod promise;
    CallbackMethod callback;
    SyncMethod sync;
    VoidMethod void_fn;
  };

  void AddPromise(std::string name, int argc, PromiseMethod fn);
  void AddCallback(std::string name, int argc, CallbackMethod fn);
  void AddSync(std::string name, int argc, SyncMethod fn);  // runs on the script thread
  void AddVoid(std::string name, int argc, VoidMethod fn);

  const std::vector<Method>& methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
};

// What the host offers every module when the framework creates it. The
// runners are handles: a module's continuation may post to them after the
// framework is gone, and the post is then dropped.
struct ModuleContext {
  Scheduler* scheduler = nullptr;
  TaskRunnerHandle main_thread;          // the main run loop
  TaskRunnerHandle shared_module_queue;  // for modules that ask for no queue
  FileSystem* fs = nullptr;
  const Bundle* main_bundle = nullptr;
  Container container;      // the application's data container
  std::string device_dir;   // the simulated device's directory
  // Where the run's new identifiers and random bytes come from; null:
  // random.
  std::shared_ptr<IdentifierSource> identifiers = nullptr;
};

// A native module. Its life: created when the script first asks for it (on
// the script thread, or on the main thread, see ModuleDefinition), its
// methods exported once, its methods called on its method queue; when the
// framework drops it (reload, end of run) Invalidate runs on the method
// queue after every call queued before, and then the module is destroyed on
// the script thread. Work it keeps elsewhere (a platform completion holding
// an answer) must reach what it needs through counted handles: an answer
// given after the drop is dropped, and a post to a queue that is gone fails
// softly.
class NativeModule {
 public:
  virtual ~NativeModule() = default;
  // The queue promise, callback and void methods run on; null means the
  // framework's shared module queue. It must stay alive as long as the
  // module, and must not be the main run loop (it would make the end of a
  // run wait for the main loop, which has stopped by then): a module that
  // names it is given the shared module queue instead, and the fault is
  // logged. Synchronous methods run on the script thread. Methods must not
  // block waiting for the script or the main thread. Calls of a quick method
  // on the shared module queue may run on the script thread, when the queue
  // is idle, as the queue's task (see DispatchPolicy): they still never
  // overlap the queue's other tasks.
  virtual TaskRunner* MethodQueue() { return nullptr; }
  virtual void ExportMethods(MethodTable& table) = 0;
  // Called when the framework drops its modules (reload, end of run), on the
  // module's method queue, after every call queued before it has run.
  virtual void Invalidate() {}
};

struct ModuleDefinition {
  std::string name;
  // Created on the main thread instead of the script thread. The script
  // thread waits for the creation when the script first asks for the module;
  // a stop request or the end of the framework ends that wait (the module
  // then reads as undefined).
  bool requires_main_queue_setup = false;
  std::function<std::unique_ptr<NativeModule>(const ModuleContext&)> create;
};

}  // namespace vk::script
