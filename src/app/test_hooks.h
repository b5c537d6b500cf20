#pragma once
// Hooks that let the process tests see what a person would, honoured only in test builds
// (VESK_TEST_HOOKS); in every other build they do nothing.
//   VESK_TEST_MESSAGE_BOX=FILE  the second instance's message box appends its title and text to FILE
//                               instead of waiting for a person to close it.
//   VESK_TEST_FAULTS=FILE       once the event loop runs, one failure is raised in a Qt slot and one on
//                               a worker thread; a crash-log listener appends "heard N frames" to FILE
//                               for each, and "alive" follows once both have passed.
//   VESK_TEST_BACKEND_URL=URL    the hosted backend's base address (an in-process server).
//   VESK_TEST_LIVE_ORIGIN=URL    the Live service's origin ("wss://localhost:PORT"); the path is the
//                               service's own.
//   VESK_TEST_CA_FILE=FILE       a PEM file of certificate authorities every hosted client (account
//                               and backend, Live, translation, Layout, Polish, updater) trusts
//                               instead of the system's store (verification stays on).
//   VESK_TEST_READY_FILE=FILE    written ("ready") once the event loop runs.
//   VESK_TEST_FILES_REPORT=FILE  once the event loop runs, the program's own files as it found them,
//                               one "name path state" line each: "logo" (read or missing), "icon"
//                               (its sizes, or missing), "meaning-words" (loaded or failed); and the
//                               rail's wordmark drawn by this program into FILE.png.

#include "app/app.h"
#include "text/formatting.h"

class QCoreApplication;

namespace vesk::app {
struct ControllerOptions;
}

namespace vesk::app::test_hooks {

// Whether this is a test build (the event script may then take screenshots).
bool test_build();
// The replacement message box, or nothing.
std::optional<MessageBox> message_box();
void arm_fault_probe(QCoreApplication* app);
// Points the backend and the Live socket at the servers named above, and every hosted client at the
// test CA.
void apply_endpoints(ControllerOptions& options);
// The Layout pass's transport trusting the test CA, or empty (the process's client).
text::formatting::LayoutTransport layout_transport();
void arm_ready_file(QCoreApplication* app);
void arm_files_report(QCoreApplication* app);

}  // namespace vesk::app::test_hooks
