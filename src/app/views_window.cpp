// The main window behind the Controller's window view.
#include "app/views_window.h"

#include "app/app.h"
#include "assistant/ui/browser_setup.h"
#include "core/features.h"
#include "reader/ui/voice_picker.h"
#include "window/main_window.h"
#include "window/product_copy.h"

#include "surfaces/glass_widgets.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QPushButton>

#include <memory>

namespace vesk::app {
namespace {

// What the running program's window asks of the world beyond its defaults: the reader's own voice
// chooser on the Screen reader page.
window::WindowServices services() {
  window::WindowServices services;
  services.pages.voice_chooser = [](const QString& voice, const QString& language,
                                    std::function<bool()> reduced_motion) -> window::VoiceChooser* {
    // Each call makes a new picker and nothing here keeps a pointer to it, so whoever calls the
    // hook has to take charge of it.
    return new reader::ui::VoicePicker(voice, language, {}, nullptr, std::move(reduced_motion));
  };
  // With the assistant built in, "Set up browser" makes the guided setup dialog.
  if constexpr (features::ASSISTANT_AVAILABLE) {
    // Outside a template the body of a false if constexpr is still checked by the compiler, so the
    // dialog's header must stay included in builds without the assistant. In those builds the hook
    // keeps its default.
    services.pages.browser_setup = [](QWidget* parent) -> window::BrowserSetupDialog* {
      return new assistant::BrowserSetupDialog(parent);
    };
  }
  return services;
}

// Holds no state of its own besides the window: the message, the quitting flag and the choices are
// read from the window's members each time. Several of those members are widget pointers that may
// be null; then a setter does nothing and a getter returns an empty value.
class MainWindowView final : public WindowView {
 public:
  // services() runs in the initialiser, so the hooks are already in place while the window is
  // being constructed.
  MainWindowView(records::Settings& settings, records::History& history, records::Stats* stats,
                 records::Usage* usage, text::vocabulary::Vocabulary* vocabulary, records::AppMemory* apps)
      : window_(std::make_unique<window::MainWindow>(settings, history, stats, usage, vocabulary, apps, services())) {
    window_->setWindowIcon(app_icon());
    window::MainWindow* w = window_.get();
    connect(w, &window::MainWindow::settings_changed, this, &WindowView::settings_changed);
    connect(w, &window::MainWindow::preview_requested, this, &WindowView::preview_requested);
    connect(w, &window::MainWindow::voice_preview_requested, this, &WindowView::voice_preview_requested);
    connect(w, &window::MainWindow::quit_requested, this, &WindowView::quit_requested);
    connect(w, &window::MainWindow::reset_requested, this, &WindowView::reset_requested);
    connect(w, &window::MainWindow::help_requested, this, &WindowView::help_requested);
    connect(w, &window::MainWindow::tour_requested, this, &WindowView::tour_requested);
    connect(w, &window::MainWindow::app_rule_requested, this, &WindowView::app_rule_requested);
    connect(w, &window::MainWindow::app_health_changed, this, &WindowView::app_health_changed);
    connect(w, &window::MainWindow::toggle_requested, this, &WindowView::toggle_requested);
    connect(w, &window::MainWindow::update_requested, this, &WindowView::update_requested);
    // The two buttons are optional, and they are connected only here. A button created after this
    // constructor would not be relayed.
    if (w->copy_last != nullptr) connect(w->copy_last, &QPushButton::clicked, this, &WindowView::copy_clicked);
    if (w->assistant_start != nullptr)
      connect(w->assistant_start, &QPushButton::clicked, this, &WindowView::assistant_start_requested);
  }

  window::MainWindow& main_window() { return *window_; }

  // Selects the entry holding `value` (the first when none does) without emitting the change.
  static void quietly(QComboBox* combo, const QVariant& value) {
    // A null or empty box is left alone. With entries holding 10, 50 and 100, the value 50 selects
    // index 1, while 25 makes findData() return -1 and so selects index 0.
    if (combo == nullptr || combo->count() == 0) return;
    // Without the blocker, a selection made by the program would reach the listeners as if the
    // user had chosen it. It restores the box's earlier signal state when the function returns.
    const QSignalBlocker quiet(combo);
    const int index = combo->findData(value);
    combo->setCurrentIndex(index >= 0 ? index : 0);
  }

  void set_message(const QString& text) override {
    if (window_->message != nullptr) window_->message->setText(text);
  }
  // With no label the result is an empty string, even after set_message() was called, because the
  // text is stored nowhere else.
  QString message() const override { return window_->message != nullptr ? window_->message->text() : QString(); }
  void show_progress(const QString& text) override { window_->show_progress(text); }
  void hold_status() override { window_->hold_status(); }
  void refresh_idle_message() override { window_->refresh_idle_message(); }
  void refresh_ready(bool ready) override { window_->refresh_ready(ready); }
  void set_copy_enabled(bool on) override {
    if (window_->copy_last != nullptr) window_->copy_last->setEnabled(on);
  }
  void set_last_text(const QString& text) override { window_->set_last_text(text); }
  void set_last_app(const QString& executable) override { window_->set_last_app(executable); }
  QString shortcut_name() const override { return window_->shortcut_name(); }
  void show_account(const std::optional<QString>& email, const QString& status) override {
    window_->show_account(email, status);
  }
  // The window has no app-health row, reader-busy state, per-app rules page or word-list page yet.
  void set_app_health(bool on) override { window_->set_app_health(on); }
  void set_reader_busy(bool) override {}
  // Forwarded only when the window has a voice picker; otherwise the state is dropped and not
  // replayed later.
  void set_voice_preview_state(const QString& voice, const QString& state) override {
    if (window_->reader_voice_picker != nullptr) window_->reader_voice_picker->set_preview_state(voice, state);
  }
  void refresh_apps() override {}
  void refresh_vocabulary() override {}
  void refresh_cost(double last, double month_total, bool finished,
                    const std::vector<std::pair<QString, double>>& by_category) override {
    // The map sorts by name, so the order of the vector is lost. A repeated name keeps its last
    // cost: two entries "a" with 0.1 and 0.3 give 0.3, not 0.4.
    QVariantMap categories;
    for (const auto& [name, cost] : by_category) categories.insert(name, cost);
    window_->refresh_cost(last, month_total, finished, categories);
  }
  // The flag lives on the window itself, so the window's own code and the Controller see the same
  // value.
  void set_quitting(bool quitting) override { window_->quitting = quitting; }
  bool quitting() const override { return window_->quitting; }
  void show_maximized() override { window_->showMaximized(); }
  // Neither call shows a hidden window, so it has to be visible already, for instance through
  // show_maximized().
  void raise_and_activate() override {
    window_->raise();
    window_->activateWindow();
  }
  void hide() override { window_->hide(); }
  // Asking for the id makes Qt create the native window if it does not exist yet.
  platform::Handle native_handle() override { return static_cast<platform::Handle>(window_->winId()); }
  std::vector<HelpDialogView*> help_dialogs() override { return {}; }
  // The window stays owned by this view; a dialog parented to it is deleted along with it if still
  // open.
  QWidget* dialog_parent() override { return window_.get(); }
  std::optional<int> microphone_count() const override { return window_->microphones_connected; }
  void navigate(const QString& page) override { window_->navigate(page); }
  void set_browser_link(window::BrowserLink* link) override { window_->app_browser = link; }
  // Hands out a bare pointer, so a caller should ask again each time instead of keeping it beyond
  // the dialog's life.
  window::BrowserSetupDialog* browser_setup_dialog() const override { return window_->browser_setup_dialog.data(); }
  // Each pair is the visible text followed by the entry's data as a string, in the order of the
  // box. The second part is what select_microphone() looks up. Without a box the list is empty.
  std::vector<std::pair<QString, QString>> microphone_choices() const override {
    std::vector<std::pair<QString, QString>> out;
    if (QComboBox* combo = window_->microphone) {
      for (int i = 0; i < combo->count(); ++i) out.emplace_back(combo->itemText(i), combo->itemData(i).toString());
    }
    return out;
  }
  void refresh_microphones() override { window_->refresh_microphones(); }
  // A device that is no longer listed falls back to the first entry, and no change is announced
  // for it.
  void select_microphone(const QString& device) override { quietly(window_->microphone, QVariant(device)); }
  // The limit is searched as an int in the entries' data, not in their visible text.
  void select_history_limit(int limit) override { quietly(window_->history_limit, QVariant(limit)); }
  void set_assistant_status(const QString& text) override {
    if (window_->assistant_status != nullptr) window_->assistant_status->setText(text);
  }
  QString assistant_status() const override {
    return window_->assistant_status != nullptr ? window_->assistant_status->text() : QString();
  }
  // Signals are blocked so that clearing the tick is not taken for the user's own action. The
  // earlier block state is put back instead of plain false, so if a caller had already blocked the
  // box, it stays blocked afterwards.
  void untick_assistant() override {
    if (window_->assistant_enabled == nullptr) return;
    const bool was_blocked = window_->assistant_enabled->blockSignals(true);
    window_->assistant_enabled->setChecked(false);
    window_->assistant_enabled->blockSignals(was_blocked);
  }
  // Unlike untick_assistant(), this leaves signals on, because the change signal is what makes the
  // window act. If the box is already ticked, setChecked(true) emits nothing and nothing more
  // happens.
  void tick_reader_switch() override {
    // The window stores the setting and applies it, as when the owner ticks it.
    if (window_->reader_enabled != nullptr) window_->reader_enabled->setChecked(true);
  }
  // What the arguments mean depends on the row: the flag counts for available and
  // waiting_to_install, the percentage only for downloading, and failed uses neither. An empty
  // percentage is passed on as it is, so the wording for an unknown progress is left to
  // product_copy.
  void show_update(UpdateRow row, bool flag, std::optional<int> percent) override {
    // There is no default case, so a compiler can warn when a new row is added without a sentence.
    // Until it has one, such a row would leave the shown text unchanged.
    switch (row) {
      case UpdateRow::available: window_->show_update(window::product_copy::update_available(flag)); return;
      case UpdateRow::downloading: window_->show_update(window::product_copy::update_downloading(percent)); return;
      case UpdateRow::waiting_to_install:
        window_->show_update(window::product_copy::update_waiting_to_install(flag));
        return;
      case UpdateRow::failed: window_->show_update(window::product_copy::update_failed()); return;
    }
  }

 private:
  // The sole owner of the window. A MainAccountView made from this view refers to the same window
  // and does not keep it alive.
  std::unique_ptr<window::MainWindow> window_;
};

// The account card of the main window.
class MainAccountView final : public AccountView {
 public:
  // Only a reference to the window is kept, so this object must not be called after the
  // MainWindowView that owns the window is gone. The owner becomes the Qt parent and deletes this
  // view with itself.
  MainAccountView(window::MainWindow& window, QObject* owner) : AccountView(owner), w_(window) {
    window::MainWindow* w = &w_;
    connect(w, &window::MainWindow::email_sign_in_requested, this, &AccountView::email_sign_in_requested);
    connect(w, &window::MainWindow::email_sign_up_requested, this, &AccountView::email_sign_up_requested);
    connect(w, &window::MainWindow::recover_requested, this, &AccountView::recover_requested);
    connect(w, &window::MainWindow::code_requested, this, &AccountView::code_requested);
    connect(w, &window::MainWindow::password_requested, this, &AccountView::password_requested);
    connect(w, &window::MainWindow::google_sign_in_requested, this, &AccountView::google_sign_in_requested);
    connect(w, &window::MainWindow::cancel_sign_in_requested, this, &AccountView::cancel_sign_in_requested);
    connect(w, &window::MainWindow::sign_out_requested, this, &AccountView::sign_out_requested);
    connect(w, &window::MainWindow::delete_account_requested, this, &AccountView::delete_account_requested);
    connect(w, &window::MainWindow::refresh_account_requested, this, &AccountView::refresh_account_requested);
  }
  void set_sign_in_state(const QString& state, const QString& sentence) override { w_.set_sign_in_state(state, sentence); }
  void set_pending_code_kind(const QString& kind) override { w_.pending_kind = kind; }
  // Clears the password alone; the confirmation and the code keep their text, which is the
  // difference from clear_fields().
  void clear_password() override {
    if (w_.password_field != nullptr) w_.password_field->clear();
  }
  void clear_fields() override {
    // Each field is tested by itself, so one that is missing does not stop the others from being
    // cleared. Fields outside this list keep their text.
    for (QLineEdit* field : {w_.password_field, w_.password_confirm_field, w_.code_field}) {
      if (field != nullptr) field->clear();
    }
  }
  bool confirm_delete_account() override { return w_.confirm_delete_account(); }
  // A missing button is ignored, and the wanted state is not remembered for a button created
  // later.
  void set_delete_enabled(bool on) override {
    if (w_.delete_account_button != nullptr) w_.delete_account_button->setEnabled(on);
  }
  void set_refresh_enabled(bool on) override {
    if (w_.refresh_account_button != nullptr) w_.refresh_account_button->setEnabled(on);
  }
  void set_account_notice(const QString& text) override { w_.show_account_notice(text); }
  void set_reader_filter_available(bool on) override { w_.set_reader_filter_available(on); }

 private:
  window::MainWindow& w_;
};

}  // namespace

// The account view needs the real window, so the cast picks it out. For another kind of view, such
// as InertWindow, or for a null pointer, the result is null and the caller must check for it.
AccountView* make_account_view(WindowView* view, QObject* owner) {
  auto* main = dynamic_cast<MainWindowView*>(view);
  return main != nullptr ? new MainAccountView(main->main_window(), owner) : nullptr;
}

WindowView* make_main_window(records::Settings& settings, records::History& history, records::Stats* stats,
                             records::Usage* usage, text::vocabulary::Vocabulary* vocabulary,
                             records::AppMemory* apps) {
  // The view is created without a parent, so the caller has to own and delete the returned object;
  // deleting it also destroys the main window.
  return new MainWindowView(settings, history, stats, usage, vocabulary, apps);
}

}  // namespace vesk::app
