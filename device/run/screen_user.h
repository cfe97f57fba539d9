// What the person does on the application's screens: `tap TITLE` taps a bar
// button item of the topmost screen; `cancel`, `edit JSON` and `save [JSON]`
// act on the topmost contact screen. JSON is a contact record (the bridge's
// format); only the members it holds change, "note" included.
//
// Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "device/run/user_script.h"
#include "platform/foundation/identifiers.h"
#include "platform/foundation/json.h"
#include "platform/uikit/scene.h"

namespace vk::device {

// What carries out `step` (tap, cancel, edit or save) on `scene` now, or an
// empty function when nothing on screen accepts it yet: no such item or
// screen, a screen still moving or covered by an alert or an activity
// indicator, or the permission prompt in front of everything. Values an
// edit adds get their identifiers from `identifiers` (null: random).
// Carrying it out answers an error saying why when the screen refuses it:
// a record that is not one, a picture that is no image, a save the address
// book refuses (the screen then reports the failure to its delegate).
std::function<Status()> PrepareScreenAction(uikit::Scene& scene, const UserStep& step,
                                            IdentifierSource* identifiers);

// The record an `edit` or `save` argument holds, or the message saying why
// it is not one: read strictly (contacts::RecordInput::kStrict), so an
// unknown member is refused naming the closest known one. An empty argument
// is an empty record.
Result<Dynamic> ParseScreenRecord(const std::string& argument);

}  // namespace vk::device
