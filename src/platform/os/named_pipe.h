#pragma once
// Named pipes in message mode: one send is one message and one receive returns one whole message.
// A listening end serves one client at a time; both ends are reachable only by the same user (the
// listening end refuses a client of another user, and a client refuses a listening end of another
// user). Pipe names have the system's form "\\.\pipe\<name>".

#include "platform/os/installed.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace vesk::os {

namespace pipe_error {
inline constexpr long SUCCESS = 0;
inline constexpr long FILE_NOT_FOUND = 2;    // no listening end of that name
inline constexpr long ACCESS_DENIED = 5;     // the other end belongs to another user, or the folder is not ours
inline constexpr long BAD_PATHNAME = 161;    // not a pipe name, or one too long for the system
inline constexpr long PIPE_BUSY = 231;       // a listening end of that name exists already
inline constexpr long BROKEN_PIPE = 109;
}  // namespace pipe_error

// The largest message either end sends or receives.
inline constexpr qsizetype PIPE_MESSAGE_LIMIT = 131072;

// One connected end. Any thread may call close, which wakes a wait or receive on another thread.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Sends one whole message of 1 to PIPE_MESSAGE_LIMIT bytes; false when it is empty or too long, or
  // the connection is broken or closed.
  virtual bool send(const QByteArray& message) = 0;
  // Waits up to `milliseconds` for a message or the end of the connection; true when receive would
  // answer at once.
  virtual bool wait(int milliseconds) = 0;
  // Receives the next whole message, cut to `max_bytes` (callers ask for one byte more than they
  // accept, so a longer message shows); waits for one. Nothing at the end of the connection, after
  // close, or on any error.
  virtual std::optional<QByteArray> receive(qsizetype max_bytes) = 0;
  // Ends the connection; both ends see it end.
  virtual void close() = 0;
};

// The listening end of one pipe name.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next client of the same user and hands over its connection; null once shut down
  // or on an error. Clients of another user are dropped and waiting goes on.
  virtual std::unique_ptr<PipeConnection> accept() = 0;
  // Stops listening and wakes a waiting accept; the name becomes free. Any thread; repeatable.
  virtual void shutdown() = 0;
};

class NamedPipes {
 public:
  virtual ~NamedPipes() = default;
  // Opens the listening end of `name`; null with the reason in `error` (a pipe_error code).
  virtual std::unique_ptr<PipeListener> listen(const QString& name, long* error) = 0;
  // Connects to the listening end of `name`; null with the reason in `error`.
  virtual std::unique_ptr<PipeConnection> connect(const QString& name, long* error) = 0;
};

// The installed named pipes, or null when none are installed.
inline std::shared_ptr<NamedPipes> named_pipes() { return get<NamedPipes>(); }

}  // namespace vesk::os
