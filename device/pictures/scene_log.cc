#include "device/pictures/scene_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/file_system.h"

namespace vk::device {

using uikit::SceneChange;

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

Result<std::unique_ptr<SceneLog>> SceneLog::Open(const std::string& path) {
  // Non-blocking only to open: a FIFO nobody reads fails with ENXIO.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    return Error{kCocoaErrorDomain, 642,
                 "--scene-json: cannot open " + path + ": " +
                     (errno == ENXIO ? "a FIFO with no reader" : std::strerror(errno))};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::unique_ptr<SceneLog>(new SceneLog(fd, path));
}

SceneLog::~SceneLog() { ::close(fd_); }

Status SceneLog::Append(double time, const SceneChange& change, const Dynamic& scene) {
  return AppendEvent(time, ChangeKindName(change.kind), change.description, scene);
}

Status SceneLog::AppendEvent(double time, const std::string& kind, const std::string& description,
                             const Dynamic& scene) {
  Dynamic line{{"time", time},
               {"change", {{"kind", kind}, {"description", description}}},
               {"scene", scene}};
  const std::string text = line.dump(-1, ' ', false, Dynamic::error_handler_t::replace) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{kCocoaErrorDomain, 640, "--scene-json: cannot write " + path_ + ": " + std::strerror(errno)};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

}  // namespace vk::device
