/*
 * Chooses the folder that holds the simulated system's state and registers one simulated object
 * for each process-level interface through os::install.
 */
#include "platform/sim/process_sim.h"

#include "platform/os/installed.h"
#include "platform/sim/child_process.h"
#include "platform/sim/hidden_process.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/named_pipe.h"
#include "platform/sim/process_table.h"
#include "platform/sim/registry.h"
#include "platform/sim/shell.h"

#include <QDir>
#include <QStandardPaths>

namespace vesk::sim {

QString sim_dir() {
  QString folder = qEnvironmentVariable("VESK_SIM_DIR");
  if (folder.isEmpty()) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // An empty base would make the path relative to the working directory, so the home folder
    // stands in for it.
    if (base.isEmpty()) base = QDir::homePath();
    folder = QDir(base).filePath("vesk-sim");
  }
  // mkpath also creates missing parents and accepts a folder that already exists, so repeated
  // calls do no harm.
  QDir().mkpath(folder);
  return folder;
}

void install_process_facilities() {
  const QDir folder(sim_dir());
  os::install<os::Registry>(std::make_shared<RegistrySim>(folder.filePath("registry.json")));
  os::install<os::NamedMutexes>(std::make_shared<NamedMutexSim>(folder.filePath("mutexes")));
  os::install<os::Shell>(std::make_shared<ShellSim>());
  os::install<os::ChildProcesses>(std::make_shared<ChildProcessesSim>());
  os::install<os::HiddenProcesses>(std::make_shared<HiddenProcessesSim>());
  os::install<os::NamedPipes>(std::make_shared<NamedPipesSim>());
  os::install<os::ProcessTable>(std::make_shared<ProcessTableSim>());
}

}  // namespace vesk::sim
