// The contact screens the bridge shows, one entry per screen operation: what
// the screen is, where it is presented from, the bar buttons the bridge gives
// it (title, placement, style, action), and what each of the person's actions
// does on it. The screens are built from this table (ContactScreens installs
// the buttons listed here and no others), and the script interface document
// is made from it.
//
// Thread-safe: constant tables only.
#pragma once

#include <string>
#include <vector>

#include "platform/uikit/view_controller.h"

namespace vk::contacts {

// Where a bar button sits: the navigation item's left item, or its
// back-button item.
enum class BarPlacement { kLeft, kBack };
// What a tap does: the done action (answers the selected contact) or the
// back action (answers null).
enum class ScreenAction { kDone, kBack };

struct ScreenButton {
  // The title; a back button shows the call's "backTitle" instead when given.
  const char* title;
  BarPlacement placement;
  uikit::UIBarButtonItemStyle style;
  ScreenAction action;
};

struct ScreenKind {
  const char* operation;  // the script method
  const char* kind;       // as the user file's `expect screen` names it
  const char* shows;
  const char* presented_from;
  std::vector<ScreenButton> buttons;
  // What the person's actions do on it: tap (each button), cancel, edit, save.
  const char* on_tap;
  const char* on_cancel;
  const char* on_edit;
  const char* on_save;
};

// The four screen operations, in the order the module exports them.
const std::vector<ScreenKind>& ContactScreenKinds();

// The screen of `operation`; it must be one of the table.
const ScreenKind& ScreenKindOf(const std::string& operation);

// "left", "back": as the scene names the placement.
const char* PlacementName(BarPlacement placement);

// The screens as Markdown. Part of the script interface document.
std::string ScreensMarkdown();

}  // namespace vk::contacts
