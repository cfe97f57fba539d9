// What the person does on the application's screens: `tap TITLE` taps a bar
// button item of the topmost screen; `cancel`, `edit JSON` and `save [JSON]`
// act on the topmost contact screen. JSON is a contact record (the bridge's
// format); only the members it holds change, "note" included.
//
// Main thread.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/json.h"
#include "platform/uikit/scene.h"

namespace vk::device {

// Carries out `verb` on `scene`. False when nothing on screen accepts it yet:
// no such item or screen, a screen still moving or covered by an activity
// indicator, or the permission prompt in front of everything. A save that the address book refuses is logged;
// the action still counts as carried out (the screen stays).
bool ActOnScreens(uikit::Scene& scene, const std::string& verb, const std::string& argument);

// The record an `edit` or `save` argument holds, or the message saying why
// it is not one. An empty argument is an empty record.
Result<Dynamic> ParseScreenRecord(const std::string& argument);

}  // namespace vk::device
