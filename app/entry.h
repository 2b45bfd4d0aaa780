#pragma once

// The one call between the runner and the application library. `window` is
// the runner's QMainWindow; argv holds the UTF-8 arguments after the program
// name. Returns 0 when the application put its root view in the window, or
// the exit code the process should end with otherwise.
extern "C" int hvl_app_main(void* window, int argc, const char* const* argv);

using HvlAppMain = int (*)(void*, int, const char* const*);
