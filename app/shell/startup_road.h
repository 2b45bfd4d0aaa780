#pragma once

#include <string>
#include <vector>

class QMainWindow;

namespace hvl {

class NasLibrary;

// The application's start-up: admits the production workspace, loads the
// catalog and the reference list, opens the persistent library and puts the
// root view into the window, or the recovery screen after any failure (with
// the diagnostic file and the debug lines). A managed health request runs the
// health session instead of any screen.
void runStartupRoad(QMainWindow& window, const std::vector<std::string>& args);

// The library opened by start-up, none before or after a failed start.
NasLibrary* startedLibrary();
// Forgets what start-up opened (tests run several starts in one process).
void resetStartupForTesting();

}  // namespace hvl
