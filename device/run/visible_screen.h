// What the person sees on top of the phone's screen, read from a scene
// snapshot: the topmost screen's kind, title, buttons and texts, the alerts
// over it and the permission prompt. The user file's expectations are
// checked against it, and messages show it in short form.
//
// The topmost screen is the last controller presented in the key window
// that is not an alert (the window's root when nothing is presented);
// alerts presented over it are up. Its texts are what it draws: the
// navigation bar's title and buttons, the texts its controller draws (a
// contact screen's name as written, labels, values and dates, as its
// painter draws them), an alert's title and message, the prompt's title,
// message and buttons. Its buttons are the bar's items as drawn. A screen
// covered by an animating activity indicator shows none of its own texts
// and offers no buttons.
//
// Pure functions of the snapshot; any thread.
#pragma once

#include <string>
#include <vector>

#include "device/run/user_script.h"
#include "platform/uikit/scene.h"

namespace vk::device {

struct VisibleScreen {
  // "contact", "new-contact", "none" (the window's root), or the kind of
  // another controller; the prompt is `prompt`, over everything.
  std::string kind;
  std::string title;
  std::string name;  // a contact screen's contact
  std::vector<std::string> buttons;  // bar button items' titles
  struct Alert {
    std::string title;
    std::string message;
  };
  std::vector<Alert> alerts;
  bool prompt = false;
  std::string prompt_service;
  std::vector<std::string> texts;
  bool moving = false;   // a presentation or dismissal is in progress
  bool covered = false;  // an activity indicator covers the topmost screen
};

// `application_name` is the name the permission prompt shows.
VisibleScreen SeeScreen(const uikit::SceneSnapshot& scene, const std::string& application_name);

// The screen in a few lines for a message: its kind and title, buttons,
// alerts, the prompt and its texts.
std::string ShortForm(const VisibleScreen& screen);

// What the topmost screen offers the person, on one line: its buttons and
// whether an alert or the prompt is up.
std::string Offers(const VisibleScreen& screen);

// Whether a check (expect or wait for, not output) holds on `screen`.
bool Holds(const UserStep& step, const VisibleScreen& screen);

// The kind `expect screen` names the screen by.
std::string ScreenKind(const VisibleScreen& screen);

}  // namespace vk::device
