/*
 * Resolves the local data folder from the environment, afresh each call.
 */
#include "platform/os/process_table.h"

#include <QDir>

namespace vesk::os {

QString local_app_data() {
  const QString local = qEnvironmentVariable("LOCALAPPDATA");
  // A variable set but empty counts as unset.
  return local.isEmpty() ? QDir::homePath() : local;
}

}  // namespace vesk::os
