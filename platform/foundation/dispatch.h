// Threads, queues and host time.
//
// Scheduler is the host's one clock and its count of work in flight. Every
// TaskRunner (the main run loop, the script thread, serial queues) reports to
// it when a task is posted and when it has run, so the scheduler knows when the
// whole host is quiet. Timers are kept by the scheduler and fire on the runner
// that scheduled them, in deadline order, ties in scheduling order.
//
// Modes:
//  - kReal: host time is the steady clock; a timer thread fires timers.
//  - kVirtualAuto: host time moves only when the host is quiet, and then
//    jumps to the earliest timer (`launch --virtual-time`). When quiet with no
//    timer and no idle hook that has work, the scheduler reports idle.
//  - kVirtualManual: as virtual, but time moves only through AdvanceBy (tests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/closure.h"

namespace vk {

using Duration = std::chrono::nanoseconds;

class Scheduler;

class TaskRunner;

// A counted handle to a task runner: it stays valid after the runner is
// gone, and a task posted through it then is destroyed unrun on the posting
// thread. Hold one, never a raw pointer, wherever a post may come after the
// runner's owner has let it go (platform completions, continuations of a
// module's work). Made from a runner pointer (`handle = &queue`), it takes
// the runner's own handle (TaskRunner::Handle); null stays null.
class TaskRunnerHandle {
 public:
  TaskRunnerHandle() = default;
  TaskRunnerHandle(std::nullptr_t) {}                // NOLINT: like a pointer
  TaskRunnerHandle(TaskRunner* runner);              // NOLINT: see above
  explicit TaskRunnerHandle(std::shared_ptr<TaskRunner> core) : core_(std::move(core)) {}

  TaskRunner* get() const { return core_.get(); }
  TaskRunner* operator->() const { return core_.get(); }
  TaskRunner& operator*() const { return *core_; }
  explicit operator bool() const { return core_ != nullptr; }
  friend bool operator==(const TaskRunnerHandle& a, const TaskRunnerHandle& b) {
    return a.core_ == b.core_;
  }
  friend bool operator==(const TaskRunnerHandle& a, std::nullptr_t) { return !a.core_; }

 private:
  std::shared_ptr<TaskRunner> core_;
};

// Something tasks can be posted to. Thread-safe.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `task` later, on this runner. Once the runner is closed (its owner
  // destroyed it), the task is destroyed unrun, on the calling thread.
  virtual void Post(OnceClosure task) = 0;
  virtual bool RunsTasksOnCurrentThread() const = 0;
  // Whether tasks are waiting to run after the one running now; a hint,
  // read without a lock (false for runners that do not tell).
  virtual bool HasWaitingTasks() const { return false; }
  virtual const std::string& name() const = 0;
  // A counted handle to this runner's tasks that outlives the runner.
  virtual TaskRunnerHandle Handle() = 0;
};

inline TaskRunnerHandle::TaskRunnerHandle(TaskRunner* runner) {
  if (runner) *this = runner->Handle();
}

class Scheduler {
 public:
  enum class Mode { kReal, kVirtualAuto, kVirtualManual };
  using TimerId = std::uint64_t;

  explicit Scheduler(Mode mode);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Mode mode() const { return mode_; }
  bool is_virtual() const { return mode_ != Mode::kReal; }

  // Host time since the scheduler was created.
  Duration Now() const;

  // Work accounting. Every posted task and every piece of platform work in
  // flight (a permission prompt being answered, a background request) holds
  // one unit from its start until it has finished.
  void WorkStarted();
  void WorkEnded();
  // How many units of work have started so far; tells a poller whether
  // anything happened since it last looked.
  std::uint64_t WorkCount() const;
  // Whether nothing but the calling task runs or waits: one unit in flight
  // (the caller's own) and no timer scheduled. For a real-time poller
  // asking, from its task, whether the host has anything left to do.
  bool OnlyCallerLeft() const;

  // Runs `task` on `target` once `delay` of host time has passed. The timer
  // holds `target` by its handle: when the runner is gone by then, the task
  // is destroyed unrun.
  TimerId ScheduleTimer(TaskRunner* target, Duration delay, OnceClosure task);
  // Cancels a timer that has not fired yet; a no-op otherwise.
  void CancelTimer(TimerId id);

  // Idle hooks run, in registration order, whenever the host is quiet in a
  // virtual mode, before time moves. A hook returns true when it posted work.
  // Returns an id for RemoveIdleHook.
  int AddIdleHook(std::function<bool()> hook);
  void RemoveIdleHook(int id);

  // Blocks until no work is in flight. In kVirtualManual mode no timer fires
  // meanwhile.
  void WaitUntilQuiet();
  // kVirtualManual: fires, in order, every timer due within `d`, waiting until
  // quiet after each deadline, then sets the clock to Now() + d.
  void AdvanceBy(Duration d);
  // kVirtualManual: advances until no timer is left (at most `limit`).
  void RunUntilIdle(Duration limit = std::chrono::hours(24));

  // kVirtualAuto: blocks until the host is idle (quiet, nothing due, no hook
  // with work) or Shutdown() was called. Returns true when idle.
  bool WaitForIdle();
  // Wakes WaitForIdle and stops firing timers.
  void Shutdown();
  bool is_shut_down() const;

  // The end of the process: from now on no serial queue starts another task
  // (their tasks are dropped), and this waits until the tasks already
  // running have finished, at most `timeout`; answers whether they did. A
  // write in progress is completed, none is cut short. Must not be called
  // from a task.
  bool StopTasksAndWait(std::chrono::steady_clock::duration timeout);
  // Called by serial queues around each task they run; false when the
  // queue must not run it (StopTasksAndWait was called).
  bool TaskStarting();
  void TaskFinished();
  // Takes the thread of a serial queue destroyed by one of its own tasks: the
  // thread ends once that task has returned, and is joined here, at the next
  // adoption or when the scheduler is destroyed.
  void AdoptEndingThread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended);

 private:
  struct Timer {
    TaskRunnerHandle target;
    OnceClosure task;
  };
  struct EndingThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  using Key = std::pair<Duration, std::uint64_t>;  // deadline, sequence

  void OnQuietLocked(std::unique_lock<std::mutex>& lock);
  void FireDueLocked(std::unique_lock<std::mutex>& lock, Duration upto);
  void TimerThreadMain();

  const Mode mode_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration virtual_now_{0};
  std::int64_t in_flight_ = 0;
  // Units of in_flight_ that stand for fired timers whose tasks are being
  // posted (each task then holds a unit of its own).
  std::int64_t handing_over_ = 0;
  std::uint64_t work_count_ = 0;
  std::uint64_t next_seq_ = 1;
  std::map<Key, Timer> timers_;
  std::map<TimerId, Key> timer_keys_;
  std::vector<std::pair<int, std::function<bool()>>> idle_hooks_;
  int next_hook_ = 1;
  bool idle_ = false;
  bool shutdown_ = false;
  bool in_quiet_handler_ = false;
  bool quiet_pending_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> running_tasks_{0};
  std::thread timer_thread_;
  std::mutex ending_mu_;
  std::vector<EndingThread> ending_threads_;  // guarded by ending_mu_
};

// A FIFO queue of tasks run one at a time on one thread. SerialQueue owns its
// thread; RunLoop runs on the thread that calls Run() (the process's main
// thread in the program) or on a thread of its own after Start().
//
// Its tasks live in a counted core that Handle() hands out: posts through a
// handle after the queue is destroyed fail softly. The queue may be destroyed
// on any thread, one of its own tasks included (its thread then ends when
// that task returns and the scheduler joins it).
class SerialQueue : public TaskRunner {
 public:
  SerialQueue(Scheduler& scheduler, std::string name);
  ~SerialQueue() override;  // finishes the running task, drops the rest

  void Post(OnceClosure task) override;
  bool RunsTasksOnCurrentThread() const override;
  bool HasWaitingTasks() const override;
  const std::string& name() const override;
  TaskRunnerHandle Handle() override;

  // Runs tasks on the calling thread until Quit(). Only for a queue built
  // with `start_thread == false`.
  void Run();
  // Stops running tasks once the current one returns; tasks still queued
  // stay until the queue is destroyed.
  void Quit();
  // Blocks until the queue's own thread has left its loop, after a Quit
  // (given by one of its tasks, typically); the queue keeps running its
  // tasks until then. Not on the queue's own thread.
  void Join();

  // Posts `task` and blocks until it has run. Must not be called from this
  // queue's own thread.
  void PostAndWait(OnceClosure task);

  // Runs `task` at once on the calling thread, as this queue's next task, if
  // the queue is idle (no task running or waiting) and answers whether it
  // ran. The queue lends its turn, not its thread: meanwhile its own thread
  // starts nothing, so its tasks still run one at a time and in order.
  template <class Task>
  bool RunHereIfIdle(Task&& task) {
    if (!BeginBorrow()) return false;
    struct End {
      SerialQueue* queue;
      ~End() { queue->EndBorrow(); }
    } end{this};
    task();
    return true;
  }

  class Core;

 protected:
  SerialQueue(Scheduler& scheduler, std::string name, bool start_thread);

 private:
  bool BeginBorrow();
  void EndBorrow();

  Scheduler& scheduler_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// The main run loop: a serial queue that can run on the process's main thread.
class RunLoop : public SerialQueue {
 public:
  // When `own_thread` is false the caller must call Run().
  RunLoop(Scheduler& scheduler, std::string name, bool own_thread);
};

// Posts `task` to `runner` and blocks until it has run. Must not be called
// on `runner`'s own thread.
void PostAndWait(TaskRunner& runner, OnceClosure task);

// Process-wide once-only initialisation is std::call_once; nothing to add.

}  // namespace vk
