#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <string>

namespace hvl {

// A text input that starts one line high and grows with its text up to
// `maxLines`, then scrolls. Tab moves on to the next control.
class EditorTextEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  EditorTextEdit(int maxLines, QWidget* parent = nullptr);
  int maxLines() const { return _maxLines; }
  // The lines the input is high now (1..maxLines).
  int shownLines() const { return _shownLines; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  int _maxLines;
  int _shownLines = 1;
};

// One labelled form row: the label, a single-line or growing input, and the
// validator's message under it (hidden while there is none).
class EditorTextField : public QWidget {
  Q_OBJECT

 public:
  // maxLines 0: a single-line input.
  EditorTextField(const QString& label, int maxLines, const QString& inputName, QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  // Shows a stored value. Until the user changes the text, value() gives it
  // back byte for byte: the inputs rewrite some characters (a plain-text edit
  // turns a no-break space into a space and CR LF, CR, U+2028 and U+2029 into
  // LF), which must not reach the library unless the user edited the field.
  void setStoredValue(const std::string& stored);
  // The stored value while the text is as it was shown, else the text.
  std::string value() const;
  // An empty text hides the message.
  void setError(const QString& message);
  // For a validated field: the message's line is kept free while there is no
  // message, so one appearing on save moves nothing under the field.
  void reserveErrorLine();
  QString error() const;
  QWidget* input() const { return _input; }
  QLineEdit* lineEdit() const { return _line; }
  EditorTextEdit* textEdit() const { return _edit; }

 private:
  QLabel* _label;
  QWidget* _input = nullptr;
  QLineEdit* _line = nullptr;
  EditorTextEdit* _edit = nullptr;
  QLabel* _error;
  std::string _stored;
  QString _shown;
  bool _errorLineReserved = false;
};

}  // namespace hvl
