/*
 * Carries out a queue of user steps one at a time. Poll() takes the front step and posts an
 * attempt to the main loop; Attempt() either settles the step or reports that the screen is not
 * ready, in which case it stays at the front for a later Poll() and a deadline timer bounds the
 * retries. Finish() removes the step and advances `serial_`, which lets a late timer see that its
 * step is gone; Fail() stops further attempts. `mu_` is not recursive, so Attempt(), Finish() and
 * Fail() are called without holding it.
 */
#include "device/run/scripted_user.h"

#include <chrono>
#include <cstdio>

#include "platform/foundation/log.h"

namespace vk::device {
namespace {

Duration ToDuration(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// %g drops trailing zeros: 10.0 gives "10 s" and 2.5 gives "2.5 s".
std::string SecondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

std::string CheckWords(const UserStep& step) {
  switch (step.check) {
    case UserStep::Check::kText: return "the text " + QuotedForMessage(step.subject);
    case UserStep::Check::kNoText: return "no text " + QuotedForMessage(step.subject);
    case UserStep::Check::kAlert: return "an alert titled " + QuotedForMessage(step.subject);
    case UserStep::Check::kButton: return "a button titled " + QuotedForMessage(step.subject);
    case UserStep::Check::kScreen: return "the screen " + step.subject;
    case UserStep::Check::kOutput: return "the output " + QuotedForMessage(step.subject);
  }
  return "";
}

}  // namespace

ScriptedUser::ScriptedUser(Scheduler& scheduler, SerialQueue& main_loop, Surface surface)
    : scheduler_(scheduler), main_(main_loop), surface_(std::move(surface)) {}

ScriptedUser::~ScriptedUser() {
  std::lock_guard<std::mutex> lock(mu_);
  if (deadline_) scheduler_.CancelTimer(*deadline_);
}

void ScriptedUser::Add(UserStep step) {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.push_back(std::move(step));
}

bool ScriptedUser::AddLine(const SourceLine& line, std::string* error) {
  Result<std::optional<UserStep>> step = ParseUserLine(line);
  if (!step.ok()) {
    *error = step.error().description;
    return false;
  }
  // A line may parse to no step at all; nothing is queued then and the call still succeeds.
  if (step.value()) Add(std::move(*step.value()));
  return true;
}

// A failed step is not removed from the queue, so `failed_` has to be tested too; first_pending()
// goes on returning that step.
bool ScriptedUser::has_pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !steps_.empty() && !failed_;
}

bool ScriptedUser::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

std::optional<UserStep> ScriptedUser::first_pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (steps_.empty()) return std::nullopt;
  return steps_.front();
}

void ScriptedUser::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  steps_.pop_front();
  ++serial_;
  // The deadline belongs to the step just removed; left set, it would keep Poll() from giving the
  // next step one of its own.
  if (deadline_) {
    scheduler_.CancelTimer(*deadline_);
    deadline_.reset();
  }
  busy_ = false;
}

void ScriptedUser::Fail(const UserStep& step, const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    busy_ = false;
  }
  // Logging and terminate come after the lock is released, so a callback that asks has_pending()
  // or failed() does not deadlock.
  HostLog("user", LogLevel::kError, step.Where() + ": " + what);
  if (surface_.terminate) surface_.terminate(1);
}

std::string ScriptedUser::CheckFault(const UserStep& step, const VisibleScreen& screen) const {
  return "expected " + CheckWords(step) + "; the screen shows\n" + ShortForm(screen);
}

// Returns kDone when the caller must call Finish(), kNotYet when the step should be tried again,
// and kStarted when Finish() or Fail() has been called here or a timer is to finish the step.
ScriptedUser::Outcome ScriptedUser::Attempt(const UserStep& step) {
  switch (step.kind) {
    case UserStep::Kind::kWait: {
      if (surface_.on_step) surface_.on_step(step);
      const std::uint64_t serial = serial_;
      // `busy_` stays true until this fires, so Poll() starts no other step during the wait.
      scheduler_.ScheduleTimer(&main_, ToDuration(step.seconds), [this, serial] {
        bool current;
        {
          std::lock_guard<std::mutex> lock(mu_);
          current = serial_ == serial && !failed_;
        }
        if (current) Finish();
      });
      return Outcome::kStarted;
    }
    case UserStep::Kind::kQuit:
      if (surface_.on_step) surface_.on_step(step);
      Finish();
      if (surface_.terminate) surface_.terminate(0);
      return Outcome::kStarted;
    case UserStep::Kind::kReload:
      if (surface_.on_step) surface_.on_step(step);
      Finish();
      if (surface_.reload) surface_.reload();
      return Outcome::kStarted;
    case UserStep::Kind::kAction: {
      std::function<Status()> act = surface_.prepare ? surface_.prepare(step) : nullptr;
      // on_step comes after this test, so attempts that nothing accepts are not reported.
      if (!act) return Outcome::kNotYet;
      if (surface_.on_step) surface_.on_step(step);
      if (Status s = act(); !s.ok()) {
        Fail(step, s.error().description);
        return Outcome::kStarted;
      }
      return Outcome::kDone;
    }
    case UserStep::Kind::kExpect:
    case UserStep::Kind::kWaitFor: {
      // An output check does not depend on the screen and is settled on the first attempt: it
      // holds or the step fails.
      if (step.check == UserStep::Check::kOutput) {
        if (surface_.output_contains && surface_.output_contains(step.subject)) {
          if (surface_.on_step) surface_.on_step(step);
          return Outcome::kDone;
        }
        Fail(step, "expected the application's output to contain " +
                       QuotedForMessage(step.subject) + "; it does not");
        return Outcome::kStarted;
      }
      const VisibleScreen screen = surface_.see ? surface_.see() : VisibleScreen{};
      if (screen.moving) return Outcome::kNotYet;
      if (Holds(step, screen)) {
        if (surface_.on_step) surface_.on_step(step);
        return Outcome::kDone;
      }
      if (step.kind == UserStep::Kind::kWaitFor) return Outcome::kNotYet;
      Fail(step, CheckFault(step, screen));
      return Outcome::kStarted;
    }
  }
  return Outcome::kNotYet;
}

void ScriptedUser::Expire(const UserStep& step) {
  const VisibleScreen screen = surface_.see ? surface_.see() : VisibleScreen{};
  switch (step.kind) {
    case UserStep::Kind::kAction:
      Fail(step, "could not be carried out: nothing on screen accepted it within " +
                     SecondsText(std::chrono::duration<double>(kStepPatience).count()) +
                     "; the screen offers " + Offers(screen));
      return;
    case UserStep::Kind::kWaitFor:
      Fail(step, CheckWords(step) + " did not appear within " + SecondsText(step.seconds) +
                     "; the screen shows\n" + ShortForm(screen));
      return;
    default:
      // An expectation whose screen never stopped moving.
      Fail(step, CheckFault(step, screen));
      return;
  }
}

bool ScriptedUser::Poll() {
  std::unique_lock<std::mutex> lock(mu_);
  if (busy_ || failed_ || steps_.empty()) return false;
  // With the count at 40 after a miss, Poll() returns false until the count differs from 40.
  if (stalled_at_ && *stalled_at_ == scheduler_.WorkCount()) return false;
  stalled_at_.reset();
  busy_ = true;
  UserStep step = steps_.front();
  const std::uint64_t serial = serial_;
  lock.unlock();
  main_.Post([this, step = std::move(step), serial] {
    switch (Attempt(step)) {
      case Outcome::kStarted:
        return;  // finished (or will be) by itself
      case Outcome::kDone:
        Finish();
        return;
      case Outcome::kNotYet:
        break;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Set once, at the first miss, so retries do not extend it: a `wait for` of 5 s first missed
    // at 2 s expires at 7 s, however often it is tried in between.
    if (!deadline_) {
      const Duration patience = step.kind == UserStep::Kind::kWaitFor
                                    ? ToDuration(step.seconds)
                                    : std::chrono::duration_cast<Duration>(kStepPatience);
      deadline_ = scheduler_.ScheduleTimer(&main_, patience, [this, step, serial] {
        {
          std::lock_guard<std::mutex> l2(mu_);
          // The step may have finished, or the run failed, before this callback got its turn.
          if (serial_ != serial || failed_) return;
          deadline_.reset();
          busy_ = true;
        }
        // One last try before failing.
        switch (Attempt(step)) {
          case Outcome::kDone: Finish(); return;
          case Outcome::kStarted: return;
          case Outcome::kNotYet: Expire(step); return;
        }
      });
    }
    // Clearing `busy_` lets Poll() try the same step again, since it is still at the front.
    busy_ = false;
    stalled_at_ = scheduler_.WorkCount();
  });
  return true;
}

}  // namespace vk::device
