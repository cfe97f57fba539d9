/*
 * Runs a list of flows as child processes from a single thread and turns their endings into a
 * report and an exit status. Options are checked first, then the output directory is opened, and
 * only then does the loop start flows, sleep until a signal or a time limit, collect ended
 * children and act on expired limits. A job moves between the list of running jobs and the step
 * handlers until its result is recorded, which happens once per started flow. Result lines and the
 * summary go to one stream, errors and the progress line to the other.
 */
#include "device/test_runner/test_runner.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>

#include "device/test_runner/flow_job.h"
#include "device/test_runner/flow_page.h"
#include "device/test_runner/log_excerpt.h"
#include "device/test_runner/output_directory.h"
#include "device/test_runner/progress_line.h"
#include "device/test_runner/report_files.h"
#include "device/test_runner/runner_paths.h"
#include "device/test_runner/signal_watch.h"
#include "device/test_runner/test_report.h"
#include "platform/foundation/file_system.h"

namespace vk::device::test_runner {
namespace {

// After SIGTERM (a flow over its time, or a signal passed on), how long a
// child has to end before it is killed; a launch ends within about 5 s.
constexpr std::chrono::seconds kKillGrace{15};
// How often the progress line is redrawn while nothing else happens.
constexpr std::chrono::milliseconds kProgressTick{1000};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// With a four-digit year the text is 20 characters plus the terminator, so it fits the 32-byte
// buffer.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Runs the flows of one `veskora-host test`: starts each flow's steps as
// child processes, at most `jobs` flows at once, watches their time and the
// signals, and records each flow's result as it ends. One thread.
class TestRun {
 public:
  TestRun(const RunOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}

  int Run() {
    auto found = FindFlows(options_.paths);
    if (!found.ok()) return Usage(found.error().description);
    report_.flows_found = found.value().size();
    flows_ = options_.shard ? SelectShard(found.value(), *options_.shard) : found.value();
    // Tests what was found, not what the shard selected: an empty shard of a non-empty list is a
    // valid run, while finding nothing at all is a usage error.
    if (found.value().empty()) {
      return Usage("no flows found under " + JoinedPaths() +
                   " (a flow is a file named NAME.flow)");
    }
    // All usage checks come before the output directory is opened, so a mistaken option ends the
    // run before Open() is called on it.
    for (const auto& target : {options_.junit, options_.json}) {
      if (target) {
        if (auto problem = OutputFileProblem(*target)) return Usage(*problem);
      }
    }
    if (options_.compare && !options_.update && !RealFileSystem().IsDirectory(*options_.compare)) {
      return Usage("--compare " + *options_.compare +
                   ": no such directory (--update creates it with this run's pictures)");
    }
    if (options_.compare && Nested(*options_.compare, options_.output_dir)) {
      return Usage("the approved pictures (--compare " + *options_.compare +
                   ") and the results (--output " + options_.output_dir +
                   ") need directories apart: the results are replaced on each run");
    }
    std::string error;
    if (auto status = output_.Open(options_.output_dir, error)) {
      err_ << "veskora-host: " << error << "\n";
      return *status;
    }
    report_.shard = options_.shard;
    report_.jobs = options_.jobs;
    report_.started_at = UtcNow();
    // Runs parallel to flows_: the name at index i belongs to the flow at index i, and Loop()
    // reads both with the same index.
    dir_names_ = DirectoryNames(flows_);
    const Clock::time_point start = Clock::now();
    // flows_ can be empty here only when a shard was given, because an empty search has already
    // returned; that makes reading options_.shard valid.
    if (flows_.empty()) {
      out_ << "no flows in shard " << options_.shard->index << "/" << options_.shard->count
           << " (" << report_.flows_found << " flows found)\n";
    }
    Loop();
    report_.wall_seconds = SecondsSince(start);
    // Results were appended in the order flows ended, which varies with several jobs; sorting by
    // name gives the summary and report files a stable order.
    std::sort(report_.flows.begin(), report_.flows.end(),
              [](const FlowResult& a, const FlowResult& b) { return a.name < b.name; });
    ClearProgress();
    PrintSummary();
    const bool written = WriteReportFiles(report_, options_.junit, options_.json, err_);
    output_.Close();
    // An interruption outranks failed flows and unwritten reports: SIGINT (2) gives 130 and
    // SIGTERM (15) gives 143.
    if (interrupt_signal_ != 0) return 128 + interrupt_signal_;
    return report_.failed() == 0 && written ? kExitAllPassed : kExitFlowFailed;
  }

 private:
  int Usage(const std::string& message) {
    err_ << "veskora-host: " << message << "\n";
    return kExitTestUsage;
  }

  std::string JoinedPaths() const {
    std::string s;
    for (const std::string& p : options_.paths) s += (s.empty() ? "" : ", ") + p;
    return s;
  }

  void Loop() {
    SignalWatch signals;
    if (!signals.ok()) {
      err_ << "veskora-host: cannot watch for signals: " << std::strerror(errno) << "\n";
    }
    std::size_t next = 0;
    for (;;) {
      // Fills the free slots. A flow that fails in Start() never enters running_, so it takes no
      // slot and the loop goes straight on to the next one. With 2 jobs and 5 flows, two start
      // here and the others follow as slots come free. After an interruption nothing more is
      // started.
      while (interrupt_signal_ == 0 && running_.size() < static_cast<std::size_t>(options_.jobs) &&
             next < flows_.size()) {
        Start(flows_[next], dir_names_[next]);
        ++next;
      }
      // Must come before the wait: with no child running and no progress tick, no time limit would
      // end the wait.
      if (running_.empty()) break;
      DrawProgress();
      // The order matters. Signals come first, so a child reaped in the same round already counts
      // as interrupted. Reaping comes before the timers, so a child found ended is not marked as
      // timed out in that round.
      for (int sig : signals.Wait(WaitTime())) OnSignal(sig);
      Reap();
      Timers();
    }
    // Flows are started in list order, so everything from `next` on was never started. If 5 flows
    // were listed and `next` is 3, the last two are reported as not run.
    for (std::size_t i = next; i < flows_.size(); ++i) report_.not_run.push_back(flows_[i].name);
  }

  // Finds the time until the nearest deadline or kill, at most one tick when progress is shown. A
  // negative value means there is no limit to the wait.
  std::chrono::milliseconds WaitTime() const {
    auto wait = options_.progress ? kProgressTick : std::chrono::milliseconds(-1);
    const auto now = Clock::now();
    for (const auto& job : running_) {
      for (const auto& at : {job->deadline, job->kill_at}) {
        if (!at) continue;
        // The cast drops fractions, so 1 ms is added to avoid waking just before the limit and
        // looping. With 2.7 ms left the wait is 3 ms; a limit 5.2 ms past gives -4, raised to 0 so
        // that it is not taken for "no limit".
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now) +
                          std::chrono::milliseconds(1);
        const auto clamped = std::max(left, std::chrono::milliseconds(0));
        if (wait.count() < 0 || clamped < wait) wait = clamped;
      }
    }
    return wait;
  }

  // The first signal is passed on and starts the grace period; any later one, even from the same
  // Wait() call, kills at once.
  void OnSignal(int sig) {
    if (interrupt_signal_ == 0) {
      interrupt_signal_ = sig;
      report_.interrupted = true;
      ClearProgress();
      err_ << "veskora-host: " << (sig == SIGINT ? "interrupted" : "terminated")
           << "; ending the running flows (a second signal kills them)\n";
      for (auto& job : running_) {
        job->interrupted = true;
        job->child->Signal(sig);
        // The flow's time limit no longer applies once it is being ended; only the kill time
        // remains. A job that had already timed out gets a new full grace period from now.
        job->deadline.reset();
        job->kill_at = Clock::now() + kKillGrace;
      }
      return;
    }
    for (auto& job : running_) {
      job->child->Signal(SIGKILL);
      job->kill_at.reset();
    }
  }

  void Timers() {
    const auto now = Clock::now();
    for (auto& job : running_) {
      // A job has a deadline or a kill time, not both. With a 300 s limit, SIGTERM goes out at 300
      // s and SIGKILL about 15 s later. Each limit is cleared when it fires; otherwise the signal
      // would be repeated each round and WaitTime() would keep answering 0.
      if (job->deadline && now >= *job->deadline) {
        job->timed_out = true;
        job->deadline.reset();
        job->child->Signal(SIGTERM);
        job->kill_at = now + kKillGrace;
      } else if (job->kill_at && now >= *job->kill_at) {
        job->kill_at.reset();
        job->child->Signal(SIGKILL);
      }
    }
  }

  void Start(const Flow& flow, const std::string& dir_name) {
    auto job = std::make_unique<FlowJob>();
    // Points into flows_, which must not be changed while jobs exist.
    job->flow = &flow;
    job->started = Clock::now();
    job->dir = JoinPath(options_.output_dir, dir_name);
    job->device = JoinPath(job->dir, "device");
    job->result.name = flow.name;
    job->result.file = flow.path;
    if (auto problem = PrepareFlowJob(options_, *job)) {
      Finish(*job, *problem);
      return;
    }
    StartStep(std::move(job));
  }

  // Starts the job's current step and takes ownership of the job. It joins running_ only once its
  // child exists, which is why the other methods can use job->child without checking it.
  void StartStep(std::unique_ptr<FlowJob> job) {
    const bool launch = AtLaunch(*job);
    SpawnRequest request;
    request.program = options_.host_program;
    request.argv = job->steps[job->step];
    request.stdout_file = JoinPath(job->dir, launch ? "output.txt" : "setup.txt");
    request.stderr_file = JoinPath(job->dir, launch ? "log.txt" : "setup.txt");
    // Set-up steps share setup.txt for both streams and across steps, so they append; a truncating
    // open would lose what earlier steps wrote. The launch has its own two files.
    request.append = !launch;
    auto child = ChildProcess::Spawn(request);
    if (!child.ok()) {
      Finish(*job, child.error().description);
      return;
    }
    job->child.emplace(std::move(child.value()));
    // Set once, at the first step that spawns, and counted from the job's start, so the limit
    // covers the whole flow: with 300 s allowed and 20 s spent on set-up, 280 s remain for the
    // launch. Going through a double duration keeps fractions of a second.
    if (options_.timeout_seconds > 0 && !job->deadline && !job->kill_at) {
      job->deadline = job->started + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options_.timeout_seconds));
    }
    running_.push_back(std::move(job));
  }

  void Reap() {
    for (std::size_t i = 0; i < running_.size();) {
      std::optional<int> status = running_[i]->child->TryWait();
      if (!status) {
        ++i;
        continue;
      }
      // The job is moved out and its slot erased before Ended() runs, since that may append the
      // job to running_ again for its next step. The index stays put because the next job has
      // moved into this place; a step appended here is visited by this same loop.
      std::unique_ptr<FlowJob> job = std::move(running_[i]);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      job->child.reset();
      Ended(std::move(job), *status);
    }
  }

  // A step of the job ended with `status`.
  void Ended(std::unique_ptr<FlowJob> job, int status) {
    const bool launch = AtLaunch(*job);
    // Checked before the status: a flow that was told to end counts as failed even if its child
    // exited with 0, and no further step is started. When both flags are set, the timeout is the
    // reason given.
    if (job->timed_out || job->interrupted) {
      if (launch) job->result.exit_status = status;
      Finish(*job, job->timed_out ? "the flow did not end within " +
                                        FormatSeconds(options_.timeout_seconds) +
                                        " of wall time (--timeout) and was ended"
                                  : "interrupted");
      return;
    }
    if (!launch) {
      if (status != 0) {
        Finish(*job, SetupFailure(*job, status));
        return;
      }
      ++job->step;
      StartStep(std::move(job));
      return;
    }
    job->result.exit_status = status;
    const std::string failure = LaunchVerdict(options_, *job, status);
    Finish(*job, failure);
  }

  // Records the flow's result (failed when `failure` says why), keeps or
  // removes its directory and prints its line.
  void Finish(FlowJob& job, const std::string& failure) {
    FlowResult& r = job.result;
    r.passed = failure.empty();
    r.failure = failure;
    r.wall_seconds = SecondsSince(job.started);
    // The tails are read before the directory may be removed below; the result then carries them
    // itself.
    r.output = TailOf(ReadTail(JoinPath(job.dir, "output.txt"), kAttachedOutputBytes + 1));
    r.log = TailOf(ReadTail(JoinPath(job.dir, "log.txt"), kAttachedOutputBytes + 1));
    FileSystem& fs = RealFileSystem();
    (void)fs.RemoveItem(JoinPath(job.dir, "result.json"));
    // The directory may be missing, for example when preparing the job failed; then nothing is
    // kept or removed and the result has no artifacts path.
    const bool has_dir = fs.IsDirectory(job.dir);
    if (has_dir && (!r.passed || options_.keep)) {
      r.artifacts = job.dir;
      FlowPageLinks links;
      links.pictures = fs.Exists(JoinPath(job.dir, "pictures/index.html"));
      links.scene_json = fs.Exists(JoinPath(job.dir, "scene.jsonl"));
      links.setup_log = fs.Exists(JoinPath(job.dir, "setup.txt"));
      (void)fs.WriteFileWithoutSync(JoinPath(job.dir, "index.html"), FlowPage(r, links));
    } else if (has_dir) {
      (void)fs.RemoveItem(job.dir);
    }
    // The progress line is cleared before the result is printed, so that the two do not mix when
    // both streams show on one terminal.
    ClearProgress();
    out_ << (r.passed ? "passed " : "FAILED ") << r.name << " (";
    if (r.host_seconds) out_ << "host " << FormatSeconds(*r.host_seconds) << ", ";
    out_ << "wall " << FormatSeconds(r.wall_seconds) << ")\n";
    if (!r.passed) {
      out_ << Indented(r.failure, "    ");
    }
    if (!r.passed && r.artifacts) {
      std::string kept;
      for (const char* entry : {"index.html", "log.txt", "output.txt", "setup.txt", "pictures/"}) {
        if (fs.Exists(JoinPath(job.dir, entry))) kept += (kept.empty() ? "" : ", ") + std::string(entry);
      }
      out_ << "    kept in " << job.dir << "/ (" << kept << ")\n";
    }
    out_.flush();
    // Moves the result out of the job, so this has to stay the last use of `r`, and a job must not
    // be finished twice.
    report_.flows.push_back(std::move(r));
  }

  void DrawProgress() {
    progress_.Draw(report_.flows.size(), flows_.size(), running_.size(), report_.failed(),
                   SecondsSince(run_start_));
  }

  void ClearProgress() { progress_.Clear(); }

  void PrintSummary() {
    if (report_.failed() > 0) {
      out_ << "\nfailed:\n";
      for (const FlowResult& f : report_.flows) {
        if (!f.passed) out_ << "  " << f.name << (f.artifacts ? "  " + *f.artifacts + "/" : "") << "\n";
      }
    }
    if (!report_.not_run.empty()) {
      out_ << "\n" << report_.not_run.size() << " flows not run (the run was interrupted)\n";
    }
    out_ << "\n" << SummaryLine(report_) << "\n";
    out_.flush();
  }

  const RunOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  OutputDirectory output_;
  std::vector<Flow> flows_;
  std::vector<std::string> dir_names_;
  std::vector<std::unique_ptr<FlowJob>> running_;
  RunReport report_;
  // 0 until a signal arrives, then the number of the first one; later signals do not change it, so
  // the exit status reflects the first.
  int interrupt_signal_ = 0;
  // Initialised from err_ and options_, so it has to be declared after both: members are
  // initialised in declaration order.
  ProgressLine progress_{err_, options_.progress};
  const Clock::time_point run_start_ = Clock::now();
};

}  // namespace

// Blocks until the run is over. The run holds references to all three arguments, which therefore
// have to stay valid until it returns.
int RunFlows(const RunOptions& options, std::ostream& out, std::ostream& err) {
  TestRun run(options, out, err);
  return run.Run();
}

}  // namespace vk::device::test_runner
