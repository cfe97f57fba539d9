/*
 * Records a running scene as a JSON log, a series of pictures with an index page, and one picture
 * at a chosen time. Start has Impl check and prepare its outputs before it attaches the observer
 * and the log tap. From then on each change reaches Record on the main thread, which snapshots the
 * scene, logs it and either queues a picture or refers to an earlier one. Lines heard in between
 * gather under a lock until the next recorded step takes them. Finish detaches the sources, lets
 * the worker end, and only then writes the page and the single picture, because both depend on the
 * worker being done.
 */
#include "device/pictures/scene_recorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "device/pictures/page.h"
#include "device/pictures/picture_names.h"
#include "device/pictures/picture_worker.h"
#include "device/pictures/scene_log.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace vk::device {
namespace {

using uikit::SceneChange;
using uikit::SceneSnapshot;

// Timeline lines kept between two pictures for the page; beyond it the page
// says how many were left out (a chatty application would otherwise make a
// page no browser opens).
constexpr std::size_t kMaxLinesBetweenPictures = 2000;
// Counted in bytes, not characters. The ellipsis comes on top, so a cut line takes up to 4003
// bytes.
constexpr std::size_t kMaxLineBytes = 4000;
// How many of the last different screens a change is compared with before
// it is drawn: a screen that comes back (the card once its alert goes)
// refers to its earlier picture.
constexpr std::size_t kScreensRemembered = 8;

// For example, 1.23456789 s becomes 1.234568. Step times, log times and the comparison with
// screenshot_at all use this rounded value.
double Seconds(Duration d) {
  // Microseconds are plenty, and keep real-time runs' numbers short.
  return std::round(std::chrono::duration<double>(d).count() * 1e6) / 1e6;
}

std::string Quoted(const std::string& s) { return "\u201c" + s + "\u201d"; }

// The pictures a snapshot shows (contacts' thumbnails), which its dynamic
// value leaves out.
std::vector<std::shared_ptr<const std::string>> PicturesIn(const SceneSnapshot& snapshot) {
  std::vector<std::shared_ptr<const std::string>> out;
  // The lambda takes itself as an argument because it cannot name itself while its type is being
  // deduced. A controller's picture comes before its children's, so equal scenes give equal lists,
  // which SamePictures relies on.
  auto add = [&](const auto& self, const uikit::ControllerSnapshot& c) -> void {
    if (c.picture) out.push_back(c.picture);
    for (const auto& child : c.children) self(self, child);
  };
  for (const auto& w : snapshot.windows) {
    for (const auto& c : w.controllers) add(add, c);
  }
  return out;
}

// Compares position by position. Pointers are tried first, so a picture shared by both snapshots
// costs no byte comparison. Entries must not be null; PicturesIn adds only those that are set.
bool SamePictures(const std::vector<std::shared_ptr<const std::string>>& a,
                  const std::vector<std::shared_ptr<const std::string>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && *a[i] != *b[i]) return false;
  }
  return true;
}

}  // namespace

std::string StatusBarTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Twelve-hour clock without AM or PM: hour 0 gives 12, 12 stays 12 and 13 gives 1, so 13:05
  // reads "1:05".
  const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char text[16];
  std::snprintf(text, sizeof text, "%d:%02d", hour, tm.tm_min);
  return text;
}

// Noon on 1 January 2025 in local time. mktime and the localtime_r in StatusBarTime use the same
// zone, so the bar starts at 12:00 wherever the run is made; tm_isdst of -1 leaves daylight saving
// for mktime to decide.
std::chrono::system_clock::time_point VirtualClockStart() {
  std::tm noon{};
  noon.tm_year = 2025 - 1900;
  noon.tm_mon = 0;
  noon.tm_mday = 1;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&noon));
}

std::string Caption(const SceneChange& change) {
  const std::string& who = change.subject;
  switch (change.kind) {
    case SceneChange::Kind::kWindowShown: return "Window shown";
    case SceneChange::Kind::kPresented:
      return who.empty() ? "Screen presented" : Quoted(who) + " presented";
    case SceneChange::Kind::kDismissed:
      return who.empty() ? "Screen dismissed" : Quoted(who) + " dismissed";
    case SceneChange::Kind::kAlertShown: return "Alert " + Quoted(who);
    case SceneChange::Kind::kAlertDismissed: return "Alert " + Quoted(who) + " dismissed";
    case SceneChange::Kind::kIndicatorAdded: return "Activity indicator shown";
    case SceneChange::Kind::kIndicatorRemoved: return "Activity indicator removed";
    case SceneChange::Kind::kContentChanged: {
      const std::string& d = change.description;
      // The kind alone does not tell an editing switch from other content changes, so the end of
      // the description decides. That wording is therefore a contract with whoever reports the
      // change: another wording falls through to " changed".
      const char* what = d.ends_with("switched to editing")      ? " switched to editing"
                         : d.ends_with("switched out of editing") ? " switched out of editing"
                                                                   : " changed";
      return (who.empty() ? std::string("Screen") : Quoted(who)) + what;
    }
    case SceneChange::Kind::kPromptShown: return "Permission prompt: " + who;
    case SceneChange::Kind::kPromptAnswered: return "Permission prompt answered: " + who;
  }
  return change.description;
}

// Held by shared_ptr so that callbacks can keep weak references. A task still waiting on the main
// runner when the recorder goes finds nothing to lock and does nothing.
class SceneRecorder::Impl : public std::enable_shared_from_this<SceneRecorder::Impl> {
 public:
  // Without a given clock_start, the host time already elapsed is taken off the real time: at
  // 10:00:30 with host time 30 s the start is 10:00:00. Adding the host time of a change then
  // gives the time of day at that change.
  Impl(const RecordingRequest& request, std::shared_ptr<uikit::Scene> scene, TaskRunner& main,
       const Scheduler& scheduler)
      : request_(request),
        fs_(request.fs ? *request.fs : RealFileSystem()),
        scene_(std::move(scene)),
        main_(main),
        scheduler_(scheduler),
        clock_start_(request.clock_start.value_or(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::system_clock::now() - scheduler.Now()))) {}

  // Runs before Begin so that a refused request returns with no observer, tap or worker to undo.
  Status Open() {
    if (request_.screenshots || request_.screenshot_at) {
      // The fonts load on the worker, while the run goes on.
      if (Status s = uikit::render::CheckFonts(); !s.ok()) return s;
    }
    if (request_.scene_json) {
      auto log = SceneLog::Open(fs_, *request_.scene_json);
      if (!log.ok()) return log.error();
      scene_log_ = std::move(log.value());
    }
    if (request_.screenshots) {
      if (Status s = PrepareDirectory(*request_.screenshots); !s.ok()) return s;
    }
    if (request_.screenshot_at) {
      // Written at the end of the run: a place it cannot go is refused now.
      const std::string& file = request_.screenshot_at_file;
      const auto slash = file.rfind('/');
      // The slash is kept so that a file in the root has "/" as parent and not an empty string:
      // "out/a.png" gives "out/", and a bare "a.png" gives ".".
      const std::string parent = slash == std::string::npos ? "." : file.substr(0, slash + 1);
      if (Status s = CheckOutputFile(fs_, file); !s.ok()) {
        return Error{kCocoaErrorDomain, 642, "--screenshot-at: " + s.error().description};
      }
      if (!fs_.IsDirectory(parent)) {
        return Error{kCocoaErrorDomain, 642,
                     "--screenshot-at: " + file + ": no directory " + parent + " to write it in"};
      }
    }
    return Status::Ok();
  }

  void Begin() {
    // shared_from_this needs a shared_ptr that already owns the object, which is why this is not
    // done in the constructor.
    std::weak_ptr<Impl> weak = shared_from_this();
    if (request_.screenshots || request_.screenshot_at) {
      // Created before the observer is added, since the first change may call worker_->Add at
      // once.
      worker_ = std::make_unique<PictureWorker>(fs_, request_.painters, request_.screen,
                                                [weak](const std::string& what) {
                                                  if (auto self = weak.lock()) self->Failed(what);
                                                });
    }
    if (request_.screenshots) {
      tap_ = std::make_unique<ScopedLogTap>(
          [weak](std::string_view source, LogLevel level, std::string_view text) {
            if (auto self = weak.lock()) self->HeardLog(source, level, text);
          });
    }
    observer_ = scene_->AddObserver([weak, &main = main_](const SceneChange& change) {
      // On the main thread the change is recorded inside the callback, so the snapshot is taken
      // before the code that made the change goes on.
      if (main.RunsTasksOnCurrentThread()) {
        if (auto self = weak.lock()) self->Record(change);
        return;
      }
      // Reported from another thread: the scene is walked on the main
      // thread, before any later change there.
      main.Post([weak, change] {
        if (auto self = weak.lock()) self->Record(change);
      });
    });
  }

  // Stops hearing and waits for the worker.
  void Shutdown() {
    // The sources go first, so nothing new is queued while the worker ends. Setting finished_ then
    // turns Record tasks that are already posted into no-ops. Finish and the destructor both come
    // through here, so each step has to bear being repeated.
    scene_->RemoveObserver(observer_);
    tap_.reset();
    finished_ = true;
    if (worker_) worker_->Finish();
  }

  // The error is read last so that failures of the page and the single picture count too. An
  // earlier failure does not stop either from being tried.
  Status Finish() {
    Shutdown();
    if (request_.screenshots) WriteIndex();
    if (request_.screenshot_at) WriteMomentPicture();
    scene_log_.reset();
    std::lock_guard lock(mu_);
    return first_error_;
  }

  void HeardOutput(std::string_view line) {
    if (request_.screenshots) Heard(TimelineEntry::Kind::kOutput, std::string(line));
  }

  // Main thread.
  void RecordUserStep(const std::string& text) {
    if (finished_) return;
    if (scene_log_) {
      const double time = Seconds(scheduler_.Now());
      if (Status s = scene_log_->AppendEvent(time, "userAction", text, scene_->Snapshot().ToDynamic());
          !s.ok()) {
        Failed(s.error().description);
        // After a failed write the log is dropped, so later steps do not try it again; the
        // timeline and pictures carry on.
        scene_log_.reset();
      }
    }
    // An action makes no step of its own: it waits in lines_ and appears before the next picture,
    // or after the last one.
    if (request_.screenshots) Heard(TimelineEntry::Kind::kAction, text);
  }

 private:
  // A screen drawn lately: what it showed and the step whose picture it is.
  struct Screen {
    Dynamic value;
    std::vector<std::shared_ptr<const std::string>> pictures;
    std::string status;
    // An index, because steps_ may move its elements as it grows. It counts from zero, so index 2
    // is step number 3.
    std::size_t step;  // index in steps_
  };

  Status PrepareDirectory(const std::string& dir) {
    if (fs_.Exists(dir) && !fs_.IsDirectory(dir)) {
      return Error{kCocoaErrorDomain, 642, "--screenshots: " + dir + " is not a directory"};
    }
    if (Status s = fs_.CreateDirectories(dir); !s.ok()) {
      return Error{kCocoaErrorDomain, 642,
                   "--screenshots: cannot create " + dir + ": " + s.error().description};
    }
    // The pictures of an earlier run are replaced; anything else is the
    // person's and stays, so such a directory is refused.
    std::vector<std::string> ours;
    // Every name is checked before anything is removed, so one foreign entry leaves the whole
    // directory as it was. lstat does not follow links, so a link with a picture's name is refused
    // as well.
    for (const std::string& name : fs_.ListDirectory(dir)) {
      struct stat st;
      const std::string path = dir + "/" + name;
      if (!IsOurFileName(name) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error{kCocoaErrorDomain, 642,
                     "--screenshots: " + dir + " holds " + name +
                         ", which is not a picture of an earlier run; give an empty or new "
                         "directory"};
      }
      ours.push_back(path);
    }
    for (const std::string& path : ours) {
      if (Status s = fs_.RemoveItem(path); !s.ok()) {
        return Error{kCocoaErrorDomain, 642,
                     "--screenshots: cannot remove " + path + ": " + s.error().description};
      }
    }
    return Status::Ok();
  }

  // Keeps the first failure, which Finish returns; later ones are neither stored nor logged. The
  // lock is needed because the worker reports here too, and it is released before HostLog so that
  // log listeners run without it.
  void Failed(const std::string& what) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (first_error_.ok()) {
        first_error_ = Error{kCocoaErrorDomain, 640, what};
        first = true;
      }
    }
    if (first) HostLog("pictures", LogLevel::kError, what);
  }

  // Main thread.
  void Record(const SceneChange& change) {
    if (finished_) return;
    // The clock is read once, so the log line, the step and the status bar agree on the time.
    const Duration now = scheduler_.Now();
    const double time = Seconds(now);
    SceneSnapshot snapshot = scene_->Snapshot();
    Dynamic value = snapshot.ToDynamic();
    if (scene_log_) {
      if (Status s = scene_log_->Append(time, change, value); !s.ok()) {
        Failed(s.error().description);
        scene_log_.reset();
      }
    }
    const std::string status = StatusBarTime(clock_start_ + now);
    // Each change up to the moment overwrites the last. With screenshot_at 5 and changes at 2, 4.9
    // and 6, the scene of 4.9 remains. It is a copy, since the snapshot itself is moved to the
    // worker below.
    if (request_.screenshot_at && time <= *request_.screenshot_at) moment_ = snapshot;
    if (!request_.screenshots) return;

    PageStep step;
    step.number = static_cast<int>(steps_.size()) + 1;
    step.kind = KindWord(change.kind);
    step.time = time;
    step.caption = Caption(change);
    {
      // Lines and omitted count are taken under one lock so that both cover the same interval.
      // clear() is needed because a moved-from vector has no guaranteed content.
      std::lock_guard lock(log_mu_);
      step.before = std::move(lines_);
      step.omitted_before = omitted_;
      lines_.clear();
      omitted_ = 0;
    }
    std::vector<std::shared_ptr<const std::string>> pictures = PicturesIn(snapshot);
    for (const Screen& screen : screens_) {
      // The clock text is part of the picture, so a screen that comes back after the minute has
      // changed is drawn anew. Contact pictures are compared apart because the dynamic value
      // leaves them out.
      if (screen.status == status && screen.value == value && SamePictures(screen.pictures, pictures)) {
        const PageStep& earlier = steps_[screen.step];
        step.file = earlier.file;
        // Refers to the step that drew the picture, where 0 in earlier means drawn by the step
        // itself. If step 3 drew a screen and step 5 shows it again, step 5 takes step 3's file
        // and earlier = 3. It still uses up number 5 but asks for no file name.
        step.earlier = earlier.earlier > 0 ? earlier.earlier : earlier.number;
        steps_.push_back(std::move(step));
        return;
      }
    }
    step.file = namer_.FileName(step.number, change);
    // Moves the snapshot away, so the dynamic value and the picture list have to be taken from it
    // before this.
    worker_->Add(*request_.screenshots + "/" + step.file, std::move(snapshot),
                 uikit::render::StatusBar{status}, "--screenshots");
    if (screens_.size() == kScreensRemembered) screens_.pop_front();
    // steps_.size() is read before the step is added, so it is this step's index. Only drawn
    // screens enter the queue, and a match does not renew an entry: the oldest drawn leaves first.
    screens_.push_back({std::move(value), std::move(pictures), status, steps_.size()});
    steps_.push_back(std::move(step));
  }

  // Any thread that logs.
  void HeardLog(std::string_view source, LogLevel level, std::string_view text) {
    if (source == "user" && level == LogLevel::kInfo) return;  // see RecordUserStep
    // Each scene event is a step of its own, with its caption naming whom
    // it is about; its log line (which lists a contact's fields) is not
    // repeated beside it.
    if (source == "scene" && level == LogLevel::kInfo) return;
    std::string line;
    line.reserve(source.size() + text.size() + 12);
    line.append(source).append(" ").append(LogLevelName(level)).append(": ");
    // Cutting here avoids copying a huge text. With its prefix, a cut line is still over the
    // limit, so Heard trims it again: 5000 bytes of text end as 4000 bytes, prefix included, and a
    // single ellipsis.
    line.append(text.substr(0, kMaxLineBytes));
    if (text.size() > kMaxLineBytes) line += "\u2026";
    Heard(level >= LogLevel::kWarning ? TimelineEntry::Kind::kProblem : TimelineEntry::Kind::kLog,
          std::move(line));
  }

  void Heard(TimelineEntry::Kind kind, std::string text) {
    if (text.size() > kMaxLineBytes) {
      text.resize(kMaxLineBytes);
      text += "\u2026";
    }
    const double time = Seconds(scheduler_.Now());
    std::lock_guard lock(log_mu_);
    // The earliest lines are kept and later ones only counted: of 2005 lines between two pictures,
    // 2000 are shown and 5 reported as left out.
    if (lines_.size() < kMaxLinesBetweenPictures) {
      lines_.push_back({kind, time, std::move(text)});
    } else {
      ++omitted_;
    }
  }

  // Steps whose picture came out the same as the one before refer to it.
  void ApplyRepeats() {
    const std::string dir = *request_.screenshots + "/";
    std::map<std::string, std::string> same;  // file -> the earlier file
    // Add was given full paths while steps hold bare names, so the directory prefix is cut off. It
    // has to be spelt exactly as in Record. Repeats is read once the worker has finished, when all
    // its pictures have been compared.
    for (const auto& [path, earlier] : worker_->Repeats()) {
      same[path.substr(dir.size())] = earlier.substr(dir.size());
    }
    std::map<std::string, int> numbers;  // file -> the step that drew it
    for (PageStep& step : steps_) {
      // Noted before the file is replaced below, while step.file is still the step's own. Say step
      // 2 drew A, step 4 drew an identical B, and step 6 refers to B: steps 4 and 6 both end with
      // file A and earlier = 2. This relies on steps being in order, so that A's step is met
      // first.
      if (step.earlier == 0) numbers[step.file] = step.number;
      auto it = same.find(step.file);
      if (it == same.end()) continue;
      step.file = it->second;
      step.earlier = numbers[it->second];
    }
  }

  void WriteIndex() {
    ApplyRepeats();
    PageContent page;
    page.application = request_.screen.application_name;
    page.width = request_.screen.width;
    page.height = request_.screen.height;
    page.steps = steps_;
    {
      // Still locked, although the tap is gone, because HeardOutput may be called from another
      // thread. What is left in lines_ came after the last change.
      std::lock_guard lock(log_mu_);
      page.after = lines_;
      page.omitted_after = omitted_;
    }
    const std::string path = *request_.screenshots + "/index.html";
    if (Status s = fs_.WriteFileWithoutSync(path, RenderPage(page)); !s.ok()) {
      Failed("--screenshots: cannot write " + path + ": " + s.error().description);
    }
  }

  void WriteMomentPicture() {
    const double at = *request_.screenshot_at;
    const std::string& path = request_.screenshot_at_file;
    const double end = Seconds(scheduler_.Now());
    // Only a warning: the picture is still made, from the last scene kept. The page is already
    // written by now, so this line does not appear on its timeline.
    if (end < at) {
      HostLog("pictures", LogLevel::kWarning,
              "the run ended at " + FormatSeconds(end) + ", before " + FormatSeconds(at) + ": " +
                  path + " shows the screen as the run left it");
    }
    // Checked again: what lies there may have changed during the run.
    if (Status s = CheckOutputFile(fs_, path); !s.ok()) {
      Failed("--screenshot-at: cannot write " + s.error().description);
      return;
    }
    // The clock as it read at that moment (or when the run ended, before it).
    const Duration when = std::min(
        scheduler_.Now(), std::chrono::duration_cast<Duration>(std::chrono::duration<double>(at)));
    // The status bar shows the requested moment, not the time of the last change. With a change at
    // 4.9 and a moment of 65 s, the clock reads 65 s after the start; if the run ended at 50 s, it
    // reads 50 s.
    worker_->DrawNow(path, moment_, uikit::render::StatusBar{StatusBarTime(clock_start_ + when)},
                     "--screenshot-at");
  }

  // A copy, so the caller's request may go after Start; the file system it points to may not.
  const RecordingRequest request_;
  FileSystem& fs_;
  const std::shared_ptr<uikit::Scene> scene_;
  TaskRunner& main_;
  const Scheduler& scheduler_;
  const std::chrono::system_clock::time_point clock_start_;
  std::unique_ptr<PictureWorker> worker_;
  int observer_ = 0;
  std::unique_ptr<ScopedLogTap> tap_;

  // Main thread only.
  std::unique_ptr<SceneLog> scene_log_;
  // Has no lock, so it may be read and set on the main thread only.
  bool finished_ = false;
  PictureNamer namer_;
  std::vector<PageStep> steps_;
  std::deque<Screen> screens_;
  SceneSnapshot moment_;  // the scene at the last change at or before screenshot_at

  // Guards lines_ and omitted_, which logging threads fill and Record empties. It is separate from
  // mu_, so reporting a failure does not wait for the timeline.
  std::mutex log_mu_;
  std::vector<TimelineEntry> lines_;  // heard since the last change
  std::size_t omitted_ = 0;

  // Guards first_error_ alone.
  std::mutex mu_;
  Status first_error_;
};

Result<std::unique_ptr<SceneRecorder>> SceneRecorder::Start(const RecordingRequest& request,
                                                            std::shared_ptr<uikit::Scene> scene,
                                                            TaskRunner& main,
                                                            const Scheduler& scheduler) {
  auto impl = std::make_shared<Impl>(request, std::move(scene), main, scheduler);
  if (Status s = impl->Open(); !s.ok()) return s.error();
  impl->Begin();
  return std::unique_ptr<SceneRecorder>(new SceneRecorder(std::move(impl)));
}

SceneRecorder::SceneRecorder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Without a call to Finish, a recorder stops cleanly but writes neither index.html nor the picture
// at a moment.
SceneRecorder::~SceneRecorder() { impl_->Shutdown(); }

void SceneRecorder::HeardOutput(std::string_view line) { impl_->HeardOutput(line); }

void SceneRecorder::RecordUserStep(const std::string& text) { impl_->RecordUserStep(text); }

Status SceneRecorder::Finish() { return impl_->Finish(); }

}  // namespace vk::device
