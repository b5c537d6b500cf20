// Building and wiring the Controller's flows: the account card's signals, the warm-token hooks, the
// translation and Polish clients and views and the Get original pill.
#include "app/controller.h"
#include "app/controller_flows.h"
#include "app/controller_internal.h"

#include "app/views_flows_inert.h"
#include "app/views_window.h"
#include "core/features.h"
#include "core/log.h"
#include "vesk/build_config.h"

#include "text/meaning_words.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace vesk::app {

namespace {

// Gives back the supplied view, or a new inert one when the pointer is null, so the connect calls
// in build_flows always have an object to work with. A supplied view that already has a parent
// keeps it, since reparenting would take it from its owner; one without a parent is given to
// owner, and Qt then deletes it along with owner.
template <class View, class Inert>
View* adopt(View* given, QObject* owner) {
  View* view = given != nullptr ? given : new Inert(owner);
  if (view->parent() == nullptr) view->setParent(owner);
  return view;
}

}  // namespace

// Needs window, overlay, reader, warm_return, vocabulary, backend and clock_ to be set beforehand;
// only hotkeys may be null. The views come first because the connections below use them. Run it
// once: these connections are not unique, so a second run would make each signal call its slot
// twice.
void Controller::build_flows() {
  // A reference, so the defaults filled in below are stored in options_ itself.
  FlowOptions& flows = options_.flows;
  if (!flows.open_browser) {
    flows.open_browser = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
  }
  // With no account view supplied, the factory is asked first; InertAccount is used only if that
  // also yields null.
  if (flows.account == nullptr) flows.account = make_account_view(window, this);
  account_view = adopt<AccountView, InertAccount>(flows.account, this);
  card_flows = adopt<CardFlowsView, InertCardFlows>(flows.card, this);
  language_chooser = adopt<ChooserView, InertChooser>(flows.chooser, this);
  polish_chooser = adopt<PolishChooserView, InertPolishChooser>(flows.polish_chooser, this);
  pill = adopt<PillView, InertPill>(flows.pill, this);
  // Held by shared_ptr rather than by a Qt parent, so it does not go through adopt.
  reader_flows = flows.reader ? flows.reader : std::make_shared<InertReaderFlows>();

  // The account card.
  connect(account_view, &AccountView::email_sign_in_requested, this, &Controller::sign_in_email);
  connect(account_view, &AccountView::email_sign_up_requested, this, &Controller::sign_up_email);
  connect(account_view, &AccountView::recover_requested, this, &Controller::recover);
  connect(account_view, &AccountView::code_requested, this, &Controller::verify_code);
  connect(account_view, &AccountView::password_requested, this, &Controller::set_password);
  connect(account_view, &AccountView::google_sign_in_requested, this, &Controller::sign_in_google);
  connect(account_view, &AccountView::cancel_sign_in_requested, this, &Controller::cancel_sign_in);
  connect(account_view, &AccountView::sign_out_requested, this, &Controller::sign_out);
  connect(account_view, &AccountView::delete_account_requested, this, &Controller::delete_account);
  connect(account_view, &AccountView::refresh_account_requested, this, &Controller::refresh_account);
  connect(window, &WindowView::app_health_changed, this, &Controller::set_app_health);

  // Warm tokens: a remembered per-app rule, the return from idle and the word list.
  connect(window, &WindowView::app_rule_requested, this, [this] { warm_tokens(); });
  connect(warm_return.get(), &platform::WarmReturn::returned, this, &Controller::warm_returned);
  connect(warm_return.get(), &platform::WarmReturn::sleeping, this, &Controller::discard_preconnect);
  // This is a plain callback that Qt does not disconnect when the Controller is destroyed. It
  // therefore holds only a weak reference and does nothing once the Liveness is gone or its owner
  // is null.
  vocabulary->on_change([alive = std::weak_ptr<Liveness>(alive_)] {
    if (auto a = alive.lock(); a && a->owner() != nullptr) a->owner()->word_list_changed();
  });
  // A value supplied in flows.preconnect wins, even false; the feature constant applies only when
  // none was given.
  preconnect = std::make_unique<speech::preconnect::Preconnect>(options_.connector, speech::preconnect::WINDOW, clock_,
                                                    flows.preconnect.value_or(features::PRECONNECT));

  // Translation.
  translator = std::make_shared<text::translation::Translator>(
      backend, flows.translate_transport ? flows.translate_transport
                                         : text::translation::TranslateTransport(text::translation::post));
  connect(overlay, &CardView::translate_requested, this, &Controller::open_language_chooser);
  connect(reader, &ReaderView::language_chooser_requested, this, &Controller::open_reader_language_chooser);
  connect(card_flows, &CardFlowsView::retry_translation_requested, this, &Controller::retry_translation);
  connect(card_flows, &CardFlowsView::copy_original_requested, this, &Controller::copy_original);

  // Polish and Get original.
  polisher = std::make_shared<text::polish::Polisher>(backend, flows.polish_transport, clock_);
  // The card's request only opens the chooser; the chosen style arrives separately through
  // style_selected.
  connect(overlay, &CardView::polish_requested, this, &Controller::open_polish_chooser);
  connect(polish_chooser, &PolishChooserView::style_selected, this, &Controller::polish_chosen);
  connect(pill, &PillView::restore_requested, this, &Controller::restore_original);
  // Queued, so input_seen runs later from the Controller's own event loop and never inside the
  // code that emits the signal, whichever thread that is on.
  if (hotkeys) connect(hotkeys.get(), &platform::Hotkeys::input_seen, this, &Controller::input_seen, Qt::QueuedConnection);

  // Account details at the end of construction.
  refresh_account();
}

}  // namespace vesk::app
