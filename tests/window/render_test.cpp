// Pictures of the main window at its minimum, normal and full-HD sizes, signed out and in, ready or
// not, and with the rail card in its states. Each is saved under artefacts/window and looked at.
#include "window_fixture.h"

#include "render.h"
#include "window/status_card.h"

#include <QPushButton>
#include <QStackedWidget>

using vesk::test::save_grab;
using vesk::test::WindowTest;
using vesk::window::MainWindow;

namespace {

void settle(MainWindow& w, QSize size) {
  w.resize(size);
  w.show();
  QApplication::processEvents();
  w.status_card->settle();
  QApplication::processEvents();
}

}  // namespace

TEST_F(WindowTest, RendersSignedOutAndNotReady) {
  microphone_names = {"Desk Mic"};
  MainWindow& w = make();
  for (QSize size : {QSize(860, 650), QSize(1080, 780), QSize(1920, 1040)}) {
    settle(w, size);
    EXPECT_TRUE(save_grab(&w, QStringLiteral("main_signed_out_%1x%2").arg(size.width()).arg(size.height())));
  }
}

TEST_F(WindowTest, RendersSignedInReadyWithCardStates) {
  MainWindow& w = make();
  w.show_account(QStringLiteral("ada@example.com"));
  w.refresh_ready(true);
  w.show_update(vesk::window::product_copy::update_downloading(42));
  settle(w, QSize(1080, 780));
  EXPECT_TRUE(save_grab(&w, "main_signed_in_ready_1080x780"));

  w.copy_last->setEnabled(true);
  w.set_last_text(QStringLiteral("please send the quarterly figures to the finance team before Friday afternoon so we can"));
  settle(w, QSize(1080, 780));
  EXPECT_TRUE(save_grab(&w, "main_card_last_dictation"));

  w.message->setText(QStringLiteral("Imported 3 names."));
  settle(w, QSize(1080, 780));
  EXPECT_TRUE(save_grab(w.rail, "rail_card_message"));

  w.message->setText(QStringLiteral("Stopped: the microphone went quiet. Your words are ready to copy."));
  w.hold_status();
  w.show_progress(QStringLiteral("Listening\u2026"));
  settle(w, QSize(1080, 780));
  EXPECT_TRUE(save_grab(w.rail, "rail_card_held"));
  settle(w, QSize(1920, 1040));
  EXPECT_TRUE(save_grab(&w, "main_signed_in_held_1920x1040"));
}
