#pragma once
// At most one Live socket opened ahead of a dictation, its setup already sent and confirmed, so a
// dictation can start listening without waiting for the socket. It holds no microphone, audio or
// token minting: the caller hands it a warm token and the setup message, takes the socket when a
// dictation starts and gives it to the speech worker.
//
// Behind the build switch PRECONNECT (off in the shipped build): then `open` starts nothing and
// `take` gives nothing. The switch is a constructor argument so tests can force it on.

#include "core/clock.h"
#include "core/features.h"
#include "core/json.h"
#include "service/backend.h"
#include "speech/live_socket.h"

#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::speech::preconnect {

using service::backend::LiveToken;

inline constexpr double WINDOW = 300.0;
inline constexpr double SETUP_TIMEOUT = 10.0;
inline constexpr double POLL = 0.01;
inline constexpr double CANCEL_WAIT = 0.25;
inline constexpr double JOIN_TIMEOUT = 2.0;

// One pre-opened socket and its lease.
struct Prepared {
  LiveToken token;
  QVariant key;  // compared only for equality
  std::function<void(const LiveToken&)> unused;

  std::mutex lock;  // held by the background thread while it polls, and by `take` while it claims
  std::atomic<bool> ready{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  std::atomic<bool> claimed{false};
  std::atomic<bool> activated{false};
  std::unique_ptr<LiveSocket> ws;
  double deadline = 0.0;

  // The socket for the speech worker while the scope lives; leaving it, however, sets `done`.
  class Use {
   public:
    explicit Use(Prepared& prepared);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    LiveSocket& socket();

   private:
    Prepared& prepared_;
  };
  Use use() { return Use(*this); }
  // Sets `done` (the worker failed to start, or it has ended).
  void abort() { done = true; }

  // Wakes the background thread's waits.
  std::mutex wake_mutex;
  std::condition_variable wake;
  void signal();
};

class Preconnect {
 public:
  Preconnect(Connector connector, double window = WINDOW, std::shared_ptr<Clock> clock = SystemClock::shared(),
             bool enabled = features::PRECONNECT);
  ~Preconnect();
  Preconnect(const Preconnect&) = delete;
  Preconnect& operator=(const Preconnect&) = delete;

  // Whether a background connect started: false with the switch off, while a candidate is held, or
  // while an earlier background thread is alive.
  bool open(const LiveToken& token, const QVariant& key, const json::Json& setup,
            std::function<void(const LiveToken&)> unused);
  // A ready socket with the same key, claimed; nothing otherwise. Never waits.
  std::optional<std::pair<LiveToken, std::shared_ptr<Prepared>>> take(const QVariant& key);
  // Gives up any held or opening socket.
  void discard();
  bool occupied() const;
  // Waits for each background thread up to `timeout` (real time).
  void join(double timeout = JOIN_TIMEOUT);

  bool enabled() const { return enabled_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<std::mutex> finished_mutex;
    std::shared_ptr<std::condition_variable> finished_cv;
  };
  struct Shared;

  void drop_finished();

  Connector connector_;
  double window_;
  std::shared_ptr<Clock> clock_;
  bool enabled_;
  std::shared_ptr<Shared> shared_;
  std::vector<Worker> threads_;
};

}  // namespace vesk::speech::preconnect
