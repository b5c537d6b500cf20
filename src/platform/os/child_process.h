#pragma once
// Child processes with their standard input and output connected to the program: started without a
// shell or console, standard error discarded, the executable named by its full path (never looked up
// on the search path). Writing and reading may happen on different threads; terminating and a
// bounded wait on a third.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace vesk::os {

class ChildProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Writes all bytes to the child's input; false once the pipe is broken or closed.
  virtual bool write(const QByteArray& bytes) = 0;
  // Reads at most `max_bytes` of the child's output, waiting for some; empty at the end of output
  // (the child closed it or exited) or after close_output.
  virtual QByteArray read(qsizetype max_bytes) = 0;
  // Ends the child at once (no effect when it has exited).
  virtual void terminate() = 0;
  // Waits up to `seconds` for the child to exit; true when it has.
  virtual bool wait(double seconds) = 0;
  virtual bool exited() = 0;
  // Closes the pipes; a reader waiting on the output returns empty.
  virtual void close_input() = 0;
  virtual void close_output() = 0;
};

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Throws ChildProcessError when the program cannot be started.
  virtual std::unique_ptr<ChildProcess> start(const QString& program, const QStringList& arguments) = 0;
};

}  // namespace vesk::os
