#pragma once
// A main window with every record the pages use: statistics on a manual clock, a word list, the
// per-app memory, a simulated clipboard, a spell checker that counts its questions and a shell that
// records what it was handed.

#include "platform/os/installed.h"
#include "platform/sim/clipboard.h"
#include "records/app_memory.h"
#include "records/stats.h"
#include "render.h"
#include "text/vocabulary.h"
#include "window_fixture.h"

#include <QScrollArea>
#include <QStackedWidget>
#include <QUrl>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace vesk::test {

class PagesTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    clipboard = std::make_shared<sim::SimClipboard>();
    os::install<os::Clipboard>(clipboard);
    clock->set_wall(static_cast<double>(QDateTime(QDate(2026, 12, 15), QTime(9, 30)).toSecsSinceEpoch()));
  }
  void TearDown() override {
    window.reset();
    os::install<os::Clipboard>(nullptr);
    WindowTest::TearDown();
  }

  window::WindowServices page_services() {
    window::WindowServices s = services();
    s.pages.is_real = [this](const QString& text) -> std::optional<bool> {
      ++spell_calls[text];
      if (real.count(text) > 0) return true;
      if (unknown.count(text) > 0) return std::nullopt;
      return false;
    };
    s.pages.open_folder = [this](const QUrl& url) {
      opened << url;
      return true;
    };
    return s;
  }

  window::MainWindow& make_full(bool with_stats = true, bool with_words = true, bool with_apps = true) {
    window.reset();
    if (with_stats && !stats) stats = std::make_unique<records::Stats>(data.file("stats.json"), clock);
    if (with_words && !vocabulary) vocabulary = std::make_unique<text::vocabulary::Vocabulary>(data.file("vocabulary.json"), clock);
    if (with_apps && !apps) apps = std::make_unique<records::AppMemory>(data.file("apps.json"), clock);
    window = std::make_unique<window::MainWindow>(settings, history, with_stats ? stats.get() : nullptr, nullptr,
                                                  with_words ? vocabulary.get() : nullptr, with_apps ? apps.get() : nullptr,
                                                  page_services());
    return *window;
  }

  // The page's scroll area (the page holder's only scroll area child).
  QScrollArea* scroll_of(const QString& title) {
    const int index = static_cast<int>(window::PAGES.indexOf(title));
    return window->pages->widget(index)->findChild<QScrollArea*>();
  }

  // Shows the window at a width, on a page, and saves it as <name>.png.
  bool render_page(const QString& title, int width, const QString& name, int height = 900) {
    window->resize(width, height);
    window->show();
    window->navigate(title);
    settle();
    return save_grab(window.get(), name);
  }

  // Runs the event loop until the window's layout has settled: three rounds in a row that move or
  // resize no widget, within a bound. Nested layouts that follow their own contents (a wrapped line
  // that sets a neighbour's spacing) pass a change up one level a round, and a round can carry
  // only new size hints, so one quiet round is not yet the end.
  void settle() {
    const auto geometries = [this] {
      std::vector<QRect> all{window->geometry()};
      for (const QWidget* w : window->findChildren<QWidget*>()) all.push_back(w->geometry());
      return all;
    };
    QApplication::processEvents();
    auto before = geometries();
    int quiet = 0;
    for (int round = 0; round < 60; ++round) {
      QApplication::processEvents();
      auto after = geometries();
      quiet = after == before ? quiet + 1 : 0;
      if (quiet == 3) return;
      before = std::move(after);
    }
    ADD_FAILURE() << "the window's layout did not settle";
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<sim::SimClipboard> clipboard;
  std::unique_ptr<records::Stats> stats;
  std::unique_ptr<text::vocabulary::Vocabulary> vocabulary;
  std::unique_ptr<records::AppMemory> apps;
  std::map<QString, int> spell_calls;
  std::set<QString> real;
  std::set<QString> unknown;
  QList<QUrl> opened;
};

}  // namespace vesk::test
