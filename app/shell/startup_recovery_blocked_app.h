#pragma once

#include <QString>
#include <QWidget>

#include <string>

namespace hvl {

// What start-up shows after any failure: the plant library stays closed and
// nothing leads on from here; the user can only close the window. It is drawn
// in the toolkit's plain light appearance, whatever accent the settings hold.
class StartupRecoveryBlockedApp : public QWidget {
  Q_OBJECT

 public:
  // `message` is the blocked decision's text for the user.
  explicit StartupRecoveryBlockedApp(const std::string& message, QWidget* parent = nullptr);

  static QString title();

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace hvl
