#pragma once
// How GoogleTest prints Qt strings and JSON values in a failed check: as their text, not as the
// bytes of the object. Every test source gets this header first (the test support library adds it
// to each compile), so the overloads are seen wherever a check prints a value.

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>

class QByteArray;
class QChar;
class QJsonArray;
class QJsonDocument;
class QJsonObject;
class QJsonValue;
class QString;

void PrintTo(const QString& text, std::ostream* out);
void PrintTo(QChar c, std::ostream* out);
void PrintTo(const QByteArray& bytes, std::ostream* out);
void PrintTo(const QJsonValue& value, std::ostream* out);
void PrintTo(const QJsonObject& value, std::ostream* out);
void PrintTo(const QJsonArray& value, std::ostream* out);
void PrintTo(const QJsonDocument& value, std::ostream* out);

namespace nlohmann {
void PrintTo(const json& value, std::ostream* out);
void PrintTo(const ordered_json& value, std::ostream* out);
}  // namespace nlohmann
