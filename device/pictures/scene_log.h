// The scene log (--scene-json FILE): one JSON line per scene change, each
// written whole as its change happens, so that a tool can follow the file.
//
// Threads: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/status.h"
#include "platform/uikit/scene.h"

namespace vk::device {

// The name of a change's kind in the scene log ("alertShown").
const char* ChangeKindName(uikit::SceneChange::Kind kind);

class SceneLog {
 public:
  // Opens (creating or emptying) `path` through `fs`; "-" is standard
  // output. Only a regular file is written: a link, a FIFO, a device or a
  // directory there is refused at once and left as it is.
  static Result<std::unique_ptr<SceneLog>> Open(FileSystem& fs, const std::string& path);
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
  SceneLog(std::unique_ptr<WritableFile> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::unique_ptr<WritableFile> file_;
  std::string path_;
};

}  // namespace vk::device
