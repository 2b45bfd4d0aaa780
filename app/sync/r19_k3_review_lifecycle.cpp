/*
 * Keeps late results of an asynchronous review from reaching a screen that has moved on. Each
 * begin hands out a new generation number, and a result is shown only while its number is still
 * the current one. The workflow boundary ties one step to one generation, and the screen guard
 * applies the same test to other changes.
 */
#include "app/sync/r19_k3_review_lifecycle.h"

#include <memory>

#include "app/base/errors.h"

namespace hvl {

int64_t R19K3GReviewLifecycle::begin() {
  need(!_disposed, "Review lifecycle already disposed");
  ++_generation;
  show(std::nullopt);
  return _generation;
}

// With generation 3 current, a late result for 2 returns false and changes nothing. Listeners run
// before this returns true.
bool R19K3GReviewLifecycle::complete(int64_t generation, R19K3EReviewDisplay display) {
  if (_disposed || generation != _generation) return false;
  show(std::move(display));
  return true;
}

bool R19K3GReviewLifecycle::fail(int64_t generation) {
  if (_disposed || generation != _generation) return false;
  show(std::nullopt);
  return true;
}

void R19K3GReviewLifecycle::dispose() {
  if (_disposed) return;
  _disposed = true;
  // Moving the number on makes every generation handed out earlier stale. Listeners are dropped
  // without a last call.
  ++_generation;
  _listeners.clear();
  _display.reset();
}

void R19K3GReviewLifecycle::listen(Listener listener) {
  if (!_disposed) _listeners.push_back(std::move(listener));
}

void R19K3GReviewLifecycle::show(std::optional<R19K3EReviewDisplay> display) {
  _display = std::move(display);
  // A copy: a listener may dispose the lifecycle (its screen closing).
  auto listeners = _listeners;
  for (const Listener& listener : listeners) listener(_display);
}

void R19K3HWorkflowBoundary::run(const Step& step, Finish done) {
  const int64_t generation = _lifecycle.begin();
  R19K3GReviewLifecycle* lifecycle = &_lifecycle;
  // Copies of finish share this flag, so the first call wins. A step that finishes and then throws
  // reports only once.
  auto finished = std::make_shared<bool>(false);
  Finish finish = [lifecycle, generation, done = std::move(done), finished](std::exception_ptr failure) {
    if (*finished) return;
    *finished = true;
    // A stale failure leaves the display alone, but done is still called. On success the step
    // itself must have called complete. The lifecycle is held by plain pointer and must outlive
    // any finish that a step keeps.
    if (failure) lifecycle->fail(generation);
    if (done) done(failure);
  };
  try {
    step(generation, finish);
  } catch (...) {
    finish(std::current_exception());
  }
}

bool R19K3IScreenStateGuard::isCurrent(int64_t generation) const {
  return !_lifecycle.disposed() && generation >= 1 && generation == _lifecycle.generation();
}

// The test is made once, just before the change runs in the same call.
bool R19K3IScreenStateGuard::commit(int64_t generation, const std::function<void()>& change) const {
  if (!isCurrent(generation)) return false;
  change();
  return true;
}

}  // namespace hvl
