#pragma once
// The front door: the command line, the order in which the program comes up, and the helpers that find
// the program's own files.

#include "core/program_files.h"

#include <QIcon>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QApplication;

namespace vesk::app {

// Parses the command line, brings the program up in order and runs the event loop.
int main(int argc, char** argv);

struct Options {
  bool tray = false;                           // start hidden in the tray
  std::optional<QString> render;               // a folder
  std::optional<QString> assistant_self_check;  // a file
  std::optional<QString> uia_self_check;        // a file
  bool help = false;
};

struct ParsedOptions {
  std::optional<Options> options;  // nothing when the command line is wrong
  QString error;                   // then: what is wrong
};

// The arguments after the program's path.
ParsedOptions parse_options(const QStringList& arguments);
// The usage text with the description.
QString usage_text();

// Shows the second instance's message and returns once it is closed.
using MessageBox = std::function<void(const QString& title, const QString& text)>;
MessageBox default_message_box();

// The single-instance lock: the lock file at `path`, stale time 0, one attempt of at most 100 ms.
// Null when another instance holds it, after `show_already_open` was shown "Vesk is already open" /
// "Open Vesk from the system tray.".
std::unique_ptr<QLockFile> take_instance_lock(const QString& path, const MessageBox& show_already_open);

// The simulated desktop the program runs on here, its scene's names and the timed event script
// (defined by the start-up, which alone knows the simulation).
struct Facilities;

// What the start-up does once the toolkit application exists: the lock, the log, the hooks, the named
// mutex, the Controller and the event loop. Answers the process's exit code.
int run_instance(QApplication& app, const Options& options, const MessageBox& show_already_open,
                 const Facilities* facilities = nullptr);

// The program's own files (core/program_files.h): the executable, the folder of "assets" and "data"
// beside it (or the source tree in a development run), and a file of "assets".
using program_files::asset_base;
using program_files::asset_path;
using program_files::executable_path;
// The program's icon from "vesk.ico"; an empty icon when the file is missing. Never fails.
QIcon app_icon();

}  // namespace vesk::app
