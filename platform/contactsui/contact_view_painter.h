// How the contact screen draws itself: the card of a contact as the phone
// shows it (picture or monogram, name, the quick actions, one card per kind
// of field), the same contact being edited (its fields as text fields with
// their labels, a row to add each kind of field) and the form for a new
// contact. What it draws is the screen's card (contact_card.h), read from
// the snapshot: the texts a person can check are the ones drawn.
//
// The painter reads only the screen's snapshot; it is registered with a
// renderer's painters by the program that draws the scene.
#pragma once

#include "platform/uikit/render/painters.h"

namespace vk::contactsui {

// Registers the painter of CNContactViewController with `painters`.
void RegisterContactScreenPainter(uikit::render::Painters& painters);

}  // namespace vk::contactsui
