#pragma once
// The shared constants and fixed texts of the application core, and the program's version.

#include "vesk/build_config.h"

#include <array>

namespace vesk {
// The program's version: the updater's current version, shown by Help, the diagnostics and app health.
inline constexpr const char* VERSION = build::VERSION;
}  // namespace vesk

namespace vesk::app {

// Most segment translations in flight at once.
inline constexpr int MAX_TRANSLATIONS = 2;
// The plain allowance for finishing after a stop, in seconds.
inline constexpr int FINISH_DEADLINE = 15;
// Tour steps that show the guide card.
inline constexpr std::array<const char*, 3> COACHED_STEPS = {"dictate", "translate", "polish"};
// How long a stopped or refused card keeps its notice, and the settle delay after a success with one.
inline constexpr int NOTICE_MS = 8000;
// The re-check interval while the pointer rests on a stopped card.
inline constexpr int NOTICE_HOLD_MS = 1500;
// The microphone's mute flag is read on every this many level events.
inline constexpr int MUTE_CHECK_LEVELS = 10;
// Delay before the slow-connection notice.
inline constexpr int SLOW_CONNECT_MS = 2500;

inline constexpr const char* SLOW_CONNECT_MESSAGE =
    "Connecting is taking longer than usual. Keep talking: your words are kept and sent once it connects.";
inline constexpr const char* MUTED_MESSAGE = "Your microphone is muted. Unmute it and keep talking.";
inline constexpr const char* MUTED_FINISH =
    "Your microphone is muted, so Vesk heard nothing. Unmute it and try again.";
inline constexpr const char* WITHOUT_POLISH = "Done. Inserted without polish.";
inline constexpr const char* LAYOUT_DIFFERS = "Written. Line breaks may differ.";

// Phases whose status texts are progress lines (private to the application core).
inline constexpr std::array<const char*, 4> PROGRESS_PHASES = {"recording", "transcribing", "inserting", "success"};

// The second instance's message.
inline constexpr const char* ALREADY_OPEN_TITLE = "Vesk is already open";
inline constexpr const char* ALREADY_OPEN_TEXT = "Open Vesk from the system tray.";

// The program's description on the command line.
inline constexpr const char* DESCRIPTION = "Vesk live dictation";

}  // namespace vesk::app
