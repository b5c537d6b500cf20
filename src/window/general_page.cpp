// The General page: the update row, the sign-in and account card, the tour, the dictation shortcut,
// the microphone, the dictation language, launch at login and cue sounds.

#include "records/languages.h"
#include "records/storage.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "window/guard.h"
#include "window/main_window.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vesk::window {

namespace theme = surfaces::theme;

namespace {

// Looks an item up by its stored data, not its caption. findData gives -1 for a value the list
// does not hold, and the box then falls back to its first item, so the order in which a list is
// filled decides its default.
void select_value(theme::GlassCombo* box, const QString& value) {
  const int at = box->findData(value);
  box->setCurrentIndex(at >= 0 ? at : 0);
}

}  // namespace

void MainWindow::build_general() {
  const Page general = page(QStringLiteral("General"), QStringLiteral("Shortcuts, input and how Vesk starts."));
  settings_scroll = general.scroll;
  QVBoxLayout* body = general.body;
  // Shared by the controls below. It captures only `this`, so the copy held by each connection
  // stays valid after build_general returns.
  auto save = [this] { guarded([&] { save_settings(); }); };

  update_row = new theme::SurfacePanel();
  auto* update_line = new QHBoxLayout(update_row);
  update_line->setContentsMargins(20, 16, 20, 16);
  auto* update_text = new QVBoxLayout();
  update_title = label({}, QStringLiteral("rowTitle"), true);
  // Both texts come from show_update's caller; plain text keeps Qt from reading markup in them.
  update_title->setTextFormat(Qt::PlainText);
  update_detail = label({}, QStringLiteral("muted"), true);
  update_detail->setTextFormat(Qt::PlainText);
  update_text->addWidget(update_title);
  update_text->addWidget(update_detail);
  update_line->addLayout(update_text, 1);
  update_button = new QPushButton(QStringLiteral("Update"));
  update_button->setObjectName(QStringLiteral("small"));
  // One connection serves whatever caption show_update puts on the button, and the click itself
  // does not say which one is showing.
  connect(update_button, &QPushButton::clicked, this, &MainWindow::update_requested);
  update_line->addWidget(update_button);
  // Hidden explicitly, so showing the window does not reveal the row and the layout keeps no space
  // for it until show_update runs.
  update_row->hide();
  body->addWidget(update_row);

  build_sign_in(body);

  QVBoxLayout* started = card(body, QStringLiteral("Getting started"));
  tour_button = new QPushButton(QStringLiteral("Take the tour"));
  tour_button->setObjectName(QStringLiteral("small"));
  tour_button->setAccessibleName(QStringLiteral("Take the tour"));
  connect(tour_button, &QPushButton::clicked, this, &MainWindow::tour_requested);
  row(started, QStringLiteral("Take the tour"),
      QStringLiteral("A short walk through dictation, translation, Polish and the screen reader, using the real app."),
      tour_button);

  QVBoxLayout* shortcuts = card(body, QStringLiteral("Shortcuts"));
  shortcut = combo();
  shortcut->setFixedWidth(290);
  shortcut->setAccessibleName(QStringLiteral("Dictation shortcut"));
  // The second argument is the value compared with settings_.shortcut. Captions can be reworded
  // freely, but a changed value would no longer match settings saved with the old one.
  shortcut->addItem(QStringLiteral("Right Ctrl \u00B7 tap to start and finish"), QStringLiteral("right_ctrl"));
  shortcut->addItem(QStringLiteral("F8 \u00B7 tap to start and finish"), QStringLiteral("f8"));
  shortcut->addItem(QStringLiteral("Ctrl + Space \u00B7 start and finish"), QStringLiteral("ctrl_space"));
  select_value(shortcut, settings_.shortcut);
  // Connected only after filling and selecting. The first addItem moves an empty box from index -1
  // to 0, and select_value may move it again; with the handler already attached, both would save
  // while the page is still being built.
  connect(shortcut, &QComboBox::currentIndexChanged, this, save);
  row(shortcuts, QStringLiteral("Dictation"), QStringLiteral("Tap to start, tap again to finish. Escape cancels."), shortcut);
  row(shortcuts, QStringLiteral("Screen reader"),
      QStringLiteral("Opens the picker. During reading, the same chord pauses or resumes."),
      keys({QStringLiteral("Right Alt"), QStringLiteral("Right Ctrl")}));

  QVBoxLayout* input = card(body, QStringLiteral("Input"));
  microphone = combo();
  microphone->setFixedWidth(290);
  microphone->setAccessibleName(QStringLiteral("Microphone"));
  // Filled before its handler is connected, so the first fill never saves.
  refresh_microphones();
  connect(microphone, &QComboBox::currentIndexChanged, this, save);
  row(input, QStringLiteral("Microphone"), std::nullopt, microphone);
  language = combo();
  language->setFixedWidth(290);
  language->setAccessibleName(QStringLiteral("Dictation language"));
  // "auto" has to stay the first item, because select_value falls back to index 0 when a
  // normalized code is not among the choices.
  language->addItem(QStringLiteral("Follow the keyboard language"), QStringLiteral("auto"));
  for (const auto& [code, text] : records::languages::choices()) language->addItem(text, code);
  // A stored language that normalize rejects is shown as "auto".
  select_value(language, records::languages::normalize(settings_.language).value_or(QStringLiteral("auto")));
  connect(language, &QComboBox::currentIndexChanged, this, save);
  row(input, QStringLiteral("Language"),
      QStringLiteral("Captured when you start. Any Windows keyboard language works, or force one."), language);

  QVBoxLayout* system = card(body, QStringLiteral("System"));
  launch_at_login = switch_();
  // Set before connecting, as with the boxes above, so restoring a saved state does not count as a
  // change by the user.
  launch_at_login->setChecked(settings_.launch_at_login);
  connect(launch_at_login, &QCheckBox::toggled, this, save);
  row(system, QStringLiteral("Launch Vesk at login"), QStringLiteral("Starts hidden in the tray."), launch_at_login);
  sounds = switch_();
  sounds->setChecked(settings_.sounds);
  connect(sounds, &QCheckBox::toggled, this, save);
  row(system, QStringLiteral("Dictation sounds"), QStringLiteral("A short cue when dictation starts and finishes."), sounds);

  body->addStretch();
}

// Fills and reveals the row made by build_general, which must have run first because the pointers
// are used unchecked. It can be called again for each new state; an empty detail hides the second
// line instead of leaving a blank one.
void MainWindow::show_update(const QString& title, const QString& detail, const QString& button) {
  update_title->setText(title);
  update_detail->setText(detail);
  update_detail->setVisible(!detail.isEmpty());
  update_button->setText(button);
  // The captions are matched literally. If a caller rewords one of these two, the comparison must
  // change with it, or the accessible name falls back to the bare caption.
  if (button == QStringLiteral("Cancel download")) {
    update_button->setAccessibleName(QStringLiteral("Cancel update download"));
  } else if (button == QStringLiteral("Open website")) {
    update_button->setAccessibleName(QStringLiteral("Open Vesk website"));
  } else {
    update_button->setAccessibleName(button);
  }
  update_row->show();
}

}  // namespace vesk::window
