#pragma once
// The reader's content-free diagnostics file "reader-diagnostics.jsonl" in the data folder: one JSON
// line per event of a hosted speech request, so that request ids can be matched with the backend's
// logs. Only the request id, the event, a few numbers and a code from a closed list ever reach it;
// no text, message or header. Safe to call from any thread; it never throws.

#include "core/json.h"

#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace vesk::reader::diagnostics {

inline constexpr const char* FILE_NAME = "reader-diagnostics.jsonl";
// The file moves aside before a line would bring it to this size; two earlier files are kept.
inline constexpr qint64 MAX_BYTES = 1'000'000;
inline constexpr int BACKUPS = 2;

// A named field of a row, in the caller's order.
using Field = std::pair<std::string, json::Json>;
using Fields = std::vector<Field>;

// The code itself when it is one of the codes the file may hold, else "unknown".
QString safe_code(const json::Json& code);
QString safe_code(const QString& code);

// Appends one row for `event` ("failed", "started", "cancelled", "completed", "backend_ack" or
// "playback_failed") of the request `request_id` (a UUID): the numeric fields among "chunk",
// "status", "attempt", "elapsed_ms", "generation", "audio_bytes", "position_ms", "playing_chunk"
// and "upstream_status" whose value is a finite number (never a boolean), and "code" through
// `safe_code`. Anything else writes nothing.
void record(const QString& request_id, const QString& event, const Fields& fields = {});

// The row `record` would write, without its line break; empty when it would write nothing.
std::string row(const QString& request_id, const QString& event, const Fields& fields, double wall_seconds);

}  // namespace vesk::reader::diagnostics
