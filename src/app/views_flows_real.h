#pragma once
// The real surfaces behind the Controller's flow views: the language chooser, the Polish style chooser,
// the Get original pill, and the dictation card's chooser anchor, translation reveal and
// translation-failed actions. Each passes what the Controller calls to its widget and brings the
// widget's signals out as the view's.

#include "app/views_flows.h"

#include <QPointer>

#include <functional>
#include <memory>

namespace vesk::surfaces {
class DictationPopup;
class TranslationChooser;
namespace polish_ui {
class OriginalPill;
class PolishChooser;
}  // namespace polish_ui
}  // namespace vesk::surfaces

namespace vesk::app {

class PanelChooser final : public ChooserView {
 public:
  explicit PanelChooser(QObject* parent = nullptr);
  ~PanelChooser() override;

  surfaces::TranslationChooser& panel() const { return *panel_; }

  void set_note(const QString& note) override;
  void set_rows(const QStringList& recent, const std::optional<QString>& active) override;
  void open_at(const QPoint& anchor, QScreen* screen) override;
  void hide() override;
  bool isVisible() const override;

 private:
  std::unique_ptr<surfaces::TranslationChooser> panel_;
};

class PanelPolishChooser final : public PolishChooserView {
 public:
  explicit PanelPolishChooser(QObject* parent = nullptr);
  ~PanelPolishChooser() override;

  surfaces::polish_ui::PolishChooser& panel() const { return *panel_; }

  void set_styles(const std::optional<QString>& active, const std::optional<QString>& suggestion) override;
  void open_at(const QPoint& anchor, QScreen* screen) override;
  void hide() override;
  bool isVisible() const override;

 private:
  std::unique_ptr<surfaces::polish_ui::PolishChooser> panel_;
};

// What the flows need of the dictation card, over the same card a `PopupCard` owns. While the
// translation-failed state stands the card's Translate button reads "Retry translation" and asks for
// the retry; the card's Copy button already copies the recognized original then.
class PopupCardFlows final : public CardFlowsView {
 public:
  explicit PopupCardFlows(surfaces::DictationPopup& popup, QObject* parent = nullptr);

  QPoint chooser_anchor() const override;
  QScreen* live_screen() const override;
  void start_translation_reveal() override;
  void play_translation_reveal(bool more) override;
  void cancel_translation_reveal() override;
  void set_translation_failed(bool on) override;

  bool translation_failed() const { return failed_; }

 private:
  QPointer<surfaces::DictationPopup> popup_;
  bool failed_ = false;
};

class PillOffer final : public PillView {
 public:
  // `reduced` answers whether motion is reduced at each show and fade; `cursor` gives the pointer
  // (the system's when empty).
  explicit PillOffer(std::function<bool()> reduced = {}, std::function<QPoint()> cursor = {}, QObject* parent = nullptr);
  ~PillOffer() override;

  surfaces::polish_ui::OriginalPill& pill() const { return *pill_; }

  QSize size_hint() const override;
  void show_at(const QPoint& position, QScreen* screen) override;
  void fade_out() override;
  void show_restored() override;
  bool under_mouse() const override;
  bool isVisible() const override;

 private:
  std::unique_ptr<surfaces::polish_ui::OriginalPill> pill_;
};

}  // namespace vesk::app
