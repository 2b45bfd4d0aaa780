#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QRadioButton;

namespace hvl {

struct ImportPreview;

// "Review imported changes": the summary, the additions and one card per
// change with both versions. Import is possible only once every change has
// a decision; the result is the ids whose shared version was chosen.
class ImportReviewDialog : public QDialog {
  Q_OBJECT
 public:
  enum class Decision { undecided, useShared, keepDevice };

  ImportReviewDialog(const ImportPreview& preview, QWidget* parent);

  // Opens the dialog; none when the user cancels (or the opener went away).
  static std::optional<std::vector<std::string>> review(const ImportPreview& preview, QWidget* parent);

  std::vector<std::string> sharedChoices() const;
  bool complete() const;

  void done(int result) override;

 private:
  void decide(size_t change, Decision decision);
  void updateImportButton();

  std::vector<std::string> _ids;
  std::vector<Decision> _decisions;
  QPushButton* _import = nullptr;
};

}  // namespace hvl
