/*
 * Holds the one answer a promise or callback call owes the script, and turns text placeholders
 * back into strings. An answer object is pending while it has a port or a function, and spent once
 * it has neither. Giving, dropping and move-assigning all empty the object before the outcome is
 * handed on, so a later attempt finds nothing left to answer.
 */
#include "platform/script/module.h"

#include "platform/foundation/log.h"

namespace vk::script {

// A placeholder is an empty binary value whose subtype is the index: neither
// JSON text nor a script value ever gives a binary value, so it cannot be
// mistaken for data.
Dynamic TextPlaceholder(std::size_t index) {
  return Dynamic::binary({}, static_cast<std::uint64_t>(index));
}

std::optional<std::size_t> TextPlaceholderIndex(const Dynamic& value) {
  if (!value.is_binary() || !value.get_binary().has_subtype()) return std::nullopt;
  return static_cast<std::size_t>(value.get_binary().subtype());
}

namespace {

// Recurses once per nesting level, so native stack use grows with the depth of the value.
void CopyTexts(Dynamic& value, const std::vector<SharedText>& texts) {
  if (auto index = TextPlaceholderIndex(value)) {
    // With two texts, index 1 gives the second string; index 2 is out of range and gives null.
    value = *index < texts.size() ? Dynamic(texts[*index].str()) : Dynamic(nullptr);
  } else if (value.is_structured()) {
    for (Dynamic& element : value) CopyTexts(element, texts);
  }
}

}  // namespace

Dynamic WithTextsCopied(AnswerWithTexts answer) {
  // With no texts the value is not walked, so a placeholder in it would stay a binary value.
  if (!answer.texts.empty()) CopyTexts(answer.value, answer.texts);
  return std::move(answer.value);
}

Dynamic CallbackError(std::string code, std::string message) {
  return Dynamic::array({{{"message", std::move(message)}, {"code", std::move(code)}}});
}

namespace {
constexpr const char* kDroppedMessage = "the answer was dropped without being given";
}  // namespace

Promise::~Promise() { DropUnsettled(); }

Promise& Promise::operator=(Promise&& other) noexcept {
  // Without this check a self-assignment would drop the very answer it should keep.
  if (this != &other) {
    DropUnsettled();
    settle_ = std::move(other.settle_);
    port_ = std::move(other.port_);
    id_ = other.id_;
  }
  return *this;
}

void Promise::DropUnsettled() {
  if (port_) {
    // The local keeps the port alive through the call, even if this object held the last
    // reference.
    std::shared_ptr<AnswerPort> port = std::move(port_);
    port->Drop(id_);
  } else if (settle_) {
    Settle settle = std::move(settle_);
    settle(std::variant<Dynamic, Rejection>(Rejection{kAnswerDroppedCode, kDroppedMessage, std::nullopt}));
  }
}

void Promise::Finish(std::variant<Dynamic, Rejection> outcome) {
  if (port_) {
    std::shared_ptr<AnswerPort> port = std::move(port_);
    port->Deliver(id_, std::move(outcome), {});
  } else if (settle_) {
    Settle settle = std::move(settle_);
    settle(std::move(outcome));
  } else {
    HostLog("script", LogLevel::kWarning, "a promise answer was settled twice; the second is ignored");
  }
}

void Promise::Resolve(Dynamic value) { Finish(std::variant<Dynamic, Rejection>(std::move(value))); }

void Promise::Reject(std::string code, std::string message, std::optional<Error> underlying) {
  Finish(std::variant<Dynamic, Rejection>(
      Rejection{std::move(code), std::move(message), std::move(underlying)}));
}

Callback::~Callback() { DropUncalled(); }

Callback& Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    DropUncalled();
    fn_ = std::move(other.fn_);
    port_ = std::move(other.port_);
    id_ = other.id_;
  }
  return *this;
}

void Callback::DropUncalled() {
  if (port_) {
    std::shared_ptr<AnswerPort> port = std::move(port_);
    port->Drop(id_);
  } else if (fn_) {
    Fn fn = std::move(fn_);
    fn(CallbackError(kAnswerDroppedCode, kDroppedMessage));
  }
}

void Callback::operator()(AnswerWithTexts args) {
  if (port_) {
    std::shared_ptr<AnswerPort> port = std::move(port_);
    port->Deliver(id_, std::variant<Dynamic, Rejection>(std::move(args.value)),
                  std::move(args.texts));
  } else if (fn_) {
    Fn fn = std::move(fn_);
    // A plain function receives no separate texts, so they are copied into the array; the port
    // above gets them still shared.
    fn(WithTextsCopied(std::move(args)));
  } else {
    HostLog("script", LogLevel::kWarning, "a callback answer was called twice; the second is ignored");
  }
}

void MethodTable::AddPromise(std::string name, int argc, PromiseMethod fn) {
  // Script functions keep pointers to these entries, so every method must be added before those
  // functions are made: a later push_back could move the entries.
  methods_.push_back({std::move(name), Kind::kPromise, argc, std::move(fn), {}, {}, {}});
}
void MethodTable::AddCallback(std::string name, int argc, CallbackMethod fn) {
  // `argc` leaves out the callback: with 2, the script must pass 3 arguments.
  methods_.push_back({std::move(name), Kind::kCallback, argc, {}, std::move(fn), {}, {}});
}
void MethodTable::AddSync(std::string name, int argc, SyncMethod fn) {
  methods_.push_back({std::move(name), Kind::kSync, argc, {}, {}, std::move(fn), {}});
}
void MethodTable::AddVoid(std::string name, int argc, VoidMethod fn) {
  methods_.push_back({std::move(name), Kind::kVoid, argc, {}, {}, {}, std::move(fn)});
}

}  // namespace vk::script
