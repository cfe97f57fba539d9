// The scene log (--scene-json FILE): one JSON line per scene change, each
// written whole as its change happens, so that a tool can follow the file.
//
// Threads: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/json.h"
#include "platform/foundation/status.h"
#include "platform/uikit/scene.h"

namespace vk::device {

// The name of a change's kind in the scene log ("alertShown").
const char* ChangeKindName(uikit::SceneChange::Kind kind);

class SceneLog {
 public:
  // Opens (creating or emptying) `path`. A FIFO that nobody reads is an
  // error at once rather than a launch that never starts.
  static Result<std::unique_ptr<SceneLog>> Open(const std::string& path);
  ~SceneLog();
  SceneLog(const SceneLog&) = delete;
  SceneLog& operator=(const SceneLog&) = delete;

  // Writes the line of `change` at host time `time` with the whole scene
  // after it.
  Status Append(double time, const uikit::SceneChange& change, const Dynamic& scene);
  // Writes the line of an event that is not a scene change (a step of the
  // user's, change kind "userAction") with the scene as it is.
  Status AppendEvent(double time, const std::string& kind, const std::string& description,
                     const Dynamic& scene);

 private:
  SceneLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace vk::device
