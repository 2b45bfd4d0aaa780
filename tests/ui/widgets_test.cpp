/*
 * Exercises five small Qt widgets by mixing synthetic mouse and wheel events with direct calls,
 * then reading their public state back. Where a change signal matters, a QSignalSpy is attached
 * before the first change, so its count covers the whole test. The tests share no state.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "app/ui/card.h"
#include "app/ui/chip.h"
#include "app/ui/collapsible_section.h"
#include "app/ui/segmented_control.h"
#include "app/ui/zoom_view.h"

namespace hvl::ui {
namespace {

TEST(CollapsibleSection, HeaderFoldsAndUnfoldsTheContent) {
  CollapsibleSection section("Traits");
  section.contentLayout()->addWidget(new QLabel("inside"));
  section.show();
  QSignalSpy spy(&section, &CollapsibleSection::expandedChanged);
  EXPECT_FALSE(section.isExpanded());
  EXPECT_FALSE(section.content()->isVisible());
  QTest::mouseClick(section.header(), Qt::LeftButton);
  EXPECT_TRUE(section.isExpanded());
  EXPECT_TRUE(section.content()->isVisible());
  section.setExpanded(false);
  EXPECT_FALSE(section.content()->isVisible());
  // The header click and the setter each emit once: true for opening, then false for closing.
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy[0][0].toBool(), true);
  EXPECT_EQ(spy[1][0].toBool(), false);
}

TEST(SegmentedControl, SelectsExactlyOneSegmentByKey) {
  SegmentedControl control({{"system", "System"}, {"light", "Light"}, {"dark", "Dark"}});
  control.show();
  QSignalSpy spy(&control, &SegmentedControl::currentChanged);
  EXPECT_EQ(control.current(), "");
  control.setCurrent("light");
  EXPECT_EQ(control.current(), "light");
  QTest::mouseClick(control.findChild<QToolButton*>("segment_dark"), Qt::LeftButton);
  EXPECT_EQ(control.current(), "dark");
  EXPECT_FALSE(control.segment("light")->isChecked());
  // An unknown key leaves the selection alone and emits nothing, so the spy still holds just light
  // and dark.
  control.setCurrent("unknown");
  EXPECT_EQ(control.current(), "dark");
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy[1][0].toString(), "dark");
}

TEST(Chip, TogglesWhenSelectable) {
  Chip filter("Evergreen");
  // The third argument turns selection off, so the same click leaves this chip unchecked.
  Chip label("Plant", nullptr, false);
  QTest::mouseClick(&filter, Qt::LeftButton);
  QTest::mouseClick(&label, Qt::LeftButton);
  EXPECT_TRUE(filter.isChecked());
  EXPECT_FALSE(label.isChecked());
  EXPECT_FALSE(filter.autoDefault());
}

TEST(ZoomView, ZoomsBetweenTheFittedViewAndItsLimit) {
  ZoomView view;
  view.resize(200, 100);
  QImage image(400, 400, QImage::Format_RGB32);
  image.fill(Qt::darkGreen);
  view.setImage(image);
  view.show();
  // Zoom is relative to the fitted view: 1.0 means fitted, whatever the pixel scale in the
  // transform.
  EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
  // Fitted: the whole image fits the viewport (400 px into 100 px).
  EXPECT_NEAR(view.transform().m11(), view.viewport()->height() / 400.0, 1e-9);

  QPointF centre(100, 50);
  // An angle delta of 120 is one notch of a common wheel, which here takes the zoom from 1.0 to
  // 1.25.
  QWheelEvent in(centre, view.mapToGlobal(centre.toPoint()), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(view.viewport(), &in);
  EXPECT_DOUBLE_EQ(view.zoom(), 1.25);
  // Both ends clamp: 50 stops at maxZoom and 0.1 at 1.0, so setZoom cannot go below the fitted
  // view.
  view.setZoom(50);
  EXPECT_DOUBLE_EQ(view.zoom(), ZoomView::maxZoom);
  view.setZoom(0.1);
  EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
  view.setZoom(3);
  QTest::mouseDClick(view.viewport(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
}

TEST(Card, LaysOutItsContent) {
  Card card;
  card.contentLayout()->addWidget(new QLabel("Latin name"));
  card.show();
  EXPECT_EQ(card.contentLayout()->count(), 1);
  EXPECT_GT(card.sizeHint().height(), 0);
}

}  // namespace
}  // namespace hvl::ui
