#include "device/pictures/scene_recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace vk::device {
namespace {

using uikit::SceneChange;
using uikit::SceneSnapshot;

// Log lines kept between two pictures for index.html; beyond it the page
// says how many were left out (a chatty application would otherwise make a
// page no browser opens).
constexpr std::size_t kMaxLinesBetweenPictures = 2000;
constexpr std::size_t kMaxLineBytes = 4000;

const char* KindWord(SceneChange::Kind kind) {
  switch (kind) {
    case SceneChange::Kind::kWindowShown: return "window";
    case SceneChange::Kind::kPresented: return "presented";
    case SceneChange::Kind::kDismissed: return "dismissed";
    case SceneChange::Kind::kAlertShown: return "alert";
    case SceneChange::Kind::kAlertDismissed: return "alert-dismissed";
    case SceneChange::Kind::kIndicatorAdded: return "indicator";
    case SceneChange::Kind::kIndicatorRemoved: return "indicator-removed";
    case SceneChange::Kind::kContentChanged: return "changed";
    case SceneChange::Kind::kPromptShown: return "prompt";
    case SceneChange::Kind::kPromptAnswered: return "prompt-answered";
  }
  return "change";
}

double Seconds(Duration d) {
  // Microseconds are plenty, and keep real-time runs' numbers short.
  return std::round(std::chrono::duration<double>(d).count() * 1e6) / 1e6;
}

// Appends `text` escaped for HTML, as valid UTF-8: a byte that starts no
// well-formed sequence becomes U+FFFD.
void AppendEscaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool ok = len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xbf;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::string FormatSeconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, s < 1e9 ? "%.3f s" : "%g s", s);
  return buf;
}

// A name of a file this recorder writes into the pictures' directory, or of
// the temporary file of one that an interrupted run left.
bool IsOurFileName(const std::string& name) {
  static const std::regex kOurs(
      "\\.?(index\\.html|[0-9]{3,}-[A-Za-z0-9-]*\\.png)(\\.tmp-[A-Za-z0-9]{6})?");
  std::smatch m;
  if (!std::regex_match(name, m, kOurs)) return false;
  return (name[0] == '.') == m[2].matched;  // a temporary name is hidden, and only it
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{kCocoaErrorDomain, 640, std::strerror(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

// Writes a picture or the page whole: a temporary file beside the target,
// renamed over it. Not flushed to disk: a run makes them again, and a
// flush per picture would cost the run more than drawing it.
Status WriteWhole(const std::string& path, std::string_view bytes) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + name + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{kCocoaErrorDomain, 640, std::strerror(errno)};
  Status s = WriteAll(fd, bytes);
  if (::fchmod(fd, 0644) != 0 && s.ok()) s = Error{kCocoaErrorDomain, 640, std::strerror(errno)};
  if (::close(fd) != 0 && s.ok()) s = Error{kCocoaErrorDomain, 640, std::strerror(errno)};
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    s = Error{kCocoaErrorDomain, 640, std::strerror(errno)};
  }
  if (!s.ok()) ::unlink(temp.c_str());
  return s;
}

}  // namespace

const char* ChangeKindName(SceneChange::Kind kind) {
  switch (kind) {
    case SceneChange::Kind::kWindowShown: return "windowShown";
    case SceneChange::Kind::kPresented: return "presented";
    case SceneChange::Kind::kDismissed: return "dismissed";
    case SceneChange::Kind::kAlertShown: return "alertShown";
    case SceneChange::Kind::kAlertDismissed: return "alertDismissed";
    case SceneChange::Kind::kIndicatorAdded: return "indicatorAdded";
    case SceneChange::Kind::kIndicatorRemoved: return "indicatorRemoved";
    case SceneChange::Kind::kContentChanged: return "contentChanged";
    case SceneChange::Kind::kPromptShown: return "promptShown";
    case SceneChange::Kind::kPromptAnswered: return "promptAnswered";
  }
  return "change";
}

std::string PictureFileName(int number, const SceneChange& change) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", number);
  std::string name = std::string(digits) + "-" + KindWord(change.kind);
  const std::string& d = change.description;
  const auto open = d.find('"');
  const auto close = open == std::string::npos ? open : d.find('"', open + 1);
  if (close != std::string::npos) {
    std::string subject;
    for (char c : d.substr(open + 1, close - open - 1)) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (plain) {
        subject += c;
      } else if (!subject.empty() && subject.back() != '-') {
        subject += '-';
      }
      if (subject.size() >= 40) break;
    }
    while (!subject.empty() && subject.back() == '-') subject.pop_back();
    if (!subject.empty()) name += "-" + subject;
  }
  return name + ".png";
}

class SceneRecorder::Impl : public std::enable_shared_from_this<SceneRecorder::Impl> {
 public:
  Impl(const RecordingRequest& request, std::shared_ptr<uikit::Scene> scene, TaskRunner& main,
       const Scheduler& scheduler)
      : request_(request), scene_(std::move(scene)), main_(main), scheduler_(scheduler) {}

  ~Impl() {
    if (json_fd_ >= 0) ::close(json_fd_);
  }

  Status Open() {
    if (request_.screenshots || request_.screenshot_at) {
      // The fonts load on first use (on the worker, while the run goes on).
      if (Status s = uikit::render::CheckFonts(); !s.ok()) return s;
    }
    if (request_.scene_json) {
      // Non-blocking only to open: a FIFO nobody reads is an error now
      // rather than a launch that never starts.
      json_fd_ = ::open(request_.scene_json->c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
      if (json_fd_ < 0) {
        return Error{kCocoaErrorDomain, 642,
                     "--scene-json: cannot open " + *request_.scene_json + ": " +
                         (errno == ENXIO ? "a FIFO with no reader" : std::strerror(errno))};
      }
      ::fcntl(json_fd_, F_SETFL, ::fcntl(json_fd_, F_GETFL) & ~O_NONBLOCK);
    }
    if (request_.screenshots) {
      if (Status s = PrepareDirectory(*request_.screenshots); !s.ok()) return s;
    }
    if (request_.screenshot_at) {
      // Written at the end of the run: a place it cannot go is refused now.
      const std::string& file = request_.screenshot_at_file;
      const auto slash = file.rfind('/');
      const std::string parent = slash == std::string::npos ? "." : file.substr(0, slash + 1);
      struct stat st;
      if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return Error{kCocoaErrorDomain, 642, "--screenshot-at: " + file + " is a directory"};
      }
      if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Error{kCocoaErrorDomain, 642,
                     "--screenshot-at: " + file + ": no directory " + parent + " to write it in"};
      }
    }
    return Status::Ok();
  }

  void Begin() {
    std::weak_ptr<Impl> weak = shared_from_this();
    if (request_.screenshots) {
      worker_ = std::thread([this] { WorkerMain(); });
      tap_ = std::make_unique<ScopedLogTap>(
          [weak](std::string_view source, LogLevel level, std::string_view text) {
            if (auto self = weak.lock()) self->Heard(source, level, text);
          });
    }
    observer_ = scene_->AddObserver([weak, &main = main_](const SceneChange& change) {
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

  // Stops hearing and waits for the worker; the worker holds no owner of
  // this, so whichever thread lets go of it last has no thread to join.
  void Shutdown() {
    scene_->RemoveObserver(observer_);
    tap_.reset();
    finished_ = true;
    StopWorker();
  }

  Status Finish() {
    Shutdown();
    if (request_.screenshots) WriteIndex();
    if (request_.screenshot_at) WriteMomentPicture();
    if (json_fd_ >= 0) {
      ::close(json_fd_);
      json_fd_ = -1;
    }
    std::lock_guard lock(mu_);
    return first_error_;
  }

 private:
  struct Job {
    std::string file;
    SceneSnapshot snapshot;
  };
  struct Picture {
    std::string file;
    double time;
    std::string description;
    std::vector<std::string> lines_before;
    std::size_t omitted_before;
  };

  Status PrepareDirectory(const std::string& dir) {
    FileSystem& fs = RealFileSystem();
    if (fs.Exists(dir) && !fs.IsDirectory(dir)) {
      return Error{kCocoaErrorDomain, 642, "--screenshots: " + dir + " is not a directory"};
    }
    if (Status s = fs.CreateDirectories(dir); !s.ok()) {
      return Error{kCocoaErrorDomain, 642,
                   "--screenshots: cannot create " + dir + ": " + s.error().description};
    }
    // The pictures of an earlier run are replaced; anything else is the
    // person's and stays, so such a directory is refused.
    std::vector<std::string> ours;
    for (const std::string& name : fs.ListDirectory(dir)) {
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
      if (Status s = fs.RemoveItem(path); !s.ok()) {
        return Error{kCocoaErrorDomain, 642,
                     "--screenshots: cannot remove " + path + ": " + s.error().description};
      }
    }
    return Status::Ok();
  }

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
    const double time = Seconds(scheduler_.Now());
    SceneSnapshot snapshot = scene_->Snapshot();
    Dynamic value = snapshot.ToDynamic();
    if (json_fd_ >= 0) {
      Dynamic line{{"time", time},
                   {"change", {{"kind", ChangeKindName(change.kind)},
                               {"description", change.description}}},
                   {"scene", value}};
      std::string text = line.dump(-1, ' ', false, Dynamic::error_handler_t::replace) + "\n";
      if (Status s = WriteAll(json_fd_, text); !s.ok()) {
        Failed("--scene-json: cannot write " + *request_.scene_json + ": " + s.error().description);
        ::close(json_fd_);
        json_fd_ = -1;
      }
    }
    if (request_.screenshot_at && time <= *request_.screenshot_at) moment_ = snapshot;
    if (!request_.screenshots) return;
    // What the screen shows: the scene's value and the pictures in it.
    std::vector<std::string> shown_pictures;
    for (const auto& w : snapshot.windows) {
      for (const auto& c : w.controllers) {
        if (c.picture) shown_pictures.push_back(*c.picture);
        for (const auto& child : c.children) {
          if (child.picture) shown_pictures.push_back(*child.picture);
        }
      }
    }
    if (last_value_ && *last_value_ == value && last_pictures_ == shown_pictures) return;
    last_value_ = std::move(value);
    last_pictures_ = std::move(shown_pictures);

    Picture picture;
    picture.file = PictureFileName(++count_, change);
    picture.time = time;
    picture.description = change.description;
    {
      std::lock_guard lock(log_mu_);
      picture.lines_before = std::move(lines_);
      picture.omitted_before = omitted_;
      lines_.clear();
      omitted_ = 0;
    }
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({picture.file, std::move(snapshot)});
    }
    cv_.notify_one();
    pictures_.push_back(std::move(picture));
  }

  // Any thread that logs.
  void Heard(std::string_view source, LogLevel level, std::string_view text) {
    std::string line;
    line.reserve(source.size() + text.size() + 12);
    line.append(source).append(" ").append(LogLevelName(level)).append(": ");
    line.append(text.substr(0, kMaxLineBytes));
    if (text.size() > kMaxLineBytes) line += "\u2026";
    std::lock_guard lock(log_mu_);
    if (lines_.size() < kMaxLinesBetweenPictures) {
      lines_.push_back(std::move(line));
    } else {
      ++omitted_;
    }
  }

  void WorkerMain() {
    ::pthread_setname_np(::pthread_self(), "pictures");
    // Loads the fonts while the application starts.
    if (auto created = uikit::render::SceneRenderer::Create(); created.ok()) {
      renderer_ = std::move(created.value());
    }
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const std::string path = *request_.screenshots + "/" + job.file;
      auto png = Render(job.snapshot);
      if (!png.ok()) {
        Failed("--screenshots: cannot draw " + path + ": " + png.error().description);
        continue;
      }
      if (Status s = WriteWhole(path, png.value()); !s.ok()) {
        Failed("--screenshots: cannot write " + path + ": " + s.error().description);
      }
    }
  }

  // The worker's thread, or Finish's once the worker has ended.
  Result<std::string> Render(const SceneSnapshot& snapshot) {
    if (!renderer_) {
      auto created = uikit::render::SceneRenderer::Create();
      if (!created.ok()) return created.error();
      renderer_ = std::move(created.value());
    }
    return renderer_->RenderPng(snapshot, request_.screen);
  }

  void StopWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void WriteIndex() {
    const double w = request_.screen.width, h = request_.screen.height;
    std::ostringstream size;
    size << "width=\"" << w << "\" height=\"" << h << "\"";
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    AppendEscaped(out, request_.screen.application_name);
    out += ": pictures of the screen</title>\n<style>\n"
           "body { font: 14px/1.4 sans-serif; margin: 24px; background: #fafafa; color: #111; }\n"
           "figure { margin: 12px 0 28px; }\n"
           "img { display: block; border: 1px solid #bbb; background: #000; }\n"
           "figcaption { margin-top: 6px; max-width: 60em; }\n"
           "pre { font: 12px/1.35 monospace; background: #eee; padding: 8px; margin: 0;"
           " white-space: pre-wrap; overflow-wrap: anywhere; max-width: 100em; }\n"
           "</style>\n</head>\n<body>\n<h1>";
    AppendEscaped(out, request_.screen.application_name);
    out += "</h1>\n<p>" + std::to_string(pictures_.size()) +
           (pictures_.size() == 1 ? " picture" : " pictures") +
           " of the screen, in the order it showed them. Times are host time since "
           "the launch; between the pictures, the host's log lines.</p>\n";
    auto lines = [&out](const std::vector<std::string>& list, std::size_t omitted) {
      if (list.empty() && omitted == 0) return;
      out += "<pre class=\"log\">";
      for (const std::string& l : list) {
        AppendEscaped(out, l);
        out += '\n';
      }
      if (omitted > 0) out += "(" + std::to_string(omitted) + " more lines left out)\n";
      out += "</pre>\n";
    };
    for (const Picture& p : pictures_) {
      lines(p.lines_before, p.omitted_before);
      const std::string id = p.file.substr(0, p.file.find('-'));
      out += "<figure id=\"p" + id + "\">\n<img src=\"" + p.file + "\" " + size.str() + " alt=\"";
      AppendEscaped(out, p.description);
      out += "\">\n<figcaption><b>" + id + "</b> at <time>" + FormatSeconds(p.time) + "</time>: ";
      AppendEscaped(out, p.description);
      out += "</figcaption>\n</figure>\n";
    }
    {
      std::lock_guard lock(log_mu_);
      lines(lines_, omitted_);
    }
    out += "</body>\n</html>\n";
    const std::string path = *request_.screenshots + "/index.html";
    if (Status s = WriteWhole(path, out); !s.ok()) {
      Failed("--screenshots: cannot write " + path + ": " + s.error().description);
    }
  }

  void WriteMomentPicture() {
    const double at = *request_.screenshot_at;
    const std::string& path = request_.screenshot_at_file;
    const double end = Seconds(scheduler_.Now());
    if (end < at) {
      HostLog("pictures", LogLevel::kWarning,
              "the run ended at " + FormatSeconds(end) + ", before " + FormatSeconds(at) + ": " +
                  path + " shows the screen as the run left it");
    }
    auto png = Render(moment_);
    if (!png.ok()) {
      Failed("--screenshot-at: cannot draw " + path + ": " + png.error().description);
      return;
    }
    if (Status s = WriteWhole(path, png.value()); !s.ok()) {
      Failed("--screenshot-at: cannot write " + path + ": " + s.error().description);
    }
  }

  const RecordingRequest request_;
  const std::shared_ptr<uikit::Scene> scene_;
  TaskRunner& main_;
  const Scheduler& scheduler_;
  // Used by the worker while it runs, then by Finish.
  std::unique_ptr<uikit::render::SceneRenderer> renderer_;
  int observer_ = 0;
  std::unique_ptr<ScopedLogTap> tap_;

  // Main thread only.
  int json_fd_ = -1;
  bool finished_ = false;
  int count_ = 0;
  std::optional<Dynamic> last_value_;
  std::vector<std::string> last_pictures_;
  std::vector<Picture> pictures_;
  SceneSnapshot moment_;  // the scene at the last change at or before screenshot_at

  std::mutex log_mu_;
  std::vector<std::string> lines_;  // heard since the last picture
  std::size_t omitted_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  Status first_error_;
  std::thread worker_;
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
SceneRecorder::~SceneRecorder() { impl_->Shutdown(); }

Status SceneRecorder::Finish() { return impl_->Finish(); }

}  // namespace vk::device
