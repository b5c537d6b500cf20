#pragma once
// The offline check of the assistant's runtime, run from the command line in every build: it starts
// the tool worker, builds the UI Automation provider and the application catalogue on it, and writes
// a small JSON report. No microphone, no hosted call, no owner content.

#include <QString>

namespace vesk::assistant {

inline constexpr double SELF_CHECK_JOB_SECONDS = 15.0;
inline constexpr double SELF_CHECK_WAIT_SECONDS = 20.0;

// Writes the report to `path` (replacing any file) and answers 0 when it passed, else 1. Only a
// failure to write the report raises.
int check_worker(const QString& path);

}  // namespace vesk::assistant
