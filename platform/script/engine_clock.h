// The clock behind the engine's stop checks.
//
// A stop request must end a script turn that never yields, so the engine's
// execution time limit is armed for the whole run (engine_host.h). With the
// limit armed, the engine reads the calling thread's CPU clock each time it
// starts running script code from outside: once per answer settled and once
// per promise reaction. No fast path serves that clock; each read is a
// system call, which cost more than settling the answer itself.
//
// The checks need a clock that advances while a script runs, not CPU time in
// particular: a turn that never yields is checked about every
// EngineHost::kStopCheckSeconds of wall time instead of CPU time (more
// often, never less, when the thread shares its processor). So on the
// script thread this program answers reads of the thread's CPU clock with
// the monotonic clock, which the C library serves without a system call.
// Every other clock, and every clock of every other thread, is read as
// usual. The program defines the C library's clock_gettime for this; the
// sanitizer builds, whose runtimes define it themselves, leave it out and
// read the CPU clock as the engine asks.
//
// Threads: the switch is per thread and made by the thread itself.
#pragma once

namespace vk::script {

// From now on, reads of the calling thread's CPU clock answer the monotonic
// clock. For the script thread, before it first runs script code.
void ServeThreadCpuClockFromMonotonicClock();

// Whether the calling thread's CPU clock is served from the monotonic clock
// (false in the sanitizer builds).
bool ThreadCpuClockServedFromMonotonicClock();

}  // namespace vk::script
