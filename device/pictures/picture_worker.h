// Draws the recording's pictures and writes them, in the order they were
// added, on a thread of its own, so that the run does not wait for them. A
// picture that comes out the same as one of the last few drawn (a change
// that nothing on the screen shows, such as one under an activity indicator,
// or a screen that comes back) is not written: Repeats tells which.
// The renderer (and its fonts) is made on that thread while the
// application starts. Files are written whole through the file system (a
// temporary file renamed over the target), not flushed to disk: a run
// makes them again.
//
// Threads: Add from one thread; Finish and DrawNow from that thread too.
// `failed` is called on the worker's thread, or on DrawNow's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/uikit/render/scene_renderer.h"

namespace vk::device {

class PictureWorker {
 public:
  // `fs` outlives the worker. `failed` hears the message of each picture
  // that could not be drawn or written.
  PictureWorker(FileSystem& fs, uikit::render::Painters painters, uikit::render::ScreenOptions screen,
                std::function<void(const std::string&)> failed);
  ~PictureWorker();
  PictureWorker(const PictureWorker&) = delete;
  PictureWorker& operator=(const PictureWorker&) = delete;

  // Queues the picture of `scene` for `path`; `option` names the request in
  // messages ("--screenshots").
  void Add(std::string path, uikit::SceneSnapshot scene, uikit::render::StatusBar status,
           const char* option);
  // After Finish: the paths not written, each with the path of the same
  // picture written before it.
  std::vector<std::pair<std::string, std::string>> Repeats() const { return repeats_; }
  // Waits for every picture added; later Adds are ignored.
  void Finish();
  // Draws and writes one picture at once (after Finish).
  void DrawNow(const std::string& path, const uikit::SceneSnapshot& scene,
               const uikit::render::StatusBar& status, const char* option);

 private:
  struct Job {
    std::string path;
    uikit::SceneSnapshot scene;
    uikit::render::StatusBar status;
    const char* option;
  };
  void Main();
  // Draws and writes the picture; false when it is one of `recent_`.
  bool Draw(const Job& job, bool skip_repeat);

  FileSystem& fs_;
  const uikit::render::Painters painters_;
  const uikit::render::ScreenOptions screen_;
  const std::function<void(const std::string&)> failed_;
  // The worker's while it runs, then DrawNow's.
  std::unique_ptr<uikit::render::SceneRenderer> renderer_;
  std::deque<std::pair<std::string, std::string>> recent_;  // (PNG, path) of the last drawn
  std::string repeated_;  // the path of the picture the last skipped one repeats
  std::vector<std::pair<std::string, std::string>> repeats_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vk::device
