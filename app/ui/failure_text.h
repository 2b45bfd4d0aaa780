#pragma once

#include <QString>

#include <exception>
#include <string>
#include <string_view>

namespace hvl::ui {

// The failure's own sentence, never a type name ("Bad state: ",
// "FormatException: "), not even one a lower layer wrote into its sentence:
// what a screen says. Diagnostics keep describeFailure.
std::string userMessage(std::exception_ptr error);

// The text a screen shows for a caught failure: its sentence without the
// type name. The full text, type included, goes to the debug output.
QString failureText(std::exception_ptr error);

// A text built below the screens (a warning, a stored reason) as a screen
// shows it: every failure type name written into it is left out.
std::string withoutTypeNames(std::string_view text);

}  // namespace hvl::ui
