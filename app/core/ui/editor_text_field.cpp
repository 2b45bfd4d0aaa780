/*
 * Provides a text input that grows with its content and a form row that wraps either that or a
 * single-line input. The row hides which one it holds: exactly one of _line and _edit is set, and
 * text() and setText() branch on it. It also remembers the stored bytes next to the text as
 * displayed, so untouched values survive the round trip.
 */
#include "app/core/ui/editor_text_field.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace hvl {

EditorTextEdit::EditorTextEdit(int maxLines, QWidget* parent) : QPlainTextEdit(parent), _maxLines(maxLines) {
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QPlainTextEdit::textChanged, this, [this] { fit(); });
  fit();
}

// A new width changes where lines wrap, so the height has to be worked out again.
void EditorTextEdit::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  fit();
}

// The plain-text layout measures its document in visual lines, wrapped lines included.
void EditorTextEdit::fit() {
  const int lines = std::max(1, int(std::ceil(document()->documentLayout()->documentSize().height())));
  // With maxLines 5, three visual lines give a height of three, while eight give five and the rest
  // scrolls.
  _shownLines = std::clamp(lines, 1, _maxLines);
  const QMargins margins = contentsMargins();
  const int height = _shownLines * fontMetrics().lineSpacing() + int(2 * document()->documentMargin()) +
                     2 * frameWidth() + margins.top() + margins.bottom();
  // setFixedHeight() causes a resize, which calls fit() again; skipping an unchanged height ends
  // that loop.
  if (this->height() != height) setFixedHeight(height);
}

EditorTextField::EditorTextField(const QString& label, int maxLines, const QString& inputName, QWidget* parent)
    : QWidget(parent), _label(new QLabel(this)), _error(new QLabel(this)) {
  // With a buddy, "&" would mark a shortcut letter instead of showing.
  _label->setText(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")));
  setObjectName(inputName + QStringLiteral("Row"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(2);
  _label->setObjectName(inputName + QStringLiteral("Label"));
  _label->setWordWrap(true);
  if (maxLines <= 0) {
    _line = new QLineEdit(this);
    // The default limit (32,767) would cut a longer stored name.
    _line->setMaxLength(std::numeric_limits<int>::max());
    _input = _line;
  } else {
    _edit = new EditorTextEdit(maxLines, this);
    _input = _edit;
  }
  _input->setObjectName(inputName);
  _input->setAccessibleName(label);
  // The buddy lets a shortcut in the label focus the input, which is why a literal ampersand is
  // doubled above.
  _label->setBuddy(_input);
  _error->setObjectName(inputName + QStringLiteral("Error"));
  _error->setWordWrap(true);
  QPalette errorPalette = _error->palette();
  errorPalette.setColor(QPalette::WindowText, QColor(0xb3, 0x26, 0x1e));
  _error->setPalette(errorPalette);
  _error->hide();
  layout->addWidget(_label);
  layout->addWidget(_input);
  layout->addWidget(_error);
}

QString EditorTextField::text() const { return _line ? _line->text() : _edit->toPlainText(); }

void EditorTextField::setText(const QString& text) {
  if (_line)
    _line->setText(text);
  else
    _edit->setPlainText(text);
}

void EditorTextField::setStoredValue(const std::string& stored) {
  setText(QString::fromStdString(stored));
  _stored = stored;
  // Read back from the input, not copied from the argument, so that it includes whatever the input
  // rewrote.
  _shown = text();
}

std::string EditorTextField::value() const {
  const QString now = text();
  // Stored text "a", CR LF, "b" is shown with a plain LF; while that text stands, the CR LF
  // version is returned. Typing a change and undoing it by hand also yields the stored bytes,
  // since the texts are compared and no edit flag is kept.
  return now == _shown ? _stored : now.toStdString();
}

void EditorTextField::setError(const QString& message) {
  _error->setText(message);
  // With a reserved line the label stays visible even when empty, so it keeps its space in the
  // layout.
  _error->setVisible(_errorLineReserved || !message.isEmpty());
}

void EditorTextField::reserveErrorLine() {
  _errorLineReserved = true;
  _error->setMinimumHeight(_error->fontMetrics().lineSpacing());
  _error->show();
}

QString EditorTextField::error() const { return _error->text(); }

}  // namespace hvl
