// The account side of the Controller: the session provider every backend call uses, the guarded job,
// every sign-in flow, sign-out, account deletion, the account details and the refresh after use.
//
// The account lock is re-entrant and never held across a network call. `account` and the account
// generation are written only under it; background jobs read them under it and carry the generation
// they started under, and their results are applied on the UI thread only while it is current.
#include "app/controller.h"
#include "app/controller_internal.h"
#include "app/controller_flows.h"

#include "core/log.h"
#include "core/unicode.h"

#include <QDesktopServices>
#include <QUrl>

namespace vesk::app {

using service::account::AuthError;
using service::account::AuthRefusal;
using service::account::Session;
using service::backend::BackendError;

namespace {

const QString SIGNED_OUT = QStringLiteral("Please sign in to Vesk.");
const QString REFRESH_NOTICE =
    QStringLiteral("Vesk could not refresh your account. Check your internet connection, then choose Refresh account.");

// A JSON value that is a text holding something other than white space.
std::optional<QString> filled_text(const json::Json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  const QString text = json::qstr(it->get<std::string>());
  if (unicode::strip(text).isEmpty()) return std::nullopt;
  return text;
}

bool json_true(const json::Json& reply, const char* name) {
  auto it = reply.find(name);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The account details

std::optional<Controller::AccountSnapshot> Controller::snapshot_from(const json::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const std::optional<QString> email = filled_text(reply, "email");
  const std::optional<QString> status = filled_text(reply, "status");
  if (!email || !status) return std::nullopt;
  AccountSnapshot snapshot;
  snapshot.email = *email;
  snapshot.status = *status;
  snapshot.polish = json_true(reply, "polish");
  snapshot.reader_filter = json_true(reply, "reader_filter");
  return snapshot;
}

bool Controller::polish_offered() const { return account_snapshot && account_snapshot->polish; }

int Controller::account_generation() const {
  std::lock_guard lock(_account_lock);
  return _account_generation;
}

// ---------------------------------------------------------------------------------------------
// The session provider (any thread)

std::optional<Session> Controller::current_session() {
  // The session and its generation, read under the lock.
  std::optional<Session> current;
  int generation = 0;
  {
    std::lock_guard lock(_account_lock);
    current = account;
    generation = _account_generation;
  }
  // A session far from expiry is used as it is.
  if (!current) return std::nullopt;
  if (!current->expiring(clock_->wall())) return current;
  // One refresh at a time: the refresh token rotates, so a second refresh with the same token would
  // be refused. A thread that waited here finds the session already replaced and uses it.
  std::lock_guard gate(_refresh_gate);
  {
    std::lock_guard lock(_account_lock);
    if (_account_generation != generation) return std::nullopt;
    if (account != current) return account;
  }
  // Outside the account lock.
  Session refreshed;
  try {
    refreshed = auth->refresh(*current);
  } catch (const AuthRefusal& refusal) {
    if (!refusal.refused()) {
      // A rate limit or a fault of the service: the session stays; this call fails.
      log::warning(QStringLiteral("account: token refresh failed code=%1").arg(refusal.code()));
      throw BackendError(QStringLiteral("upstream"));
    }
    log::warning(QStringLiteral("account: token refresh refused code=%1").arg(refusal.code()));
    const QString sentence = refusal.message();
    const Session failed = *current;
    alive_->post([this, generation, failed, sentence] { on_session_failed(generation, failed, sentence); });
    return std::nullopt;
  } catch (const AuthError& failure) {
    // The network, or a reply that made no session: nothing says the refresh token is bad.
    log::warning(QStringLiteral("account: token refresh failed code=%1").arg(failure.code()));
    throw BackendError(failure.code() == QLatin1String("network") ? QStringLiteral("network")
                                                                  : QStringLiteral("upstream"));
  }
  // The refreshed session replaces the old one unless the account changed meanwhile.
  std::lock_guard lock(_account_lock);
  if (_account_generation != generation) return std::nullopt;
  if (account != current) return account;
  account = refreshed;
  try {
    session_store->save(refreshed);
  } catch (...) {
    log::warning(QStringLiteral("account: could not save the session"));
  }
  return refreshed;
}

void Controller::on_session_failed(int generation, const Session& failed, const QString& sentence) {
  std::lock_guard lock(_account_lock);
  if (_account_generation != generation || account != failed) return;
  on_signed_out(sentence);
}

// ---------------------------------------------------------------------------------------------
// One sign-in request

void Controller::run_auth(AuthJob job, const QString& step, const QString& waiting) {
  // A new attempt voids the replies of earlier ones.
  const int attempt = ++_auth_attempt;
  account_view->set_sign_in_state(QStringLiteral("waiting"),
                                  waiting.isEmpty() ? QStringLiteral("Signing in…") : waiting);
  // The call runs on a worker; its reply comes back here.
  run_job([job = std::move(job)] { return std::any(job()); },
          [this, attempt, step](std::optional<std::any> result, const QString& message) {
            std::optional<Session> signed_in;
            std::optional<QString> sentence;
            if (result) {
              signed_in = std::any_cast<std::optional<Session>>(*result);
            } else {
              sentence = message;
            }
            on_auth_done(attempt, step, signed_in, sentence);
          });
}

void Controller::on_auth_done(int attempt, const QString& step, const std::optional<Session>& signed_in,
                               const std::optional<QString>& sentence) {
  if (attempt != _auth_attempt) return;
  // A refusal shows its sentence on the step it came from.
  if (sentence) {
    const QString state = step == QLatin1String("password") ? QStringLiteral("password")
                          : step == QLatin1String("verify") || step == QLatin1String("recovery")
                              ? QStringLiteral("code")
                              : QStringLiteral("idle");
    account_view->set_sign_in_state(state, *sentence);
    return;
  }
  // No session yet: the service wants the code sent by e-mail.
  if (!signed_in) {
    account_view->set_sign_in_state(QStringLiteral("code"), QString());
    return;
  }
  // A recovery sign-in waits for the new password.
  if (step == QLatin1String("recovery")) {
    _recovery_session = signed_in;
    account_view->clear_password();
    account_view->set_sign_in_state(QStringLiteral("password"), QString());
    return;
  }
  // Signed in.
  _recovery_session.reset();
  listener.reset();
  {
    std::lock_guard lock(_account_lock);
    backend->clear();
    discard_preconnect();
    account = signed_in;
    ++_account_generation;
    _account_confirmed = false;
    account_status = QStringLiteral("active");  // until this account's details arrive
    try {
      session_store->save(*signed_in);
    } catch (...) {
      log::warning(QStringLiteral("account: could not save the session"));
    }
  }
  account_view->set_sign_in_state(QStringLiteral("idle"), QString());
  window->show_account(signed_in->email, account_status);
  refresh_account();
}

// ---------------------------------------------------------------------------------------------
// The flows

void Controller::sign_in_email(const QString& email, const QString& password) {
  if (unicode::strip(email).isEmpty() || password.isEmpty()) {
    account_view->set_sign_in_state(QStringLiteral("idle"), QStringLiteral("Enter your email and password."));
    return;
  }
  std::shared_ptr<service::account::AuthClient> client = auth;
  run_auth([client, email, password] { return std::optional<Session>(client->sign_in(email, password)); },
        QStringLiteral("signin"));
}

void Controller::sign_up_email(const QString& email, const QString& password) {
  if (unicode::strip(email).isEmpty() || unicode::length(password) < 8) {
    account_view->set_sign_in_state(QStringLiteral("idle"),
                                    QStringLiteral("Enter your email and a password of at least 8 characters."));
    return;
  }
  account_view->set_pending_code_kind(QStringLiteral("signup"));
  std::shared_ptr<service::account::AuthClient> client = auth;
  run_auth(
      [client, email, password] {
        client->sign_up(email, password);
        return std::optional<Session>();
      },
      QStringLiteral("signin"));
}

void Controller::recover(const QString& email) {
  if (unicode::strip(email).isEmpty()) {
    account_view->set_sign_in_state(QStringLiteral("idle"), QStringLiteral("Enter your email first."));
    return;
  }
  account_view->set_pending_code_kind(QStringLiteral("recovery"));
  std::shared_ptr<service::account::AuthClient> client = auth;
  run_auth(
      [client, email] {
        client->recover(email);
        return std::optional<Session>();
      },
      QStringLiteral("signin"));
}

void Controller::verify_code(const QString& email, const QString& code, const QString& kind) {
  const QString digits = unicode::strip(code);
  bool all_digits = !digits.isEmpty();
  for (QChar c : digits) all_digits = all_digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  if (!all_digits || digits.size() < 6 || digits.size() > 8) {
    account_view->set_sign_in_state(QStringLiteral("code"),
                                    QStringLiteral("Enter the code from the email (6 to 8 digits)."));
    return;
  }
  const bool recovery = kind == QLatin1String("recovery");
  const QString sent_kind = recovery ? QStringLiteral("recovery") : QStringLiteral("signup");
  std::shared_ptr<service::account::AuthClient> client = auth;
  run_auth([client, email, digits, sent_kind] {
          return std::optional<Session>(client->verify_code(email, digits, sent_kind));
        },
        recovery ? QStringLiteral("recovery") : QStringLiteral("verify"));
}

void Controller::set_password(const QString& password, const QString& confirmation) {
  if (!_recovery_session) return;
  if (unicode::length(password) < 8) {
    account_view->set_sign_in_state(QStringLiteral("password"),
                                    QStringLiteral("Choose a password of at least 8 characters."));
    return;
  }
  if (password != confirmation) {
    account_view->set_sign_in_state(QStringLiteral("password"), QStringLiteral("The passwords do not match."));
    return;
  }
  std::shared_ptr<service::account::AuthClient> client = auth;
  const Session recovered = *_recovery_session;
  run_auth(
      [client, recovered, password] {
        client->set_password(recovered, password);
        return std::optional<Session>(recovered);
      },
      QStringLiteral("password"), QStringLiteral("Saving your new password…"));
}

void Controller::sign_in_google() {
  cancel_sign_in();
  // The code challenge and the loopback listener the browser returns to.
  const auto [verifier, challenge] = service::account::pkce_pair();
  const FlowOptions& flows = options_.flows;
  std::vector<int> ports = flows.loopback_ports;
  if (ports.empty()) ports.assign(service::account::LOOPBACK_PORTS.begin(), service::account::LOOPBACK_PORTS.end());
  auto made = std::make_shared<service::account::LoopbackListener>(ports, flows.google_wait);
  int port = 0;
  try {
    port = made->start();
  } catch (const AuthError& failure) {
    account_view->set_sign_in_state(QStringLiteral("idle"), failure.message());
    return;
  } catch (...) {
    account_view->set_sign_in_state(QStringLiteral("idle"), AuthError(QStringLiteral("loopback")).message());
    return;
  }
  listener = made;
  // The browser opens the sign-in page.
  bool opened = false;
  try {
    opened = flows.open_browser(auth->google_url(port, challenge));
  } catch (...) {
    opened = false;
  }
  if (!opened) {
    listener->stop();
    listener.reset();
    account_view->set_sign_in_state(QStringLiteral("idle"),
                                    QStringLiteral("Could not open your browser. Use email and password instead."));
    return;
  }
  // The job holds the listener, so a cancel that drops it here still ends the wait at once.
  std::shared_ptr<service::account::AuthClient> client = auth;
  run_auth(
      [client, made, verifier = verifier] {
        const std::optional<QString> code = made->wait();
        if (!code) throw AuthError(QStringLiteral("cancelled"));
        return std::optional<Session>(client->exchange_code(*code, verifier));
      },
      QStringLiteral("signin"), QStringLiteral("Finish signing in with Google in your browser."));
}

void Controller::cancel_sign_in() {
  ++_auth_attempt;
  _recovery_session.reset();
  if (listener) {
    listener->stop();
    listener.reset();
  }
  account_view->clear_fields();
  account_view->set_sign_in_state(QStringLiteral("idle"), QString());
}

void Controller::on_signed_out(const QString& sentence) {
  // Nothing of the session is left running.
  discard_preconnect();
  cancel_sign_in();
  // The session goes, and replies for it are void from now on.
  {
    std::lock_guard lock(_account_lock);
    ++_account_generation;
    _account_confirmed = false;
    account.reset();
    try {
      session_store->clear();
    } catch (...) {
      log::warning(QStringLiteral("account: could not delete the session file"));
    }
    account_snapshot.reset();
    account_status = QStringLiteral("active");
  }
  // The browser link and the assistant follow the signed-out owner: the bridge and its locator
  // record go, and the assistant stops listening (outside the account lock).
  sync_browser_link();
  if (assistant_binding != nullptr) assistant_binding->sync();
  backend->clear();
  // The tour pauses at its step.
  close_tour();
  // The window shows no account.
  window->show_account(std::nullopt, account_status);
  window->refresh_ready(false);
  if (!sentence.isEmpty()) account_view->set_sign_in_state(QStringLiteral("idle"), sentence);
}

void Controller::sign_out() {
  std::optional<Session> kept;
  {
    std::lock_guard lock(_account_lock);
    kept = account;
  }
  on_signed_out();
  if (!kept) return;
  std::shared_ptr<service::account::AuthClient> client = auth;
  const Session revoked = *kept;
  run_job(
      [client, revoked] {
        client->sign_out(revoked);
        return std::any(true);
      },
      [](std::optional<std::any>, const QString&) {});
}

// ---------------------------------------------------------------------------------------------
// Account deletion

void Controller::delete_account() {
  // The account the deletion is for.
  const int generation = account_generation();
  {
    std::lock_guard lock(_account_lock);
    if (!account) return;
  }
  if (!account_view->confirm_delete_account()) return;
  account_view->set_delete_enabled(false);
  account_view->set_account_notice(QStringLiteral("Deleting your account…"));
  // The deletion runs on a worker and signs out when it is done.
  std::weak_ptr<Liveness> alive = alive_;
  run_job(
      [alive, generation] {
        std::shared_ptr<service::backend::Backend> bound = guarded_client(alive, generation);
        return std::any(bound->delete_account());
      },
      [this, generation](std::optional<std::any> result, const QString& message) {
        std::optional<json::Json> reply;
        std::optional<QString> sentence;
        if (result) {
          reply = std::any_cast<json::Json>(*result);
        } else {
          sentence = message;
        }
        on_deletion_done(generation, reply, sentence);
      });
}

void Controller::on_deletion_done(int generation, const std::optional<json::Json>& result,
                                   const std::optional<QString>& sentence) {
  account_view->set_delete_enabled(true);
  {
    std::lock_guard lock(_account_lock);
    if (generation != _account_generation || !account) return;
  }
  if (!result) {
    account_view->set_account_notice(sentence && !sentence->isEmpty() ? *sentence
                                                                      : QStringLiteral("Your account was not deleted. Try again."));
    return;
  }
  log::warning(QStringLiteral("account: deleted"));
  // The server removed this installation's app-health record with the account.
  try {
    if (health != nullptr) health->account_deleted();
  } catch (...) {
    log::error("health: local state failed\n" + crash_log::describe(std::current_exception()));
  }
  on_signed_out(QStringLiteral("Your Vesk account has been deleted."));
}

// ---------------------------------------------------------------------------------------------
// Account details

void Controller::refresh_account() {
  // The account the details are asked for.
  int generation = 0;
  {
    std::lock_guard lock(_account_lock);
    if (!account) return;
    generation = _account_generation;
  }
  const int refresh_id = ++_account_refresh_id;
  account_view->set_refresh_enabled(false);
  // While app health needs a link, the request carries the install id; a reply that confirms the
  // link marks it on the worker.
  const QString install_id = health != nullptr ? health->link_id().value_or(QString()) : QString();
  std::function<void(const QString&)> link = health != nullptr ? health->linker() : nullptr;
  // The details are fetched on a worker.
  std::shared_ptr<service::backend::Backend> client = backend;
  run_job([client, install_id, link] {
            json::Json reply = client->account_details(install_id);
            if (!install_id.isEmpty() && link && reply.is_object() && reply.contains("install_linked") &&
                reply["install_linked"].is_boolean() && reply["install_linked"].get<bool>())
              link(install_id);
            return std::any(reply);
          },
          [this, generation, refresh_id](std::optional<std::any> result, const QString& message) {
            std::optional<json::Json> reply;
            std::optional<QString> sentence;
            if (result) {
              reply = std::any_cast<json::Json>(*result);
            } else {
              sentence = message;
            }
            receive_account(generation, refresh_id, reply, sentence);
          });
}

void Controller::receive_account(int generation, int refresh_id, const std::optional<json::Json>& reply,
                                  const std::optional<QString>& sentence) {
  {
    std::lock_guard lock(_account_lock);
    if (!account || generation != _account_generation) return;
  }
  if (refresh_id != _account_refresh_id) return;
  on_account_ready(reply, sentence);
}

void Controller::on_account_ready(const std::optional<json::Json>& reply, const std::optional<QString>& sentence) {
  account_view->set_refresh_enabled(true);
  // A failed fetch: signed out, or a notice.
  if (!reply) {
    if (sentence && *sentence == SIGNED_OUT) {
      on_signed_out(SIGNED_OUT);
      return;
    }
    log::warning(QStringLiteral("account: could not refresh"));
    account_refresh_failed();
    return;
  }
  // A reply that makes no snapshot is refused.
  const std::optional<AccountSnapshot> snapshot = snapshot_from(*reply);
  if (!snapshot) {
    log::warning(QStringLiteral("account: details refused"));
    account_refresh_failed();
    return;
  }
  // The snapshot is kept for the current account only.
  QString email;
  {
    std::lock_guard lock(_account_lock);
    account_snapshot = snapshot;
    _account_confirmed = true;
    account_status = snapshot->status;
    if (account) email = account->email;
  }
  // The window shows the account.
  window->show_account(email, snapshot->status);
  account_view->set_reader_filter_available(snapshot->reader_filter && snapshot->status == QLatin1String("active"));
  account_view->set_account_notice(QString());
  window->refresh_ready(ready());
  // The tour window follows the account; a window shown at launch opens a pending tour.
  refresh_tour();
  if (auto_tour) maybe_open_tour();
  // The browser link follows the signed-in account.
  sync_browser_link();
  // Tokens for the next dictation.
  warm_tokens();
}

void Controller::account_refresh_failed() { account_view->set_account_notice(REFRESH_NOTICE); }

void Controller::refresh_account_after_usage(int account_generation_then) {
  ++usage_reports;
  if (account_generation_then != account_generation()) return;
  // The 600 ms single-shot timer, started again by every report: only the newest start fires.
  const int started = ++_account_refresh_timer;
  _account_refresh_running = true;
  later(600, [this, started] {
    if (started != _account_refresh_timer) return;
    _account_refresh_running = false;
    refresh_account();
  });
}

void Controller::set_app_health(bool on) {
  // The switch stores and applies the choice; a settings write that fails is logged here and the
  // window shows what is stored.
  try {
    if (health != nullptr) health->set_sharing(on);
  } catch (...) {
    log::error("health: local state failed\n" + crash_log::describe(std::current_exception()));
  }
  window->set_app_health(settings.share_app_health);
}

// ---------------------------------------------------------------------------------------------
// The guarded job (background thread)

std::shared_ptr<service::backend::Backend> guarded_client(const std::weak_ptr<Controller::Liveness>& weak,
                                                          int generation) {
  std::shared_ptr<Controller::Liveness> alive = weak.lock();
  if (!alive) throw BackendError(QStringLiteral("signed_out"));
  // The account must still be the one the job began under.
  const std::optional<bool> current = alive->use([generation](Controller* owner) {
    std::lock_guard lock(owner->_account_lock);
    return owner->_account_generation == generation && owner->account.has_value();
  });
  if (!current || !*current) throw BackendError(QStringLiteral("signed_out"));
  const std::optional<Session> session = alive->session();
  // The backend bound to that session, unless the account changed meanwhile.
  auto bound = alive->use([generation, &session](Controller* owner) -> std::shared_ptr<service::backend::Backend> {
    std::lock_guard lock(owner->_account_lock);
    if (owner->_account_generation != generation || !session) return nullptr;
    return owner->backend->bind_session(*session);
  });
  if (!bound || !*bound) throw BackendError(QStringLiteral("signed_out"));
  return *bound;
}

}  // namespace vesk::app
