/*
 * Feeds scripted user actions to the running application one at a time. Lines are checked as they
 * arrive and queued; Poll posts the front action to the main queue, where it is carried out. An
 * action the screen refuses stays at the front and is tried again by later Poll calls once the
 * scheduler has done other work, until a timer set at the first refusal gives it one last try and
 * then ends the launch. The queue, busy flag, deadline and attempt number are guarded by one
 * mutex, which is not held while the surface's callbacks run.
 */
#include "device/scripted_user.h"

#include <chrono>

#include "device/screen_user.h"
#include "platform/foundation/log.h"

namespace vk::device {
namespace {

// The message in Fail spells this limit out as 10 s, so the two have to change together.
constexpr std::chrono::seconds kActionPatience{10};

// A new verb has to be added here and in ScriptedUserHelp, and handled either by a branch in Poll
// or by Surface::act, which gets whatever Poll does not treat itself.
bool IsKnownVerb(const std::string& v) {
  for (const char* k : {"tap", "cancel", "edit", "save", "allow", "deny", "limit", "reload", "wait",
                        "quit"}) {
    if (v == k) return true;
  }
  return false;
}

// Strips \r too, so a script with Windows line endings works: " tap Done\r\n" becomes "tap Done".
// Text of nothing but white space becomes empty.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// `line` in quotes for a message, its start only when it is long (an edit
// can carry a large record).
std::string Quoted(const std::string& line) {
  constexpr std::size_t kShown = 120;
  if (line.size() <= kShown) return "\"" + line + "\"";
  // Steps back while the first byte left out is a UTF-8 continuation byte. With a three-byte
  // character at bytes 119 to 121, cut goes from 120 to 119 and the whole character is left out.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return "\"" + line.substr(0, cut) + "...\" (" + std::to_string(line.size()) + " bytes)";
}

}  // namespace

const char* ScriptedUserHelp() {
  return "User actions, one per line:\n"
         "  tap TITLE      tap the bar button item TITLE on the topmost screen\n"
         "  cancel         leave the topmost contact screen without a contact\n"
         "  edit JSON      change fields of the contact on the topmost screen and save them\n"
         "  save [JSON]    complete the topmost contact screen, saving the shown contact\n"
         "  allow | deny | limit   answer the permission prompt\n"
         "  reload         reload the script application\n"
         "  wait SECONDS   wait\n"
         "  quit           end the run\n";
}

// The scheduler and main queue are held by reference and must outlive this object. The tasks Poll
// posts capture `this`, so the object must also stay alive until they have run.
ScriptedUser::ScriptedUser(Scheduler& scheduler, SerialQueue& main_loop, Surface surface)
    : scheduler_(scheduler), main_(main_loop), surface_(std::move(surface)) {}

ScriptedUser::~ScriptedUser() {
  std::lock_guard<std::mutex> lock(mu_);
  // The timer's callback captures `this`, so it must not fire once the object is gone.
  if (deadline_) scheduler_.CancelTimer(*deadline_);
}

bool ScriptedUser::AddLine(const std::string& raw, std::string* error) {
  std::string line = Trim(raw);
  if (line.empty() || line[0] == '#') return true;
  auto sp = line.find(' ');
  // Only a space ends the verb: "tap  Done" gives "tap" and "Done", while a tab after tap makes
  // one unknown verb. Without a space, substr(0, npos) takes the whole line as the verb.
  Action a{line.substr(0, sp), sp == std::string::npos ? "" : Trim(line.substr(sp + 1)), line};
  if (!IsKnownVerb(a.verb)) {
    *error = "unknown user action " + Quoted(line);
    return false;
  }
  if (a.verb == "wait") {
    char* end = nullptr;
    double s = std::strtod(a.argument.c_str(), &end);
    // The end check refuses trailing text such as "5s", and !(s >= 0) refuses NaN along with
    // negative numbers. Poll converts the argument again without checking, relying on this.
    if (a.argument.empty() || *end != '\0' || !(s >= 0)) {
      *error = Quoted(line) + ": wait takes a number of seconds";
      return false;
    }
  }
  if ((a.verb == "tap" || a.verb == "edit") && a.argument.empty()) {
    *error = Quoted(line) + ": " + a.verb + " needs an argument";
    return false;
  }
  if (a.verb == "edit" || a.verb == "save") {
    // The parsed record is dropped and the action keeps the raw text. Parsing here makes a
    // malformed record fail when its line is read, not when its turn comes.
    Result<Dynamic> record = ParseScreenRecord(a.argument);
    if (!record.ok()) {
      *error = Quoted(line) + ": " + a.verb + " takes a contact record as JSON: " +
               record.error().description;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  actions_.push_back(std::move(a));
  return true;
}

void ScriptedUser::SetInputEnded() {}

bool ScriptedUser::has_pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !actions_.empty();
}

std::string ScriptedUser::first_pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return actions_.empty() ? "" : actions_.front().line;
}

// The action is not removed, so first_pending still names it after the failure.
void ScriptedUser::Fail(const Action& action) {
  HostLog("user", LogLevel::kError,
          "the user action " + Quoted(action.line) + " could not be carried out: nothing on screen " +
              "accepted it within 10 s");
  if (surface_.terminate) surface_.terminate(1);
}

bool ScriptedUser::Poll() {
  std::unique_lock<std::mutex> lock(mu_);
  if (busy_ || actions_.empty()) return false;
  // An unchanged count means no work has run since the refusal that could have altered the screen.
  if (stalled_at_ && *stalled_at_ == scheduler_.WorkCount()) return false;
  stalled_at_.reset();
  busy_ = true;
  Action a = actions_.front();
  // The number changes when an action leaves the queue, not on a refusal, so all tries of one
  // action share it. A deadline set under 0 that fires after a retry succeeded finds 1 and does
  // nothing.
  std::uint64_t attempt = attempt_;
  // The posted task locks mu_ itself, and std::mutex is not recursive.
  lock.unlock();
  main_.Post([this, a, attempt] {
    auto finish = [this](bool done) {
      std::lock_guard<std::mutex> l(mu_);
      if (done) {
        actions_.pop_front();
        ++attempt_;
        if (deadline_) {
          scheduler_.CancelTimer(*deadline_);
          deadline_.reset();
        }
      }
      busy_ = false;
    };
    if (a.verb == "wait") {
      double seconds = std::strtod(a.argument.c_str(), nullptr);
      // busy_ stays set and the action stays queued until the timer fires, so later actions cannot
      // overtake the wait and has_pending stays true.
      scheduler_.ScheduleTimer(&main_,
                               std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)),
                               [finish] { finish(true); });
      return;
    }
    if (a.verb == "quit") {
      // Taken off the queue first, so the action no longer counts as pending when terminate is
      // called.
      finish(true);
      if (surface_.terminate) surface_.terminate(0);
      return;
    }
    if (a.verb == "reload") {
      finish(true);
      if (surface_.reload) surface_.reload();
      return;
    }
    bool done = surface_.act && surface_.act(a.verb, a.argument);
    if (!done) {
      std::lock_guard<std::mutex> l(mu_);
      // Set at the first refusal only, so retries do not extend the time allowed.
      if (!deadline_) {
        deadline_ = scheduler_.ScheduleTimer(&main_, kActionPatience, [this, a, attempt] {
          {
            std::lock_guard<std::mutex> l2(mu_);
            if (attempt_ != attempt) return;
            deadline_.reset();
          }
          // One last try before failing.
          if (surface_.act && surface_.act(a.verb, a.argument)) {
            std::lock_guard<std::mutex> l2(mu_);
            actions_.pop_front();
            ++attempt_;
            return;
          }
          Fail(a);
        });
      }
      busy_ = false;
      stalled_at_ = scheduler_.WorkCount();
      return;
    }
    finish(true);
  });
  return true;
}

}  // namespace vk::device
