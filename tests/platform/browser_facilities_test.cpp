// The operating-system facilities the browser link stands on, as this machine provides them: named
// pipes on Unix sequenced-packet sockets, waiting on named mutexes, hidden programs and the process
// table. Real sockets, files and processes; scratch folders live under the build tree.
#include "platform/os/hidden_process.h"
#include "platform/os/named_mutex.h"
#include "platform/os/named_pipe.h"
#include "platform/os/process_table.h"
#include "platform/sim/hidden_process.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/named_pipe.h"
#include "platform/sim/process_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

QString scratch_template() {
  QDir().mkpath(QStringLiteral(VESK_TEST_SCRATCH));
  return QStringLiteral(VESK_TEST_SCRATCH "/os-XXXXXX");
}

const QString PIPE = QStringLiteral("\\\\.\\pipe\\vesk-assistant-0123456789abcdef0123456789abcdef");

class PipeTest : public ::testing::Test {
 protected:
  PipeTest() : scratch(scratch_template()), pipes(scratch.filePath("pipes")) {}
  QTemporaryDir scratch;
  NamedPipesSim pipes;
};

TEST_F(PipeTest, MessagesArriveWholeAndOneAtATimeInBothDirections) {
  long error = -1;
  auto listener = pipes.listen(PIPE, &error);
  ASSERT_TRUE(listener) << error;
  EXPECT_EQ(error, os::pipe_error::SUCCESS);
  // The folder is this user's alone.
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(pipes.folder()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  auto client = pipes.connect(PIPE, &error);
  ASSERT_TRUE(client);
  auto server = accepted.get();
  ASSERT_TRUE(server);

  const QByteArray largest(os::PIPE_MESSAGE_LIMIT, 'x');
  EXPECT_TRUE(client->send("one"));
  EXPECT_TRUE(client->send(largest));
  EXPECT_FALSE(client->send(largest + "y"));  // over the bound: nothing is sent
  EXPECT_FALSE(client->send({}));
  EXPECT_TRUE(client->send("three"));
  EXPECT_TRUE(server->wait(1000));
  EXPECT_EQ(server->receive(os::PIPE_MESSAGE_LIMIT + 1), QByteArray("one"));
  EXPECT_EQ(server->receive(os::PIPE_MESSAGE_LIMIT + 1), largest);
  EXPECT_EQ(server->receive(os::PIPE_MESSAGE_LIMIT + 1), QByteArray("three"));
  EXPECT_FALSE(server->wait(20));

  // A receive asked for less gets the message cut, so one byte more than the limit shows a longer one.
  EXPECT_TRUE(server->send("abcdef"));
  EXPECT_EQ(client->receive(4), QByteArray("abcd"));
  EXPECT_TRUE(server->send("next"));
  EXPECT_EQ(client->receive(100), QByteArray("next"));

  // The end shows on the other side; a closed end receives nothing.
  server->close();
  EXPECT_TRUE(client->wait(1000));
  EXPECT_FALSE(client->receive(10).has_value());
  EXPECT_FALSE(client->send("late"));
}

TEST_F(PipeTest, CloseAndShutdownWakeWaitersOnOtherThreads) {
  long error = 0;
  auto listener = pipes.listen(PIPE, &error);
  ASSERT_TRUE(listener);
  auto waiting = std::async(std::launch::async, [&] { return listener->accept() == nullptr; });
  std::this_thread::sleep_for(milliseconds(50));
  const auto started = steady_clock::now();
  listener->shutdown();
  EXPECT_TRUE(waiting.get());
  EXPECT_LT(steady_clock::now() - started, milliseconds(200));
  // The name is free again.
  EXPECT_FALSE(QFileInfo::exists(pipes.socket_path(PIPE)));
  EXPECT_FALSE(pipes.connect(PIPE, &error));
  EXPECT_EQ(error, os::pipe_error::FILE_NOT_FOUND);

  auto again = pipes.listen(PIPE, &error);
  ASSERT_TRUE(again);
  auto accepted = std::async(std::launch::async, [&] { return again->accept(); });
  auto client = pipes.connect(PIPE, &error);
  auto server = accepted.get();
  ASSERT_TRUE(client && server);
  auto receiving = std::async(std::launch::async, [&] { return server->receive(100).has_value(); });
  std::this_thread::sleep_for(milliseconds(50));
  server->close();
  EXPECT_FALSE(receiving.get());
}

TEST_F(PipeTest, ANameInUseIsBusyAndOnlyTheListenersOwnSocketIsRemoved) {
  long error = 0;
  auto listener = pipes.listen(PIPE, &error);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(pipes.listen(PIPE, &error));
  EXPECT_EQ(error, os::pipe_error::PIPE_BUSY);
  // Something else now stands at the socket's path: shutting down leaves it.
  const QString path = pipes.socket_path(PIPE);
  ASSERT_TRUE(QFile::remove(path));
  {
    QFile planted(path);
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write("mine");
  }
  listener->shutdown();
  EXPECT_TRUE(QFileInfo::exists(path));
  EXPECT_FALSE(pipes.listen(QStringLiteral("vesk-no-prefix"), &error));
  EXPECT_EQ(error, os::pipe_error::BAD_PATHNAME);
}

TEST_F(PipeTest, AFolderOthersCanReachIsRefused) {
  QDir().mkpath(scratch.filePath("open"));
  ::chmod(QFile::encodeName(scratch.filePath("open")).constData(), 0755);
  NamedPipesSim open_pipes(scratch.filePath("open"));
  long error = 0;
  EXPECT_FALSE(open_pipes.listen(PIPE, &error));
  EXPECT_EQ(error, os::pipe_error::ACCESS_DENIED);
  EXPECT_FALSE(open_pipes.connect(PIPE, &error));
  EXPECT_EQ(error, os::pipe_error::ACCESS_DENIED);
  // A symbolic link to a private folder is not the folder itself.
  QDir().mkpath(scratch.filePath("private"));
  ::chmod(QFile::encodeName(scratch.filePath("private")).constData(), 0700);
  ASSERT_TRUE(QFile::link(scratch.filePath("private"), scratch.filePath("linked")));
  NamedPipesSim linked_pipes(scratch.filePath("linked"));
  EXPECT_FALSE(linked_pipes.listen(PIPE, &error));
  EXPECT_EQ(error, os::pipe_error::ACCESS_DENIED);
}

// Folders whose socket path is longer than a socket address holds, up to one whose own name is 200
// characters: each gets a private folder, carries messages both ways and removes only its own socket.
TEST_F(PipeTest, AFolderOfAnyLengthCarriesMessagesAndRemovesOnlyItsOwnSocket) {
  for (const int length : {1, 40, 80, 200}) {
    SCOPED_TRACE(length);
    const QString folder = scratch.filePath(QString(length, 'd'));
    NamedPipesSim deep_pipes(folder);
    const QString path = deep_pipes.socket_path(PIPE);
    EXPECT_TRUE(path.startsWith(folder + "/"));
    // A name the whole path cannot hold is shortened to its digest, distinct for each name.
    if (QFile::encodeName(folder + "/vesk-assistant-0123456789abcdef0123456789abcdef").size() >= 108) {
      EXPECT_FALSE(path.endsWith(QStringLiteral("0123456789abcdef")));
      EXPECT_NE(path, deep_pipes.socket_path(PIPE + "0"));
    }
    long error = -1;
    auto listener = deep_pipes.listen(PIPE, &error);
    ASSERT_TRUE(listener) << error;
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo(path).exists());
    EXPECT_FALSE(deep_pipes.listen(PIPE, &error));
    EXPECT_EQ(error, os::pipe_error::PIPE_BUSY);

    auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
    auto client = deep_pipes.connect(PIPE, &error);
    ASSERT_TRUE(client) << error;
    auto server = accepted.get();
    ASSERT_TRUE(server);
    ASSERT_TRUE(client->send("hello"));
    EXPECT_EQ(server->receive(64).value_or(""), "hello");
    ASSERT_TRUE(server->send("back"));
    EXPECT_EQ(client->receive(64).value_or(""), "back");

    listener->shutdown();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(deep_pipes.connect(PIPE, &error));
    EXPECT_EQ(error, os::pipe_error::FILE_NOT_FOUND);

    // A file planted where the next listener's socket was: shutting down leaves it.
    auto again = deep_pipes.listen(PIPE, &error);
    ASSERT_TRUE(again) << error;
    ASSERT_TRUE(QFile::remove(path));
    {
      QFile planted(path);
      ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    }
    again->shutdown();
    EXPECT_TRUE(QFileInfo::exists(path));
  }
}

// ---------------------------------------------------------------- named mutexes

TEST(NamedMutexWaits, HeldTimesOutReleasedIsFreeAndAbandonedCountsAsOwned) {
  QTemporaryDir scratch(scratch_template());
  NamedMutexSim mutexes(scratch.filePath("mutexes"));
  long error = 0;
  auto a = mutexes.create(QStringLiteral("Local\\m"), false, &error);
  auto b = mutexes.create(QStringLiteral("Local\\m"), false, &error);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->owned());
  EXPECT_EQ(a->wait(0), os::wait_result::OBJECT_0);
  EXPECT_EQ(a->wait(0), os::wait_result::OBJECT_0);  // already its owner
  const auto started = steady_clock::now();
  EXPECT_EQ(b->wait(100), os::wait_result::TIMEOUT);
  EXPECT_GE(steady_clock::now() - started, milliseconds(100));
  EXPECT_FALSE(b->release());
  // Released on another thread while waiting: the waiter gets it.
  auto waiting = std::async(std::launch::async, [&] { return b->wait(2000); });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_TRUE(a->release());
  EXPECT_EQ(waiting.get(), os::wait_result::OBJECT_0);
  EXPECT_TRUE(b->owned());
  // Closed while owning: the next owner is told it was abandoned, then it is ordinary again.
  b.reset();
  EXPECT_EQ(a->wait(0), os::wait_result::ABANDONED);
  EXPECT_TRUE(a->release());
  EXPECT_EQ(a->wait(0), os::wait_result::OBJECT_0);
}

// ---------------------------------------------------------------- hidden programs

TEST(HiddenPrograms, ExitCodesTimeOutsAndTheStandInForPowerShell) {
  QTemporaryDir scratch(scratch_template());
  HiddenProcessesSim runner;
  const QString fake = QStringLiteral(VESK_FAKE_REGISTER);
  const QString record = scratch.filePath("argv.txt");

  os::HiddenRun run = runner.run(fake, {"--exit", "0"}, 5);
  EXPECT_TRUE(run.succeeded());
  run = runner.run(fake, {"--exit", "3"}, 5);
  EXPECT_EQ(run.outcome, os::HiddenRun::Outcome::Exited);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_FALSE(run.succeeded());
  const auto started = steady_clock::now();
  run = runner.run(fake, {"--delay-ms", "20000"}, 0.3);
  EXPECT_EQ(run.outcome, os::HiddenRun::Outcome::TimedOut);
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(3));
  // Never the search path, never a missing program.
  EXPECT_EQ(runner.run(QStringLiteral("true"), {}, 5).outcome, os::HiddenRun::Outcome::FailedToStart);
  EXPECT_EQ(runner.run(scratch.filePath("missing"), {}, 5).outcome, os::HiddenRun::Outcome::FailedToStart);

  // PowerShell is the system's own path; here it runs the stand-in with the exact arguments.
  EXPECT_EQ(runner.powershell(), QStringLiteral("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_EQ(runner.run(runner.powershell(), {}, 5).outcome, os::HiddenRun::Outcome::FailedToStart);
  runner.set_powershell_stand_in(fake, {"--exit", "0", "--record", record});
  const QStringList arguments{"-NoProfile", "-File", "C:\\Vesk\\browser-extension\\register.ps1", "-ExtensionId",
                              "abcdefghijklmnopabcdefghijklmnop", "-HostExe", "C:\\Vesk\\assets\\assistant\\a b.exe"};
  EXPECT_TRUE(runner.run(runner.powershell(), arguments, 5).succeeded());
  QFile file(record);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), arguments.join('\n') + '\n');
}

// ---------------------------------------------------------------- the process table

TEST(ProcessTable, CreationTimesAreStableAndAMissingProcessIsInvalid) {
  ProcessTableSim table;
  const std::uint32_t self = table.current_process_id();
  EXPECT_EQ(self, static_cast<std::uint32_t>(::getpid()));
  long error = -1;
  const std::optional<std::uint64_t> created = table.creation_time(self, &error);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(error, os::process_error::SUCCESS);
  EXPECT_EQ(table.creation_time(self, &error), created);
  const double seconds = static_cast<double>(*created - os::FILETIME_UNIX_EPOCH) / 1e7;
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(seconds, now + 1);
  EXPECT_GT(seconds, now - 24 * 3600);  // this test program started recently

  pid_t pid = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(table.creation_time(static_cast<std::uint32_t>(pid), &error).has_value());
  EXPECT_EQ(error, os::process_error::INVALID_PARAMETER);
  EXPECT_FALSE(table.creation_time(0, &error).has_value());
  EXPECT_EQ(error, os::process_error::INVALID_PARAMETER);
}

TEST(LocalAppData, FollowsLocalAppDataAndNeverTheDataFolder) {
  const QByteArray local = qgetenv("LOCALAPPDATA");
  const QByteArray data = qgetenv("VESK_DATA_DIR");
  qputenv("VESK_DATA_DIR", "/somewhere/data");
  qputenv("LOCALAPPDATA", "/users/owner/local");
  EXPECT_EQ(os::local_app_data(), QStringLiteral("/users/owner/local"));
  qunsetenv("LOCALAPPDATA");
  EXPECT_EQ(os::local_app_data(), QDir::homePath());
  local.isNull() ? qunsetenv("LOCALAPPDATA") : qputenv("LOCALAPPDATA", local);
  data.isNull() ? qunsetenv("VESK_DATA_DIR") : qputenv("VESK_DATA_DIR", data);
}

}  // namespace
}  // namespace vesk::sim
