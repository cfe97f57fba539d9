// A launch without --virtual-time runs until the script calls host.exit, the
// user's actions end with quit, or a signal comes: an application that has
// nothing left to do just waits. IdleNotice tells when such a launch has
// fallen idle with no user action left to come, so that the host can say
// once how the run ends.
//
// Main thread (it is ticked by the real-time poll of the main loop).
#pragma once

#include <optional>
#include <string>

namespace vk::device {

class IdleNotice {
 public:
  // `quiet_ticks`: how many ticks in a row without any other work make the
  // launch idle.
  explicit IdleNotice(int quiet_ticks) : quiet_ticks_(quiet_ticks) {}

  // One poll tick. `nothing_else` tells that nothing but the tick itself
  // runs or waits (Scheduler::OnlyCallerLeft); `user_pending` whether user
  // actions are still to be carried out. True the one time the notice is due.
  bool Tick(bool nothing_else, bool user_pending);

 private:
  const int quiet_ticks_;
  int quiet_ = 0;
  bool said_ = false;
};

// What the host says: how to end the run (naming process `pid`), and the
// permission prompt when one waits for an answer (`waiting_prompt`: its
// service).
std::string IdleNoticeText(long pid, const std::optional<std::string>& waiting_prompt);

}  // namespace vk::device
