#include "platform/foundation/dispatch.h"

#include <cassert>
#include <optional>

namespace vk {

Scheduler::Scheduler(Mode mode) : mode_(mode), start_(std::chrono::steady_clock::now()) {
  if (mode_ == Mode::kReal) timer_thread_ = std::thread([this] { TimerThreadMain(); });
}

Scheduler::~Scheduler() {
  Shutdown();
  if (timer_thread_.joinable()) timer_thread_.join();
  std::vector<EndingThread> ending;
  {
    std::lock_guard<std::mutex> lock(ending_mu_);
    ending.swap(ending_threads_);
  }
  for (auto& t : ending) t.thread.join();
}

void Scheduler::AdoptEndingThread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
  std::vector<EndingThread> done;
  {
    std::lock_guard<std::mutex> lock(ending_mu_);
    for (auto it = ending_threads_.begin(); it != ending_threads_.end();) {
      if (it->ended->load()) {
        done.push_back(std::move(*it));
        it = ending_threads_.erase(it);
      } else {
        ++it;
      }
    }
    ending_threads_.push_back(EndingThread{std::move(thread), std::move(ended)});
  }
  for (auto& t : done) t.thread.join();
}

Duration Scheduler::Now() const {
  if (mode_ == Mode::kReal) return std::chrono::steady_clock::now() - start_;
  std::lock_guard<std::mutex> lock(mu_);
  return virtual_now_;
}

void Scheduler::WorkStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  ++in_flight_;
  ++work_count_;
  idle_ = false;
}

std::uint64_t Scheduler::WorkCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return work_count_;
}

bool Scheduler::OnlyCallerLeft() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_flight_ - handing_over_ == 1 && timers_.empty();
}

void Scheduler::WorkEnded() {
  std::unique_lock<std::mutex> lock(mu_);
  assert(in_flight_ > 0);
  if (--in_flight_ == 0) OnQuietLocked(lock);
}

// Called with the lock held whenever the last unit of work ends. In a virtual
// mode, idle hooks run first (outside the lock); if none posted work, virtual
// time jumps to the earliest timer (auto mode) or waiters are woken.
void Scheduler::OnQuietLocked(std::unique_lock<std::mutex>& lock) {
  cv_.notify_all();
  if (mode_ != Mode::kVirtualAuto || shutdown_) return;
  if (in_quiet_handler_) {
    // Another thread is handling quiet with the lock released; it looks again.
    quiet_pending_ = true;
    return;
  }
  in_quiet_handler_ = true;
  do {
    quiet_pending_ = false;
    while (in_flight_ == 0 && !shutdown_) {
      auto hooks = idle_hooks_;
      lock.unlock();
      bool posted = false;
      for (auto& [id, hook] : hooks) {
        if (hook()) {
          posted = true;
          break;
        }
      }
      lock.lock();
      if (posted || in_flight_ != 0) break;
      if (timers_.empty()) {
        idle_ = true;
        cv_.notify_all();
        break;
      }
      FireDueLocked(lock, timers_.begin()->first.first);
    }
  } while (quiet_pending_ && in_flight_ == 0 && !shutdown_ && !idle_);
  in_quiet_handler_ = false;
}

// Posts every timer due at or before `upto`, in deadline order, and moves
// virtual time to the deadline of the last one fired.
void Scheduler::FireDueLocked(std::unique_lock<std::mutex>& lock, Duration upto) {
  std::vector<Timer> due;
  while (!timers_.empty() && timers_.begin()->first.first <= upto) {
    auto it = timers_.begin();
    if (mode_ != Mode::kReal) virtual_now_ = std::max(virtual_now_, it->first.first);
    due.push_back(std::move(it->second));
    timer_keys_.erase(it->first.second);
    timers_.erase(it);
    // In virtual modes fire one deadline at a time, so that work caused by an
    // earlier timer runs before a later timer fires.
    if (mode_ != Mode::kReal && (timers_.empty() || timers_.begin()->first.first > virtual_now_)) {
      break;
    }
  }
  // Count the tasks as in flight before letting go of the lock so that the
  // host is not seen quiet in between.
  in_flight_ += static_cast<std::int64_t>(due.size());
  handing_over_ += static_cast<std::int64_t>(due.size());
  work_count_ += due.size();
  lock.unlock();
  for (auto& t : due) {
    t.target->Post(std::move(t.task));
    {
      std::lock_guard<std::mutex> handed(mu_);
      --handing_over_;
    }
    WorkEnded();
  }
  due.clear();  // the handles, outside the lock
  lock.lock();
}

Scheduler::TimerId Scheduler::ScheduleTimer(TaskRunner* target, Duration delay, OnceClosure task) {
  TaskRunnerHandle handle = target->Handle();
  std::lock_guard<std::mutex> lock(mu_);
  Duration now = mode_ == Mode::kReal ? std::chrono::steady_clock::now() - start_ : virtual_now_;
  if (delay < Duration::zero()) delay = Duration::zero();
  Key key{now + delay, next_seq_++};
  TimerId id = key.second;
  timers_.emplace(key, Timer{std::move(handle), std::move(task)});
  timer_keys_.emplace(id, key);
  idle_ = false;
  cv_.notify_all();
  return id;
}

void Scheduler::CancelTimer(TimerId id) {
  std::optional<Timer> cancelled;  // destroyed outside the lock: its task may post
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = timer_keys_.find(id);
    if (it == timer_keys_.end()) return;
    auto timer = timers_.find(it->second);
    cancelled.emplace(std::move(timer->second));
    timers_.erase(timer);
    timer_keys_.erase(it);
  }
}

int Scheduler::AddIdleHook(std::function<bool()> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  int id = next_hook_++;
  idle_hooks_.emplace_back(id, std::move(hook));
  return id;
}

void Scheduler::RemoveIdleHook(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(idle_hooks_, [id](const auto& h) { return h.first == id; });
}

void Scheduler::WaitUntilQuiet() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return in_flight_ == 0 || shutdown_; });
}

void Scheduler::AdvanceBy(Duration d) {
  assert(mode_ == Mode::kVirtualManual);
  Duration target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = virtual_now_ + d;
  }
  for (;;) {
    WaitUntilQuiet();
    std::unique_lock<std::mutex> lock(mu_);
    if (timers_.empty() || timers_.begin()->first.first > target) {
      virtual_now_ = target;
      return;
    }
    FireDueLocked(lock, timers_.begin()->first.first);
  }
}

void Scheduler::RunUntilIdle(Duration limit) {
  assert(mode_ == Mode::kVirtualManual);
  Duration end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    end = virtual_now_ + limit;
  }
  for (;;) {
    WaitUntilQuiet();
    std::unique_lock<std::mutex> lock(mu_);
    if (timers_.empty() || timers_.begin()->first.first > end) return;
    FireDueLocked(lock, timers_.begin()->first.first);
  }
}

bool Scheduler::WaitForIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  if (mode_ == Mode::kVirtualAuto && in_flight_ == 0 && !idle_ && !in_quiet_handler_) {
    OnQuietLocked(lock);
  }
  cv_.wait(lock, [this] { return idle_ || shutdown_; });
  return idle_ && !shutdown_;
}

void Scheduler::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

bool Scheduler::TaskStarting() {
  // Counted first, then checked: StopTasksAndWait sets the flag first, then
  // reads the count, so one of the two sees the other.
  running_tasks_.fetch_add(1);
  if (!stopping_.load()) return true;
  running_tasks_.fetch_sub(1);
  return false;
}

void Scheduler::TaskFinished() { running_tasks_.fetch_sub(1); }

bool Scheduler::StopTasksAndWait(std::chrono::steady_clock::duration timeout) {
  stopping_.store(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only at the end of the process, and only while a task finishes: a short
  // poll keeps every task free of an extra lock.
  while (running_tasks_.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Scheduler::is_shut_down() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutdown_;
}

void Scheduler::TimerThreadMain() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!shutdown_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto deadline = start_ + timers_.begin()->first.first;
    if (std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    FireDueLocked(lock, std::chrono::steady_clock::now() - start_);
  }
}

// ---------------------------------------------------------------------------

// The tasks and state of a serial queue, shared with its thread and with the
// handles given out; it outlives the SerialQueue object as long as either
// holds it. Once closed it takes no task.
class SerialQueue::Core final : public TaskRunner, public std::enable_shared_from_this<Core> {
 public:
  Core(Scheduler& scheduler, std::string name) : scheduler_(scheduler), name_(std::move(name)) {}

  void Post(OnceClosure task) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!closed_) {
        scheduler_.WorkStarted();
        tasks_.push_back(std::move(task));
        waiting_.store(tasks_.size(), std::memory_order_release);
        cv_.notify_one();
        return;
      }
    }
    task = nullptr;  // destroyed unrun, outside the lock
  }

  bool RunsTasksOnCurrentThread() const override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::thread::id self = std::this_thread::get_id();
    return thread_id_ == self || (borrowed_ && borrower_ == self);
  }
  bool HasWaitingTasks() const override { return waiting_.load(std::memory_order_acquire) > 0; }
  const std::string& name() const override { return name_; }
  TaskRunnerHandle Handle() override { return TaskRunnerHandle(shared_from_this()); }

  // Runs tasks on the calling thread until quit.
  void Loop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      thread_id_ = std::this_thread::get_id();
    }
    for (;;) {
      OnceClosure task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return quit_ || (!tasks_.empty() && !borrowed_); });
        if (quit_) break;
        if (!scheduler_.TaskStarting()) break;  // the process is ending
        task = std::move(tasks_.front());
        tasks_.pop_front();
        waiting_.store(tasks_.size(), std::memory_order_relaxed);
        running_ = true;
      }
      task();
      task = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = false;
      }
      scheduler_.TaskFinished();
      scheduler_.WorkEnded();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      thread_id_ = std::thread::id();
    }
    loop_ended_->store(true);
  }

  const std::shared_ptr<std::atomic<bool>>& loop_ended() const { return loop_ended_; }

  void Quit() {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  // Takes no more tasks and stops the loop; answers the tasks still queued.
  std::deque<OnceClosure> Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = quit_ = true;
    cv_.notify_all();
    std::deque<OnceClosure> rest;
    rest.swap(tasks_);
    waiting_.store(0, std::memory_order_relaxed);
    return rest;
  }

  bool BeginBorrow() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ || borrowed_ || quit_ || !tasks_.empty()) return false;
    borrowed_ = true;
    borrower_ = std::this_thread::get_id();
    return true;
  }

  void EndBorrow() {
    std::lock_guard<std::mutex> lock(mu_);
    borrowed_ = false;
    borrower_ = std::thread::id();
    if (!tasks_.empty()) cv_.notify_one();
  }

 private:
  Scheduler& scheduler_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OnceClosure> tasks_;
  std::atomic<std::size_t> waiting_{0};  // tasks_.size(), for HasWaitingTasks
  bool quit_ = false;
  bool closed_ = false;
  bool running_ = false;   // the queue's thread runs a task
  bool borrowed_ = false;  // another thread runs one (RunHereIfIdle)
  std::thread::id borrower_;
  std::thread::id thread_id_;
  const std::shared_ptr<std::atomic<bool>> loop_ended_ = std::make_shared<std::atomic<bool>>(false);
};

SerialQueue::SerialQueue(Scheduler& scheduler, std::string name)
    : SerialQueue(scheduler, std::move(name), true) {}

SerialQueue::SerialQueue(Scheduler& scheduler, std::string name, bool start_thread)
    : scheduler_(scheduler), core_(std::make_shared<Core>(scheduler, std::move(name))) {
  if (start_thread) {
    thread_ = std::thread([core = core_] { core->Loop(); });
  }
}

SerialQueue::~SerialQueue() {
  std::deque<OnceClosure> rest = core_->Close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Destroyed by one of its own tasks: the thread ends when that task
      // returns; the scheduler joins it.
      scheduler_.AdoptEndingThread(std::move(thread_), core_->loop_ended());
    } else {
      thread_.join();
    }
  }
  // Tasks never run still count as work in flight; release them.
  const std::size_t n = rest.size();
  rest.clear();
  for (std::size_t i = 0; i < n; ++i) scheduler_.WorkEnded();
}

void SerialQueue::Post(OnceClosure task) { core_->Post(std::move(task)); }
bool SerialQueue::RunsTasksOnCurrentThread() const { return core_->RunsTasksOnCurrentThread(); }
bool SerialQueue::HasWaitingTasks() const { return core_->HasWaitingTasks(); }
const std::string& SerialQueue::name() const { return core_->name(); }
TaskRunnerHandle SerialQueue::Handle() { return TaskRunnerHandle(core_); }
bool SerialQueue::BeginBorrow() { return core_->BeginBorrow(); }
void SerialQueue::EndBorrow() { core_->EndBorrow(); }
void SerialQueue::Run() { core_->Loop(); }
void SerialQueue::Quit() { core_->Quit(); }

void SerialQueue::Join() {
  assert(thread_.get_id() != std::this_thread::get_id());
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::PostAndWait(OnceClosure task) {
  assert(!RunsTasksOnCurrentThread());
  vk::PostAndWait(*this, std::move(task));
}

void PostAndWait(TaskRunner& runner, OnceClosure task) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  runner.Post([&, t = std::move(task)]() mutable {
    t();
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return done; });
}

RunLoop::RunLoop(Scheduler& scheduler, std::string name, bool own_thread)
    : SerialQueue(scheduler, std::move(name), own_thread) {}

}  // namespace vk
