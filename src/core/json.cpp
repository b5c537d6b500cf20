/*
 * Turns JSON text into values and values back into text, and replaces whole files in one step.
 * Both parsers bound the nesting with a flat scan before the library builds anything and answer a
 * failure with an empty result; read_file feeds parse_record, which also rescues oversized
 * numbers. On the way out, atomic_json renders through pretty and hands the bytes to atomic_write,
 * which throws when it fails. The functions share no state, so they need no order of calls.
 */
#include "core/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <cstdio>
#include <stdexcept>

namespace vesk::json {

namespace {

// Whether arrays and objects nest deeper than RECORD_DEPTH_LIMIT anywhere in the text: one flat scan
// that skips strings whole and counts brackets, before any value is built.
bool nested_too_deep(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // The character after a backslash is stepped over, so an escaped quote does not end the
        // string and brackets inside it stay uncounted.
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > RECORD_DEPTH_LIMIT) return true;
    } else if (c == ']' || c == '}') {
      // A stray close can take the depth below zero; the parser gives up at that bracket or
      // earlier, so nothing after it is built.
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<Json> parse(const std::string& text) {
  if (nested_too_deep(text)) return std::nullopt;
  try {
    // A number too large for a double makes the library throw, so the whole text is refused here,
    // whereas parse_record keeps the rest.
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse(const QByteArray& text) { return parse(text.toStdString()); }

namespace {

// Whether a number token of JSON lies beyond the range of a double (its magnitude overflows; a
// value too small to hold becomes 0 or a subnormal and is kept).
bool beyond_double(std::string_view token) {
  double value = 0.0;
  const char* end = token.data() + token.size();
  const auto [stop, ec] = std::from_chars(token.data(), end, value);
  // A token not consumed to its end, such as 1-2, is malformed and stays as it is for the parser
  // to reject.
  if (stop != end) return false;
  if (ec == std::errc()) return std::isinf(value);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent of the first significant digit tells which.
  std::size_t i = token.front() == '-' ? 1 : 0;
  // Becomes the decimal exponent of the first non-zero digit: 3 for 1500, -3 for 0.001. So
  // 0.001e400 ends with -3 + 400 = 397, an overflow, and 1e-400 with -400, an underflow.
  long long lead = 0;
  bool found = false;
  long long integer_digits = 0;
  for (; i < token.size() && std::isdigit(static_cast<unsigned char>(token[i])); ++i, ++integer_digits) {
    if (!found && token[i] != '0') {
      found = true;
      lead = integer_digits;  // position; turned into an exponent below
    }
  }
  if (found) lead = integer_digits - 1 - lead;
  if (i < token.size() && token[i] == '.') {
    ++i;
    for (long long k = 0; i < token.size() && std::isdigit(static_cast<unsigned char>(token[i])); ++i, ++k) {
      if (!found && token[i] != '0') {
        found = true;
        lead = -(k + 1);
      }
    }
  }
  if (!found) return false;
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    // The cap keeps a very long exponent from overflowing the sum.
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000LL);
    if (negative) exponent = -exponent;
  }
  // Tokens that get this far are already out of range, hundreds of powers of ten away from 1, so
  // the sign alone decides.
  return lead + exponent > 0;
}

bool number_char(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::optional<Json> parse_record(const std::string& text) {
  // One flat pass over the text: strings are skipped whole, brackets counted, and numbers too large
  // for a double are replaced by null before the parser sees them.
  std::string patched;
  // End of the input already carried into patched; 0 means nothing was replaced, since a replaced
  // token ends past 0. For {"a":1e400,"b":2} the token spans 5 to 10: patched becomes {"a":null,
  // copied becomes 10, and the tail is appended after the loop.
  std::size_t copied = 0;
  int depth = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < n && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      // Steps over the closing quote. In an unclosed string i may pass n, which ends the loop and
      // leaves the parser to reject the text.
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > RECORD_DEPTH_LIMIT) return std::nullopt;
      ++i;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return std::nullopt;  // a close before its open is no JSON
      ++i;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < n && number_char(text[j])) ++j;
      if (beyond_double(std::string_view(text).substr(i, j - i))) {
        patched.append(text, copied, i - copied);
        patched += "null";
        copied = j;
      }
      i = j;
    } else {
      ++i;
    }
  }
  try {
    if (copied == 0) return Json::parse(text);
    patched.append(text, copied, std::string::npos);
    return Json::parse(patched);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return parse_record(file.readAll().toStdString());
}

std::optional<std::int64_t> whole_number(const Json& value) {
  // Must come before the integer test, which the library also answers with true for unsigned
  // values; a value above the signed maximum would otherwise wrap to a negative one.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // The fraction is dropped towards zero, so 2.9 gives 2 and -2.9 gives -2.
    const double v = std::trunc(value.get<double>());
    // 2^63 is the first real past the top; -2^63 itself still fits.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  // The limit is moved to the other side so that the test itself cannot overflow: with a = top - 1
  // and b = 5, a exceeds top - 5 and the answer is top.
  if (b > 0 && a > top - b) return top;
  if (b < 0 && a < bottom - b) return bottom;
  return a + b;
}

std::int64_t saturating_integer(double value) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::string pretty(const Json& value) {
  // Invalid UTF-8 in a string is written as the replacement character; the library's default
  // handler would throw instead.
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

namespace {

void append_escaped(std::string& out, const std::string& text) {
  out.push_back('"');
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (QChar c : q) {
    const char16_t u = c.unicode();
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20 || u > 0x7E) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
          out += buf;
        } else {
          out.push_back(static_cast<char>(u));
        }
    }
  }
  out.push_back('"');
}

void write_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_escaped(out, it.key());
        out += ": ";
        write_compact(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_compact(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      append_escaped(out, value.get_ref<const std::string&>());
      break;
    // Numbers, booleans and null have no separators or text to escape, so the library's own form
    // serves.
    default:
      out += value.dump();
  }
}

}  // namespace

std::string compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

void atomic_write(const QString& path, const QByteArray& bytes) {
  // The sibling with the same stem and the extension ".tmp": history.json is written through history.tmp.
  const QFileInfo info(path);
  // Only the last extension is dropped: a.b.json is written through a.b.tmp. Paths in one folder
  // that differ only in that extension share a temporary file, so their writes must not overlap.
  const QString stem = info.completeSuffix().isEmpty() ? info.fileName() : info.completeBaseName();
  const QString tmp = info.dir().filePath(stem + ".tmp");
  {
    QFile file(tmp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw std::runtime_error("cannot write record file");
    }
    // A full disk may show up as a short write or only at the flush, so both are tested before the
    // rename; the old file is still untouched at this point.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      file.close();
      QFile::remove(tmp);
      throw std::runtime_error("cannot write record file");
    }
    file.close();
  }
  // std::rename replaces an existing target, which QFile::rename refuses to do. The temporary file
  // lies in the same folder, so readers of the path find either the old content or the new.
  if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(tmp);
    throw std::runtime_error("cannot replace record file");
  }
}

void atomic_json(const QString& path, const Json& value) {
  // Rendered before any file is opened, so a failure here leaves the disk as it was.
  const std::string text = pretty(value);
  atomic_write(path, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

QString text_or(const Json& object, const char* key, const QString& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  // A null or a number under the key counts as absent, but an empty string is returned as it is.
  if (it == object.end() || !it->is_string()) return fallback;
  return qstr(it->get<std::string>());
}

}  // namespace vesk::json
