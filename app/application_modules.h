// The native modules of the application, as its script finds them under
// `host.modules`: KeyValueStore, DeviceIdentity and Contacts. They are part of
// the application, like the capability registry; the launch sequence hands
// them to the framework factory.
#pragma once

#include <vector>

#include "platform/script/module.h"
#include "platform/uikit/uikit.h"

namespace vk::app {

// Built from what `platform` offers: the contacts permission prompt is shown
// through its permission prompter, which outlives the run, and the contact
// screens on its screen.
std::vector<script::ModuleDefinition> ApplicationModules(const uikit::Platform& platform);

}  // namespace vk::app
