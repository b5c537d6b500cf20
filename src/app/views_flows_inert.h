/*
 * Answers the account, chooser, reveal, reader and pill interfaces with empty commands and fixed
 * replies. Nothing is stored, so a setter never shows in a later getter, and no signal is emitted,
 * so a flow that waits for a choice or a click gets none from these views.
 */
#pragma once
// Views of the flows that do nothing, used when the program runs without the real surfaces.

#include "app/views_flows.h"

namespace vesk::app {

class InertAccount final : public AccountView {
 public:
  using AccountView::AccountView;
  void set_sign_in_state(const QString&, const QString&) override {}
  void set_pending_code_kind(const QString&) override {}
  void clear_password() override {}
  void clear_fields() override {}
  // Counts as a refusal: no dialog can ask the owner here, and true would mean the deletion was
  // confirmed.
  bool confirm_delete_account() override { return false; }
  void set_delete_enabled(bool) override {}
  void set_refresh_enabled(bool) override {}
  void set_account_notice(const QString&) override {}
  void set_reader_filter_available(bool) override {}
};

class InertChooser final : public ChooserView {
 public:
  using ChooserView::ChooserView;
  void set_note(const QString&) override {}
  void set_rows(const QStringList&, const std::optional<QString>&) override {}
  // Opening leaves isVisible false, and neither target_selected nor dismissed follows.
  void open_at(const QPoint&, QScreen*) override {}
  void hide() override {}
  bool isVisible() const override { return false; }
};

class InertPolishChooser final : public PolishChooserView {
 public:
  using PolishChooserView::PolishChooserView;
  void set_styles(const std::optional<QString>&, const std::optional<QString>&) override {}
  void open_at(const QPoint&, QScreen*) override {}
  void hide() override {}
  bool isVisible() const override { return false; }
};

class InertCardFlows final : public CardFlowsView {
 public:
  using CardFlowsView::CardFlowsView;
  void set_translation_failed(bool) override {}
  QPoint chooser_anchor() const override { return {}; }
  // Null is also the interface's answer for a screen that is gone, so callers need no special case
  // for the inert view.
  QScreen* live_screen() const override { return nullptr; }
  void start_translation_reveal() override {}
  void play_translation_reveal(bool) override {}
  void cancel_translation_reveal() override {}
};

// The one inert view that is not a QObject: it takes no parent, so its owner must delete it.
class InertReaderFlows final : public ReaderFlowsView {
 public:
  bool has_card() const override { return false; }
  // Stays empty even after set_output_language was called with a code.
  std::optional<QString> output_language() const override { return std::nullopt; }
  void open_language_chooser() override {}
  void dismiss_language_chooser() override {}
  void set_output_language(const std::optional<QString>&) override {}
  QPoint chooser_anchor() const override { return {}; }
  QScreen* live_screen() const override { return nullptr; }
};

class InertPill final : public PillView {
 public:
  using PillView::PillView;
  // A non-empty size, so position arithmetic done with it still works on a real box although
  // show_at draws nothing.
  QSize size_hint() const override { return {160, 36}; }
  void show_at(const QPoint&, QScreen*) override {}
  void fade_out() override {}
  void show_restored() override {}
  bool under_mouse() const override { return false; }
  bool isVisible() const override { return false; }
};

}  // namespace vesk::app
