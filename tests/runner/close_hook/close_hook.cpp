// Preloaded into the real runner by the shutdown tests (LD_PRELOAD): closes
// the runner's window the way a user does and writes the steady-clock time of
// the close to $HVL_CLOSE_HOOK_OUT as "closed <nanoseconds>".
//
// Without $HVL_CLOSE_HOOK_SIGNIN it closes once the application is idle on its
// first screen: the window is shown, a screen is in it and no busy bar has
// been seen for 300 ms. With $HVL_CLOSE_HOOK_SIGNIN ("id secret user
// password") it saves the connection to the stand-in, signs in, and closes as
// soon as the login screen has gone, while the home screen is still loading.
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

long long steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QWidget* runnerWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == QStringLiteral("hvlRunnerWindow")) return widget;
  return nullptr;
}

void record(const std::string& path, long long closedAt) {
  if (FILE* file = std::fopen(path.c_str(), "w")) {
    std::fprintf(file, "closed %lld\n", closedAt);
    std::fclose(file);
  }
}

void closeWhenIdle(QTimer* poll, const std::string& path, long long& idleSince) {
  QWidget* window = runnerWindow();
  bool idle = window && window->isVisible() && window->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly) &&
              window->findChildren<QProgressBar*>().isEmpty();
  if (!idle) {
    idleSince = 0;
    return;
  }
  if (idleSince == 0) idleSince = steadyNanos();
  if (steadyNanos() - idleSince < 300'000'000LL) return;
  poll->stop();
  const long long closedAt = steadyNanos();
  window->close();
  record(path, closedAt);
}

void signInThenClose(QTimer* poll, const std::string& path, const QStringList& values, int& stage) {
  QWidget* window = runnerWindow();
  if (!window || !window->isVisible()) return;
  auto field = [window](const char* name) { return window->findChild<QLineEdit*>(QString::fromLatin1(name)); };
  auto button = [window](const char* name) { return window->findChild<QPushButton*>(QString::fromLatin1(name)); };
  if (!window->findChild<QWidget*>(QStringLiteral("loginScreen"))) {
    if (stage < 2) return;  // not signed in by this hook
    poll->stop();
    const long long closedAt = steadyNanos();
    window->close();
    record(path, closedAt);
    return;
  }
  QPushButton* verify = button("verifyButton");
  QPushButton* login = button("loginButton");
  if (stage == 0 && verify && verify->isVisible() && verify->isEnabled()) {
    field("urlField")->setText(QStringLiteral("https://auth.hvl.test/"));
    field("clientIdField")->setText(values[0]);
    field("clientSecretField")->setText(values[1]);
    verify->click();
    stage = 1;
  } else if (stage == 1 && login && login->isEnabled() && !(verify && verify->isVisible())) {
    field("usernameField")->setText(values[2]);
    field("passwordField")->setText(values[3]);
    login->click();
    stage = 2;
  }
}

void installCloser() {
  const char* out = std::getenv("HVL_CLOSE_HOOK_OUT");
  if (!out || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  const std::string path = out;
  const char* signIn = std::getenv("HVL_CLOSE_HOOK_SIGNIN");
  const QStringList values = QString::fromUtf8(signIn ? signIn : "").split(QLatin1Char(' '), Qt::SkipEmptyParts);
  auto* poll = new QTimer(QCoreApplication::instance());
  auto idleSince = std::make_shared<long long>(0);
  auto stage = std::make_shared<int>(0);
  QObject::connect(poll, &QTimer::timeout, [poll, path, values, idleSince, stage] {
    if (values.size() == 4)
      signInThenClose(poll, path, values, *stage);
    else
      closeWhenIdle(poll, path, *idleSince);
  });
  poll->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installCloser)
