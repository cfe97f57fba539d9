// The person using the simulated phone: actions read from a user script (or a
// terminal), one per line, each carried out on the main thread as soon as it
// can apply. An action that cannot apply within 10 s of host time fails the
// launch.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"

namespace vk::device {

class ScriptedUser {
 public:
  // What the user can act on. `applies` tells whether an action can be
  // carried out now; `perform` carries it out (on the main thread).
  struct Surface {
    std::function<void()> reload;
    std::function<void(int status)> terminate;
    // Screen and prompt actions (tap, cancel, edit, save, allow, deny, limit):
    // return true when the action was carried out, false when nothing on
    // screen accepts it yet.
    std::function<bool(const std::string& verb, const std::string& argument)> act;
  };

  ScriptedUser(Scheduler& scheduler, SerialQueue& main_loop, Surface surface);
  ~ScriptedUser();

  // Parses and appends actions; a malformed line is an error naming it.
  // Thread-safe.
  bool AddLine(const std::string& line, std::string* error);
  void SetInputEnded();

  // Tries the next action; returns true when it posted work. Called when the
  // host is quiet (virtual time) or periodically (real time).
  bool Poll();

  bool has_pending() const;
  std::string first_pending() const;

 private:
  struct Action {
    std::string verb;
    std::string argument;
    std::string line;
  };
  void Fail(const Action& action);

  Scheduler& scheduler_;
  SerialQueue& main_;
  Surface surface_;
  mutable std::mutex mu_;
  std::deque<Action> actions_;
  bool busy_ = false;                    // an action is being carried out
  std::optional<Scheduler::TimerId> deadline_;
  std::uint64_t attempt_ = 0;
  // After an attempt that did not apply: the scheduler's work count then.
  // Nothing is retried until other work has happened.
  std::optional<std::uint64_t> stalled_at_;
};

// The text of the user-script verbs, for --help.
const char* ScriptedUserHelp();

}  // namespace vk::device
