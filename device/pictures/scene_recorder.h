// What a launch records of the scene for a person or a tool:
// - a scene log (--scene-json FILE): one JSON line per scene change and per
//   step of the user's, with the host time, the change and the whole
//   visible scene after it (scene_log.h);
// - pictures (--screenshots DIR): one picture per scene change, showing the
//   scene exactly after the change and before the next, named after it
//   (003-alert-Saved.png); a change that leaves the screen as one of the
//   last pictures showed it is not drawn again but refers to that picture.
//   DIR/index.html shows them, each with its caption naming whom it is
//   about, with the person's actions, the script's output and the host's
//   other log lines on a timeline (page.h);
// - one picture at a moment of host time (--screenshot-at SECONDS FILE):
//   the scene as the last change at or before that moment left it.
//
// A change is recorded on the main thread, at the host time it happened:
// the scene is walked there (a change reported from another thread, the
// permission prompt, is walked in a task posted to the main thread before
// anything else can change it). Pictures are drawn and written on a thread
// of their own (picture_worker.h); Finish waits for the last one. Pictures
// and the page are written through the file system given.
//
// Threads: Start, Finish and the destructor on the main thread (outside its
// tasks); HeardOutput, the scene observer and the log tap on whichever
// thread reports.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_system.h"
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
  // How each kind of controller is drawn.
  uikit::render::Painters painters = uikit::render::Painters::Standard();
  // Where pictures and the page are written; the real file system when
  // null. Outlives the recorder.
  FileSystem* fs = nullptr;
  // The device's clock at host time 0, for the status bar; the real time
  // at Start less the host time then, when not given (VirtualClockStart()
  // for a run on virtual time).
  std::optional<std::chrono::system_clock::time_point> clock_start;

  bool empty() const { return !scene_json && !screenshots && !screenshot_at; }
};

// The status bar's clock at `when`, in the machine's time zone ("9:05").
std::string StatusBarTime(std::chrono::system_clock::time_point when);

// Where the status bar's clock starts in a run on virtual time: noon, so
// that the same run draws the same pictures whenever it is made.
std::chrono::system_clock::time_point VirtualClockStart();

// The one line a picture's caption gives of `change`: what happened and to
// whom, never the contact's fields ("“Ada Lovelace” presented").
std::string Caption(const uikit::SceneChange& change);

class SceneRecorder {
 public:
  // Opens the scene log, prepares the pictures' directory (creating it; a
  // directory holding anything but the pictures of an earlier run is
  // refused, and those pictures are removed) and checks the fonts; then
  // observes `scene` and the host's log. `main` runs the scene's main
  // thread and `scheduler` tells the host time; both outlive the recorder.
  static Result<std::unique_ptr<SceneRecorder>> Start(const RecordingRequest& request,
                                                      std::shared_ptr<uikit::Scene> scene,
                                                      TaskRunner& main, const Scheduler& scheduler);
  ~SceneRecorder();
  SceneRecorder(const SceneRecorder&) = delete;
  SceneRecorder& operator=(const SceneRecorder&) = delete;

  // A line the script printed on standard output, for the page's timeline.
  void HeardOutput(std::string_view line);

  // A step of the user's (an action, or a check that held), described by
  // `text` ("user.flow:3: tap Done"): a line of the scene log (change kind
  // "userAction", with the scene as it is) and an action on the page's
  // timeline. The user's own log lines at info level are these steps, so
  // the timeline shows them only this way. Main thread.
  void RecordUserStep(const std::string& text);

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
