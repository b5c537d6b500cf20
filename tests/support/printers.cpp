/*
 * Gives GoogleTest readable text for Qt strings and for Qt and nlohmann JSON values. Strings go as
 * UTF-8 through GoogleTest's own string printer, while JSON is written compactly on one line. Each
 * overload stands in the namespace of its argument's type, because GoogleTest finds it by
 * argument-dependent lookup.
 */
#include "support/printers.h"

#include <QByteArray>
#include <QChar>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace {

// Quoted and escaped as GoogleTest prints a std::string.
void print_text(const QByteArray& utf8, std::ostream* out) {
  *out << ::testing::PrintToString(std::string(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

// Compact JSON text; a value too broken to write shows as such.
template <class J>
void print_json(const J& value, std::ostream* out) {
  *out << value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void PrintTo(const QString& text, std::ostream* out) { print_text(text.toUtf8(), out); }

// Shows the code unit too, padded to four hex digits: the letter A prints as "A" (U+0041).
void PrintTo(QChar c, std::ostream* out) {
  *out << ::testing::PrintToString(QString(c).toStdString()) << " (U+" << QString::number(c.unicode(), 16).rightJustified(4, '0').toUpper().toStdString() << ")";
}

void PrintTo(const QByteArray& bytes, std::ostream* out) { print_text(bytes, out); }

void PrintTo(const QJsonValue& value, std::ostream* out) {
  // Handled first because JSON text has no form for undefined.
  if (value.isUndefined()) {
    *out << "undefined";
    return;
  }
  // Wrapped in an array so a scalar writes too; the brackets are taken off again.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  *out << text.mid(1, text.size() - 2).toStdString();
}

void PrintTo(const QJsonObject& value, std::ostream* out) {
  *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

void PrintTo(const QJsonArray& value, std::ostream* out) {
  *out << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
}

void PrintTo(const QJsonDocument& value, std::ostream* out) {
  // A null document would otherwise print as empty text.
  if (value.isNull()) {
    *out << "null document";
    return;
  }
  *out << value.toJson(QJsonDocument::Compact).toStdString();
}

namespace nlohmann {
// Invalid UTF-8 in a string is replaced instead of making the dump throw, so the failed check
// still prints.
void PrintTo(const json& value, std::ostream* out) { print_json(value, out); }
void PrintTo(const ordered_json& value, std::ostream* out) { print_json(value, out); }
}  // namespace nlohmann
