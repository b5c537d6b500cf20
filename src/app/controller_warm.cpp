// Warm Live tokens: which keys the next dictation is likely to ask for, the background mint job that
// fills the backend's cache with them, the refused word list, the re-warm after word-list edits and
// after a return from idle, the optional pre-opened Live socket and the contacts glue.
//
// `_warm_modes`, `_warm_digest`, `_warm_inflight` and `_rejected_digest` are shared with the mint
// jobs and are read and written only under the account lock, which no job holds across a mint.
#include "app/controller.h"
#include "app/controller_flows.h"
#include "app/controller_internal.h"

#include "core/features.h"
#include "core/log.h"
#include "records/languages.h"

#include <algorithm>

namespace vesk::app {

using service::backend::BackendError;
using service::backend::LiveToken;

// ---------------------------------------------------------------------------------------------
// What is wanted

QStringList Controller::warm_modes() const {
  QStringList modes{records::live_mode(settings.cleanup_mode)};
  if (settings.app_memory) {
    for (const auto& [name, row] : apps->rows()) {
      if (row.cleanup_mode) modes << records::live_mode(*row.cleanup_mode);
    }
  }
  modes.removeDuplicates();
  std::sort(modes.begin(), modes.end());
  return modes;
}

Controller::WarmPlan Controller::warm_plan() const {
  return WarmPlan{records::live_mode(settings.cleanup_mode), warm_modes()};
}

QStringList Controller::warm_languages() const {
  // A forced language is the only one.
  if (settings.language != QLatin1String("auto")) {
    if (const std::optional<QString> code = records::languages::normalize(settings.language)) return {*code};
  }
  // The active layout first.
  std::vector<platform::Handle> handles = layouts();
  const platform::Handle active = platform::foreground_layout();
  if (auto it = std::find(handles.begin(), handles.end(), active); it != handles.end() && it != handles.begin()) {
    std::rotate(handles.begin(), it, it + 1);
  }
  QStringList codes;
  for (platform::Handle handle : handles) {
    const QString code = records::languages::language_for_layout(static_cast<std::uint64_t>(handle));
    if (!codes.contains(code)) codes << code;
  }
  if (codes.isEmpty()) codes << QStringLiteral("en-US");
  return codes.mid(0, WARM_LIMIT);
}

// ---------------------------------------------------------------------------------------------
// Minting

void Controller::warm_tokens(const QString& trigger) {
  // Nothing is minted without a ready account.
  if (!ready()) {
    if (!trigger.isEmpty()) log::warning(QStringLiteral("warm: trigger=%1 minted=0").arg(trigger));
    return;
  }
  // The plan and the word list the tokens are minted with.
  const WarmPlan plan = warm_plan();
  QString digest;
  QStringList terms;
  int generation = 0;
  {
    std::lock_guard lock(_account_lock);
    _warm_modes = plan;
    terms = vocabulary_terms();
    digest = vesk::vocabulary_digest(terms);
    _warm_digest = digest;
    generation = _account_generation;
  }
  const QStringList languages = warm_languages();
  // The language and mode pairs that still lack a token: every language for the primary mode, the
  // first for the others.
  std::vector<std::pair<QString, QString>> pairs;
  for (const QString& mode : plan.modes) {
    const QStringList wanted = mode == plan.primary ? languages : languages.mid(0, 1);
    for (const auto& pair : backend->needed(wanted, mode, digest)) pairs.push_back(pair);
  }
  // One job per plan: the same job already running is not started twice.
  const MintJob job{generation, digest, plan};
  {
    std::lock_guard lock(_account_lock);
    if (pairs.empty() || _warm_inflight.count(job) != 0) {
      if (!trigger.isEmpty()) log::warning(QStringLiteral("warm: trigger=%1 minted=0").arg(trigger));
      return;
    }
    _warm_inflight.insert(job);
  }
  ++warm_jobs_started;
  std::weak_ptr<Liveness> weak = alive_;
  run_job([weak, job, pairs, terms, trigger] { return std::any(mint(weak, job, pairs, terms, trigger)); },
          [this](std::optional<std::any>, const QString&) {});
}

int mint(const std::weak_ptr<Controller::Liveness>& weak, const Controller::MintJob& job,
         const std::vector<std::pair<QString, QString>>& pairs, const QStringList& terms, const QString& trigger) {
  std::shared_ptr<Controller::Liveness> alive = weak.lock();
  if (!alive) return 0;
  int minted = 0;
  // Whether the account still is the job's (and, with `stored`, the plan and digest too).
  auto current = [&](bool plan_too) {
    return alive
        ->use([&](Controller* owner) {
          std::lock_guard lock(owner->_account_lock);
          if (owner->_account_generation != job.generation || !owner->account) return false;
          if (plan_too && (owner->_warm_digest != job.digest || owner->_warm_modes != job.plan)) return false;
          return true;
        })
        .value_or(false);
  };
  // One pass over the pairs; any end leaves it, and the clean-up below runs however it ended.
  auto mint_pairs = [&] {
    if (!current(false)) return;
    std::shared_ptr<service::backend::Backend> client;
    try {
      client = guarded_client(weak, job.generation);
    } catch (const BackendError&) {
      client.reset();  // every remaining mint fails with "signed_out" and is logged
    }
    bool fell_back = false;
    for (const auto& [language, mode] : pairs) {
      if (!current(false)) return;
      LiveToken token;
      try {
        if (!client) throw BackendError(QStringLiteral("signed_out"));
        token = client->live_token(language, mode, fell_back ? QStringList() : terms);
      } catch (const BackendError& failure) {
        log::warning(QStringLiteral("backend: warm token %1 failed: %2").arg(language, failure.code()));
        continue;
      }
      ++minted;
      const std::optional<bool> stored = alive->use([&](Controller* owner) {
        std::lock_guard lock(owner->_account_lock);
        if (owner->_account_generation != job.generation || !owner->account || owner->_warm_digest != job.digest ||
            owner->_warm_modes != job.plan) {
          return false;
        }
        owner->backend->store(token);
        if (token.fell_back) {
          log::warning(QStringLiteral("vocab: mint fell back language=%1").arg(language));
          owner->_rejected_digest = job.digest;
        }
        return true;
      });
      if (!stored || !*stored) return;
      if (token.fell_back) fell_back = true;
    }
  };
  try {
    mint_pairs();
  } catch (...) {
    log::warning(QStringLiteral("warm: mint job failed"));
  }
  // The job is no longer in flight.
  alive->use([&](Controller* owner) {
    std::lock_guard lock(owner->_account_lock);
    owner->_warm_inflight.erase(job);
    return true;
  });
  if (!trigger.isEmpty()) log::warning(QStringLiteral("warm: trigger=%1 minted=%2").arg(trigger).arg(minted));
  const int generation = job.generation;
  alive->post([alive, generation] {
    if (Controller* owner = alive->owner()) owner->after_warm(generation);
  });
  return minted;
}

// ---------------------------------------------------------------------------------------------
// Re-warms

void Controller::warm_returned(const QString& trigger) {
  if (_rewarm_running) {
    log::warning(QStringLiteral("warm: trigger=%1 minted=0").arg(trigger));
    return;
  }
  warm_tokens(trigger);
  preconnect_next();
}

void Controller::word_list_changed() {
  discard_preconnect();
  const int started = ++_rewarm;
  _rewarm_running = true;
  later(2000, [this, started] {
    if (started != _rewarm) return;
    _rewarm_running = false;
    vocabulary_rewarm();
  });
}

void Controller::vocabulary_rewarm() {
  discard_preconnect();
  if (!ready()) return;
  {
    std::lock_guard lock(_account_lock);
    if (vocabulary->digest() != _rejected_digest) _rejected_digest.clear();
  }
  const QStringList terms = vocabulary_terms();
  log::warning(QStringLiteral("vocab: terms=%1 digest=%2").arg(terms.size()).arg(vocabulary_digest().left(8)));
  warm_tokens();
}

// ---------------------------------------------------------------------------------------------
// The pre-opened Live socket (inert unless the build switch is on)

void Controller::preconnect_next() {
  if (!preconnect || !preconnect->enabled()) return;
  _preconnect_requested = true;
  const int started = ++_preconnect_timer;
  _preconnect_running = true;
  later(250, [this, started] {
    if (started != _preconnect_timer) return;
    _preconnect_running = false;
    open_preconnect();
  });
}

QVariant Controller::preconnect_key(const std::optional<QString>& language_, const std::optional<QString>& mode_) const {
  const QString code = language_ ? *language_ : warm_languages().value(0);
  const QString live = mode_ ? *mode_ : records::live_mode(settings.cleanup_mode);
  return QVariantList{account_generation(), code, live, vocabulary_digest(), settings.microphone, settings.language};
}

void Controller::open_preconnect() {
  // Only when wanted, ready and idle.
  if (!preconnect || !preconnect->enabled() || !_preconnect_requested || !ready() || active() ||
      reader->phase() != QLatin1String("idle") || _rewarm_running) {
    return;
  }
  {
    std::lock_guard lock(_account_lock);
    if (!_account_confirmed) return;
  }
  // A connection still closing: try again later.
  if (engine->busy()) {
    preconnect_next();
    return;
  }
  if (preconnect->occupied()) {
    _preconnect_requested = false;
    return;
  }
  // A warm token for the first language and the current mode.
  const QString code = warm_languages().value(0);
  const QString live = records::live_mode(settings.cleanup_mode);
  const QVariant key = preconnect_key();
  std::optional<LiveToken> token = backend->take(code, live, vocabulary_digest());
  if (!token) return;
  // The pre-connection opens on the bound backend with the token.
  _preconnect_requested = false;
  std::optional<service::account::Session> current;
  {
    std::lock_guard lock(_account_lock);
    current = account;
  }
  if (!current) {
    backend->store(*token);
    return;
  }
  std::shared_ptr<service::backend::Backend> bound = backend->bind_session(*current);
  const json::Json setup = speech::gemini::live_setup(code, live == QLatin1String("SMART"),
                                              token->digest.isEmpty() ? QStringList() : vocabulary_terms());
  // A socket that ends unused reports its token's usage as cancelled.
  auto unused = [bound](const LiveToken& left) {
    try {
      bound->finish_dictation(left.usage_id, 0.0, 0, QStringLiteral("cancelled"));
    } catch (...) {
    }
  };
  if (!preconnect->open(*token, key, setup, unused)) backend->store(*token);
}

void Controller::after_warm(int generation) {
  if (!preconnect || !preconnect->enabled()) return;
  if (generation != account_generation() || !_preconnect_requested) return;
  preconnect_next();
}

void Controller::discard_preconnect() {
  _preconnect_requested = false;
  ++_preconnect_timer;
  _preconnect_running = false;
  if (preconnect) preconnect->discard();
}

// ---------------------------------------------------------------------------------------------
// Contacts

void Controller::import_contacts(const QString& source) {
  if (source != QLatin1String("google")) {
    window->set_message(QStringLiteral("Only Google contacts can be imported in this build."));
    return;
  }
  window->set_message(QStringLiteral("Importing contacts… finish in your browser."));
  auto import = options_.flows.import_contacts;
  auto open = options_.flows.open_browser;
  run_job(
      [import, open] {
        if (!import) throw BackendError(QStringLiteral("upstream"), QStringLiteral("Could not import contacts."));
        QStringList names;
        try {
          names = import(open);
        } catch (const service::account::AuthError&) {
          throw;
        } catch (const BackendError&) {
          throw;
        } catch (const std::exception& failure) {
          // The import's own failures carry its sentence.
          throw BackendError(QStringLiteral("upstream"), QString::fromUtf8(failure.what()));
        }
        return std::any(names);
      },
      [this, source](std::optional<std::any> result, const QString& message) {
        std::optional<QStringList> names;
        if (result) names = std::any_cast<QStringList>(*result);
        on_contacts_ready(source, names, names ? QString() : message);
      });
}

void Controller::on_contacts_ready(const QString& source, const std::optional<QStringList>& names,
                                    const QString& message) {
  if (!names) {
    window->set_message(message.isEmpty() ? QStringLiteral("Could not import contacts.") : message);
    return;
  }
  const int added = vocabulary->extend(*names, QStringLiteral("contact"));
  log::warning(QStringLiteral("contacts: source=%1 names=%2 added=%3").arg(source).arg(names->size()).arg(added));
  window->set_message(QStringLiteral("Imported %1 names (%2 new).").arg(names->size()).arg(added));
}

void Controller::remove_contacts() {
  vocabulary->clear(QStringLiteral("contact"));
  window->set_message(QStringLiteral("Contacts removed from your word list."));
}

}  // namespace vesk::app
