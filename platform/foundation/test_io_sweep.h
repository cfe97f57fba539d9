// The countdown sweep of I/O errors: an operation is run once without
// faults to count the calls of each kind it makes, then again for every
// fault: each kind, each call number up to that count, each of ENOSPC, EIO
// and EACCES, failing once and failing for good. Works with any countdown
// (CountdownFileSystem, SqliteCountdownVfs): a type with Kind, kAllKinds,
// Name, Arm, Heal, fired and calls.
#pragma once

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace vk::testing {

struct SweepFault {
  std::string name;  // "write 3 ENOSPC for good"
  bool fired;        // the countdown reached its call
};

// `reset` makes the state the operation starts from (no fault armed);
// `attempt` runs the operation with the fault armed; `verify` checks the
// outcome with the fault still armed, then the sweep heals the countdown and
// calls `recover`, which checks that everything works again. Answers the
// number of faulty runs.
template <class Countdown>
int RunCountdownSweep(Countdown& countdown, const std::function<void()>& reset,
                      const std::function<void()>& attempt,
                      const std::function<void(const SweepFault&)>& verify,
                      const std::function<void(const SweepFault&)>& recover) {
  using Kind = typename Countdown::Kind;
  int calls[16] = {};
  countdown.Heal();
  reset();
  for (Kind kind : Countdown::kAllKinds) calls[static_cast<int>(kind)] = -countdown.calls(kind);
  attempt();
  for (Kind kind : Countdown::kAllKinds) calls[static_cast<int>(kind)] += countdown.calls(kind);
  int runs = 0;
  static const std::pair<int, const char*> kErrnos[] = {
      {ENOSPC, "ENOSPC"}, {EIO, "EIO"}, {EACCES, "EACCES"}};
  for (Kind kind : Countdown::kAllKinds) {
    for (int nth = 1; nth <= calls[static_cast<int>(kind)]; ++nth) {
      for (const auto& [err, err_name] : kErrnos) {
        for (bool forever : {false, true}) {
          SweepFault fault{std::string(Countdown::Name(kind)) + " " + std::to_string(nth) + " " +
                               err_name + (forever ? " for good" : " once"),
                           false};
          SCOPED_TRACE(fault.name);
          countdown.Heal();
          reset();
          countdown.Arm(kind, nth, err, forever);
          attempt();
          fault.fired = countdown.fired() > 0;
          verify(fault);
          countdown.Heal();
          recover(fault);
          ++runs;
          if (::testing::Test::HasFatalFailure()) return runs;
        }
      }
    }
  }
  return runs;
}

}  // namespace vk::testing
