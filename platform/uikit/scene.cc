/*
 * Keeps the state behind the simulated screen and turns it into plain values. Snapshot walks the
 * live windows, follows each root controller's chain of presented controllers, and has SnapshotOf
 * copy each one with its overlays and children; ToDynamic then converts that copy without touching
 * the scene. One mutex guards the scene's own fields, but not the windows and controllers they
 * lead to. Methods that change what is shown release it before calling Notify, which takes it
 * again.
 */
#include "platform/uikit/scene.h"

#include <algorithm>

#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"

namespace vk::uikit {
namespace {

Dynamic RectValue(const Rect& r) {
  return Dynamic{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// Empty fields leave their key out, so a reader must take a missing key as empty; kind is written
// even when empty. Children go through the same conversion, to any depth.
Dynamic ControllerValue(const ControllerSnapshot& c) {
  Dynamic out{{"kind", c.kind}};
  if (!c.title.empty()) out["title"] = c.title;
  if (!c.transition.empty()) out["transition"] = c.transition;
  if (!c.background_color.empty()) out["backgroundColor"] = c.background_color;
  if (!c.bar_button_items.empty()) {
    Dynamic items = Dynamic::array();
    for (const auto& i : c.bar_button_items) {
      items.push_back({{"title", i.title}, {"style", i.style}, {"placement", i.placement}});
    }
    out["barButtonItems"] = std::move(items);
  }
  if (!c.content.is_null()) out["content"] = c.content;
  if (!c.overlays.empty()) {
    Dynamic views = Dynamic::array();
    for (const auto& v : c.overlays) {
      views.push_back({{"kind", v.kind},
                       {"frame", RectValue(v.frame)},
                       {"backgroundColor", v.background_color},
                       {"style", v.style},
                       {"animating", v.animating}});
    }
    out["overlays"] = std::move(views);
  }
  if (!c.children.empty()) {
    Dynamic children = Dynamic::array();
    for (const auto& child : c.children) children.push_back(ControllerValue(child));
    out["children"] = std::move(children);
  }
  return out;
}

// Walks the tree depth first, a view before its subviews. A view that is not reported or has not
// appeared is skipped, but its subviews are still visited. Frames are copied as they stand, with
// no ancestor's offset added.
void CollectOverlays(const UIView& view, std::vector<ViewSnapshot>& out) {
  if (view.IsReported() && view.appeared()) {
    ViewSnapshot v;
    v.kind = view.kind;
    v.frame = view.frame;
    v.background_color = view.background_color;
    if (auto* indicator = dynamic_cast<const UIActivityIndicatorView*>(&view)) {
      v.style = StyleName(indicator->style());
      v.animating = indicator->is_animating();
    }
    out.push_back(std::move(v));
  }
  for (const auto& sub : view.subviews()) CollectOverlays(*sub, out);
}

}  // namespace

Dynamic SceneSnapshot::ToDynamic() const {
  Dynamic ws = Dynamic::array();
  for (const auto& w : windows) {
    Dynamic cs = Dynamic::array();
    for (const auto& c : w.controllers) cs.push_back(ControllerValue(c));
    ws.push_back({{"frame", RectValue(w.frame)}, {"key", w.key}, {"controllers", std::move(cs)}});
  }
  Dynamic out{{"windows", std::move(ws)}};
  if (prompt) {
    out["prompt"] = {{"service", prompt->service},
                     {"usageDescription", prompt->usage_description},
                     {"buttons", prompt->buttons}};
  }
  return out;
}

ControllerSnapshot SnapshotOf(const UIViewController& controller) {
  ControllerSnapshot s;
  s.kind = controller.kind();
  // Presenting is tested first, so it wins if both flags are set.
  s.transition = controller.being_presented()   ? "presenting"
                 : controller.being_dismissed() ? "dismissing"
                                                : "";
  // Runs before the view is read: a loaded view's colour replaces any set here, while overlays and
  // children are appended to what is already there.
  controller.FillSnapshot(s);
  if (const auto& view = controller.loaded_view()) {
    s.background_color = view->background_color;
    CollectOverlays(*view, s.overlays);
  }
  for (const auto& child : controller.children()) s.children.push_back(SnapshotOf(*child));
  return s;
}

std::shared_ptr<Scene> Scene::Create(TaskRunnerHandle main_thread) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Scene>(new Scene(std::move(main_thread)));
}

TaskRunnerHandle Scene::main_thread() const {
  std::lock_guard lock(mu_);
  return main_thread_;
}

void Scene::set_main_thread(TaskRunnerHandle main_thread) {
  std::lock_guard lock(mu_);
  main_thread_ = std::move(main_thread);
}

std::vector<std::shared_ptr<UIWindow>> Scene::windows() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<UIWindow>> out;
  for (const auto& w : windows_) {
    // Expired windows are skipped here and erased at the next WindowShown. The strong pointers
    // returned keep the rest alive while the caller walks them.
    if (auto window = w.lock()) out.push_back(std::move(window));
  }
  return out;
}

std::shared_ptr<UIWindow> Scene::key_window() const {
  std::lock_guard lock(mu_);
  return key_window_.lock();
}

void Scene::WindowShown(const std::shared_ptr<UIWindow>& window) {
  {
    std::lock_guard lock(mu_);
    // Dropping the window's earlier entry keeps it listed once and moves it to the end: showing A,
    // B, then A again leaves B, A.
    std::erase_if(windows_, [&](const std::weak_ptr<UIWindow>& w) {
      auto locked = w.lock();
      return !locked || locked == window;
    });
    windows_.push_back(window);
    key_window_ = window;
  }
  auto root = window->root_view_controller();
  Notify({SceneChange::Kind::kWindowShown,
          "window " + Describe(window->frame()) + " made key and visible" +
              (root ? ", root " + root->Describe() : "")});
}

void Scene::ShowPrompt(PromptSnapshot prompt) {
  std::string text = "permission prompt " + prompt.service + " \"" + prompt.usage_description + "\"";
  // Copied now because the prompt is moved from below.
  const std::string service = prompt.service;
  {
    std::lock_guard lock(mu_);
    prompt_ = std::move(prompt);
  }
  Notify({SceneChange::Kind::kPromptShown, text, service});
}

void Scene::AnswerPrompt(const std::string& button) {
  {
    std::lock_guard lock(mu_);
    prompt_.reset();
  }
  Notify({SceneChange::Kind::kPromptAnswered, "permission prompt answered: " + button, button});
}

std::optional<PromptSnapshot> Scene::prompt() const {
  std::lock_guard lock(mu_);
  return prompt_;
}

int Scene::AddPendingAnswer(PendingAnswer answer) {
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are not handed out again on removal, so removing an old id a second
  // time erases nothing.
  pending_answers_.emplace_back(next_pending_answer_, std::move(answer));
  return next_pending_answer_++;
}

void Scene::RemovePendingAnswer(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_answers_, [id](const auto& a) { return a.first == id; });
}

std::vector<PendingAnswer> Scene::PendingAnswers() const {
  std::lock_guard lock(mu_);
  std::vector<PendingAnswer> out;
  for (const auto& [id, answer] : pending_answers_) out.push_back(answer);
  return out;
}

int Scene::AddObserver(std::function<void(const SceneChange&)> observer) {
  std::lock_guard lock(mu_);
  observers_.emplace_back(next_observer_, std::move(observer));
  return next_observer_++;
}

void Scene::RemoveObserver(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(observers_, [id](const auto& o) { return o.first == id; });
}

void Scene::Notify(const SceneChange& change) {
  // Observers run from a copy, without the lock, so they may call back into the scene; the mutex
  // is not recursive. One added during a round first hears the next change, and one removed during
  // it may still be called once.
  std::vector<std::pair<int, std::function<void(const SceneChange&)>>> observers;
  {
    std::lock_guard lock(mu_);
    observers = observers_;
  }
  for (const auto& [id, observer] : observers) observer(change);
}

SceneSnapshot Scene::Snapshot() const {
  SceneSnapshot s;
  // windows() and prompt() each lock for themselves, so the prompt may change between the two
  // reads. A window without a root gets an empty controller list.
  for (const auto& window : windows()) {
    WindowSnapshot w;
    w.frame = window->frame();
    w.key = window->is_key();
    for (auto vc = window->root_view_controller(); vc; vc = vc->presented()) {
      w.controllers.push_back(SnapshotOf(*vc));
    }
    s.windows.push_back(std::move(w));
  }
  s.prompt = prompt();
  return s;
}

void Scene::CompleteTransition(bool animated, OnceClosure done) {
  // With no main thread, done runs before this returns even when animated, so callers must have
  // their state ready beforehand.
  TaskRunnerHandle main = animated ? main_thread() : nullptr;
  if (main) {
    main->Post(std::move(done));
  } else {
    done();
  }
}

}  // namespace vk::uikit
