/*
 * Counts quiet ticks in a row to decide when the single idle notice is due, and builds its text.
 */
#include "device/run/idle_notice.h"

namespace vk::device {

bool IdleNotice::Tick(bool nothing_else, bool user_pending) {
  // One busy tick or pending action starts the count over. With quiet_ticks_ at 100, 99 quiet
  // ticks and a busy one give nothing; 100 in a row return true, once.
  quiet_ = nothing_else && !user_pending ? quiet_ + 1 : 0;
  if (said_ || quiet_ < quiet_ticks_) return false;
  said_ = true;
  return true;
}

std::string IdleNoticeText(long pid, const std::optional<std::string>& waiting_prompt) {
  std::string text =
      "the application is idle and no user action is left to come; without --virtual-time the "
      "launch keeps running until the script calls host.exit() or the process gets a signal: "
      "press Ctrl-C, or run \"kill " + std::to_string(pid) +
      "\", to end it (status 130 or 143), or launch with --virtual-time to end once nothing is "
      "left to run";
  if (waiting_prompt) {
    text += "; the " + *waiting_prompt +
            " permission prompt waits for an answer (allow, deny or limit in the user's actions, "
            "or \"device prompt-answer\" beforehand)";
  }
  return text;
}

}  // namespace vk::device
