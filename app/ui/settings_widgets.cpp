/*
 * Provides the icons, text labels, buttons, folding cards and rows that settings screens are built
 * from. glyph() draws line icons in a given colour, and StyledButton remakes its icon through a
 * stored function whenever restyle() derives its colours from the palette. SettingsCard keeps its
 * folded state in one place, the checked state of its toggle button; header clicks and
 * setExpanded() both go through it, and its signal moves the arrow and the body. Child widgets get
 * object names, several of them derived from the name passed in.
 */
#include "app/ui/settings_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "app/ui/icons.h"

namespace hvl::settings {

namespace {

// A round head over a shoulder curve, 12 wide and 15 high at scale 1, with (x, y) as the top left
// corner. At (8, 7) and scale 0.65 it reaches (15.8, 16.75), which stays within the admin panel's
// frame.
void drawPerson(QPainter& p, double x, double y, double scale) {
  p.drawEllipse(QRectF(x + 3 * scale, y, 6 * scale, 6 * scale));
  QPainterPath body;
  body.moveTo(x, y + 15 * scale);
  body.cubicTo(x, y + 8 * scale, x + 12 * scale, y + 8 * scale, x + 12 * scale, y + 15 * scale);
  p.drawPath(body);
}

void drawArrowHead(QPainter& p, QPointF tip, double dx, double dy) {
  // Two strokes back from the tip, perpendicular to (dx, dy).
  p.drawLine(tip, tip + QPointF(-dx * 4 - dy * 4, -dy * 4 + dx * 4));
  p.drawLine(tip, tip + QPointF(-dx * 4 + dy * 4, -dy * 4 - dx * 4));
}

QPixmap glyphPixmap(Glyph kind, const QColor& colour, int size) {
  // The shapes below use fixed coordinates within a grid of 24 units, whatever the size; only
  // drawnIcon receives the size. New glyphs must keep to the same grid.
  return ui::drawnIcon(colour, size, [&](QPainter& p) {
    switch (kind) {
      case Glyph::systemMode: {
        p.drawEllipse(QRectF(5, 5, 14, 14));
        QPainterPath half;
        half.moveTo(12, 5);
        // Angles run counter-clockwise from three o'clock, so this sweeps from the top through the
        // left to the bottom and fills the left half. The path starts at the arc's own first
        // point, which avoids a stray line.
        half.arcTo(QRectF(5, 5, 14, 14), 90, 180);
        half.closeSubpath();
        p.fillPath(half, colour);
        break;
      }
      case Glyph::lightMode:
        p.drawEllipse(QRectF(8, 8, 8, 8));
        for (int i = 0; i < 8; ++i) {
          // Eight rays 45 degrees apart, from 6.5 to 9.5 units off the centre, leaving a gap of
          // 2.5 around the disc of radius 4.
          const double a = i * M_PI / 4;
          p.drawLine(QPointF(12 + 6.5 * std::cos(a), 12 + 6.5 * std::sin(a)),
                     QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
        }
        break;
      case Glyph::darkMode: {
        QPainterPath moon;
        moon.addEllipse(QRectF(4, 4, 16, 16));
        QPainterPath bite;
        bite.addEllipse(QRectF(9, 1, 14, 14));
        // The second circle lies up and to the right of the first, so taking it away leaves a
        // crescent open on that side.
        p.drawPath(moon.subtracted(bite));
        break;
      }
      case Glyph::check:
        p.drawPolyline(QPolygonF({QPointF(5, 12.5), QPointF(10, 17.5), QPointF(19, 7)}));
        break;
      case Glyph::adminPanel:
        p.drawRoundedRect(QRectF(3, 4, 18, 14), 2, 2);
        p.drawLine(QPointF(8, 21), QPointF(16, 21));
        drawPerson(p, 8, 7, 0.65);
        break;
      case Glyph::shield: {
        QPainterPath shield;
        shield.moveTo(12, 3);
        shield.lineTo(19, 6);
        shield.lineTo(19, 11);
        shield.cubicTo(19, 16, 16, 19.5, 12, 21);
        shield.cubicTo(8, 19.5, 5, 16, 5, 11);
        shield.lineTo(5, 6);
        shield.closeSubpath();
        p.drawPath(shield);
        break;
      }
      case Glyph::manageAccounts:
        drawPerson(p, 3, 4, 1.0);
        p.drawEllipse(QRectF(16, 14, 5, 5));
        break;
      case Glyph::history:
        // drawArc counts in sixteenths of a degree, and a negative span runs clockwise. From 200
        // degrees this covers 310, leaving a gap of 50 at the lower left, beside the arrow head
        // drawn below.
        p.drawArc(QRectF(4, 4, 16, 16), 200 * 16, -310 * 16);
        p.drawPolyline(QPolygonF({QPointF(12, 8), QPointF(12, 12), QPointF(15, 14)}));
        p.drawPolyline(QPolygonF({QPointF(2.5, 10), QPointF(4.5, 13), QPointF(7, 10.5)}));
        break;
      case Glyph::checklist:
        p.drawPolyline(QPolygonF({QPointF(3, 7), QPointF(5, 9), QPointF(8, 5)}));
        p.drawPolyline(QPolygonF({QPointF(3, 16), QPointF(5, 18), QPointF(8, 14)}));
        p.drawLine(QPointF(11, 7), QPointF(21, 7));
        p.drawLine(QPointF(11, 16), QPointF(21, 16));
        break;
      case Glyph::carousel:
        p.drawRoundedRect(QRectF(7, 5, 10, 14), 1.5, 1.5);
        p.drawLine(QPointF(3, 7), QPointF(3, 17));
        p.drawLine(QPointF(21, 7), QPointF(21, 17));
        break;
      case Glyph::upload:
      case Glyph::download: {
        p.drawPolyline(QPolygonF({QPointF(4, 15), QPointF(4, 20), QPointF(20, 20), QPointF(20, 15)}));
        p.drawLine(QPointF(12, 4), QPointF(12, 15));
        // Both glyphs share the tray and the shaft; only the end that carries the head differs.
        if (kind == Glyph::upload)
          drawArrowHead(p, QPointF(12, 4), 0, -1);
        else
          drawArrowHead(p, QPointF(12, 15), 0, 1);
        break;
      }
      case Glyph::login:
        p.drawPolyline(QPolygonF({QPointF(14, 4), QPointF(19, 4), QPointF(19, 20), QPointF(14, 20)}));
        p.drawLine(QPointF(4, 12), QPointF(14, 12));
        drawArrowHead(p, QPointF(14, 12), 1, 0);
        break;
      case Glyph::refresh:
        // The arc begins at 60 degrees, about (15.5, 6), which is where the arrow head is put.
        p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
        drawArrowHead(p, QPointF(15.5, 6), 1, -0.3);
        break;
      case Glyph::personAdd:
        drawPerson(p, 2, 5, 1.0);
        p.drawLine(QPointF(19, 6), QPointF(19, 14));
        p.drawLine(QPointF(15, 10), QPointF(23, 10));
        break;
      case Glyph::key:
        p.drawEllipse(QRectF(3, 8, 8, 8));
        p.drawLine(QPointF(11, 12), QPointF(21, 12));
        p.drawLine(QPointF(18, 12), QPointF(18, 16));
        p.drawLine(QPointF(21, 12), QPointF(21, 15));
        break;
    }
  });
}

}  // namespace

// Makes pixmaps for pixel ratios 1 and 2, so the icon stays sharp on dense screens: size 20 gives
// 20 and 40 pixels, both 20 logical units wide.
QIcon glyph(Glyph kind, const QColor& colour, int size) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap normal = glyphPixmap(kind, colour, size * scale);
    normal.setDevicePixelRatio(scale);
    icon.addPixmap(normal, QIcon::Normal);
    QColor faded = colour;
    // An explicit disabled pixmap keeps Qt from generating its own greyed one; it is the same
    // drawing at 38 percent opacity.
    faded.setAlphaF(0.38);
    QPixmap disabled = glyphPixmap(kind, faded, size * scale);
    disabled.setDevicePixelRatio(scale);
    icon.addPixmap(disabled, QIcon::Disabled);
  }
  return icon;
}

QIcon colourDisc(const QColor& colour) {
  QIcon icon;
  for (int scale : {1, 2}) {
    QPixmap pixmap(20 * scale, 20 * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(0, 0, 20 * scale, 20 * scale));
    // The painter has to finish before the pixmap is changed and copied into the icon. Setting the
    // ratio only afterwards lets the disc be drawn in device pixels, 40 by 40 at scale 2.
    p.end();
    pixmap.setDevicePixelRatio(scale);
    icon.addPixmap(pixmap);
  }
  return icon;
}

QLabel* heading(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  if (name) label->setObjectName(QString::fromLatin1(name));
  QFont font = label->font();
  // Relative to the label's default font: 10 points become 14.5.
  font.setPointSizeF(font.pointSizeF() * 1.45);
  font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QLabel* bodyText(const QString& text, QWidget* parent, const char* name) {
  auto* label = new QLabel(text, parent);
  if (name) label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(QStringLiteral("divider"));
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Midlight);
  return line;
}

StyledButton::StyledButton(Look look, const QString& text, const char* name, QWidget* parent)
    : QPushButton(text, parent), _look(look) {
  setObjectName(QString::fromLatin1(name));
  // Otherwise a button inside a dialog could become its default and be pressed by the Return key.
  setAutoDefault(false);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // No icon maker is set yet, so this first pass only applies the colours.
  restyle();
}

// Setting a style sheet can lead back here from restyle(); the second pass builds the same sheet
// and stops there.
void StyledButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) restyle();
}

// Colours come from the palette so the buttons follow the accent and the mode.
void StyledButton::restyle() {
  // The palette's own colours: a style sheet of the button would fix them otherwise.
  const QPalette p = QApplication::palette(this);
  const QColor accent = p.color(QPalette::Highlight);
  const QColor disabledInk = p.color(QPalette::Disabled, QPalette::ButtonText);
  // These starting values are the complete text look: accent ink on nothing. The other looks
  // override only what differs.
  QColor fill = Qt::transparent;
  QColor ink = accent;
  QColor border = Qt::transparent;
  switch (_look) {
    case Look::filled:
      fill = accent;
      ink = p.color(QPalette::HighlightedText);
      break;
    case Look::tonal: {
      fill = accent;
      fill.setAlphaF(0.16);
      ink = p.color(QPalette::ButtonText);
      break;
    }
    case Look::outlined:
      border = p.color(QPalette::Mid);
      break;
    case Look::text:
      break;
  }
  // Comes after the choice of look so that it overrides its colours. Outlined keeps its border,
  // and outlined and text stay without a fill.
  if (!isEnabled()) {
    ink = disabledInk;
    if (_look == Look::filled || _look == Look::tonal) fill = p.color(QPalette::Disabled, QPalette::Button);
  }
  // The colours are written with their alpha, because a plain name() drops it and would turn the
  // transparent fill and border into solid black. On hover a filled button gets a lighter accent;
  // the other looks get the accent at alpha 40 of 255.
  const QString sheet =
      QStringLiteral(
          "QPushButton { border: 1px solid %1; border-radius: 18px; padding: 7px 18px; background: %2; color: %3; }"
          "QPushButton:hover { background: %4; }")
          .arg(border.name(QColor::HexArgb), fill.name(QColor::HexArgb), ink.name(QColor::HexArgb),
               (_look == Look::filled ? accent.lighter(110) : QColor(accent.red(), accent.green(), accent.blue(), 40))
                   .name(QColor::HexArgb));
  if (styleSheet() != sheet) setStyleSheet(sheet);  // setting a sheet sends another change event
  // A disabled button passes the normal text colour, since glyph() fades its disabled pixmap
  // itself and an already dimmed ink would be dimmed twice.
  if (_iconMaker) setIcon(_iconMaker(isEnabled() ? ink : p.color(QPalette::ButtonText)));
}

void StyledButton::setGlyph(Glyph kind) {
  setIconMaker([kind](const QColor& ink) { return glyph(kind, ink); });
}

// The function is kept and called again on each restyle, so whatever it captures must live as long
// as the button. The restyle here makes the icon appear at once.
void StyledButton::setIconMaker(std::function<QIcon(const QColor& ink)> maker) {
  _iconMaker = std::move(maker);
  restyle();
}

// Stacks a header, always visible, over a body that starts hidden. Callers fill the body through
// body(), and the connection at the end ties its visibility to the toggle button.
SettingsCard::SettingsCard(const QString& title, const char* name, QWidget* parent) : ui::Card(parent) {
  setObjectName(QString::fromLatin1(name));
  _header = new QWidget(this);
  _header->setObjectName(QStringLiteral("cardHeader"));
  _header->setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(_header);
  row->setContentsMargins(0, 0, 0, 0);
  _icon = new QLabel(_header);
  _icon->setObjectName(QStringLiteral("cardIcon"));
  _icon->setFixedSize(24, 24);
  _icon->hide();
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _title = new QLabel(title, _header);
  _title->setObjectName(QStringLiteral("cardTitle"));
  QFont bold = _title->font();
  bold.setWeight(QFont::DemiBold);
  _title->setFont(bold);
  _subtitle = new QLabel(_header);
  _subtitle->setObjectName(QStringLiteral("cardSubtitle"));
  _subtitle->setWordWrap(true);
  _subtitle->hide();
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  _toggle = new QToolButton(_header);
  _toggle->setObjectName(QString::fromLatin1(name) + QStringLiteral("Toggle"));
  _toggle->setCheckable(true);
  _toggle->setAutoRaise(true);
  _toggle->setArrowType(Qt::RightArrow);
  _toggle->setToolTip(title);
  _toggle->setAccessibleName(title);
  row->addWidget(_icon);
  // The texts take all the spare width, which keeps the toggle at the far end.
  row->addLayout(texts, 1);
  row->addWidget(_toggle);
  _bodyWidget = new QWidget(this);
  _bodyWidget->setObjectName(QStringLiteral("cardBody"));
  _bodyLayout = new QVBoxLayout(_bodyWidget);
  _bodyLayout->setContentsMargins(0, 8, 0, 0);
  // The toggle starts unchecked and signals only changes, so the folded state, body and arrow
  // alike, has to be set by hand here.
  _bodyWidget->hide();
  contentLayout()->addWidget(_header);
  contentLayout()->addWidget(_bodyWidget);
  // The header is a plain QWidget without a click signal, so its mouse events are caught by a
  // filter.
  _header->installEventFilter(this);
  connect(_toggle, &QToolButton::toggled, this, [this](bool on) {
    _toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    _bodyWidget->setVisible(on);
  });
}

// Setting the state it already has emits nothing; a real change reaches the arrow and the body
// through the toggled connection.
void SettingsCard::setExpanded(bool expanded) { _toggle->setChecked(expanded); }

void SettingsCard::setSubtitle(const QString& subtitle) {
  _subtitle->setText(subtitle);
  // An empty subtitle is hidden so that it takes no line under the title.
  _subtitle->setVisible(!subtitle.isEmpty());
}

void SettingsCard::setLeadingIcon(const QIcon& icon) {
  _icon->setPixmap(icon.pixmap(24, 24));
  _icon->setVisible(!icon.isNull());
}

// A click anywhere on the header folds or unfolds the card.
bool SettingsCard::eventFilter(QObject* watched, QEvent* event) {
  // Clicks on the labels pass up to the header because a plain QLabel ignores them. The toggle
  // button handles its own clicks, so those do not flip the card twice. The type test comes before
  // the cast, which is valid only for mouse events.
  if (watched == _header && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    _toggle->toggle();
    return true;
  }
  return ui::Card::eventFilter(watched, event);
}

// The labels' object names extend the row's: "account" gives "accountTitle" and "accountSubtitle".
InfoRow::InfoRow(const char* name, QWidget* parent, QWidget* trailing) : QWidget(parent) {
  setObjectName(QString::fromLatin1(name));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _title = new QLabel(this);
  _title->setObjectName(QString::fromLatin1(name) + QStringLiteral("Title"));
  _title->setWordWrap(true);
  _subtitle = new QLabel(this);
  _subtitle->setObjectName(QString::fromLatin1(name) + QStringLiteral("Subtitle"));
  _subtitle->setWordWrap(true);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  row->addLayout(texts, 1);
  if (trailing) {
    // The row becomes the parent and so deletes the trailing widget along with itself; the caller
    // must not delete it after the row is gone.
    trailing->setParent(this);
    row->addWidget(trailing, 0, Qt::AlignVCenter);
  }
}

}  // namespace hvl::settings
