/*
 * Holds the callback of the prompt on screen until the scripted user's verb arrives, then passes
 * it the translated answer; the mutex covers the pending state.
 */
#include "device/run/prompter.h"

namespace vk::device {

void UserPrompter::Ask(std::string service, std::string usage_description,
                       OnceFunction<void(std::string answer)> done) {
  // Shown first: an answer can only come once the prompt is on screen.
  scene_->ShowPrompt({service, std::move(usage_description), {"Don't Allow", "Limit Access", "Allow"}});
  std::lock_guard<std::mutex> lock(mu_);
  pending_service_ = std::move(service);
  pending_ = std::move(done);
}

std::optional<std::string> UserPrompter::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pending_) return std::nullopt;
  return pending_service_;
}

bool UserPrompter::Answer(const std::string& verb) {
  // The callback is taken out under the lock but run after its release, so it may call Ask() again
  // without deadlock.
  std::optional<OnceFunction<void(std::string)>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_) return false;
    done = std::move(pending_);
    // A moved-from optional still holds a value, so without the reset Waiting() would go on
    // reporting a prompt.
    pending_.reset();
  }
  const std::string answer = verb == "allow" ? "grant" : verb;  // grant, deny, limit
  scene_->AnswerPrompt(verb);
  (*done)(answer);
  return true;
}

}  // namespace vk::device
