#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QProgressDialog;
class QWidget;

namespace hvl {

class PlantStorage;
struct ImportPreview;
struct PreparedImport;
struct LargeImportJob;

// The platform's file dialogs as the transfers use them; tests answer them.
struct TransferFileDialogs {
  // The save dialog with a suggested file name; none when cancelled.
  std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& suggestedName)> save;
  // The open dialog for one file of any type; none when cancelled.
  std::function<std::optional<std::filesystem::path>(QWidget* parent)> open;
  // QFileDialog for both.
  static TransferFileDialogs platform();
};

// What the import and export actions need of the home screen; every function
// runs on the UI thread.
struct LibraryTransferHooks {
  PlantStorage* storage = nullptr;  // outlives the workflow
  std::function<bool()> shown;
  // The Edit Mode gate with its default (no forced password).
  std::function<void(std::function<void(bool)> done)> authorize;
  std::function<void(bool)> setBusy;
  std::function<void()> refresh;
  std::function<void(const QString&)> notice;
  // The widget the dialogs open over.
  std::function<QWidget*()> dialogParent;
  TransferFileDialogs files = TransferFileDialogs::platform();
};

// The settings tab's "Export" and "Import" actions: export the library as a
// bundle to a file the user chooses, and import a bundle after the user has
// reviewed every change and a backup of the library was written. Beside the
// marked production library, Import takes the large-library road instead:
// a backup.zip extracted and inspected on disk, merged into a copy of the
// library and activated once the user confirms. Long work runs on a worker;
// results arrive only while this object lives.
class LibraryTransfer : public QObject {
  Q_OBJECT
 public:
  LibraryTransfer(LibraryTransferHooks hooks, QObject* parent = nullptr);
  ~LibraryTransfer() override;

  // "Halvenor-" + the local date as YYYY-MM-DD + ".talvin.zip".
  static QString suggestedExportName();

  void exportLibrary();
  void importLibrary();

 private:
  void importBundle();
  void reviewAndApply(std::shared_ptr<ImportPreview> preview);
  void importLargeLibrary();
  void completeLargeImport(std::shared_ptr<LargeImportJob> job, std::shared_ptr<ImportPreview> preview);
  void activateLargeImport(std::shared_ptr<PreparedImport> prepared, const std::string& binding);
  void failLargeImport(std::exception_ptr error);
  bool shown() const;
  // The Edit Mode gate, or a grant when none is wired.
  void withEditMode(std::function<void(bool)> granted);
  void setBusy(bool busy);
  void notice(const QString& text);
  void showProgress(const QString& label);
  void updateProgress(int percent, const QString& stage);
  void hideProgress();
  QWidget* dialogParent() const;

  LibraryTransferHooks _hooks;
  QPointer<QProgressDialog> _progress;
};

}  // namespace hvl
