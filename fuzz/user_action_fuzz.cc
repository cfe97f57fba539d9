// The user-action parser on arbitrary lines: each line is accepted or
// refused with an error that says why; no action is queued without an accepted line.
#include <cstdint>
#include <string>

#include "device/run/scripted_user.h"
#include "device/run/user_script.h"
#include "fuzz/fuzz_util.h"
#include "platform/foundation/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vk::Scheduler scheduler(vk::Scheduler::Mode::kVirtualManual);
  vk::SerialQueue main_loop(scheduler, "main");
  vk::device::ScriptedUser::Surface surface;
  surface.reload = [] {};
  surface.terminate = [](int) {};
  surface.prepare = [](const vk::device::UserStep&) { return std::function<void()>(); };
  vk::device::ScriptedUser user(scheduler, main_loop, surface);
  std::string_view text = vk::fuzz::Text(data, size);
  int accepted = 0;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string error;
    if (user.AddLine({"fuzz", ++number, line}, &error)) {
      ++accepted;
    } else {
      VK_FUZZ_CHECK(!error.empty(), "a refused line says why");
    }
  }
  // Blank lines and comments are accepted without an action.
  if (accepted == 0) VK_FUZZ_CHECK(!user.has_pending(), "no action without an accepted line");
  return 0;
}
