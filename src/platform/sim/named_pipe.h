#pragma once
// Named pipes on this machine: Unix-domain sequenced-packet sockets (message boundaries kept) in a
// folder of the user's own with mode 0700, of any length. The socket's file name comes from the pipe
// name (the part after "\\.\pipe\", or its SHA-256 when the path would not fit the 108-byte socket
// address); a socket whose path does not fit is reached through the open folder instead. Each end
// checks the other's user id through the socket's peer credentials; the listening end removes only
// the socket file it made itself; shutdown wakes a waiting accept.

#include "platform/os/named_pipe.h"

#include <QString>

#include <memory>

#include <sys/un.h>

namespace vesk::sim {

class NamedPipesSim final : public os::NamedPipes {
 public:
  // `folder` empty: default_folder().
  explicit NamedPipesSim(QString folder = {});
  std::unique_ptr<os::PipeListener> listen(const QString& name, long* error) override;
  std::unique_ptr<os::PipeConnection> connect(const QString& name, long* error) override;

  const QString& folder() const { return folder_; }
  // The socket path for a pipe name; empty when the name is not a pipe name.
  QString socket_path(const QString& name) const;
  // $VESK_SIM_PIPE_DIR, else "vesk-pipes" in $XDG_RUNTIME_DIR, else "/tmp/vesk-pipes-<uid>".
  static QString default_folder();

 private:
  // A fresh socket for the pipe `name`, its address filled in, in this user's private folder, which
  // is left open in `folder_fd` (the caller closes it) with the socket's `file_name` in it; -1 with
  // the error set when the name has no socket path or the folder or socket fails.
  int open_socket(const QString& name, sockaddr_un* address, int* folder_fd, QByteArray* file_name,
                  long* error) const;
  QString folder_;
};

// Installs fresh simulated pipes (in `folder`, or the default) and returns them.
std::shared_ptr<NamedPipesSim> install_named_pipes(const QString& folder = {});

}  // namespace vesk::sim
