#pragma once
// The process-level facilities of the simulated desktop: the registry stand-in, named mutexes and
// the shell. Start-up installs them; tests install fresh ones of their own per case.

#include <QString>

namespace vesk::sim {

// The sim's own folder, for state that stands in for the system's (never the data folder):
// $VESK_SIM_DIR, else "vesk-sim" in the user's data location. Created when missing.
QString sim_dir();

// Installs RegistrySim (sim_dir()/registry.json), NamedMutexSim (sim_dir()/mutexes), ShellSim,
// ChildProcessesSim, HiddenProcessesSim, NamedPipesSim (its default folder) and ProcessTableSim.
void install_process_facilities();

}  // namespace vesk::sim
