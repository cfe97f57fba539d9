// The scene: what the simulated phone's screen shows, as a model that can be
// walked at any moment, and the changes to it as they happen.
//
// A Scene holds the application's windows (each with its root controller and
// the chain of controllers presented over it), the permission prompt while
// one is shown, and observers that hear of every visible change: a window
// shown, a presentation or dismissal completing, an alert shown or gone, an
// activity indicator added or removed, what a screen shows changing (a
// contact screen switching to editing), a prompt shown or answered. The host's scene events on standard
// error are one such observer.
//
// Animated presentations and dismissals complete on the scene's main thread,
// as a task posted there when the transition starts; without a main thread
// (a scene built before the application loop runs) they complete at once.
//
// Threads: windows and controllers are used on the main thread. The prompt
// is shown from the platform thread that asks and answered on the main
// thread, so the scene's own state is guarded; observers run on the thread
// that made the change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/closure.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json.h"
#include "platform/uikit/geometry.h"

namespace vk::uikit {

class UIWindow;
class UIViewController;

// One visible change. `description` is the text of its scene event.
struct SceneChange {
  enum class Kind {
    kWindowShown,
    kPresented,
    kDismissed,
    kAlertShown,
    kAlertDismissed,
    kIndicatorAdded,
    kIndicatorRemoved,
    kContentChanged,  // what a controller shows changed (a contact screen's editing)
    kPromptShown,
    kPromptAnswered,
  };
  Kind kind;
  std::string description;
  // Whom the change is about, as a person would name it (a contact's name,
  // an alert's title, a screen's title); empty when nothing is named.
  std::string subject = {};
  // What identifies the subject when its name cannot (a contact's
  // identifier); may be empty.
  std::string subject_id = {};
};

struct BarButtonItemSnapshot {
  std::string title;
  std::string style;      // "plain" or "done"
  std::string placement;  // "left", "right" or "back"
  bool operator==(const BarButtonItemSnapshot&) const = default;
};

struct ViewSnapshot {
  std::string kind;  // "UIActivityIndicatorView"
  Rect frame;
  std::string background_color;
  std::string style;  // "medium" or "large"
  bool animating = false;
};

struct ControllerSnapshot {
  std::string kind;   // "UIViewController", "UINavigationController", ...
  std::string title;
  // "" when settled on screen, "presenting" or "dismissing" while animating.
  std::string transition;
  // The background colour of the controller's view, when it is loaded and
  // has one.
  std::string background_color;
  // A navigation controller: the items of its navigation bar.
  std::vector<BarButtonItemSnapshot> bar_button_items;
  // What the controller shows that is its own: an alert's title, message and
  // style; a contact screen's contact and fields. Null when nothing.
  Dynamic content = nullptr;
  // A picture the controller shows (a contact's thumbnail), as the encoded
  // image data; null when none. Not part of ToDynamic.
  std::shared_ptr<const std::string> picture;
  // The texts the controller's own view draws, in reading order (a contact
  // screen's name, labels and values; not its navigation bar's), one per
  // line of text. What a person can read on it. Not part of ToDynamic: it
  // follows from the content.
  std::vector<std::string> texts;
  // Reported views over the controller's view (activity indicators).
  std::vector<ViewSnapshot> overlays;
  // A container's controllers, bottom first.
  std::vector<ControllerSnapshot> children;
};

struct WindowSnapshot {
  Rect frame;
  bool key = false;
  // The root controller, then each presented controller in presentation
  // order (the topmost last).
  std::vector<ControllerSnapshot> controllers;
};

struct PromptSnapshot {
  std::string service;  // "contacts"
  std::string usage_description;
  std::vector<std::string> buttons;
};

// Something on screen whose caller waits for the person (a contact screen
// the application awaits), and the actions that answer it.
struct PendingAnswer {
  std::string what;         // "the contact screen of editExistingContact ..."
  std::string answered_by;  // "tap Done, save or cancel"
};

struct SceneSnapshot {
  std::vector<WindowSnapshot> windows;  // in the order they were shown
  std::optional<PromptSnapshot> prompt;

  // The snapshot as one dynamic value (frames as {x, y, width, height}).
  Dynamic ToDynamic() const;
};

class Scene : public std::enable_shared_from_this<Scene> {
 public:
  // `main_thread` runs the completions of animated transitions; null: they
  // complete at once.
  static std::shared_ptr<Scene> Create(TaskRunnerHandle main_thread = nullptr);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  TaskRunnerHandle main_thread() const;
  // Attaches the main thread once the application loop exists.
  void set_main_thread(TaskRunnerHandle main_thread);

  // The windows made visible, in that order, while they are alive.
  std::vector<std::shared_ptr<UIWindow>> windows() const;
  std::shared_ptr<UIWindow> key_window() const;

  // The permission prompt on screen (the platform's, over every window).
  void ShowPrompt(PromptSnapshot prompt);
  // Takes the prompt away, reporting the button the person chose.
  void AnswerPrompt(const std::string& button);
  std::optional<PromptSnapshot> prompt() const;

  // What waits for the person's answer, in the order it began to; the end
  // of a run reports what is left. Any thread.
  int AddPendingAnswer(PendingAnswer answer);
  void RemovePendingAnswer(int id);
  std::vector<PendingAnswer> PendingAnswers() const;

  // Observers, called in registration order; returns an id for
  // RemoveObserver.
  int AddObserver(std::function<void(const SceneChange&)> observer);
  void RemoveObserver(int id);
  void Notify(const SceneChange& change);

  // The whole scene as it is now. Main thread.
  SceneSnapshot Snapshot() const;

  // Runs `done` when an animated transition completes (posted to the main
  // thread), or at once for one that is not animated.
  void CompleteTransition(bool animated, OnceClosure done);

 private:
  friend class UIWindow;
  explicit Scene(TaskRunnerHandle main_thread) : main_thread_(std::move(main_thread)) {}
  void WindowShown(const std::shared_ptr<UIWindow>& window);

  mutable std::mutex mu_;
  TaskRunnerHandle main_thread_;
  std::vector<std::weak_ptr<UIWindow>> windows_;
  std::weak_ptr<UIWindow> key_window_;
  std::optional<PromptSnapshot> prompt_;
  std::vector<std::pair<int, PendingAnswer>> pending_answers_;
  int next_pending_answer_ = 1;
  std::vector<std::pair<int, std::function<void(const SceneChange&)>>> observers_;
  int next_observer_ = 1;
};

// The snapshot of one controller (its presented controllers excluded).
ControllerSnapshot SnapshotOf(const UIViewController& controller);

}  // namespace vk::uikit
