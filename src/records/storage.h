#pragma once
// Where the program keeps its files, and the settings record, history and vocabulary tables.

#include <QString>

namespace vesk::records {

// The data folder: $VESK_DATA_DIR, else "Vesk" in $LOCALAPPDATA, else "Vesk" in the home folder.
// Created (with its parents) on every call.
QString data_dir();
// A file in the data folder.
QString data_path(const QString& name);

}  // namespace vesk::records
