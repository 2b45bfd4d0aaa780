/*
 * Keeps one review's display in step with the newest generation and reports its changes to
 * listeners. The boundary begins a generation, hands it to the step and clears the display on
 * failure; on success the step itself must have called complete. The guard applies the same
 * generation test to screen changes.
 */
#include "app/sync/review_lifecycle.h"

#include <memory>

#include "app/base/errors.h"

namespace hvl {

int64_t ReviewLifecycle::begin() {
  need(!_disposed, "Review lifecycle already disposed");
  ++_generation;
  show(std::nullopt);
  return _generation;
}

bool ReviewLifecycle::complete(int64_t generation, ReviewDisplay display) {
  if (_disposed || generation != _generation) return false;
  show(std::move(display));
  return true;
}

bool ReviewLifecycle::fail(int64_t generation) {
  if (_disposed || generation != _generation) return false;
  show(std::nullopt);
  return true;
}

void ReviewLifecycle::dispose() {
  if (_disposed) return;
  _disposed = true;
  ++_generation;
  _listeners.clear();
  _display.reset();
}

void ReviewLifecycle::listen(Listener listener) {
  if (!_disposed) _listeners.push_back(std::move(listener));
}

void ReviewLifecycle::show(std::optional<ReviewDisplay> display) {
  _display = std::move(display);
  // A copy: a listener may dispose the lifecycle (its screen closing).
  auto listeners = _listeners;
  // The member is passed by reference, so when one listener disposes the lifecycle the remaining
  // ones in the copy are still called, with no display.
  for (const Listener& listener : listeners) listener(_display);
}

void ReviewWorkflowBoundary::run(const Step& step, Finish done) {
  const int64_t generation = _lifecycle.begin();
  ReviewLifecycle* lifecycle = &_lifecycle;
  // Finish can be copied, so the flag is shared: whichever copy is called first decides the
  // outcome, and a throw after that is ignored.
  auto finished = std::make_shared<bool>(false);
  Finish finish = [lifecycle, generation, done = std::move(done), finished](std::exception_ptr failure) {
    if (*finished) return;
    *finished = true;
    if (failure) lifecycle->fail(generation);
    if (done) done(failure);
  };
  try {
    step(generation, finish);
  } catch (...) {
    finish(std::current_exception());
  }
}

bool ReviewScreenGuard::isCurrent(int64_t generation) const {
  // The lower bound rejects 0, the counter's value before the first begin.
  return !_lifecycle.disposed() && generation >= 1 && generation == _lifecycle.generation();
}

bool ReviewScreenGuard::commit(int64_t generation, const std::function<void()>& change) const {
  if (!isCurrent(generation)) return false;
  change();
  return true;
}

}  // namespace hvl
