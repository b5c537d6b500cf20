// The page scaffolding: rows with and without descriptions, dividers between rows, breakpoints taken
// from the control's size hint, and a row that stacks one pixel below its breakpoint.
#include "window/page_kit.h"

#include "render.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "window/frame.h"
#include "window/main_window.h"

#include <QApplication>
#include <QFrame>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace w = vesk::window;
namespace theme = vesk::surfaces::theme;

namespace {

// Builds pages, cards and rows inside a QStackedWidget that carries the window's style sheet, then
// reads back margins, labels found by object name, accents and layout directions. Host owns the
// root widget, and the stack hangs below it, so pages built into it go when the Host does. The
// tests that measure a ResponsiveStrip first take it out of its page, since its width must then be
// set exactly, and they run the event loop before reading any geometry. A row's breakpoint comes
// from its control's size hint and decides between text beside control and text above control.
struct Host {
  Host() {
    root = std::make_unique<QWidget>();
    root->setStyleSheet(w::window_style());
    auto* layout = new QVBoxLayout(root.get());
    layout->setContentsMargins(0, 0, 0, 0);
    pages = new QStackedWidget();
    layout->addWidget(pages);
  }
  std::unique_ptr<QWidget> root;
  QStackedWidget* pages;
};

// Looks through all descendants, not just direct children, and leaves out the widget passed in. An
// empty list means no such label was built, which several tests rely on.
QList<QLabel*> labels_named(QWidget* in, const QString& name) {
  QList<QLabel*> found;
  for (QLabel* l : in->findChildren<QLabel*>()) {
    if (l->objectName() == name) found << l;
  }
  return found;
}

}  // namespace

TEST(PageKit, PageTitleSubtitleAndInsets) {
  Host h;
  const w::Page with = w::page(h.pages, "General", QStringLiteral("Shortcuts, input and how Vesk starts."));
  const w::Page without = w::page(h.pages, "History", QString());
  ASSERT_EQ(h.pages->count(), 2);
  // The holder around the scroll area leaves room for the title bar at the top and for the resize
  // border at the right, so the scroll bar does not lie under either.
  EXPECT_EQ(h.pages->widget(0)->layout()->contentsMargins(), QMargins(0, w::TITLEBAR_HEIGHT, w::RESIZE_MARGIN, 0));
  EXPECT_EQ(with.scroll->widget()->maximumWidth(), 1280);
  EXPECT_EQ(with.scroll->widget()->objectName(), "root");
  EXPECT_EQ(with.body->contentsMargins(), QMargins(32, 8, 32, 32));
  EXPECT_EQ(labels_named(with.scroll->widget(), "title").size(), 1);
  EXPECT_EQ(labels_named(with.scroll->widget(), "pageSub").size(), 1);
  EXPECT_EQ(labels_named(without.scroll->widget(), "pageSub").size(), 0);  // "" gives no subtitle label
}

TEST(PageKit, RowsKeepAnEmptyDescriptionAndDivideOnlyBetweenRows) {
  Host h;
  const w::Page p = w::page(h.pages, "Rows");
  QVBoxLayout* rows = w::card(p.body, QStringLiteral("Card"));
  // Leaving the description out is not the same as passing an empty one: the first row gets no
  // description label, the second gets a label with empty text.
  QWidget* first = w::row(rows, "No description");
  QWidget* second = w::row(rows, "Empty description", QString());
  QWidget* third = w::row(rows, "Switch", QStringLiteral("With a switch"), w::switch_());
  EXPECT_EQ(labels_named(first, "rowSub").size(), 0);
  EXPECT_EQ(labels_named(second, "rowSub").size(), 1);
  EXPECT_EQ(labels_named(second, "rowSub").front()->text(), "");
  int dividers = 0;
  bool divider_first = false;
  for (int i = 0; i < rows->count(); ++i) {
    // An item that holds a layout or a spacer has no widget. The cast then gives null and the item
    // is not counted.
    auto* frame = qobject_cast<QFrame*>(rows->itemAt(i)->widget());
    if (frame && frame->objectName() == "divider") {
      ++dividers;
      if (i == 0) divider_first = true;
    }
  }
  // Three rows have two gaps between them, so two dividers, and none stands before the first row.
  EXPECT_EQ(dividers, 2);
  EXPECT_FALSE(divider_first);
  // A switch without a name takes the row's title; the row stands in a responsive strip.
  auto* toggle = third->findChild<theme::GlassSwitch*>();
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->accessibleName(), "Switch");
  EXPECT_NE(qobject_cast<w::ResponsiveStrip*>(third), nullptr);
  // Key caps joined by "+".
  QWidget* caps = w::keys({"Right Alt", "Right Ctrl"});
  EXPECT_EQ(labels_named(caps, "chordKey").size(), 2);
  EXPECT_EQ(labels_named(caps, "muted").front()->text(), "+");
  // The caps were given no parent, so nothing else would free them.
  delete caps;
}

TEST(PageKit, BreakpointsFromTheControlsSizeHint) {
  // Reports a chosen width as its size hint, so the breakpoint sums below do not depend on fonts
  // or style.
  struct Hinted : QWidget {
    explicit Hinted(int width) : width_(width) {}
    QSize sizeHint() const override { return {width_, 30}; }
    int width_;
  };
  auto* toggle = w::switch_();
  EXPECT_EQ(toggle->sizeHint().width(), 42);
  // 260 for the text plus the switch's 42 makes 302, which is raised to the floor of 360.
  EXPECT_EQ(w::row_breakpoint(toggle), 360);
  Hinted combo_wide(220);
  // 260 + 220 = 480, above the floor and therefore used as it is.
  EXPECT_EQ(w::row_breakpoint(&combo_wide), 480);
  Hinted narrow(99);
  // 99 and 101 stand on either side of the floor: 260 + 99 = 359 is raised to 360, while 260 + 101
  // = 361 stays.
  EXPECT_EQ(w::row_breakpoint(&narrow), 360);
  Hinted exact(101);
  EXPECT_EQ(w::row_breakpoint(&exact), 361);
  delete toggle;
}

TEST(PageKit, ARowStacksBelowItsBreakpointAndStandsSideBySideFromIt) {
  Host h;
  const w::Page p = w::page(h.pages, "Rows");
  QVBoxLayout* rows = w::card(p.body);
  auto* box = w::combo();
  box->addItem("Follow the keyboard language");
  // The fixed width and the size hint play different parts here: the breakpoint below follows the
  // hint, while the strip's minimum at the end of the test follows the 290.
  box->setFixedWidth(290);
  auto* strip = qobject_cast<w::ResponsiveStrip*>(
      w::row(rows, "Language", QStringLiteral("Captured when you start. Any Windows keyboard language works, or force one."), box));
  ASSERT_NE(strip, nullptr);
  const int breakpoint = strip->breakpoint();
  EXPECT_EQ(breakpoint, 260 + box->sizeHint().width());

  QWidget frame;
  frame.setStyleSheet(w::window_style());
  auto* layout = new QVBoxLayout(&frame);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* panel = new theme::SurfacePanel();
  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(0, 0, 0, 0);
  // Out of the page, neither the page's insets nor its maximum width has a say. The new layouts
  // have no margins, so the strip becomes exactly as wide as the frame.
  strip->setParent(nullptr);
  inner->addWidget(strip);
  layout->addWidget(panel);
  layout->addStretch();

  // The two widths differ by one pixel, so this pins which side of the comparison the breakpoint
  // itself belongs to: at the breakpoint the row already stands side by side.
  for (int width : {breakpoint - 1, breakpoint}) {
    frame.resize(width, 220);
    frame.show();
    // Resizing takes effect on the children through events, so they must be handled before
    // positions are read.
    QApplication::processEvents();
    const bool side = width >= breakpoint;
    EXPECT_EQ(strip->width(), width);
    EXPECT_EQ(strip->box()->direction(), side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom) << width;
    EXPECT_EQ(strip->box()->spacing(), side ? 24 : 10) << width;
    if (side) {
      EXPECT_GT(box->x(), 0);
      // Side by side, the control is centred in the strip's height less 14 px at the top and at
      // the bottom.
      EXPECT_EQ(box->geometry().center().y(), strip->contentsRect().adjusted(0, 14, 0, -14).center().y());
    } else {
      EXPECT_EQ(box->x(), 0);  // under the text, at the left
      EXPECT_GT(box->y(), 30);
    }
    EXPECT_TRUE(frame.grab().toImage().save(vesk::test::window_artefact(QStringLiteral("row_%1_at_%2px.png")
                                                                             .arg(side ? "side_by_side" : "stacked")
                                                                             .arg(width))));
  }
  // The strip can shrink to its widest single widget.
  EXPECT_EQ(strip->minimumSizeHint().width(), 290);
}

// Measuring a control shapes all its texts, so building a row measures nothing: the breakpoint is
// taken when the strip is first laid out or asked for it, and it is the same breakpoint.
TEST(PageKit, ARowMeasuresItsControlOnlyOnceItIsLaidOut) {
  // Counts how often its size hint is asked for. The counter is mutable because sizeHint() is
  // const.
  struct Counted : QWidget {
    QSize sizeHint() const override {
      ++asked;
      return {220, 30};
    }
    mutable int asked = 0;
  };
  struct Case {
    const char* name;
    int width;  // the strip laid out this wide; 0: only asked for its breakpoint
    bool side;
  };
  // The hint of 220 puts the breakpoint at 260 + 220 = 480, so 479 must stack and 480 must not.
  const Case cases[] = {
      {"asked", 0, false},
      {"narrower than any breakpoint", 359, false},
      {"wide, below the breakpoint", 479, false},
      {"at the breakpoint", 480, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    const w::Page p = w::page(h.pages, "Rows");
    auto* control = new Counted();
    control->setMinimumSize(220, 30);
    auto* strip = qobject_cast<w::ResponsiveStrip*>(w::row(w::card(p.body), "Title", std::nullopt, control));
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(control->asked, 0);  // building the row measures nothing
    if (c.width == 0) {
      EXPECT_EQ(strip->breakpoint(), 480);
    } else {
      strip->setParent(nullptr);
      // Lets the strip go through show and layout without a window appearing on the screen.
      strip->setAttribute(Qt::WA_DontShowOnScreen);
      strip->resize(c.width, 120);
      strip->show();
      QApplication::processEvents();
      EXPECT_EQ(strip->width(), c.width);
    }
    if (c.width != 0) {
      EXPECT_EQ(strip->box()->direction(), c.side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    }
    EXPECT_EQ(strip->breakpoint(), 480);  // measured now at the latest, with the control's own hint
    // A strip taken out of its page has no parent and is deleted here together with its control.
    // In the first case it still belongs to the page, and the Host frees it.
    if (c.width != 0) delete strip;
  }
}

TEST(PageKit, PageAccentsGoToSwitchesWithoutOne) {
  Host h;
  const w::Page general = w::page(h.pages, "General");
  auto* plain = w::switch_();
  general.body->addWidget(plain);
  const w::Page dictation = w::page(h.pages, "Dictation");
  auto* gold = w::switch_();
  gold->set_accent(theme::GOLD);
  auto* page_accent = w::switch_();
  dictation.body->addWidget(gold);
  dictation.body->addWidget(page_accent);
  // The accents are matched to pages by position. The first page is given none and its switch
  // stays cyan; the second gives violet to the switch without an accent and leaves the gold one
  // alone.
  w::apply_page_accents(h.pages, {QString(), theme::VIOLET});
  EXPECT_EQ(plain->accent(), theme::CYAN);
  EXPECT_EQ(gold->accent(), theme::GOLD);
  EXPECT_EQ(page_accent->accent(), theme::VIOLET);
}
