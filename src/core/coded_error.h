#pragma once
// Failures that carry a short code from a closed table of customer-facing sentences.

#include <QString>

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// One closed table: code -> sentence, with the row used for unknown codes.
class MessageTable {
 public:
  MessageTable(std::initializer_list<std::pair<const char*, const char*>> rows, const char* generic);
  bool has(const QString& code) const;
  // The sentence of `code`, or of the generic row when the table lacks it.
  QString message(const QString& code) const;
  // `code` when the table has it, else the generic code.
  QString known(const QString& code) const;
  const QString& generic() const { return generic_; }
  std::vector<QString> codes() const;

 private:
  std::vector<std::pair<QString, QString>> rows_;
  QString generic_;
};

class CodedError : public std::exception {
 public:
  CodedError(QString code, QString message);
  const QString& code() const noexcept { return code_; }
  const QString& message() const noexcept { return message_; }
  // The code only: a failure's text never carries provider text or content.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString code_;
  QString message_;
  std::string what_;
};

// Defines a failure class over a table: `Name(code)` looks the code up, unknown codes take the
// generic row (and its code).
#define VESK_CODED_ERROR(Name, table_fn)                                            \
  class Name : public ::vesk::CodedError {                                          \
   public:                                                                          \
    explicit Name(const QString& code)                                              \
        : ::vesk::CodedError(table_fn().known(code), table_fn().message(code)) {}   \
  };

}  // namespace vesk
