#pragma once

// What the root view's tests share: event-loop helpers and a workspace opened
// the way start-up opens it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>
#include <memory>

#include "tests/support/opened_library.h"
#include "tests/support/qt_helpers.h"
