// The settings pages after General: Dictation (with the Polish card and the per-app rules), Screen
// reader, Appearance, Privacy & usage, Assistant and Words; the one save of every page control; the
// plain voice chooser used until the reader's own is given.

#include "core/features.h"
#include "core/log.h"
#include "core/threads.h"
#include "platform/placement.h"
#include "records/app_memory.h"
#include "records/languages.h"
#include "records/storage.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "text/polish_styles.h"
#include "text/vocabulary.h"
#include "vesk/build_config.h"
#include "window/guard.h"
#include "window/main_window.h"
#include "window/pages.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace vesk::window {

namespace theme = surfaces::theme;
namespace polish = text::polish;

namespace {

QPushButton* small_button(const QString& text, const QString& accessible = {}) {
  auto* b = new QPushButton(text);
  b->setObjectName(QStringLiteral("small"));
  b->setAccessibleName(accessible.isEmpty() ? text : accessible);
  return b;
}

theme::GlassSwitch* stored_switch(bool on, const QString& accessible = {}) {
  auto* s = switch_();
  s->setChecked(on);
  if (!accessible.isEmpty()) s->setAccessibleName(accessible);
  return s;
}

void select_data(QComboBox* box, const QVariant& value) {
  const int at = box->findData(value);
  box->setCurrentIndex(at >= 0 ? at : 0);
}

// Adds an entry for a stored value no entry holds, in value order, so that a save of another setting
// stores the value again rather than the first entry's.
void keep_stored(QComboBox* box, int value, const QString& text) {
  if (box->findData(value) >= 0) return;
  int at = 0;
  while (at < box->count() && box->itemData(at).toInt() < value) ++at;
  box->insertItem(at, text, value);
}

QString length_text(int seconds) {
  if (seconds % 60 == 0) {
    const int minutes = seconds / 60;
    return minutes == 1 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(minutes);
  }
  return seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
}

QString speed_text(double speed) {
  return QString::number(speed, 'g', QLocale::FloatingPointShortest) + QStringLiteral("\u00D7");
}

// The description label of a row made by `row`.
QLabel* description_of(QWidget* made) {
  for (QLabel* l : made->findChildren<QLabel*>()) {
    if (l->objectName() == QStringLiteral("rowSub")) return l;
  }
  return nullptr;
}

QString website_domain() {
  const QUrl url(QString::fromUtf8(build::WEBSITE_URL));
  return url.host().isEmpty() ? QString::fromUtf8(build::WEBSITE_URL) : url.host();
}

}  // namespace

// ---------------------------------------------------------------- plain voice chooser

BasicVoiceChooser::BasicVoiceChooser(const QString& voice, const QString& language, QWidget* parent)
    : VoiceChooser(parent) {
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(10);
  voices = combo();
  voices->setAccessibleName(QStringLiteral("Reader voice"));
  voices->setFixedWidth(160);
  for (const QString& name : records::READER_VOICES) voices->addItem(name, name);
  select_data(voices, records::READER_VOICES.contains(voice) ? voice : QStringLiteral("Kore"));
  languages = combo();
  languages->setAccessibleName(QStringLiteral("Preview language"));
  languages->setFixedWidth(240);
  languages->addItem(QStringLiteral("Your keyboard language"), QStringLiteral("auto"));
  for (const auto& [code, text] : records::languages::choices()) languages->addItem(text, code);
  select_data(languages, language);
  preview = new QPushButton(QStringLiteral("Preview"));
  preview->setObjectName(QStringLiteral("small"));
  preview->setAccessibleName(QStringLiteral("Preview the voice"));
  line->addWidget(voices);
  line->addWidget(languages);
  line->addWidget(preview);
  line->addStretch();
  connect(voices, &QComboBox::currentIndexChanged, this, [this] { emit voice_selected(selected_voice()); });
  connect(languages, &QComboBox::currentIndexChanged, this,
          [this] { emit preview_language_changed(preview_language()); });
  connect(preview, &QPushButton::clicked, this,
          [this] { emit preview_requested(selected_voice(), preview_language()); });
}

QString BasicVoiceChooser::selected_voice() const { return voices->currentData().toString(); }
QString BasicVoiceChooser::preview_language() const { return languages->currentData().toString(); }
void BasicVoiceChooser::set_preview_enabled(bool enabled) { preview->setEnabled(enabled); }
bool BasicVoiceChooser::preview_enabled() const { return preview->isEnabled(); }
void BasicVoiceChooser::set_preview_state(const QString& voice, const QString& state) { states_[voice] = state; }

// ---------------------------------------------------------------- Dictation

void MainWindow::build_dictation() {
  const Page dictation = page(QStringLiteral("Dictation"), QStringLiteral("What happens to your words once you finish."));
  QVBoxLayout* body = dictation.body;
  auto save = [this] { guarded([&] { save_settings(); }); };

  body->addSpacing(6);
  body->addWidget(label(QStringLiteral("Your words"), QStringLiteral("sectionTitle")));
  words = new ModeTiles(settings_.cleanup_mode);
  words->setAccessibleName(QStringLiteral("Your words"));
  connect(words, &ModeTiles::chosen, this, save);
  body->addWidget(words);

  QVBoxLayout* layout_card = card(body, QStringLiteral("Layout"));
  format_prose = stored_switch(settings_.format_prose);
  connect(format_prose, &QCheckBox::toggled, this, save);
  row(layout_card, QStringLiteral("Paragraphs and lists"), LAYOUT_SENTENCE, format_prose);

  build_polish_card(body);

  QVBoxLayout* during = card(body, QStringLiteral("While dictating"));
  live_transcript = stored_switch(settings_.show_live_transcript, QStringLiteral("Show text while speaking"));
  connect(live_transcript, &QCheckBox::toggled, this, save);
  row(during, QStringLiteral("Show text while speaking"),
      QStringLiteral("Keep live words above the popup. Off hides captions; your words are still written when you finish."),
      live_transcript);
  max_length = combo();
  max_length->setFixedWidth(160);
  max_length->setAccessibleName(QStringLiteral("Maximum dictation length"));
  for (const auto& [seconds, text] : MAX_LENGTHS) max_length->addItem(text, seconds);
  if (settings_.max_seconds > 0) keep_stored(max_length, settings_.max_seconds, length_text(settings_.max_seconds));
  select_data(max_length, settings_.max_seconds);
  connect(max_length, &QComboBox::currentIndexChanged, this, save);
  row(during, QStringLiteral("Maximum dictation length"), QStringLiteral("Vesk finishes on its own after this."), max_length);
  keep_clipboard = stored_switch(settings_.keep_clipboard);
  connect(keep_clipboard, &QCheckBox::toggled, this, save);
  row(during, QStringLiteral("Leave dictated text on the clipboard"), QStringLiteral("Off restores whatever you had copied before."),
      keep_clipboard);

  body->addSpacing(6);
  auto* per_app = new QHBoxLayout();
  per_app->addWidget(label(QStringLiteral("Per app"), QStringLiteral("sectionTitle")), 1);
  remember_app = small_button(QStringLiteral("Remember for this app"));
  remember_app->setEnabled(!last_app_.isEmpty());
  connect(remember_app, &QPushButton::clicked, this, [this] { guarded([&] { remember_current_app(); }); });
  per_app->addWidget(remember_app);
  body->addLayout(per_app);
  apps_rows = card(body);
  body->addStretch();
  refresh_apps();
}

void MainWindow::build_polish_card(QVBoxLayout* body) {
  auto save = [this] { guarded([&] { save_settings(); }); };
  body->addSpacing(6);
  auto* heading = new QHBoxLayout();
  heading->addWidget(label(QStringLiteral("Polish"), QStringLiteral("sectionTitle")), 1);
  body->addLayout(heading);
  QVBoxLayout* rows = card(body);
  polish_first = new QWidget();
  auto* first = new QVBoxLayout(polish_first);
  first->setContentsMargins(0, 0, 0, 0);
  first->setSpacing(0);
  polish_rest = new QWidget();
  auto* rest = new QVBoxLayout(polish_rest);
  rest->setContentsMargins(0, 0, 0, 0);
  rest->setSpacing(0);
  rows->addWidget(polish_first);
  rows->addWidget(polish_rest);

  polish_button_switch = stored_switch(settings_.polish_button);
  polish_button_switch->set_accent(QString(theme::GOLD));
  connect(polish_button_switch, &QCheckBox::toggled, this, save);
  row(first, QStringLiteral("Polish button on the popup"),
      QStringLiteral("Rewrite one dictation in another tone when you ask. Your original is one click away after it is placed."),
      polish_button_switch);

  rest->addWidget(divider());
  polish_suggest = stored_switch(settings_.polish_suggest);
  polish_suggest->set_accent(QString(theme::GOLD));
  connect(polish_suggest, &QCheckBox::toggled, this, save);
  row(rest, QStringLiteral("Suggest a style for each app"),
      QStringLiteral("Email apps suggest Formal, chat apps Friendly. A suggestion is only highlighted; nothing is rewritten "
                     "unless you pick it."),
      polish_suggest);
  rest->addWidget(divider());
  auto* styles = new QWidget();
  auto* grid = new QGridLayout(styles);
  grid->setContentsMargins(0, 14, 0, 14);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  grid->addWidget(label(QStringLiteral("Styles"), QStringLiteral("rowSub")), 0, 0, 1, 2);
  style_tiles.clear();
  const QStringList& styles_list = polish::STYLES();
  for (int i = 0; i < styles_list.size(); ++i) {
    const QString& style = styles_list[i];
    QString accent = QString(theme::CYAN);
    for (const auto& [name, token] : STYLE_ACCENTS) {
      if (name == style) accent = token;
    }
    const QColor c(accent);
    auto* tile = new QFrame();
    tile->setObjectName(QStringLiteral("styleTile"));
    tile->setProperty("accent", accent);
    tile->setStyleSheet(QStringLiteral("QFrame#styleTile { background: rgba(%1, %2, %3, 16); border: 1px solid rgba(%1, %2, %3, 95); "
                                       "border-radius: 12px; } QLabel#rowTitle { color: %4; }")
                            .arg(c.red())
                            .arg(c.green())
                            .arg(c.blue())
                            .arg(accent));
    tile->setAccessibleName(polish::STYLE_TITLES(style));
    tile->setAccessibleDescription(polish::STYLE_NOTES(style));
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(14, 11, 14, 12);
    column->setSpacing(3);
    column->addWidget(label(polish::STYLE_TITLES(style), QStringLiteral("rowTitle")));
    column->addWidget(label(polish::STYLE_NOTES(style), QStringLiteral("rowSub"), true));
    grid->addWidget(tile, 1 + i / 2, i % 2);
    style_tiles << tile;
  }
  rest->addWidget(styles);
  rest->addWidget(divider());
  rest->addWidget(label(QStringLiteral("When you use Polish, the finished text goes securely through Vesk's server and back. "
                                       "It is not stored or logged."),
                        QStringLiteral("small"), true));
  refresh_polish_card();
}

void MainWindow::refresh_polish_card() {
  if (polish_button_switch == nullptr || polish_rest == nullptr) return;
  const bool on = polish_button_switch->isChecked();
  polish_suggest->setEnabled(on);
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(polish_rest->graphicsEffect());
  if (effect == nullptr) {
    effect = new QGraphicsOpacityEffect(polish_rest);
    polish_rest->setGraphicsEffect(effect);
  }
  effect->setOpacity(on ? 1.0 : 0.45);
}

void MainWindow::refresh_apps() {
  if (apps_rows == nullptr) return;
  while (QLayoutItem* item = apps_rows->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  const QStringList names = apps_ != nullptr ? apps_->apps() : QStringList();
  if (names.isEmpty()) {
    apps_rows->addWidget(label(QStringLiteral("No per-app rules yet. Dictate in an app, then press \"Remember for this app\"."),
                               QStringLiteral("small"), true));
    return;
  }
  bool first = true;
  for (const QString& app : names) {
    if (!first) apps_rows->addWidget(divider());
    first = false;
    const records::AppRow rule = apps_->get(app);
    auto* holder = new QWidget();
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(6);
    auto* head = new QHBoxLayout();
    QLabel* name = label(app, QStringLiteral("rowTitle"));
    name->setTextFormat(Qt::PlainText);
    head->addWidget(name, 1);
    QPushButton* forget = small_button(QStringLiteral("Forget"), QStringLiteral("Forget %1").arg(app));
    connect(forget, &QPushButton::clicked, this, [this, app] { guarded([&] { forget_app(app); }); });
    head->addWidget(forget);
    column->addLayout(head);

    auto* line = new QHBoxLayout();
    line->setSpacing(10);
    const auto add_choice = [&](const QString& caption, const QString& field, const QList<std::pair<QString, QVariant>>& entries,
                                const QVariant& stored, const QString& accessible) {
      auto* col = new QVBoxLayout();
      col->setSpacing(4);
      col->addWidget(label(caption, QStringLiteral("small")));
      theme::GlassCombo* box = combo();
      box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
      box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
      box->setAccessibleName(accessible);
      for (const auto& [text, value] : entries) box->addItem(text, value);
      int at = 0;
      if (stored.isValid()) {
        for (int i = 1; i < box->count(); ++i) {
          if (box->itemData(i) == stored) at = i;
        }
      }
      box->setCurrentIndex(at);
      // Connected only once the stored entry is selected: building the card changes nothing.
      connect(box, &QComboBox::currentIndexChanged, this, [this, app, field, box] {
        guarded([&] {
          const QVariant data = box->currentData();
          json::Json value = nullptr;
          if (data.typeId() == QMetaType::Bool) {
            value = data.toBool();
          } else if (data.isValid()) {
            value = data.toString().toStdString();
          }
          set_app(app, field, value);
        });
      });
      col->addWidget(box);
      line->addLayout(col);
    };
    add_choice(QStringLiteral("Words"), QStringLiteral("cleanup_mode"),
               {{QStringLiteral("Default"), QVariant()},
                {QStringLiteral("Smart"), QStringLiteral("smart")},
                {QStringLiteral("Exact"), QStringLiteral("exact")},
                {QStringLiteral("Raw"), QStringLiteral("raw")}},
               rule.cleanup_mode ? QVariant(*rule.cleanup_mode) : QVariant(), QStringLiteral("Words for %1").arg(app));
    add_choice(QStringLiteral("Layout"), QStringLiteral("format_prose"),
               {{QStringLiteral("Default"), QVariant()},
                {QStringLiteral("Paragraphs and lists"), QVariant(true)},
                {QStringLiteral("Plain"), QVariant(false)}},
               rule.format_prose ? QVariant(*rule.format_prose) : QVariant(), QStringLiteral("Layout for %1").arg(app));
    QList<std::pair<QString, QVariant>> styles = {{QStringLiteral("Default"), QVariant()}};
    for (const QString& style : polish::STYLES()) styles.append({polish::STYLE_TITLES(style), style});
    add_choice(QStringLiteral("Polish"), QStringLiteral("polish"), styles,
               rule.polish ? QVariant(*rule.polish) : QVariant(), QStringLiteral("Polish for %1").arg(app));
    line->addStretch();
    column->addLayout(line);
    apps_rows->addWidget(holder);
  }
}

void MainWindow::set_app(const QString& app, const QString& field, const json::Json& value) {
  if (apps_ == nullptr) return;
  try {
    apps_->set(app, {{field, value}});
  } catch (...) {
    report_write_failure(QStringLiteral("apps"));
  }
  if (!apps_->apps().contains(app)) refresh_apps();
  emit app_rule_requested();
}

void MainWindow::forget_app(const QString& app) {
  if (apps_ == nullptr) return;
  try {
    apps_->remove(app);
  } catch (...) {
    report_write_failure(QStringLiteral("apps"));
  }
  refresh_apps();
}

void MainWindow::remember_current_app() {
  if (apps_ == nullptr || last_app_.isEmpty()) return;
  try {
    apps_->set(last_app_, {{QStringLiteral("cleanup_mode"), settings_.cleanup_mode.toStdString()},
                           {QStringLiteral("format_prose"), settings_.format_prose}});
  } catch (...) {
    report_write_failure(QStringLiteral("apps"));
  }
  refresh_apps();
  emit app_rule_requested();
}

// ---------------------------------------------------------------- Screen reader and Appearance

void MainWindow::build_reader() {
  const Page reader = page(QStringLiteral("Screen reader"), QStringLiteral("Pick text on screen and hear it read aloud."));
  QVBoxLayout* body = reader.body;
  auto save = [this] { guarded([&] { save_settings(); }); };

  QVBoxLayout* main_card = card(body);
  reader_enabled = stored_switch(settings_.reader_enabled, QStringLiteral("Enable screen reader"));
  connect(reader_enabled, &QCheckBox::toggled, this, save);
  row(main_card, QStringLiteral("Enable screen reader"),
      QStringLiteral("Right Alt + Right Ctrl opens a picker. Vesk reads only what you choose and never touches the page."),
      reader_enabled);
  reader_skip = stored_switch(settings_.reader_skip_unrelated, QStringLiteral("Skip ads and unrelated text"));
  connect(reader_skip, &QCheckBox::toggled, this, save);
  reader_skip_row = row(main_card, QStringLiteral("Skip ads and unrelated text"),
                        QStringLiteral("When you read from a sentence on a web page in Chrome or Edge, an AI model checks the "
                                       "paragraphs that follow and skips ads, recommendations and other text that is not part "
                                       "of the article. The page text is sent to the model for this."),
                        reader_skip);
  reader_skip_divider = main_card->itemAt(main_card->count() - 2)->widget();
  reader_skip_row->hide();
  reader_skip_divider->hide();

  QVBoxLayout* voice = card(body, QStringLiteral("Voice"));
  reader_text = stored_switch(settings_.show_reader_text, QStringLiteral("Show text while reading"));
  connect(reader_text, &QCheckBox::toggled, this, save);
  row(voice, QStringLiteral("Show text while reading"),
      QStringLiteral("Keep the current passage above the reader popup. Hover reveals playback controls."), reader_text);
  reader_word_alignment = stored_switch(settings_.reader_word_alignment, QStringLiteral("Highlight spoken words"));
  connect(reader_word_alignment, &QCheckBox::toggled, this, save);
  row(voice, QStringLiteral("Highlight spoken words"),
      QStringLiteral("Vesk checks the generated speech in the background for word timing. Speech starts immediately; the "
                     "passage stays highlighted until timing is ready."),
      reader_word_alignment);
  reader_speed = combo();
  reader_speed->setFixedWidth(120);
  reader_speed->setAccessibleName(QStringLiteral("Default reader speed"));
  int speed_at = 0;
  for (std::size_t i = 0; i < records::READER_SPEEDS.size(); ++i) {
    const double speed = records::READER_SPEEDS[i];
    reader_speed->addItem(speed_text(speed), speed);
    if (speed == settings_.reader_speed) speed_at = static_cast<int>(i);
  }
  reader_speed->setCurrentIndex(speed_at);
  connect(reader_speed, &QComboBox::currentIndexChanged, this, save);
  row(voice, QStringLiteral("Speed"), std::nullopt, reader_speed);
  voice->addWidget(divider());
  auto* block = new QWidget();
  auto* block_column = new QVBoxLayout(block);
  block_column->setContentsMargins(0, 14, 0, 10);
  block_column->setSpacing(8);
  block_column->addWidget(label(QStringLiteral("Voice"), QStringLiteral("rowTitle")));
  if (page_services_.voice_chooser) {
    reader_voice_picker = page_services_.voice_chooser(settings_.reader_voice, settings_.preview_language, reduced_motion_test());
  }
  if (reader_voice_picker == nullptr) reader_voice_picker = new BasicVoiceChooser(settings_.reader_voice, settings_.preview_language);
  connect(reader_voice_picker, &VoiceChooser::voice_selected, this, save);
  connect(reader_voice_picker, &VoiceChooser::preview_language_changed, this, save);
  connect(reader_voice_picker, &VoiceChooser::preview_requested, this, &MainWindow::voice_preview_requested);
  block_column->addWidget(reader_voice_picker);
  voice->addWidget(block);
  body->addWidget(label(QStringLiteral("Every voice reads every language. Samples are fixed public sentences in the language you "
                                       "choose above. Previews are unavailable while Vesk is speaking or reading."),
                        QStringLiteral("small"), true));
  body->addStretch();

  build_appearance();
}

void MainWindow::build_appearance() {
  const Page appearance = page(QStringLiteral("Appearance"), QStringLiteral("The popup that appears while you speak."));
  QVBoxLayout* body = appearance.body;
  auto save = [this] { guarded([&] { save_settings(); }); };

  QVBoxLayout* popup = card(body, QStringLiteral("Popup"));
  position = combo();
  position->setFixedWidth(290);
  position->setAccessibleName(QStringLiteral("Animation position"));
  position->addItem(QStringLiteral("Beside the text cursor"), QStringLiteral("caret"));
  position->addItem(QStringLiteral("Bottom-left of the screen"), QStringLiteral("bottom-left"));
  position->addItem(QStringLiteral("Bottom-center of the screen"), QStringLiteral("bottom-center"));
  position->addItem(QStringLiteral("Bottom-right of the screen"), QStringLiteral("bottom-right"));
  select_data(position, platform::placement::normalize_position(settings_.overlay_position));
  connect(position, &QComboBox::currentIndexChanged, this, save);
  row(popup, QStringLiteral("Position"), std::nullopt, position);
  preview_button = small_button(QStringLiteral("Preview"), QStringLiteral("Preview the animation"));
  connect(preview_button, &QPushButton::clicked, this, &MainWindow::preview_requested);
  row(popup, QStringLiteral("Preview the animation"), QStringLiteral("Shows the popup for a few seconds."), preview_button);

  QVBoxLayout* motion_card = card(body, QStringLiteral("Motion"));
  motion = stored_switch(settings_.reduced_motion);
  connect(motion, &QCheckBox::toggled, this, save);
  row(motion_card, QStringLiteral("Reduce animation"), QStringLiteral("Also follows the Windows setting."), motion);
  body->addStretch();
}

void MainWindow::set_reader_busy(bool busy) {
  if (reader_voice_picker != nullptr) reader_voice_picker->set_preview_enabled(!busy);
}

// ---------------------------------------------------------------- Privacy & usage

void MainWindow::build_privacy() {
  const Page privacy = page(QStringLiteral("Privacy & usage"), QString());
  QVBoxLayout* body = privacy.body;
  auto save = [this] { guarded([&] { save_settings(); }); };
  privacy_subtitle = label({}, QStringLiteral("pageSub"), true);
  body->insertWidget(1, privacy_subtitle);

  QVBoxLayout* account = card(body, QStringLiteral("Account"));
  QPushButton* manage = small_button(QStringLiteral("Manage"), QStringLiteral("Manage account"));
  connect(manage, &QPushButton::clicked, this, [this] { guarded([&] { navigate(0); }); });
  row(account, QStringLiteral("Vesk account"),
      QStringLiteral("Your sign-in is stored encrypted on this computer. Audio streams securely to Vesk's speech service while "
                     "dictating; Vesk keeps counts only, never text or audio."),
      manage);
  account->addWidget(label(QStringLiteral("Three things send finished text through Vesk's server, and only when you use them: "
                                          "translation, Paragraphs and lists, and Polish. Polish also sends the word list terms "
                                          "that appear in the text, so names stay spelled right. None of it is stored or logged."),
                           QStringLiteral("small"), true));

  QVBoxLayout* data = card(body, QStringLiteral("Data"));
  check_updates = stored_switch(settings_.check_updates, QStringLiteral("Check for updates"));
  connect(check_updates, &QCheckBox::toggled, this, save);
  row(data, QStringLiteral("Check for updates"),
      QStringLiteral("Once a day, check ") + website_domain() +
          QStringLiteral(" for a newer version. No account, device or usage data is sent. You choose when to download and "
                         "install."),
      check_updates);
  if constexpr (features::APP_HEALTH_AVAILABLE) {
    app_health_switch = stored_switch(settings_.share_app_health, QStringLiteral("Share app health"));
    connect(app_health_switch, &QCheckBox::toggled, this, &MainWindow::app_health_changed);
    row(data, QStringLiteral("Share app health"),
        QStringLiteral("A short report at start and once a day: Vesk's version, the Windows build, and counts such as dictations "
                       "inserted or copied instead, readings started and errors, with where in Vesk's code an error happened. "
                       "Never what you say, read or type. Off deletes this computer's report ID."),
        app_health_switch);
  }
  history_limit = combo();
  history_limit->setFixedWidth(140);
  history_limit->setAccessibleName(QStringLiteral("Keep history"));
  for (const auto& [count, text] : HISTORY_LIMITS) history_limit->addItem(text, count);
  if (settings_.keep_history && settings_.history_limit > 0) {
    keep_stored(history_limit, settings_.history_limit, QStringLiteral("Last %1").arg(settings_.history_limit));
    select_data(history_limit, settings_.history_limit);
  } else {
    history_limit->setCurrentIndex(0);
  }
  connect(history_limit, &QComboBox::currentIndexChanged, this, save);
  row(data, QStringLiteral("Keep history"), QStringLiteral("Your last dictations, on this computer only."), history_limit);
  data_folder = records::data_dir();
  open_folder_button = small_button(QStringLiteral("Open"), QStringLiteral("Open data folder"));
  connect(open_folder_button, &QPushButton::clicked, this, [this] { guarded([&] { open_data_folder(); }); });
  QWidget* folder_row = row(data, QStringLiteral("Open data folder"), data_folder, open_folder_button);
  if (QLabel* path = description_of(folder_row)) path->setTextFormat(Qt::PlainText);
  if constexpr (features::ASSISTANT_AVAILABLE) {
    data->addWidget(label(QStringLiteral("Assistant diagnostics: recognized requests (including partial speech), tool names and "
                                         "outcomes are saved locally in assistant-requests.jsonl and up to three rotated backups "
                                         "(about 8 MB total). No microphone audio is recorded. These logs may contain private "
                                         "spoken information."),
                          QStringLiteral("small"), true));
  }
  reset_button = small_button(QStringLiteral("Reset && restart"), QStringLiteral("Reset Vesk"));
  connect(reset_button, &QPushButton::clicked, this, [this] { guarded([&] { confirm_reset(); }); });
  row(data, QStringLiteral("Reset Vesk"),
      QStringLiteral("Deletes settings, history, insights, your sign-in and cached voice samples, then restarts."), reset_button);

  QVBoxLayout* personal = card(body, QStringLiteral("Personalization"));
  app_memory = stored_switch(settings_.app_memory, QStringLiteral("Remember settings per app"));
  connect(app_memory, &QCheckBox::toggled, this, save);
  row(personal, QStringLiteral("Remember settings per app"), QStringLiteral("Words, layout and Polish per app, set on the Dictation page."),
      app_memory);
  body->addStretch();
  refresh_privacy_subtitle();
}

void MainWindow::refresh_privacy_subtitle() {
  if (privacy_subtitle == nullptr) return;
  const bool words = settings_.send_vocabulary;
  QString text;
  if constexpr (features::ASSISTANT_AVAILABLE) {
    text = words ? QStringLiteral("Audio and your word list go to Vesk's speech service. Assistant requests and relevant screen "
                                  "context go to its AI services.")
                 : QStringLiteral("Audio goes to Vesk's speech service. Assistant requests and relevant screen context go to its "
                                  "AI services.");
  } else {
    text = (words ? QStringLiteral("Dictation audio and your word list go to Vesk's speech service.")
                  : QStringLiteral("Dictation audio goes to Vesk's speech service.")) +
           QStringLiteral(" The reader sends selected text or a cropped image when needed.");
  }
  privacy_subtitle->setText(text);
}

void MainWindow::set_app_health(bool on) {
  if (app_health_switch == nullptr) return;
  const QSignalBlocker quiet(app_health_switch);
  app_health_switch->setChecked(on);
}

void MainWindow::open_data_folder() {
  // Only an existing directory goes to the shell, by its canonical path as a file address.
  const QFileInfo folder(data_folder);
  const QString canonical = folder.canonicalFilePath();
  if (canonical.isEmpty() || !QFileInfo(canonical).isDir()) {
    log::warning(QStringLiteral("window: data folder missing, not opened"));
    return;
  }
  const QUrl url = QUrl::fromLocalFile(canonical);
  if (page_services_.open_folder) {
    page_services_.open_folder(url);
  } else {
    QDesktopServices::openUrl(url);
  }
}

// ---------------------------------------------------------------- Assistant

void MainWindow::build_assistant() {
  const Page assistant = page(QStringLiteral("Assistant"),
                              QStringLiteral("Speak a request. Vesk works with your apps and checks the result."));
  assistant_scroll = assistant.scroll;
  QVBoxLayout* body = assistant.body;
  auto save = [this] { guarded([&] { save_settings(); }); };

  QVBoxLayout* voice = card(body, QStringLiteral("Voice requests"));
  assistant_enabled = stored_switch(settings_.assistant_enabled);
  connect(assistant_enabled, &QCheckBox::toggled, this, save);
  row(voice, QStringLiteral("Listen for Vesk"),
      QStringLiteral("Say your request in one sentence: \"Vesk, open my browser.\" Then speak naturally to follow up."),
      assistant_enabled);
  assistant_status = label(QStringLiteral("Voice assistant is off."), {}, true);
  assistant_status->setTextFormat(Qt::PlainText);
  voice->addWidget(assistant_status);
  assistant_start = new QPushButton(QStringLiteral("Start voice request"));
  assistant_start->setAccessibleName(QStringLiteral("Start a voice request without a wake word"));
  voice->addWidget(assistant_start);
  assistant_shortcut = combo();
  assistant_shortcut->setAccessibleName(QStringLiteral("Assistant voice shortcut"));
  assistant_shortcut->addItem(QStringLiteral("None"), QStringLiteral("none"));
  assistant_shortcut->addItem(QStringLiteral("F9"), QStringLiteral("f9"));
  assistant_shortcut->addItem(QStringLiteral("F10"), QStringLiteral("f10"));
  select_data(assistant_shortcut, settings_.assistant_shortcut);
  connect(assistant_shortcut, &QComboBox::currentIndexChanged, this, save);
  row(voice, QStringLiteral("Voice shortcut"), QStringLiteral("Start a request without saying Vesk. Escape stops."), assistant_shortcut);

  QVBoxLayout* browser = card(body, QStringLiteral("Browser connection"));
  browser_setup_button = small_button(QStringLiteral("Set up browser"));
  connect(browser_setup_button, &QPushButton::clicked, this, [this] { guarded([&] { show_browser_setup(); }); });
  row(browser, QStringLiteral("Connect Chrome or Edge"), QStringLiteral("Install the Vesk helper and check your browser connection."),
      browser_setup_button);

  QVBoxLayout* working = card(body, QStringLiteral("While Vesk works"));
  working->addWidget(label(QStringLiteral("Watch the activity card for progress. Press Escape or choose Stop to cancel."),
                           QStringLiteral("rowSub"), true));
  working->addWidget(label(QStringLiteral("Microphone and language follow your General settings. Voice requests require a "
                                          "signed-in Vesk account."),
                           QStringLiteral("rowSub"), true));
  body->addStretch();
}

void MainWindow::show_browser_setup() {
  if constexpr (!features::ASSISTANT_AVAILABLE) return;
  navigate(QStringLiteral("Assistant"));
  if (browser_setup_dialog == nullptr && page_services_.browser_setup) {
    browser_setup_dialog = page_services_.browser_setup(this);
    if (browser_setup_dialog != nullptr && app_browser != nullptr) {
      connect(browser_setup_dialog, &BrowserSetupDialog::pairing_completed, this,
              [this](const QString& id) { guarded([&] { if (app_browser != nullptr) app_browser->paired(id); }); });
      browser_setup_dialog->set_connection_check([this] { return app_browser != nullptr && app_browser->current(); });
      if (!settings_.browser_extension_id.isEmpty() && browser_setup_dialog->extension_id() != nullptr) {
        browser_setup_dialog->extension_id()->setText(settings_.browser_extension_id);
      }
    }
  }
  if (app_browser != nullptr) app_browser->start();
  if (browser_setup_dialog != nullptr) {
    browser_setup_dialog->setModal(false);
    browser_setup_dialog->show();
    browser_setup_dialog->raise();
    browser_setup_dialog->activateWindow();
  }
}

// ---------------------------------------------------------------- Words

void MainWindow::build_words() {
  const Page words_page = page(QStringLiteral("Words"),
                               QStringLiteral("What does Vesk get wrong? Pick the case that fits, and Vesk does the right thing."));
  QVBoxLayout* body = words_page.body;
  auto save = [this] { guarded([&] { save_settings(); }); };
  if (vocabulary_ != nullptr) {
    words_panel = new WordsPanel(*vocabulary_, page_services_.is_real);
    connect(words_panel, &WordsPanel::write_failed, this,
            [this] { message->setText(QStringLiteral("Could not save this change.")); });
    body->addWidget(words_panel);
  }
  QVBoxLayout* switches = card(body);
  send_vocabulary = stored_switch(settings_.send_vocabulary, QStringLiteral("Help Vesk hear these words"));
  connect(send_vocabulary, &QCheckBox::toggled, this, save);
  row(switches, QStringLiteral("Help Vesk hear these words"),
      QStringLiteral("Sends up to %1 of your words securely to Vesk's speech service with each dictation, so they are spelled "
                     "right. Off: only replacements work, on this PC.")
          .arg(text::vocabulary::VOCAB_LIMIT),
      send_vocabulary);
  learn_words = stored_switch(settings_.learn_words, QStringLiteral("Suggest words from my dictations"));
  connect(learn_words, &QCheckBox::toggled, this, save);
  row(switches, QStringLiteral("Suggest words from my dictations"),
      QStringLiteral("Names you say often show up as suggestions; ordinary words are left out. A suggestion never leaves this PC "
                     "until you add it. English names only; add Hebrew words yourself."),
      learn_words);
  if constexpr (features::CONTACTS_AVAILABLE) {
    auto* buttons = new QWidget();
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    QPushButton* import = small_button(QStringLiteral("Import from Google"), QStringLiteral("Import Google contacts"));
    QPushButton* remove = small_button(QStringLiteral("Remove"), QStringLiteral("Remove contacts"));
    connect(import, &QPushButton::clicked, this, [this] { emit contacts_import_requested(QStringLiteral("google")); });
    connect(remove, &QPushButton::clicked, this, &MainWindow::contacts_remove_requested);
    line->addWidget(import);
    line->addWidget(remove);
    row(switches, QStringLiteral("Contacts"),
        QStringLiteral("Names only, imported once. Nothing else from your address book is kept."), buttons);
    contacts_count = label({}, QStringLiteral("small"));
    switches->addWidget(contacts_count);
  }
  refresh_vocabulary();
  body->addStretch();
}

void MainWindow::refresh_vocabulary() {
  if (vocabulary_ == nullptr) return;
  if (words_panel != nullptr) words_panel->refresh();
  if (contacts_count != nullptr) {
    const int n = vocabulary_->count(QStringLiteral("contact"));
    contacts_count->setText(QString::number(n) + (n == 1 ? QStringLiteral(" contact imported.") : QStringLiteral(" contacts imported.")));
  }
}

// ---------------------------------------------------------------- the one save

void MainWindow::save_settings() {
  if (!built_) return;
  ++saves_;
  records::Settings& s = settings_;
  s.check_updates = check_updates->isChecked();
  s.language = language->currentData().toString();
  s.shortcut = shortcut->currentData().toString();
  s.microphone = microphone->currentData().toString();
  s.cleanup_mode = words->mode();
  s.format_prose = format_prose->isChecked();
  s.show_live_transcript = live_transcript->isChecked();
  s.max_seconds = max_length->currentData().toInt();
  s.keep_clipboard = keep_clipboard->isChecked();
  s.launch_at_login = launch_at_login->isChecked();
  s.sounds = sounds->isChecked();
  s.assistant_enabled = assistant_enabled->isChecked();
  s.assistant_shortcut = assistant_shortcut->currentData().toString();
  s.reader_enabled = reader_enabled->isChecked();
  s.reader_voice = reader_voice_picker->selected_voice();
  s.preview_language = reader_voice_picker->preview_language();
  s.reader_speed = reader_speed->currentData().toDouble();
  s.reader_word_alignment = reader_word_alignment->isChecked();
  s.show_reader_text = reader_text->isChecked();
  s.reader_skip_unrelated = reader_skip->isChecked();
  s.overlay_position = position->currentData().toString();
  s.reduced_motion = motion->isChecked();
  const int kept = history_limit->currentData().toInt();
  s.keep_history = kept > 0;
  if (kept > 0) s.history_limit = kept;
  s.learn_words = learn_words->isChecked();
  s.send_vocabulary = send_vocabulary->isChecked();
  s.app_memory = app_memory->isChecked();
  s.polish_button = polish_button_switch->isChecked();
  s.polish_suggest = polish_suggest->isChecked();
  refresh_polish_card();
  try {
    s.save();
  } catch (...) {
    report_write_failure(QStringLiteral("settings"));
  }
  refresh_privacy_subtitle();
  emit settings_changed();
}

}  // namespace vesk::window
