#pragma once
// What the hand-run server programs share: the run folder with a sealed signed-in session, the test
// CA written for the program to trust, and the environment file published before serving until
// Ctrl+C or a termination signal.

#include "platform/sim/data_protection.h"
#include "service/account.h"
#include "support/test_ca.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace vesk::test::hand_run {

inline bool write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(bytes) == bytes.size();
}

// Makes the run's folders (data, sim, a private keys folder and any others) and seals a signed-in
// session with the simulated desktop's key.
inline void prepare(const QDir& root, const QStringList& more = {}) {
  for (const QString& name : QStringList{"data", "sim", "keys"} + more) root.mkpath(name);
  QFile::setPermissions(root.filePath("keys"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  service::account::SessionStore store(root.filePath("data/session.dpapi"),
                                       std::make_shared<sim::SimDataProtection>(root.filePath("keys")));
  store.save({"access-by-hand", "refresh-by-hand", 4102444800.0, "owner@example.com"});
}

// The test CA's certificate in the run folder; its path.
inline QString write_ca(const QDir& root) {
  const QString ca = root.filePath("ca.pem");
  write_file(ca, QByteArray::fromStdString(TestCa::shared().ca_pem()));
  return ca;
}

// Writes `env` to the run folder's "env", prints it, and serves until Ctrl+C or SIGTERM.
inline int serve_until_stopped(const QDir& root, const QString& env) {
  static volatile std::sig_atomic_t stop = 0;
  write_file(root.filePath("env"), env.toUtf8());
  std::printf("%s", env.toUtf8().constData());
  std::printf("# serving; the environment is in %s; Ctrl+C ends\n", root.filePath("env").toUtf8().constData());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace vesk::test::hand_run
