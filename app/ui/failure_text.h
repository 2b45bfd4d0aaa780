#pragma once

#include <QString>

#include <exception>
#include <string>

namespace hvl::ui {

// The failure's own sentence, never its type name ("Bad state: ",
// "FormatException: "): what a screen says. Diagnostics keep describeFailure.
std::string userMessage(std::exception_ptr error);

// The text a screen shows for a caught failure: its sentence without the
// type name. The full text, type included, goes to the debug output.
QString failureText(std::exception_ptr error);

}  // namespace hvl::ui
