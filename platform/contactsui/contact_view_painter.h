// How the contact screen draws itself: the card of a contact as the phone
// shows it (picture or monogram, name, the quick actions, one card per kind
// of field), the same contact being edited (its fields as text fields with
// their labels, a row to add each kind of field) and the form for a new
// contact. Dates are written in the screen's locale.
//
// The painter reads only the screen's snapshot; it is registered with a
// renderer's painters by the program that draws the scene.
#pragma once

#include "platform/uikit/render/painters.h"

namespace vk::contactsui {

// Registers the painter of CNContactViewController with `painters`.
void RegisterContactScreenPainter(uikit::render::Painters& painters);

// A birthday (year optional) as the locale writes a date: "December 10,
// 1815", or "December 10" without a year; empty when month or day is not
// a date.
std::string FormatBirthday(const Dynamic& birthday, const std::string& locale);

}  // namespace vk::contactsui
