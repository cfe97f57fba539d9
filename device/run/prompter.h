// The permission prompt as the scripted user sees it: a prompt shown by the
// platform waits here until the user answers it (allow, deny, limit).
// Thread-safe: prompts are shown from platform threads, answered on the main
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/permission_prompter.h"
#include "platform/uikit/scene.h"

namespace vk::device {

class UserPrompter : public PermissionPrompter {
 public:
  // The prompt is shown on `scene`, the phone's screen.
  explicit UserPrompter(std::shared_ptr<uikit::Scene> scene) : scene_(std::move(scene)) {}

  void Ask(std::string service, std::string usage_description,
           OnceFunction<void(std::string answer)> done) override;

  // Answers the prompt on screen with "allow", "deny" or "limit"; false when
  // no prompt is shown.
  bool Answer(const std::string& verb);

  // The service whose prompt is on screen waiting for an answer ("contacts"),
  // or nothing.
  std::optional<std::string> Waiting();

 private:
  const std::shared_ptr<uikit::Scene> scene_;
  std::mutex mu_;
  std::optional<OnceFunction<void(std::string)>> pending_;
  std::string pending_service_;
};

}  // namespace vk::device
