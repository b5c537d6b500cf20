#pragma once
// What the Controller's account, warm-token, translation, and Polish flows take in from the
// outside: their views, the browser opener, the transports of the hosted text functions, the
// contacts import. Every empty one gets the program's default.

#include "app/views_flows.h"
#include "service/polish_exchange.h"
#include "text/translation.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::app {

struct FlowOptions {
  // Views; null ones are inert. The QObject views are parented to the Controller when parentless.
  AccountView* account = nullptr;
  ChooserView* chooser = nullptr;
  PolishChooserView* polish_chooser = nullptr;
  PillView* pill = nullptr;
  CardFlowsView* card = nullptr;
  std::shared_ptr<ReaderFlowsView> reader;

  // Opens the default web browser at an address; false when it cannot.
  std::function<bool(const QString& url)> open_browser;
  // How long a Google sign-in waits for the browser's redirect, in seconds.
  double google_wait = 180.0;
  // The ports the Google sign-in's loopback listener tries (empty: the program's three).
  std::vector<int> loopback_ports;

  // The pre-opened Live socket's build switch (nothing: `features::PRECONNECT`); tests force it on.
  std::optional<bool> preconnect;

  // The Google contacts import: given the browser opener, the names; throws on failure.
  std::function<QStringList(const std::function<bool(const QString&)>& open_browser)> import_contacts;

  // The transports of "translate" and "polish" (empty: the real ones).
  text::translation::TranslateTransport translate_transport;
  service::polish_exchange::Transport polish_transport;
  // The style suggestion of an application and, for browsers, its window title (empty: none).
  std::function<std::optional<QString>(const QString& app, const QString& title)> suggest_style;
};

}  // namespace vesk::app
