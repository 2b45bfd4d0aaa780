#pragma once

namespace hvl {

// A run's shared state, made active on this thread for the life of a Scope so
// that the steps of the run find it without being handed it. Scopes nest; the
// innermost wins and the outer one returns when it ends. Without a Scope,
// active() is null and callers work without the shared state.
template <class T>
class ThreadScoped {
 public:
  static T* active() { return _active; }

  class Scope {
   public:
    explicit Scope(T& value) : _previous(_active) { _active = &value; }
    ~Scope() { _active = _previous; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    T* _previous;
  };

 private:
  static inline thread_local T* _active = nullptr;
};

}  // namespace hvl
