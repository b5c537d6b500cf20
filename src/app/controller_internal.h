#pragma once
// What the Controller's topic files share and nothing else includes: the liveness token its jobs
// hold, the slots through which a token still being fetched reaches the speech worker, and the
// fixed texts of one dictation.

#include "app/controller.h"

#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vesk::app {

inline const QString PLACED = QStringLiteral("Done. Your words are in place.");
inline const QString PLACING = QStringLiteral("Placing your words…");
inline const QString FIELD_CHANGED_MESSAGE = QStringLiteral("The writing field changed. Your words are ready to copy.");
inline const QString CANNOT_PLACE = QStringLiteral("Vesk could not place the text. Your words are ready to copy.");
inline const QString TOO_SLOW = QStringLiteral("Transcription did not finish in time. Your words are ready to copy.");
inline const QString CANCELLED = QStringLiteral("Stopped. Words already written are kept; no more changes will be made.");
inline const QString NOT_STARTED = QStringLiteral("Vesk could not start dictation. Please try again.");
inline const QString NO_SESSION = QStringLiteral("Vesk could not start the speech session. Please try again.");
inline const QString CLICK_FIELD = QStringLiteral("Click inside a regular writing field first.");
inline const QString NO_SAFE_RANGE =
    QStringLiteral("This field does not expose a safe writing range. Try Word or a regular text field.");
inline const QString STOPPED_ERROR = QStringLiteral("Dictation stopped. Please try again.");
inline const QString FAILED_JOB = QStringLiteral("Something went wrong. Please try again.");
inline constexpr int MAX_TEXT = 100000;

// The Controller as background threads may reach it: only through this token, which the Controller
// clears when it goes. A report is a queued invocation on the Controller, so it runs on the UI thread,
// and Qt drops it when the Controller is deleted before it is delivered.
struct Controller::Liveness {
  explicit Liveness(Controller* owner) : owner_(owner) {}
  Controller* owner() {
    std::lock_guard lock(mutex_);
    return owner_;
  }
  // Clears the owner, then waits for every background call still inside it (see `use`).
  void clear() {
    std::unique_lock lock(mutex_);
    owner_ = nullptr;
    idle_.wait(lock, [this] { return users_ == 0; });
  }
  // Runs `task(owner)` on a background thread while the Controller lives, and keeps it alive for
  // that long without holding this token's lock, so the call may wait on the network. Nothing when
  // the Controller is gone.
  template <class F>
  auto use(F&& task) -> std::optional<decltype(task(std::declval<Controller*>()))> {
    Controller* owner = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (owner_ == nullptr) return std::nullopt;
      owner = owner_;
      ++users_;
    }
    struct Leave {
      Liveness* self;
      ~Leave() {
        std::lock_guard lock(self->mutex_);
        if (--self->users_ == 0) self->idle_.notify_all();
      }
    } leave{this};
    return task(owner);
  }
  template <class F>
  void post(F&& task) {
    std::lock_guard lock(mutex_);
    if (owner_ != nullptr) QMetaObject::invokeMethod(owner_, std::forward<F>(task), Qt::QueuedConnection);
  }
  // The session provider; it may refresh over the network, so it runs through `use`.
  std::optional<service::account::Session> session() {
    auto result = use([](Controller* owner) { return owner->current_session(); });
    return result ? *result : std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int users_ = 0;
  Controller* owner_;
};

// A token that is still being fetched when the speech worker starts. The worker is started with the
// slot's key in place of the token text; its connector waits here, on the worker's thread, until the
// token arrives or the dictation is abandoned.
struct Controller::TokenSlot {
  QString key;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<QString> token;
  bool abandoned = false;

  void give(const QString& text) {
    {
      std::lock_guard lock(mutex);
      if (abandoned) return;
      token = text;
    }
    cv.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex);
      abandoned = true;
    }
    cv.notify_all();
  }
};

class TokenAbandoned : public std::runtime_error {
 public:
  TokenAbandoned() : std::runtime_error("live token abandoned") {}
};

struct TokenSlots {
  static constexpr const char* PREFIX = "vesk-pending-token:";
  // How long a worker waits for a token at most (the fetch's own time-out is 10 s).
  static constexpr double WAIT_SECONDS = 30.0;

  std::shared_ptr<Controller::TokenSlot> open(int generation) {
    auto slot = std::make_shared<Controller::TokenSlot>();
    slot->key = QString::fromLatin1(PREFIX) + QString::number(generation);
    std::lock_guard lock(mutex_);
    slots_[slot->key] = slot;
    return slot;
  }
  void close(const std::shared_ptr<Controller::TokenSlot>& slot) {
    if (!slot) return;
    slot->abandon();
    std::lock_guard lock(mutex_);
    slots_.erase(slot->key);
  }
  void abandon_all() {
    std::lock_guard lock(mutex_);
    for (auto& [key, slot] : slots_) slot->abandon();
    slots_.clear();
  }
  // The token text for what the worker was started with; waits for a pending one.
  QString resolve(const QString& text) {
    if (!text.startsWith(QLatin1String(PREFIX))) return text;
    std::shared_ptr<Controller::TokenSlot> slot;
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(text);
      if (it != slots_.end()) slot = it->second;
    }
    if (!slot) throw TokenAbandoned();
    std::unique_lock lock(slot->mutex);
    slot->cv.wait_for(lock, std::chrono::duration<double>(WAIT_SECONDS),
                      [&] { return slot->abandoned || slot->token.has_value(); });
    if (!slot->token || slot->abandoned) throw TokenAbandoned();
    return *slot->token;
  }

 private:
  std::mutex mutex_;
  std::map<QString, std::shared_ptr<Controller::TokenSlot>> slots_;
};

// Text cut to at most `limit` code points, never inside a surrogate pair.
QString cut(const QString& text, int limit);

}  // namespace vesk::app
