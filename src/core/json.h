#pragma once
// JSON records: the whole-file writer for the data folder, a lenient reader, and the compact form.

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::json {

using Json = nlohmann::ordered_json;

// Record files and the network's messages need a handful of levels; anything nested deeper is
// damaged or planted.
inline constexpr int RECORD_DEPTH_LIMIT = 32;

// Parses UTF-8 text (every message from the network comes through here); nothing on any error, and
// nothing when arrays and objects are nested deeper than RECORD_DEPTH_LIMIT, found by a flat scan
// before any value is built.
std::optional<Json> parse(const std::string& text);
std::optional<Json> parse(const QByteArray& text);
// Parses the text of a record file. Nothing on any error, and nothing when arrays and objects are
// nested deeper than RECORD_DEPTH_LIMIT: that is found by one flat scan before any value is built,
// so no recursive step (copy, dump, compare) ever meets such a value. A number beyond the range of
// a double (1e400) becomes null, so only its own field is unusable and the rest of the file loads.
std::optional<Json> parse_record(const std::string& text);
// Reads a record file through parse_record; nothing when it is missing, unreadable, not JSON or
// nested too deeply.
std::optional<Json> read_file(const QString& path);

// Whole numbers of a record: the value as a 64-bit integer when it is an integer or a real within
// that range (a real loses its fraction); nothing for anything else, so the field's own fall-back
// applies.
std::optional<std::int64_t> whole_number(const Json& value);
// Sums and increments of stored counts stop at the 64-bit bounds instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// A real turned into a 64-bit integer, held at the bounds (0 for NaN).
std::int64_t saturating_integer(double value);

// The record-file form: UTF-8, two-space indent, non-ASCII as itself, keys in order, reals keep a
// fraction (2.0), a final newline.
std::string pretty(const Json& value);

// The compact form: ", " between items, ": " after keys, non-ASCII escaped as \uXXXX (lower-case hex,
// surrogate pairs for astral characters), no final newline.
std::string compact(const Json& value);

// Writes `value` to the sibling of `path` with the same stem and the extension ".tmp", then renames it over `path`. Throws std::runtime_error
// when the folder cannot be written; the temporary file never remains.
void atomic_json(const QString& path, const Json& value);
// The same for raw bytes (used by files that are not JSON but follow the same rule).
void atomic_write(const QString& path, const QByteArray& bytes);

// Conversions at the Qt boundary.
inline std::string utf8(const QString& text) { return text.toStdString(); }
inline QString qstr(const std::string& text) { return QString::fromStdString(text); }
// Text of a JSON string value, or the fallback for anything else.
QString text_or(const Json& object, const char* key, const QString& fallback = {});

}  // namespace vesk::json
