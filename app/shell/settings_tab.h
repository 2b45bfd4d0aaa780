#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

#include "app/accounts/ui/settings_hooks.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace hvl {

class AccountDialogs;

namespace ui {
class SegmentedControl;
}
namespace settings {
class InfoRow;
class SettingsCard;
class StyledButton;
}  // namespace settings

// The Settings tab of the home screen: one scrolling column of appearance,
// application update, NAS library, Edit Mode, the four System cards and
// About. Its controls show the home screen's state as of the last
// rebuild(), which the home screen calls whenever that state changes; the
// only state it keeps is the API key flag its key actions read.
class SettingsTab : public QWidget {
  Q_OBJECT

 public:
  explicit SettingsTab(SettingsHooks hooks, QWidget* parent = nullptr);
  ~SettingsTab() override;

  // Shows the hooks' current state.
  void rebuild();

  // The API key actions. Set/replace and remove run one at a time: a press
  // while one runs does nothing. `done` of _loadKeyState runs after the
  // state was read or its failure shown (not when the tab went meanwhile).
  void _loadKeyState(std::function<void()> done = {});
  void _saveApiKey();
  void _deleteApiKey();
  bool apiKeyConfigured() const { return _apiKeyConfigured; }
  bool keyActionRunning() const { return _keyActionRunning; }

  // The account actions (Change / reset password, User Setup, Login Record).
  AccountDialogs& accountDialogs() const { return *_dialogs; }

  // The About row's title.
  static QString aboutTitle();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyleChips();
  void buildAppearance(QVBoxLayout* column);
  void buildUpdates(QVBoxLayout* column);
  void buildUpdateLibrary(QVBoxLayout* column);
  void buildEditMode(QVBoxLayout* column);
  void buildSystem(QVBoxLayout* column);
  void buildAbout(QVBoxLayout* column);
  QWidget* section(QVBoxLayout* column, const char* name);
  void rebuildAdminCard(bool offline);
  void rebuildUpdatePanel();
  void beginKeyAction();
  void endKeyAction();
  bool shown() const;
  void notice(const QString& text);
  bool flag(const std::function<bool()>& query) const { return query && query(); }
  QColor ink() const;

  SettingsHooks _hooks;
  AccountDialogs* _dialogs = nullptr;
  bool _apiKeyConfigured = false;
  bool _keyActionRunning = false;
  bool _rebuilding = false;
  bool _restyling = false;
  std::optional<bool> _panelInstalling;  // the installing flag the update panel was made with

  QWidget* _offlineBanner = nullptr;
  ui::SegmentedControl* _themeSelector = nullptr;
  QButtonGroup* _accentChips = nullptr;
  std::map<QString, QPushButton*> _chipByName;
  QWidget* _updateSlot = nullptr;
  QWidget* _updatePanel = nullptr;
  QWidget* _offlineLibrary = nullptr;
  QWidget* _nasSlot = nullptr;
  QWidget* _nasPanel = nullptr;
  QLabel* _editModeText = nullptr;
  settings::StyledButton* _editModeButton = nullptr;
  settings::SettingsCard* _userCard = nullptr;
  settings::InfoRow* _userRow = nullptr;
  settings::StyledButton* _passwordButton = nullptr;
  settings::SettingsCard* _adminCard = nullptr;
  settings::StyledButton* _adminToggle = nullptr;
  QWidget* _adminTools = nullptr;
  settings::StyledButton* _batchManagerButton = nullptr;
  settings::StyledButton* _reviewBatchButton = nullptr;
  QProgressBar* _auditProgress = nullptr;
  QLabel* _auditLine = nullptr;
  settings::SettingsCard* _transferCard = nullptr;
  settings::StyledButton* _exportButton = nullptr;
  settings::StyledButton* _importButton = nullptr;
  settings::SettingsCard* _keyCard = nullptr;
  settings::InfoRow* _keyRow = nullptr;
  settings::StyledButton* _setKeyButton = nullptr;
  settings::StyledButton* _removeKeyButton = nullptr;
};

}  // namespace hvl
