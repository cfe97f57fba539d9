// The person using the simulated phone: the steps of a user file (or lines
// typed on a terminal), carried out one at a time, in order, on the main
// thread.
//
// An action is carried out as soon as something on screen accepts it; one
// that nothing accepts within 10 s of host time fails the launch, saying
// what the screen offers, and so does one the screen refuses (an edit whose
// fields or picture it cannot take, a save that fails). An expectation is checked once the screen has
// stopped moving (no presentation or dismissal in progress); a `wait for`
// is checked until it holds, at most its seconds. A failed step logs the
// file, the line, what was expected and the screen in short form, and ends
// the run with status 1. Every step carried out is reported (Surface::
// on_step) before its effects: the log and the recording show it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "device/run/user_script.h"
#include "device/run/visible_screen.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/status.h"

namespace vk::device {

class ScriptedUser {
 public:
  // What the user acts on. Every function is called on the main thread.
  struct Surface {
    std::function<void()> reload;
    std::function<void(int status)> terminate;
    // A screen or prompt action (tap, cancel, edit, save, allow, deny,
    // limit): what carries it out, when something on screen accepts it
    // now; an empty function when nothing does yet. Carrying it out
    // answers an error when the screen refuses it (the step then fails).
    std::function<std::function<Status()>(const UserStep& step)> prepare;
    // What the person sees now.
    std::function<VisibleScreen()> see;
    // Whether the application's standard output so far contains `text`.
    std::function<bool(const std::string& text)> output_contains;
    // A step is being carried out (an action, a wait, a check that holds).
    std::function<void(const UserStep& step)> on_step;
  };

  ScriptedUser(Scheduler& scheduler, SerialQueue& main_loop, Surface surface);
  ~ScriptedUser();

  // Appends a parsed step. Thread-safe.
  void Add(UserStep step);
  // Parses and appends a line (a terminal's); a malformed line is an error
  // naming it. Thread-safe.
  bool AddLine(const SourceLine& line, std::string* error);

  // Tries the next step; returns true when it posted work. Called when the
  // host is quiet (virtual time) or periodically (real time).
  bool Poll();

  bool has_pending() const;
  // The first step not carried out yet.
  std::optional<UserStep> first_pending() const;
  // Whether a step failed (the failure is reported and ends the run).
  bool failed() const;

 private:
  enum class Outcome { kDone, kNotYet, kStarted };
  // Main thread: one attempt at `step`.
  Outcome Attempt(const UserStep& step);
  // Main thread: the step's time is up: one last attempt, else failure.
  void Expire(const UserStep& step);
  void Fail(const UserStep& step, const std::string& what);
  void Finish();
  std::string CheckFault(const UserStep& step, const VisibleScreen& screen) const;

  Scheduler& scheduler_;
  SerialQueue& main_;
  Surface surface_;
  mutable std::mutex mu_;
  std::deque<UserStep> steps_;
  bool busy_ = false;   // a step is being carried out
  bool failed_ = false;  // a step failed: nothing more is tried
  std::optional<Scheduler::TimerId> deadline_;
  std::uint64_t serial_ = 0;  // of the step at the front
  // After an attempt that did not apply: the scheduler's work count then.
  // Nothing is retried until other work has happened.
  std::optional<std::uint64_t> stalled_at_;
};

}  // namespace vk::device
