#include "platform/script/module.h"

#include "platform/foundation/log.h"

namespace vk::script {

Promise::~Promise() {
#ifndef NDEBUG
  if (!settled()) HostLog("script", LogLevel::kWarning, "a promise answer was dropped unsettled");
#endif
}

void Promise::Finish(std::variant<Dynamic, Rejection> outcome) {
  if (port_) {
    std::shared_ptr<AnswerPort> port = std::move(port_);
    port->Deliver(id_, std::move(outcome));
  } else if (settle_) {
    settle_(std::move(outcome));
  } else {
    HostLog("script", LogLevel::kWarning, "a promise answer was settled twice; the second is ignored");
  }
}

void Promise::Resolve(Dynamic value) { Finish(std::variant<Dynamic, Rejection>(std::move(value))); }

void Promise::Reject(std::string code, std::string message, std::optional<Error> underlying) {
  Finish(std::variant<Dynamic, Rejection>(
      Rejection{std::move(code), std::move(message), std::move(underlying)}));
}

Callback::~Callback() {
#ifndef NDEBUG
  if (!called()) HostLog("script", LogLevel::kWarning, "a callback answer was dropped uncalled");
#endif
}

void Callback::operator()(Dynamic args) {
  if (port_) {
    std::shared_ptr<AnswerPort> port = std::move(port_);
    port->Deliver(id_, std::variant<Dynamic, Rejection>(std::move(args)));
  } else if (fn_) {
    fn_(std::move(args));
  } else {
    HostLog("script", LogLevel::kWarning, "a callback answer was called twice; the second is ignored");
  }
}

void MethodTable::AddPromise(std::string name, int argc, PromiseMethod fn) {
  methods_.push_back({std::move(name), Kind::kPromise, argc, std::move(fn), {}, {}, {}});
}
void MethodTable::AddCallback(std::string name, int argc, CallbackMethod fn) {
  methods_.push_back({std::move(name), Kind::kCallback, argc, {}, std::move(fn), {}, {}});
}
void MethodTable::AddSync(std::string name, int argc, SyncMethod fn) {
  methods_.push_back({std::move(name), Kind::kSync, argc, {}, {}, std::move(fn), {}});
}
void MethodTable::AddVoid(std::string name, int argc, VoidMethod fn) {
  methods_.push_back({std::move(name), Kind::kVoid, argc, {}, {}, {}, std::move(fn)});
}

}  // namespace vk::script
