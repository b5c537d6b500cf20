#include "core/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace vesk::json {

std::optional<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse(const QByteArray& text) { return parse(text.toStdString()); }

std::optional<Json> read_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return parse(file.readAll());
}

std::string pretty(const Json& value) {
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
  const QString stem = info.completeSuffix().isEmpty() ? info.fileName() : info.completeBaseName();
  const QString tmp = info.dir().filePath(stem + ".tmp");
  {
    QFile file(tmp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      throw std::runtime_error("cannot write record file");
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
      file.close();
      QFile::remove(tmp);
      throw std::runtime_error("cannot write record file");
    }
    file.close();
  }
  if (std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) != 0) {
    QFile::remove(tmp);
    throw std::runtime_error("cannot replace record file");
  }
}

void atomic_json(const QString& path, const Json& value) {
  const std::string text = pretty(value);
  atomic_write(path, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

QString text_or(const Json& object, const char* key, const QString& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return qstr(it->get<std::string>());
}

}  // namespace vesk::json
