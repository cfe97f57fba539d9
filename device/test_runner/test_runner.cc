#include "device/test_runner/test_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>

#include "device/test_runner/child_process.h"
#include "device/test_runner/flow_page.h"
#include "device/test_runner/flow_setup.h"
#include "device/test_runner/test_report.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"

namespace vk::device::test_runner {
namespace {

using Clock = std::chrono::steady_clock;

// The largest flow file read.
constexpr std::size_t kMaxFlowBytes = 64 * 1024 * 1024;
// How much of the end of a flow's log is searched for why it failed.
constexpr std::size_t kLogSearchBytes = 1024 * 1024;
// The most error entries of a log shown for a failed flow (the last ones),
// and the most lines of each.
constexpr std::size_t kShownEntries = 8;
constexpr std::size_t kShownEntryLines = 40;
// After SIGTERM (a flow over its time, or a signal passed on), how long a
// child has to end before it is killed; a launch ends within about 5 s.
constexpr std::chrono::seconds kKillGrace{15};
// How often the progress line is redrawn while nothing else happens.
constexpr std::chrono::milliseconds kProgressTick{1000};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string DirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `path` as an absolute path with ".", ".." and repeated slashes resolved
// by their text (links are not looked at), ending in '/'.
std::string Absolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    full = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + full;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (const std::string& part : parts) out += part + "/";
  return out;
}

// Whether one of the directories holds the other (or they are the same).
bool Nested(const std::string& a, const std::string& b) {
  const std::string x = Absolute(a), y = Absolute(b);
  return x.compare(0, y.size(), y) == 0 || y.compare(0, x.size(), x) == 0;
}

std::string Relative(const std::string& base_dir, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : JoinPath(base_dir, path);
}

// The last `max` bytes of a regular file (links are not followed), marked
// as cut when longer; empty when it cannot be read.
std::string ReadTail(const std::string& path, std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t from = size > max ? size - max : 0;
    out.resize(size - from);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (from > 0) {
      std::size_t cut = 0;
      while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
      out = "(the first " + std::to_string(from + cut) + " bytes are left out)\n" + out.substr(cut);
    }
  }
  ::close(fd);
  return out;
}

// The entries of a launch's standard error that say why it failed: the
// host's own messages ("veskora-host: ...") and log entries at level error
// or fatal ("user error: ..."), each with the lines that continue it.
std::string FailureEntries(const std::string& log) {
  static const std::regex kEntryStart(
      R"(^(veskora-host: |[A-Za-z][A-Za-z0-9_.-]* (trace|info|warning|error|fatal): ))");
  static const std::regex kFailureStart(R"(^(veskora-host: |[A-Za-z][A-Za-z0-9_.-]* (error|fatal): ))");
  std::deque<std::vector<std::string>> entries;
  bool in_failure = false;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 1;
    if (std::regex_search(line, kEntryStart)) {
      in_failure = std::regex_search(line, kFailureStart);
      if (in_failure) {
        entries.push_back({std::move(line)});
        if (entries.size() > kShownEntries) entries.pop_front();
      }
    } else if (in_failure && !entries.empty()) {
      if (entries.back().size() < kShownEntryLines) entries.back().push_back(std::move(line));
      else if (entries.back().size() == kShownEntryLines) entries.back().push_back("...");
    }
  }
  std::string out;
  for (const auto& entry : entries) {
    for (const std::string& l : entry) out += l + "\n";
  }
  return out;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

std::string Indented(const std::string& text, const std::string& indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += indent + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// The directory name of each flow under the output directory: its name with
// '/' as "__", never hidden or "." or "..", and made unique with "~2", "~3"
// (flows "a" and "a/b" must not share a directory, nor one hold the other).
std::vector<std::string> DirectoryNames(const std::vector<Flow>& flows) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (const Flow& f : flows) {
    std::string base = f.name;
    ReplaceAll(base, "/", "__");
    if (base.empty() || base[0] == '.') base = "_" + base;
    std::string name = base;
    for (int n = 2; used.count(name) > 0; ++n) name = base + "~" + std::to_string(n);
    used.insert(name);
    names.push_back(name);
  }
  return names;
}

// The output directory: created, or emptied when a run of ours left it,
// and held (an advisory lock on its marker file) for the whole run.
class OutputDirectory {
 public:
  ~OutputDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Answers an exit status on failure, with the message in `error`.
  std::optional<int> Open(const std::string& dir, std::string& error) {
    dir_ = dir;
    FileSystem& fs = RealFileSystem();
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        error = "the output directory " + dir + " is " +
                (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory") +
                "; give a directory of its own with --output";
        return kExitTestUsage;
      }
      const std::vector<std::string> entries = fs.ListDirectory(dir);
      const bool ours = std::find(entries.begin(), entries.end(), kResultsMarker) != entries.end();
      if (!ours && !entries.empty()) {
        error = "the output directory " + dir +
                " holds files of something else; give a new or empty directory with --output";
        return kExitTestUsage;
      }
    } else if (Status s = fs.CreateDirectories(dir); !s.ok()) {
      error = "cannot create the output directory " + dir + ": " + s.error().description;
      return kExitTestUsage;
    }
    const std::string marker = JoinPath(dir, kResultsMarker);
    fd_ = ::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      error = "cannot write " + marker + ": " + std::strerror(errno);
      return kExitTestUsage;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      error = "another test run uses the output directory " + dir +
              "; give each run a directory of its own with --output";
      return kExitOutputInUse;
    }
    // What an earlier run left is replaced.
    for (const std::string& name : fs.ListDirectory(dir)) {
      if (name == kResultsMarker) continue;
      if (Status s = fs.RemoveItem(JoinPath(dir, name)); !s.ok()) {
        error = "cannot empty the output directory: " + s.error().description;
        return kExitTestUsage;
      }
    }
    return std::nullopt;
  }

  // Removes the directory when nothing was kept in it.
  void Close() {
    FileSystem& fs = RealFileSystem();
    const std::vector<std::string> entries = fs.ListDirectory(dir_);
    if (entries.size() == 1 && entries[0] == kResultsMarker) {
      (void)fs.RemoveItem(JoinPath(dir_, kResultsMarker));
      ::rmdir(dir_.c_str());
    }
  }

 private:
  std::string dir_;
  int fd_ = -1;
};

// Blocks SIGCHLD (beside SIGINT and SIGTERM, which main() blocks) while
// alive, and hears the three on a signalfd.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~SignalWatch() {
    if (fd_ >= 0) ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Waits up to `timeout` (negative: no limit); answers the termination
  // signals that came (SIGCHLD only wakes).
  std::vector<int> Wait(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)));
    std::vector<int> got;
    if (rc <= 0) return got;
    signalfd_siginfo info;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) got.push_back(static_cast<int>(info.ssi_signo));
    }
    return got;
  }

 private:
  sigset_t set_, previous_;
  int fd_ = -1;
};

class TestRun {
 public:
  TestRun(const RunOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}

  int Run() {
    auto found = FindFlows(options_.paths);
    if (!found.ok()) return Usage(found.error().description);
    report_.flows_found = found.value().size();
    flows_ = options_.shard ? SelectShard(found.value(), *options_.shard) : found.value();
    if (found.value().empty()) {
      return Usage("no flows found under " + JoinedPaths() +
                   " (a flow is a file named NAME.flow)");
    }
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
    dir_names_ = DirectoryNames(flows_);
    const Clock::time_point start = Clock::now();
    if (flows_.empty()) {
      out_ << "no flows in shard " << options_.shard->index << "/" << options_.shard->count
           << " (" << report_.flows_found << " flows found)\n";
    }
    Loop();
    report_.wall_seconds = SecondsSince(start);
    std::sort(report_.flows.begin(), report_.flows.end(),
              [](const FlowResult& a, const FlowResult& b) { return a.name < b.name; });
    ClearProgress();
    PrintSummary();
    bool written = WriteReports();
    output_.Close();
    if (interrupt_signal_ != 0) return 128 + interrupt_signal_;
    return report_.failed() == 0 && written ? kExitAllPassed : kExitFlowFailed;
  }

  // Writes the JSON and JUnit reports asked for; false when one failed.
  static bool WriteReportFiles(const RunReport& report, const std::optional<std::string>& junit,
                               const std::optional<std::string>& json, std::ostream& err) {
    bool ok = true;
    if (json) {
      const std::string text =
          ReportToJson(report).dump(2, ' ', false, Dynamic::error_handler_t::replace) + "\n";
      if (Status s = WriteOutputFile(*json, text); !s.ok()) {
        err << "veskora-host: " << s.error().description << "\n";
        ok = false;
      }
    }
    if (junit) {
      auto xml = ReportToJUnit(report);
      Status s = xml.ok() ? WriteOutputFile(*junit, xml.value()) : Status(xml.error());
      if (!s.ok()) {
        err << "veskora-host: " << s.error().description << "\n";
        ok = false;
      }
    }
    return ok;
  }

  // Why `path` cannot take a report, checked before anything runs.
  static std::optional<std::string> OutputFileProblem(const std::string& path) {
    struct stat st;
    if (path.empty()) return "a report needs a file name";
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return "cannot write " + path + ": it is not a regular file";
    }
    if (!RealFileSystem().IsDirectory(DirName(path))) {
      return "cannot write " + path + ": its directory " + DirName(path) + " does not exist";
    }
    return std::nullopt;
  }

 private:
  struct Job {
    const Flow* flow = nullptr;
    std::string dir;
    std::string device;
    std::string actions;  // the user's actions handed to the launch
    std::vector<std::vector<std::string>> steps;  // set-up commands, then the launch
    std::size_t step = 0;
    std::optional<ChildProcess> child;
    Clock::time_point started;
    std::optional<Clock::time_point> deadline;  // SIGTERM then
    std::optional<Clock::time_point> kill_at;   // SIGKILL then
    bool timed_out = false;
    bool interrupted = false;
    FlowResult result;
  };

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
      while (interrupt_signal_ == 0 && running_.size() < static_cast<std::size_t>(options_.jobs) &&
             next < flows_.size()) {
        Start(flows_[next], dir_names_[next]);
        ++next;
      }
      if (running_.empty()) break;
      DrawProgress();
      for (int sig : signals.Wait(WaitTime())) OnSignal(sig);
      Reap();
      Timers();
    }
    for (std::size_t i = next; i < flows_.size(); ++i) report_.not_run.push_back(flows_[i].name);
  }

  std::chrono::milliseconds WaitTime() const {
    auto wait = options_.progress ? kProgressTick : std::chrono::milliseconds(-1);
    const auto now = Clock::now();
    for (const auto& job : running_) {
      for (const auto& at : {job->deadline, job->kill_at}) {
        if (!at) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now) +
                          std::chrono::milliseconds(1);
        const auto clamped = std::max(left, std::chrono::milliseconds(0));
        if (wait.count() < 0 || clamped < wait) wait = clamped;
      }
    }
    return wait;
  }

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
    auto job = std::make_unique<Job>();
    job->flow = &flow;
    job->started = Clock::now();
    job->dir = JoinPath(options_.output_dir, dir_name);
    job->device = JoinPath(job->dir, "device");
    job->result.name = flow.name;
    job->result.file = flow.path;
    if (auto problem = Prepare(*job)) {
      Finish(*job, *problem);
      return;
    }
    StartStep(std::move(job));
  }

  // Makes the flow's directory and the commands of its run; answers why the
  // flow cannot run.
  std::optional<std::string> Prepare(Job& job) {
    FileSystem& fs = RealFileSystem();
    // Scratch files of the run: nothing here needs to survive a power loss,
    // and a flush would hold up starting the other flows.
    if (::mkdir(job.dir.c_str(), 0755) != 0) {
      return "cannot create " + job.dir + ": " + std::strerror(errno);
    }
    auto text = fs.ReadFileAtMost(job.flow->path, kMaxFlowBytes);
    if (!text.ok()) return "cannot read the flow " + job.flow->path + ": " + text.error().description;
    auto setup = ParseFlowSetup(text.value(), job.flow->path);
    if (!setup.ok()) return setup.error().description;
    job.actions = JoinPath(job.dir, "actions.txt");
    if (Status s = fs.WriteFileWithoutSync(job.actions, ActionsOf(text.value(), setup.value()));
        !s.ok()) {
      return "cannot write " + job.actions + ": " + s.error().description;
    }
    const FlowSetup& set = setup.value();
    const std::string base = DirName(job.flow->path);
    auto device_command = [&](std::initializer_list<std::string> args) {
      std::vector<std::string> argv = {options_.host_binary, "--device", job.device, "device"};
      argv.insert(argv.end(), args);
      job.steps.push_back(std::move(argv));
    };
    if (set.os_version) device_command({"os-version", *set.os_version});
    if (set.privacy) device_command({"privacy", *set.privacy, "contacts"});
    if (set.contacts) device_command({"contacts", "import", Relative(base, *set.contacts)});
    std::vector<std::string> launch = {options_.host_binary, "--device", job.device, "launch",
                                       "--virtual-time", "--user", job.actions,
                                       "--scene-json", JoinPath(job.dir, "scene.jsonl"),
                                       "--result-json", JoinPath(job.dir, "result.json")};
    if (set.package) {
      launch.push_back("--package");
      launch.push_back(Relative(base, *set.package));
    }
    if (set.seed) {
      launch.push_back("--seed");
      launch.push_back(std::to_string(*set.seed));
    }
    if (set.start_time) {
      launch.push_back("--start-time");
      launch.push_back(*set.start_time);
    }
    if (options_.pictures) {
      launch.push_back("--screenshots");
      launch.push_back(JoinPath(job.dir, "pictures"));
    }
    job.steps.push_back(std::move(launch));
    return std::nullopt;
  }

  void StartStep(std::unique_ptr<Job> job) {
    const bool launch = job->step + 1 == job->steps.size();
    SpawnRequest request;
    request.program = options_.host_program;
    request.argv = job->steps[job->step];
    request.stdout_file = JoinPath(job->dir, launch ? "output.txt" : "setup.txt");
    request.stderr_file = JoinPath(job->dir, launch ? "log.txt" : "setup.txt");
    request.append = !launch;
    auto child = ChildProcess::Spawn(request);
    if (!child.ok()) {
      Finish(*job, child.error().description);
      return;
    }
    job->child.emplace(std::move(child.value()));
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
      std::unique_ptr<Job> job = std::move(running_[i]);
      running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
      job->child.reset();
      Ended(std::move(job), *status);
    }
  }

  // A step of the job ended with `status`.
  void Ended(std::unique_ptr<Job> job, int status) {
    const bool launch = job->step + 1 == job->steps.size();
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
        std::string command;
        for (std::size_t k = 3; k < job->steps[job->step].size(); ++k) {
          command += " " + job->steps[job->step][k];
        }
        Finish(*job, "setting up the device failed: \"veskora-host" + command +
                         "\" ended with status " + std::to_string(status) + ":\n" +
                         ReadTail(JoinPath(job->dir, "setup.txt"), 16 * 1024));
        return;
      }
      ++job->step;
      StartStep(std::move(job));
      return;
    }
    job->result.exit_status = status;
    LaunchEnded(*job, status);
  }

  void LaunchEnded(Job& job, int status) {
    FlowResult& r = job.result;
    auto result = RealFileSystem().ReadFileAtMost(JoinPath(job.dir, "result.json"), 4096);
    if (result.ok()) {
      auto json = ParseJson(result.value());
      if (json.ok() && json.value().is_object() && json.value().contains("hostSeconds") &&
          json.value()["hostSeconds"].is_number()) {
        r.host_seconds = json.value()["hostSeconds"].get<double>();
      }
    }
    std::string failure;
    if (status != 0) {
      std::string entries = FailureEntries(ReadTail(JoinPath(job.dir, "log.txt"), kLogSearchBytes));
      // The launch was given the actions in a file of the runner's: name the
      // flow's own file instead.
      ReplaceAll(entries, job.actions, job.flow->path);
      failure = entries + "the launch ended with exit status " + std::to_string(status) +
                (status == 2 ? " (it could not start)" : "");
    }
    if (options_.compare) {
      CompareRequest request;
      request.pictures = JoinPath(job.dir, "pictures");
      request.approved = JoinPath(*options_.compare, job.flow->name);
      request.diffs = JoinPath(job.dir, "compare");
      request.tolerance = options_.tolerance;
      if (options_.update && status == 0) {
        auto approved = ApprovePictures(request);
        if (approved.ok()) {
          r.pictures = std::move(approved.value());
        } else {
          failure = "cannot approve the pictures: " + approved.error().description;
        }
      } else {
        auto compared = ComparePictureDirectories(request);
        if (!compared.ok()) {
          failure += (failure.empty() ? "" : "\n") +
                     std::string("cannot compare the pictures: ") + compared.error().description;
        } else {
          r.pictures = std::move(compared.value());
          std::string pictures;
          for (const PictureOutcome& p : r.pictures) {
            if (p.result != "same") pictures += p.file + ": " + p.detail + "\n";
          }
          if (!pictures.empty()) {
            if (!failure.empty()) failure += "\n";
            failure += "pictures that do not match the approved ones in " + request.approved +
                       ":\n" + pictures;
            if (options_.update) failure += "(not approved: the flow failed)\n";
          }
        }
      }
    }
    while (!failure.empty() && failure.back() == '\n') failure.pop_back();
    Finish(job, failure);
  }

  // Records the flow's result (failed when `failure` says why), keeps or
  // removes its directory and prints its line.
  void Finish(Job& job, const std::string& failure) {
    FlowResult& r = job.result;
    r.passed = failure.empty();
    r.failure = failure;
    r.wall_seconds = SecondsSince(job.started);
    r.output = TailOf(ReadTail(JoinPath(job.dir, "output.txt"), kAttachedOutputBytes + 1));
    r.log = TailOf(ReadTail(JoinPath(job.dir, "log.txt"), kAttachedOutputBytes + 1));
    FileSystem& fs = RealFileSystem();
    (void)fs.RemoveItem(JoinPath(job.dir, "result.json"));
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
    report_.flows.push_back(std::move(r));
  }

  void DrawProgress() {
    if (!options_.progress) return;
    err_ << "\r\x1b[K[" << report_.flows.size() << "/" << flows_.size() << "] "
         << running_.size() << " running, " << report_.failed() << " failed, "
         << FormatSeconds(SecondsSince(run_start_)) << std::flush;
    progress_shown_ = true;
  }

  void ClearProgress() {
    if (!progress_shown_) return;
    err_ << "\r\x1b[K" << std::flush;
    progress_shown_ = false;
  }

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

  bool WriteReports() { return WriteReportFiles(report_, options_.junit, options_.json, err_); }

  const RunOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  OutputDirectory output_;
  std::vector<Flow> flows_;
  std::vector<std::string> dir_names_;
  std::vector<std::unique_ptr<Job>> running_;
  RunReport report_;
  int interrupt_signal_ = 0;
  bool progress_shown_ = false;
  const Clock::time_point run_start_ = Clock::now();
};

}  // namespace

int RunFlows(const RunOptions& options, std::ostream& out, std::ostream& err) {
  TestRun run(options, out, err);
  return run.Run();
}

int MergeReports(const MergeOptions& options, std::ostream& out, std::ostream& err) {
  for (const auto& target : {options.junit, options.json}) {
    if (target) {
      if (auto problem = TestRun::OutputFileProblem(*target)) {
        err << "veskora-host: " << *problem << "\n";
        return kExitTestUsage;
      }
    }
  }
  RunReport merged;
  std::optional<int> count;
  std::map<int, std::string> shards;  // index -> file
  std::map<std::string, std::string> flow_files;  // flow name -> report file
  bool interrupted = false;
  for (const std::string& file : options.reports) {
    auto read = ReadReportFile(file);
    if (!read.ok()) {
      err << "veskora-host: " << read.error().description << "\n";
      return kExitTestUsage;
    }
    RunReport& r = read.value();
    if (options.reports.size() > 1 && !r.shard) {
      err << "veskora-host: " << file
          << " is the report of a whole run, not of a shard; merge the reports of the shards of "
             "one run (--shard K/N)\n";
      return kExitTestUsage;
    }
    if (r.shard) {
      if (count && *count != r.shard->count) {
        err << "veskora-host: " << file << " is shard " << r.shard->index << "/" << r.shard->count
            << ", but the reports before it are of " << *count << " shards\n";
        return kExitTestUsage;
      }
      count = r.shard->count;
      auto [it, added] = shards.emplace(r.shard->index, file);
      if (!added) {
        err << "veskora-host: " << it->second << " and " << file << " are both shard "
            << r.shard->index << "/" << *count << "\n";
        return kExitTestUsage;
      }
    }
    for (FlowResult& f : r.flows) {
      auto [it, added] = flow_files.emplace(f.name, file);
      if (!added) {
        err << "veskora-host: the flow \"" << f.name << "\" is in " << it->second << " and in "
            << file << "\n";
        return kExitTestUsage;
      }
      merged.flows.push_back(std::move(f));
    }
    merged.flows_found = std::max(merged.flows_found, r.flows_found);
    merged.jobs = std::max(merged.jobs, r.jobs);
    merged.wall_seconds = std::max(merged.wall_seconds, r.wall_seconds);
    if (merged.started_at.empty() || (!r.started_at.empty() && r.started_at < merged.started_at)) {
      merged.started_at = r.started_at;
    }
    interrupted = interrupted || r.interrupted;
    merged.not_run.insert(merged.not_run.end(), r.not_run.begin(), r.not_run.end());
  }
  merged.interrupted = interrupted;
  std::sort(merged.flows.begin(), merged.flows.end(),
            [](const FlowResult& a, const FlowResult& b) { return a.name < b.name; });
  std::sort(merged.not_run.begin(), merged.not_run.end());
  std::vector<int> missing;
  for (int k = 1; count && k <= *count; ++k) {
    if (shards.count(k) == 0) missing.push_back(k);
  }
  for (const FlowResult& f : merged.flows) {
    if (f.passed) continue;
    out << "FAILED " << f.name << "\n" << Indented(f.failure, "    ");
  }
  if (!merged.not_run.empty()) {
    out << merged.not_run.size() << " flows not run (a run was interrupted)\n";
  }
  if (!missing.empty()) {
    // "shards 2/7, 4/7 to 6/7 are missing", runs of missing shards joined.
    std::string list;
    for (std::size_t i = 0; i < missing.size();) {
      std::size_t j = i;
      while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
      const std::string of = "/" + std::to_string(*count);
      list += (list.empty() ? "" : ", ") + std::to_string(missing[i]) + of +
              (j > i ? " to " + std::to_string(missing[j]) + of : "");
      i = j + 1;
    }
    out << (missing.size() == 1 ? "shard " + list + " is" : "shards " + list + " are")
        << " missing: their flows are not in this report\n";
  }
  out << SummaryLine(merged) << "\n";
  const bool written = TestRun::WriteReportFiles(merged, options.junit, options.json, err);
  const bool complete = missing.empty() && merged.not_run.empty() && !interrupted;
  return merged.failed() == 0 && complete && written ? kExitAllPassed : kExitFlowFailed;
}

}  // namespace vk::device::test_runner
