#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace hvl::ui {

// What long logic reports: a whole percent (0..100) and a stage text.
using ProgressSink = std::function<void(int percent, const std::string& stage)>;

// Long work off the UI thread. The work runs on a worker; its result (or the
// exception it threw) and every progress report are posted to the UI thread and
// delivered only while the owner still exists, so a screen that was closed
// meanwhile never sees them.
class Background {
 public:
  // `work` is called as work(progress) when it takes a ProgressSink, else as
  // work(); `done` gets its result (nothing for void work), `failed` the
  // exception, `progress` the reports. Every handler runs on the UI thread.
  template <class Work, class Done, class Failed>
  static void run(QObject* owner, Work work, Done done, Failed failed,
                  std::function<void(int, const QString&)> progress = {});

  // Waits until no work is running or queued (tests, shutdown); a negative
  // timeout waits as long as that takes. False on timeout.
  static bool waitForIdle(int timeoutMs = 30000);
  static int activeCount();

  // Once `window` is destroyed, `abort` ends what waits on the network, then
  // work still running or queued gets `graceMs` to finish. Work that outlasts
  // it (a read that never returns, a long disk step) is cut off by ending the
  // process at once, as a crash would end it, so closing never waits longer.
  static void endProcessAfter(QObject* window, int graceMs, std::function<void()> abort);

  // Runs a task on the worker pool.
  static void start(std::function<void()> task);
  // Posts `call` to the UI thread; dropped when `owner` is gone by then.
  static void post(QPointer<QObject> owner, std::function<void()> call);
};

template <class Work, class Done, class Failed>
void Background::run(QObject* owner, Work work, Done done, Failed failed,
                     std::function<void(int, const QString&)> progress) {
  QPointer<QObject> guard(owner);
  ProgressSink sink = [guard, progress](int percent, const std::string& stage) {
    if (!progress) return;
    QString text = QString::fromStdString(stage);
    post(guard, [progress, percent, text] { progress(percent, text); });
  };
  start([guard, work = std::move(work), done = std::move(done), failed = std::move(failed), sink]() mutable {
    constexpr bool takesSink = std::is_invocable_v<Work&, const ProgressSink&>;
    using Result =
        std::conditional_t<takesSink, std::invoke_result<Work&, const ProgressSink&>, std::invoke_result<Work&>>::type;
    try {
      if constexpr (std::is_void_v<Result>) {
        if constexpr (takesSink)
          work(sink);
        else
          work();
        post(guard, [done]() mutable { done(); });
      } else {
        auto result = std::make_shared<std::optional<Result>>();
        if constexpr (takesSink)
          result->emplace(work(sink));
        else
          result->emplace(work());
        post(guard, [done, result]() mutable { done(std::move(**result)); });
      }
    } catch (...) {
      auto error = std::current_exception();
      post(guard, [failed, error]() mutable { failed(error); });
    }
  });
}

}  // namespace hvl::ui
