#pragma once
// JSON records: the whole-file writer for the data folder, a lenient reader, and the compact form.

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vesk::json {

using Json = nlohmann::ordered_json;

// Parses UTF-8 text; nothing on any error.
std::optional<Json> parse(const std::string& text);
std::optional<Json> parse(const QByteArray& text);
// Reads a file; nothing when it is missing, unreadable or not JSON.
std::optional<Json> read_file(const QString& path);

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
