#pragma once
// Where the program's own files lie. Every library finds its assets through here, so the answer is one
// rule for all of them: beside the executable, never relative to the working directory.

#include <QString>

namespace vesk::program_files {

// The full path of the running executable, in the system's separators; empty when it cannot be told.
QString executable_path();
// The folder that holds the "assets" and "data" folders: the executable's own folder when both lie beside
// it (an installed program, or the built one: the build puts both beside it), else the source tree (a
// test program, or an executable that cannot be located). Never fails.
QString asset_base();
// A file of the "assets" folder under asset_base; only builds the path.
QString asset_path(const QString& name);

}  // namespace vesk::program_files
