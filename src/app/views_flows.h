#pragma once
// The views of the account card, the dictation card's two choosers, its translation reveal and the
// Get original pill: narrow interfaces holding exactly what the account, translation and Polish
// flows of the Controller call. Each one left null becomes an inert view (views_flows_inert.h).
//
// Every view lives on the UI thread and is called only there.

#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QScreen;

namespace vesk::app {

// The account card of the main window and the signals of its sign-in form.
class AccountView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~AccountView() override = default;

  // The sign-in card's state: "idle", "waiting", "code" or "password", with a sentence ("" for none).
  virtual void set_sign_in_state(const QString& state, const QString& sentence) = 0;
  // What the code step verifies: "signup" or "recovery".
  virtual void set_pending_code_kind(const QString& kind) = 0;
  virtual void clear_password() = 0;
  // The password, confirmation and code fields.
  virtual void clear_fields() = 0;
  // Asks the owner; true when the deletion is confirmed.
  virtual bool confirm_delete_account() = 0;
  virtual void set_delete_enabled(bool on) = 0;
  virtual void set_refresh_enabled(bool on) = 0;
  // The account card's notice; "" hides it.
  virtual void set_account_notice(const QString& text) = 0;
  virtual void set_reader_filter_available(bool on) = 0;

 signals:
  void email_sign_in_requested(const QString& email, const QString& password);
  void email_sign_up_requested(const QString& email, const QString& password);
  void recover_requested(const QString& email);
  void code_requested(const QString& email, const QString& code, const QString& kind);
  void password_requested(const QString& password, const QString& confirmation);
  void google_sign_in_requested();
  void cancel_sign_in_requested();
  void sign_out_requested();
  void delete_account_requested();
  void refresh_account_requested();
};

// The one language chooser shared by the dictation card and the reader card.
class ChooserView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~ChooserView() override = default;

  virtual void set_note(const QString& note) = 0;
  // Recent targets, newest first, and the active one (null: the original language).
  virtual void set_rows(const QStringList& recent, const std::optional<QString>& active) = 0;
  virtual void open_at(const QPoint& anchor, QScreen* screen) = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;

 signals:
  // A row chosen (null: the original language); the chooser has hidden itself.
  void target_selected(const std::optional<QString>& code);
  // Closed without a choice.
  void dismissed();
};

// The Polish style chooser of the dictation card.
class PolishChooserView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~PolishChooserView() override = default;

  virtual void set_styles(const std::optional<QString>& active, const std::optional<QString>& suggestion) = 0;
  virtual void open_at(const QPoint& anchor, QScreen* screen) = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;

 signals:
  // A style, or null for Off.
  void style_selected(const std::optional<QString>& style);
};

// What the flows need of the dictation card beyond `CardView`: its chooser anchor and screen and its
// translation reveal.
class CardFlowsView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~CardFlowsView() override = default;
  virtual QPoint chooser_anchor() const = 0;
  // The card's screen while it still exists, else null.
  virtual QScreen* live_screen() const = 0;
  virtual void start_translation_reveal() = 0;
  // A segment's translation landed; `more` tells whether translations are still outstanding.
  virtual void play_translation_reveal(bool more) = 0;
  virtual void cancel_translation_reveal() = 0;
  // The translation-failed state's two actions are offered (or withdrawn).
  virtual void set_translation_failed(bool on) = 0;

 signals:
  void retry_translation_requested();
  void copy_original_requested();
};

// The reader card's language button, as far as the shared chooser concerns it.
class ReaderFlowsView {
 public:
  virtual ~ReaderFlowsView() = default;
  virtual bool has_card() const = 0;
  virtual std::optional<QString> output_language() const = 0;
  virtual void open_language_chooser() = 0;
  virtual void dismiss_language_chooser() = 0;
  virtual void set_output_language(const std::optional<QString>& code) = 0;
  virtual QPoint chooser_anchor() const = 0;
  virtual QScreen* live_screen() const = 0;
};

// The Get original pill.
class PillView : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~PillView() override = default;

  virtual QSize size_hint() const = 0;
  // Shown with its top-left at `position` (logical pixels) on `screen`.
  virtual void show_at(const QPoint& position, QScreen* screen) = 0;
  virtual void fade_out() = 0;
  // "Original restored", then fades.
  virtual void show_restored() = 0;
  virtual bool under_mouse() const = 0;
  virtual bool isVisible() const = 0;

 signals:
  void restore_requested();
};

}  // namespace vesk::app
