// What a launch records of the scene for a person or a tool:
// - a scene log (--scene-json FILE): one JSON line per scene change, with
//   the host time, the change and the whole visible scene after it;
// - pictures (--screenshots DIR): one numbered PNG per visible change,
//   named after the change (003-alert-Saved.png), and index.html showing
//   them in order with the host time of each and the host's log lines
//   between them;
// - one picture at a moment of host time (--screenshot-at SECONDS FILE):
//   the scene as the last change at or before that moment left it.
//
// A change is recorded on the main thread, at the host time it happened:
// the scene is walked there (a change reported from another thread, the
// permission prompt, is walked in a task posted to the main thread before
// anything else can change it). Pictures are drawn and written on a thread
// of the recorder's own, in order, so the run does not wait for them;
// Finish waits for the last one. A change that leaves the scene as it was
// gets no picture.
//
// Files are written whole (a temporary file renamed over the target),
// except the scene log, which is a stream: each line is written whole as
// its change happens, so a tool can follow it.
//
// Threads: Start, Finish and the destructor on the main thread (outside its
// tasks); the scene observer and the log tap run on whichever thread
// reports, as the scene and the log call them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/status.h"
#include "platform/uikit/render/scene_renderer.h"
#include "platform/uikit/scene.h"

namespace vk::device {

struct RecordingRequest {
  std::optional<std::string> scene_json;      // FILE
  std::optional<std::string> screenshots;     // DIR
  std::optional<double> screenshot_at;        // SECONDS of host time
  std::string screenshot_at_file;             // FILE, with screenshot_at
  uikit::render::ScreenOptions screen;

  bool empty() const { return !scene_json && !screenshots && !screenshot_at; }
};

// The name of a change's kind in the scene log ("alertShown").
const char* ChangeKindName(uikit::SceneChange::Kind kind);

// The file name of the `number`th picture, for `change`: the number with at
// least three digits, the kind ("alert", "presented", ...) and the first
// quoted text of its description made safe for a file name
// ("003-alert-Saved.png").
std::string PictureFileName(int number, const uikit::SceneChange& change);

class SceneRecorder {
 public:
  // Opens the scene log, prepares the pictures' directory (creating it; a
  // directory holding anything but the pictures of an earlier run is
  // refused, and those pictures are removed) and loads the fonts; then
  // observes `scene` and the host's log. `main` runs the scene's main
  // thread and `scheduler` tells the host time; both outlive the recorder.
  static Result<std::unique_ptr<SceneRecorder>> Start(const RecordingRequest& request,
                                                      std::shared_ptr<uikit::Scene> scene,
                                                      TaskRunner& main, const Scheduler& scheduler);
  ~SceneRecorder();
  SceneRecorder(const SceneRecorder&) = delete;
  SceneRecorder& operator=(const SceneRecorder&) = delete;

  // Stops observing, waits for the pictures, writes index.html and the
  // picture at a moment. The first failure of the whole recording (a file
  // that could not be written) is the answer; everything else that could
  // be written was.
  Status Finish();

 private:
  class Impl;
  explicit SceneRecorder(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vk::device
