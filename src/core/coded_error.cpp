/*
 * Finds codes by scanning the rows in order, so the first of duplicate codes wins, and builds
 * errors from a code and a sentence.
 */
#include "core/coded_error.h"

namespace vesk {

MessageTable::MessageTable(std::initializer_list<std::pair<const char*, const char*>> rows, const char* generic)
    : generic_(QString::fromUtf8(generic)) {
  for (const auto& [code, sentence] : rows) rows_.emplace_back(QString::fromUtf8(code), QString::fromUtf8(sentence));
}

bool MessageTable::has(const QString& code) const {
  for (const auto& row : rows_)
    if (row.first == code) return true;
  return false;
}

QString MessageTable::message(const QString& code) const {
  for (const auto& row : rows_)
    if (row.first == code) return row.second;
  // An unknown code gets the generic row's sentence, or an empty string when that row is absent
  // too.
  for (const auto& row : rows_)
    if (row.first == generic_) return row.second;
  return {};
}

QString MessageTable::known(const QString& code) const { return has(code) ? code : generic_; }

std::vector<QString> MessageTable::codes() const {
  std::vector<QString> out;
  for (const auto& row : rows_) out.push_back(row.first);
  return out;
}

// Members initialise in declaration order, so what_ must read code_: the parameter has been moved
// from by then.
CodedError::CodedError(QString code, QString message)
    : code_(std::move(code)), message_(std::move(message)), what_(code_.toStdString()) {}

}  // namespace vesk
