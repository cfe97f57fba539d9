/*
 * Runs a queue of drawing jobs on one background thread. Add moves a job into jobs_ under mu_, and
 * Main takes jobs out in order and passes each to Draw, which renders, compares with recent
 * pictures and writes. Only jobs_ and stopping_ are guarded by the mutex; the renderer and the
 * repeat records belong to the worker thread until Finish has joined it.
 */
#include "device/pictures/picture_worker.h"

#include <pthread.h>

namespace vk::device {

PictureWorker::PictureWorker(FileSystem& fs, uikit::render::Painters painters,
                             uikit::render::ScreenOptions screen,
                             std::function<void(const std::string&)> failed)
    : fs_(fs), painters_(std::move(painters)), screen_(std::move(screen)), failed_(std::move(failed)) {
  thread_ = std::thread([this] { Main(); });
}

PictureWorker::~PictureWorker() { Finish(); }

void PictureWorker::Add(std::string path, uikit::SceneSnapshot scene,
                        uikit::render::StatusBar status, const char* option) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back({std::move(path), std::move(scene), std::move(status), option});
  }
  cv_.notify_one();
}

void PictureWorker::Finish() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The join makes renderer_ and repeats_ usable by the caller; the joinable test lets the
  // destructor call Finish again.
  if (thread_.joinable()) thread_.join();
}

void PictureWorker::DrawNow(const std::string& path, const uikit::SceneSnapshot& scene,
                            const uikit::render::StatusBar& status, const char* option) {
  // Passing false writes the file even if its picture matches a recent one, and leaves recent_
  // unchanged.
  Draw({path, scene, status, option}, false);
}

void PictureWorker::Main() {
  ::pthread_setname_np(::pthread_self(), "pictures");
  // The fonts load while the application starts; a failure is reported
  // with the first picture.
  if (auto created = uikit::render::SceneRenderer::Create(painters_); created.ok()) {
    renderer_ = std::move(created.value());
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping_ is set; jobs still queued at Finish are drawn first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Draw runs without the lock, so Add need not wait for rendering. On false it has just set
    // repeated_.
    if (!Draw(job, true)) repeats_.emplace_back(job.path, repeated_);
  }
}

bool PictureWorker::Draw(const Job& job, bool skip_repeat) {
  if (!renderer_) {
    auto created = uikit::render::SceneRenderer::Create(painters_);
    if (!created.ok()) {
      failed_(std::string(job.option) + ": cannot draw " + job.path + ": " + created.error().description);
      // A failure returns true because false means a repeat; the next job tries to create the
      // renderer again.
      return true;
    }
    renderer_ = std::move(created.value());
  }
  auto png = renderer_->RenderPng(job.scene, screen_, job.status);
  if (!png.ok()) {
    failed_(std::string(job.option) + ": cannot draw " + job.path + ": " + png.error().description);
    return true;
  }
  if (skip_repeat) {
    constexpr std::size_t kRecent = 8;
    for (const auto& [bytes, path] : recent_) {
      if (bytes == png.value()) {
        repeated_ = path;
        return false;
      }
    }
    // The ninth distinct picture pushes out the first. Repeats are not added, so for A, B, A the
    // third job is recorded against the first one's path.
    if (recent_.size() == kRecent) recent_.pop_front();
    recent_.emplace_back(png.value(), job.path);
  }
  if (Status s = fs_.WriteFileWithoutSync(job.path, png.value()); !s.ok()) {
    failed_(std::string(job.option) + ": cannot write " + job.path + ": " + s.error().description);
  }
  return true;
}

}  // namespace vk::device
