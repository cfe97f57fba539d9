// The person who answers the platform's permission prompts, as a platform
// service: the device offers one, and the frameworks that ask for a
// permission (contacts) show their prompt through it.
#pragma once

#include <string>

#include "platform/foundation/closure.h"

namespace vk {

// Ask shows the prompt of `service` ("contacts") with the application's usage
// description and calls `done` exactly once, from any thread, with "grant",
// "deny" or "limit". The implementation keeps the host's work accounting
// itself while it waits. `done` may outlive whatever asked: what it reaches
// must be held by counted handles.
class PermissionPrompter {
 public:
  virtual ~PermissionPrompter() = default;
  virtual void Ask(std::string service, std::string usage_description,
                   OnceFunction<void(std::string answer)> done) = 0;
};

}  // namespace vk
