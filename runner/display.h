#pragma once

#include <string_view>

namespace hvl::runner {

// Whether Qt can open its platform at all: a named platform is trusted, except
// that xcb needs DISPLAY and wayland WAYLAND_DISPLAY; no name needs either.
bool platformAvailable();
// Whether a user can see a window: an available platform other than the
// offscreen and minimal ones.
bool displayAvailable();

// A warning box captioned "Hortavel" with an OK button and no owner, on a
// minimal application; on stderr when there is no display.
void showRunnerMessage(std::string_view text);

}  // namespace hvl::runner
