#pragma once
// The reader engine behind the Controller's reader views: the one `ReaderController`, its card's
// language button as the shared chooser sees it, and its signals in the Controller's terms.

#include "app/views.h"
#include "app/views_flows.h"
#include "reader/reader.h"

#include <memory>

namespace vesk::app {

class ReaderEngine final : public ReaderView, public ReaderFlowsView {
  Q_OBJECT
 public:
  ReaderEngine(reader::ReaderController::Options options, QObject* parent = nullptr);
  ~ReaderEngine() override;

  reader::ReaderController& controller() { return *controller_; }

  bool active() const override;
  QString phase() const override;
  qint64 generation() const override;
  bool visual() const override;
  void toggle() override;
  void cancel() override;
  void close() override;
  void preview(const QString& voice, const QString& language) override;
  bool has_overlay() const override;
  void set_overlay_reduced_motion(bool on) override;
  void set_overlay_text_visible(bool on) override;

  bool has_card() const override;
  std::optional<QString> output_language() const override;
  void open_language_chooser() override;
  void dismiss_language_chooser() override;
  void set_output_language(const std::optional<QString>& code) override;
  QPoint chooser_anchor() const override;
  QScreen* live_screen() const override;

 private:
  std::unique_ptr<reader::ReaderController> controller_;
};

}  // namespace vesk::app
