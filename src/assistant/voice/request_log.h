#pragma once
// The assistant's request log "assistant-requests.jsonl" in the data folder: one compact JSON line per
// event of a recognized request (transcripts, submission, progress, outcome, stop). It is the one file
// that holds the owner's words, so it is readable by the owner only, never holds audio, and masks
// credential-looking text. Writing never fails a caller: a failure is one warning in "vesk.log".

#include "core/json.h"

#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant::request_log {

inline constexpr const char* FILE_NAME = "assistant-requests.jsonl";
// A line that would bring the file to this size moves it aside first; three earlier files are kept.
inline constexpr qint64 MAX_BYTES = 2'097'152;
inline constexpr int BACKUPS = 3;
// The two-letter prefix of a common provider's secret keys, masked at the start of a word.
inline constexpr const char* SECRET_KEY_PREFIX = "sk";

using Json = json::Json;
// A named field of an event, in the writer's order.
using Field = std::pair<QString, Json>;
using Fields = std::vector<Field>;

// Masks every credential-looking run of a text: "bearer <token>" keeps the word as written and
// becomes "bearer [REDACTED]"; "apikey_..." and "sk-..." at the start of a word become "[REDACTED]".
QString redact_text(const QString& text);

// The cleaned form of a value, or nothing when it cleans to nothing: raw bytes vanish, mapping keys
// named like raw audio vanish with their values, texts are masked, null, truth values and numbers
// stay. An empty mapping or list is a value (it stays, also when cleaning emptied it).
std::optional<Json> clean(const Json& value);

// The line `record` would write for the given wall time (epoch seconds), without its line break.
std::string line(const std::optional<QString>& request_id, const QString& event, const Fields& fields,
                 double wall_seconds);

// Appends one event line for the request (32 lowercase hex digits, or nothing). Any thread; never
// throws.
void record(const std::optional<QString>& request_id, const QString& event, const Fields& fields = {});

}  // namespace vesk::assistant::request_log
