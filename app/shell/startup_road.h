#pragma once

#include <string>
#include <vector>

class QMainWindow;

namespace hvl {

class NasLibrary;

// The application's start-up: admits the production workspace, loads the
// catalog and the reference list and puts the root view into the window; the
// persistent library opens and is checked on a worker meanwhile and reaches
// the root view once it passed. The recovery screen follows any failure (with
// the diagnostic file and the debug lines). A managed health request opens
// the library at once and runs the health session instead of any screen.
void runStartupRoad(QMainWindow& window, const std::vector<std::string>& args);

// The library start-up handed to the root view; none until then, and none
// after a failed start.
NasLibrary* startedLibrary();
// Forgets what start-up opened (tests run several starts in one process).
void resetStartupForTesting();

}  // namespace hvl
