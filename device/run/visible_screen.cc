/*
 * Turns a scene snapshot into the flat VisibleScreen that checks and messages work from. SeeScreen
 * picks a window, finds the topmost controller that isn't an alert, and collects its title,
 * buttons and texts, then adds the alerts and the permission prompt. Holds compares one step with
 * that result, while Offers and ShortForm put it into words. None of them keeps state, so a later
 * look at the screen needs a new snapshot and a new SeeScreen call.
 */
#include "device/run/visible_screen.h"

#include <algorithm>

namespace vk::device {
namespace {

using uikit::ControllerSnapshot;

// A missing key, a value that isn't a string and content that isn't an object all read as empty,
// so callers needn't check the content first.
std::string Member(const Dynamic& value, const char* key) {
  if (!value.is_object()) return "";
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// A transition at any depth counts, so a navigation controller is moving while one of its children
// is.
bool Moving(const ControllerSnapshot& c) {
  if (!c.transition.empty()) return true;
  return std::any_of(c.children.begin(), c.children.end(), Moving);
}

// An indicator that isn't animating doesn't count. The search goes through all children, not just
// the last one.
bool Covered(const ControllerSnapshot& c) {
  for (const auto& v : c.overlays) {
    if (v.kind == "UIActivityIndicatorView" && v.animating) return true;
  }
  return std::any_of(c.children.begin(), c.children.end(), Covered);
}

// A contact screen: the controller itself, or the top of a navigation
// controller.
const ControllerSnapshot* ContactScreen(const ControllerSnapshot& c) {
  if (c.kind == "CNContactViewController") return &c;
  // Only the last child is looked at, so a contact screen with another controller pushed over it
  // is not found. The result points into `c` and lives no longer than the snapshot.
  if (c.kind == "UINavigationController" && !c.children.empty() &&
      c.children.back().kind == "CNContactViewController") {
    return &c.children.back();
  }
  return nullptr;
}

// Quotes at most `most` items and counts the rest: 23 items with a limit of 20 end in ", ... (3
// more)".
std::string JoinQuoted(const std::vector<std::string>& items, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < most; ++i) {
    out += (i ? ", " : "") + QuotedForMessage(items[i]);
  }
  if (items.size() > most) out += ", ... (" + std::to_string(items.size() - most) + " more)";
  return out;
}

}  // namespace

VisibleScreen SeeScreen(const uikit::SceneSnapshot& scene, const std::string& application_name) {
  VisibleScreen v;
  const uikit::WindowSnapshot* window = nullptr;
  // If several windows are marked key, the last one wins; if none is, the last window in the list
  // is used.
  for (const auto& w : scene.windows) {
    if (w.key) window = &w;
  }
  if (window == nullptr && !scene.windows.empty()) window = &scene.windows.back();
  v.kind = "none";
  if (window != nullptr && !window->controllers.empty()) {
    const auto& cs = window->controllers;
    for (const auto& c : cs) v.moving = v.moving || Moving(c);
    // Steps down past the alerts at the end of the list but stops at the root. With root,
    // navigation controller, alert, alert, `top` goes from 3 to 1 and the alerts are entries 2 and
    // 3, so the last one in `alerts` is the topmost.
    std::size_t top = cs.size() - 1;
    while (top > 0 && cs[top].kind == "UIAlertController") --top;
    for (std::size_t i = top + 1; i < cs.size(); ++i) {
      v.alerts.push_back({cs[i].title, Member(cs[i].content, "message")});
    }
    const ControllerSnapshot& screen = cs[top];
    // At index 0 only the root is showing, so the kind stays "none" and the name empty, though its
    // title, buttons and texts are still read below.
    if (top > 0) {
      const ControllerSnapshot* contact = ContactScreen(screen);
      v.kind = contact ? (contact->content.is_object() && contact->content.value("newContact", false)
                              ? "new-contact"
                              : "contact")
                       : screen.kind;
      if (contact) v.name = Member(contact->content, "name");
    }
    // Only the topmost screen is searched, so an indicator in a controller beneath it doesn't hide
    // anything.
    v.covered = Covered(screen);
    if (!v.covered) {
      const ControllerSnapshot* shown_top =
          screen.kind == "UINavigationController" && !screen.children.empty() ? &screen.children.back()
                                                                               : nullptr;
      // The pushed controller's own title comes first, and the navigation controller's title
      // stands in when that is empty.
      v.title = shown_top && !shown_top->title.empty() ? shown_top->title : screen.title;
      if (!v.title.empty()) v.texts.push_back(v.title);
      for (const auto& item : screen.bar_button_items) {
        v.buttons.push_back(item.title);
        v.texts.push_back(item.title);
      }
      const ControllerSnapshot* content = shown_top ? shown_top : &screen;
      v.texts.insert(v.texts.end(), content->texts.begin(), content->texts.end());
    }
    // This is outside the covered check, so alert texts can be found even while an indicator hides
    // the screen's own.
    for (const auto& a : v.alerts) {
      if (!a.title.empty()) v.texts.push_back(a.title);
      if (!a.message.empty()) v.texts.push_back(a.message);
    }
  }
  // The prompt is added to what was found beneath it, and `kind` still names the screen below. Its
  // buttons go into `texts` only, not into `buttons`.
  if (scene.prompt) {
    v.prompt = true;
    v.prompt_service = scene.prompt->service;
    const std::string what =
        scene.prompt->service == "contacts" ? "Your Contacts" : scene.prompt->service;
    // The name stands in curly quotes, and checks compare whole texts, so an expected title has to
    // use the same characters.
    v.texts.push_back("\u201c" + application_name + "\u201d Would Like to Access " + what);
    if (!scene.prompt->usage_description.empty()) v.texts.push_back(scene.prompt->usage_description);
    for (const auto& b : scene.prompt->buttons) v.texts.push_back(b);
  }
  return v;
}

std::string ScreenKind(const VisibleScreen& screen) { return screen.prompt ? "prompt" : screen.kind; }

bool Holds(const UserStep& step, const VisibleScreen& screen) {
  auto shown = [&](const std::string& text) {
    return std::find(screen.texts.begin(), screen.texts.end(), text) != screen.texts.end();
  };
  switch (step.check) {
    case UserStep::Check::kText: return shown(step.subject);
    case UserStep::Check::kNoText: return !shown(step.subject);
    case UserStep::Check::kAlert:
      return std::any_of(screen.alerts.begin(), screen.alerts.end(),
                         [&](const VisibleScreen::Alert& a) { return a.title == step.subject; });
    case UserStep::Check::kButton:
      // The bar's buttons stay listed under a prompt, so the prompt has to be ruled out here.
      return !screen.prompt &&
             std::find(screen.buttons.begin(), screen.buttons.end(), step.subject) != screen.buttons.end();
    case UserStep::Check::kScreen: return ScreenKind(screen) == step.subject;
    case UserStep::Check::kOutput: return false;  // not the screen's
  }
  return false;
}

// Names the first thing in the way: prompt, indicator, alert, then the buttons. The indicator is
// tested before the empty list because a covered screen has no buttons listed and would otherwise
// be reported as "no buttons". A result may read: the buttons "Cancel", "Done" (new-contact
// screen, moving).
std::string Offers(const VisibleScreen& screen) {
  std::string out;
  if (screen.prompt) {
    out = "the " + screen.prompt_service + " permission prompt is up (answer it with allow, deny or limit)";
  } else if (screen.covered) {
    out = "an activity indicator covers the screen";
  } else if (!screen.alerts.empty()) {
    out = "an alert " + QuotedForMessage(screen.alerts.back().title) + " is up";
  } else if (screen.buttons.empty()) {
    out = "no buttons";
  } else {
    out = "the buttons " + JoinQuoted(screen.buttons, 20);
  }
  const std::string kind = screen.kind == "none" ? "no screen over the application"
                                                  : screen.kind + " screen";
  return out + " (" + kind + (screen.moving ? ", moving" : "") + ")";
}

// Under a prompt the first line names both layers, as in "screen: prompt (contacts) over none".
std::string ShortForm(const VisibleScreen& screen) {
  std::string out = "  screen: " + ScreenKind(screen);
  if (screen.prompt) out += " (" + screen.prompt_service + ") over " + screen.kind;
  if (!screen.name.empty()) out += " " + QuotedForMessage(screen.name);
  if (!screen.title.empty()) out += ", title " + QuotedForMessage(screen.title);
  if (screen.moving) out += ", moving";
  if (screen.covered) out += ", covered by an activity indicator";
  out += "\n  buttons: " + (screen.buttons.empty() ? std::string("none") : JoinQuoted(screen.buttons, 20));
  for (const auto& a : screen.alerts) {
    out += "\n  alert: " + QuotedForMessage(a.title) +
           (a.message.empty() ? "" : " " + QuotedForMessage(a.message));
  }
  out += "\n  texts: " + (screen.texts.empty() ? std::string("none") : JoinQuoted(screen.texts, 30));
  return out;
}

}  // namespace vk::device
