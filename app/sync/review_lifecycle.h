#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "app/sync/review_display.h"

namespace hvl {

// The offline review's state on the UI thread: the display shown (none at
// first), a generation counter (0 at first) and a disposed flag. The counter
// is the only guard against overlapping reviews and a screen that went away:
// a result or screen change carrying an older generation is dropped.
//
//   begin    -> generation + 1, display cleared    (disposed: StateError)
//   complete -> display shown, only for the current generation
//   fail     -> display cleared, only for the current generation
//   dispose  -> disposed, generation + 1, listeners released; once only
class ReviewLifecycle {
 public:
  using Listener = std::function<void(const std::optional<ReviewDisplay>&)>;

  int64_t begin();
  bool complete(int64_t generation, ReviewDisplay display);
  bool fail(int64_t generation);
  void dispose();

  int64_t generation() const { return _generation; }
  bool disposed() const { return _disposed; }
  const std::optional<ReviewDisplay>& display() const { return _display; }
  // Told of every change of the display until dispose.
  void listen(Listener listener);

 private:
  void show(std::optional<ReviewDisplay> display);

  std::optional<ReviewDisplay> _display;
  int64_t _generation = 0;
  bool _disposed = false;
  std::vector<Listener> _listeners;
};

// Runs one review step under a fresh generation; a failing step clears the
// display of that generation before its failure is passed on.
class ReviewWorkflowBoundary {
 public:
  // Called once when a step ends: no failure on success.
  using Finish = std::function<void(std::exception_ptr failure)>;
  // An asynchronous step: gets the generation and calls `finish` once.
  using Step = std::function<void(int64_t generation, Finish finish)>;

  explicit ReviewWorkflowBoundary(ReviewLifecycle& lifecycle) : _lifecycle(lifecycle) {}

  // Begins a generation (StateError "Review lifecycle already disposed" when
  // disposed, thrown to the caller) and starts `step` with it; `done` gets the
  // step's outcome. A step that throws instead of finishing has failed too.
  // The lifecycle must outlive the step: its owner drops the step's late
  // completion when it goes away.
  void run(const Step& step, Finish done);

 private:
  ReviewLifecycle& _lifecycle;
};

// Applies screen changes of a review only while it is the current one.
class ReviewScreenGuard {
 public:
  explicit ReviewScreenGuard(const ReviewLifecycle& lifecycle) : _lifecycle(lifecycle) {}

  bool isCurrent(int64_t generation) const;
  // Runs `change` and answers yes only for the current generation.
  bool commit(int64_t generation, const std::function<void()>& change) const;

 private:
  const ReviewLifecycle& _lifecycle;
};

}  // namespace hvl
