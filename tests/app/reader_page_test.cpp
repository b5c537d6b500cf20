// The running program's Screen reader page: the window the program builds carries the reader's own
// voice chooser, which saves the owner's choice and hands a preview request out through the view.
#include "app/views_window.h"

#include "reader/ui/voice_picker.h"
#include "records/stats.h"
#include "records/storage.h"
#include "records/usage.h"
#include "support/temp_dir.h"
#include "surfaces/render.h"
#include "window/main_window.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Looks for the main window among the application's top-level widgets, because the factory returns
// only a WindowView, and gives null when there is none. The one test builds the window from seeded
// settings, then reaches the chooser through it. A preview click has to come out as the view's
// signal, while a choice has to land in the same Settings object the test still holds. The picture
// is drawn last, from the state those steps left.
vesk::window::MainWindow* main_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* main = qobject_cast<vesk::window::MainWindow*>(w)) return main;
  }
  return nullptr;
}

}  // namespace

TEST(ReaderPage, TheProgramsWindowChoosesVoicesWithTheReadersOwnChooser) {
  // Declared first, so destroyed last: the data folder, settings and history all outlive the view
  // built on them.
  vesk::test::TempDataDir data;
  vesk::records::Settings settings;
  settings.reader_voice = "Charon";
  settings.preview_language = "fr-FR";
  vesk::records::History history;
  std::unique_ptr<vesk::app::WindowView> view(vesk::app::make_main_window(settings, history, nullptr, nullptr, nullptr, nullptr));
  vesk::window::MainWindow* w = main_window();
  ASSERT_NE(w, nullptr);

  auto* picker = qobject_cast<vesk::reader::ui::VoicePicker*>(w->reader_voice_picker);
  // The cast gives null for a widget of another type, and the assertion stops the test before the
  // picker is used.
  ASSERT_NE(picker, nullptr) << "not the plain stand-in";
  EXPECT_EQ(picker->selected_voice(), "Charon");
  EXPECT_EQ(picker->preview_language(), "fr-FR");

  QSignalSpy previews(view.get(), &vesk::app::WindowView::voice_preview_requested);
  picker->card("Charon")->preview_button->click();
  ASSERT_EQ(previews.count(), 1);
  EXPECT_EQ(previews[0][0].toString(), "Charon");
  EXPECT_EQ(previews[0][1].toString(), "fr-FR");
  picker->toggle_expanded();
  picker->card("Puck")->choose();
  EXPECT_EQ(settings.reader_voice, "Puck") << "the page saves the choice";
  picker->toggle_expanded();
  picker->set_preview_state("Puck", "playing");

  w->resize(1280, 900);
  w->navigate(static_cast<int>(vesk::window::PAGES.indexOf("Screen reader")));
  w->show();
  QApplication::processEvents();
  // With the window at 1280 by 900 the image has 1920 by 1350 pixels; the ratio set next lets the
  // window paint in its logical coordinates.
  QImage image(w->size() * 1.5, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(1.5);
  image.fill(Qt::black);
  w->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  EXPECT_TRUE(vesk::test::save_render(image, "screen reader page with the voice chooser"));
  w->hide();
}
