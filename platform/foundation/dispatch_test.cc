#include "platform/foundation/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vk {
namespace {

using namespace std::chrono_literals;

class VirtualTime : public ::testing::Test {
 protected:
  Scheduler scheduler{Scheduler::Mode::kVirtualManual};
  SerialQueue a{scheduler, "a"};
  SerialQueue b{scheduler, "b"};
  std::mutex mu;
  std::vector<std::string> log;
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    log.push_back(s);
  }
};

TEST_F(VirtualTime, TimersFireInDeadlineOrderThenSchedulingOrderOnTheirQueue) {
  // Timers of one queue keep deadline order, ties in scheduling order; timers
  // due together on different queues may run at the same time.
  scheduler.ScheduleTimer(&a, 3s, [&] { Record("a3"); });
  scheduler.ScheduleTimer(&b, 1s, [&] {
    EXPECT_TRUE(b.RunsTasksOnCurrentThread());
    Record("b1");
  });
  scheduler.ScheduleTimer(&a, 1s, [&] { Record("a1"); });
  scheduler.ScheduleTimer(&a, 1s, [&] { Record("a1 second"); });
  scheduler.AdvanceBy(2s);
  std::vector<std::string> on_a;
  for (const auto& s : log) {
    if (s[0] == 'a') on_a.push_back(s);
  }
  EXPECT_EQ(on_a, (std::vector<std::string>{"a1", "a1 second"}));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(scheduler.Now(), 2s);
  scheduler.AdvanceBy(1s);
  EXPECT_EQ(log.back(), "a3");
  EXPECT_EQ(scheduler.Now(), 3s);
}

TEST_F(VirtualTime, WorkCausedByATimerRunsBeforeALaterTimer) {
  scheduler.ScheduleTimer(&a, 1s, [&] {
    Record("t1");
    b.Post([&] { Record("posted by t1"); });
    scheduler.ScheduleTimer(&b, 500ms, [&] { Record("t1.5"); });
  });
  scheduler.ScheduleTimer(&a, 2s, [&] { Record("t2"); });
  scheduler.AdvanceBy(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"t1", "posted by t1", "t1.5", "t2"}));
}

TEST_F(VirtualTime, TimeDoesNotMoveWithoutAdvanceAndCancelledTimersNeverFire) {
  auto id = scheduler.ScheduleTimer(&a, 1s, [&] { Record("cancelled"); });
  a.Post([&] { Record("task"); });
  scheduler.WaitUntilQuiet();
  EXPECT_EQ(scheduler.Now(), 0s);
  scheduler.CancelTimer(id);
  scheduler.RunUntilIdle();
  EXPECT_EQ(log, (std::vector<std::string>{"task"}));
}

TEST(SerialQueueTest, RunsTasksOneAtATimeInOrder) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  SerialQueue q(scheduler, "q");
  std::atomic<int> running{0};
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) {
    q.Post([&, i] {
      EXPECT_EQ(running.fetch_add(1), 0);
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  scheduler.WaitUntilQuiet();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i);
}

// A queue lends its turn to another thread only when idle, and starts
// nothing of its own meanwhile: a task posted during the lent turn runs after
// it, and a queue with a task running or waiting refuses the loan.
TEST(SerialQueueTest, LendsItsTurnOnlyWhenIdleAndNeverOverlapsIt) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  SerialQueue q(scheduler, "q");
  std::vector<std::string> order;  // touched only by the queue's turns
  EXPECT_TRUE(q.RunHereIfIdle([&] {
    EXPECT_TRUE(q.RunsTasksOnCurrentThread());
    q.Post([&] { order.push_back("posted"); });
    for (int i = 0; i < 100; ++i) std::this_thread::yield();  // the queue's thread must wait
    order.push_back("lent");
  }));
  EXPECT_FALSE(q.RunsTasksOnCurrentThread());
  scheduler.WaitUntilQuiet();
  EXPECT_EQ(order, (std::vector<std::string>{"lent", "posted"}));

  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  q.Post([&] {
    started.set_value();
    released.wait();
  });
  q.Post([&] { order.push_back("waiting"); });
  started.get_future().wait();
  EXPECT_FALSE(q.RunHereIfIdle([&] { order.push_back("refused"); }));
  release.set_value();
  scheduler.WaitUntilQuiet();
  EXPECT_EQ(order, (std::vector<std::string>{"lent", "posted", "waiting"}));
}

// Counts how many of its copies were destroyed, and on which thread the last
// one went.
struct Witness {
  std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
  Witness() = default;
  Witness(const Witness&) = delete;
  Witness(Witness&& o) noexcept : destroyed(o.destroyed), armed(std::exchange(o.armed, false)) {}
  ~Witness() {
    if (armed) destroyed->fetch_add(1);
  }
  bool armed = true;
};

// Work addressed to a queue that is gone (a post through a handle kept by a
// platform completion, a timer that fires late) is destroyed unrun on the
// thread that posted it, and no longer counts as work in flight.
TEST(SerialQueueTest, PostsThroughAHandleAfterTheQueueIsGoneAreDroppedUnrun) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  TaskRunnerHandle handle;
  auto queue = std::make_unique<SerialQueue>(scheduler, "gone");
  handle = queue->Handle();
  EXPECT_EQ(handle->name(), "gone");
  Witness queued_timer;
  auto timer_destroyed = queued_timer.destroyed;
  scheduler.ScheduleTimer(queue.get(), 1s, [w = std::move(queued_timer)] { ADD_FAILURE(); });
  queue.reset();

  Witness posted;
  auto posted_destroyed = posted.destroyed;
  bool ran = false;
  handle->Post([&ran, w = std::move(posted)] { ran = true; });
  EXPECT_EQ(posted_destroyed->load(), 1) << "destroyed at once, on the posting thread";
  scheduler.AdvanceBy(2s);
  EXPECT_FALSE(ran);
  EXPECT_EQ(timer_destroyed->load(), 1);
  scheduler.WaitUntilQuiet();  // nothing left in flight
}

// A queue destroyed by its own task (the last owner let go of it there)
// finishes that task and ends without joining itself; the rest is dropped.
TEST(SerialQueueTest, MayBeDestroyedByOneOfItsOwnTasks) {
  Scheduler scheduler(Scheduler::Mode::kVirtualManual);
  auto owner = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>(scheduler, "q"));
  TaskRunnerHandle q = (*owner)->Handle();
  std::atomic<bool> finished{false};
  std::atomic<bool> later{false};
  q->Post([owner, &finished] {
    owner->reset();
    finished = true;
  });
  q->Post([&later] { later = true; });  // dropped, whether queued or posted too late
  owner.reset();
  scheduler.WaitUntilQuiet();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(later);
}

TEST(SchedulerAuto, JumpsToTheEarliestTimerWhenQuietAndReportsIdle) {
  Scheduler scheduler(Scheduler::Mode::kVirtualAuto);
  SerialQueue q(scheduler, "q");
  std::atomic<int> fired{0};
  scheduler.ScheduleTimer(&q, 10s, [&] { fired++; });
  scheduler.ScheduleTimer(&q, 3600s, [&] { fired++; });
  EXPECT_TRUE(scheduler.WaitForIdle());
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(scheduler.Now(), 3600s);
}

TEST(SchedulerAuto, IdleHooksRunBeforeTimeMoves) {
  Scheduler scheduler(Scheduler::Mode::kVirtualAuto);
  SerialQueue q(scheduler, "q");
  std::vector<std::string> log;
  int actions = 2;
  scheduler.ScheduleTimer(&q, 5s, [&] { log.push_back("timer"); });
  scheduler.AddIdleHook([&] {
    if (actions == 0) return false;
    --actions;
    q.Post([&] { log.push_back("action at " + std::to_string(scheduler.Now().count())); });
    return true;
  });
  EXPECT_TRUE(scheduler.WaitForIdle());
  EXPECT_EQ(log, (std::vector<std::string>{"action at 0", "action at 0", "timer"}));
}

TEST(SchedulerReal, FiresTimersOnTheSteadyClock) {
  Scheduler scheduler(Scheduler::Mode::kReal);
  SerialQueue q(scheduler, "q");
  std::atomic<bool> fired{false};
  scheduler.ScheduleTimer(&q, 1ms, [&] { fired = true; });
  while (!fired) std::this_thread::yield();
  EXPECT_GE(scheduler.Now(), 1ms);
}

}  // namespace
}  // namespace vk
