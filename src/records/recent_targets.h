#pragma once
// The bounded lists of recent translation targets shared by the language chooser and the settings:
// table codes, newest first, no repeats, at most three.

#include "core/json.h"
#include "records/languages.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::records {

namespace recent_detail {
// The most recent targets kept and shown (the chooser's MAX_RECENT).
inline constexpr int LIMIT = 3;
}  // namespace recent_detail

// Cleans a stored list: each text entry is mapped through normalize; entries that are not text,
// map to nothing, repeat an earlier code or lie outside `supported` (when given) are dropped; the
// cut to three comes last. A value that is not a list gives an empty list. Never fails.
inline QStringList recent_targets(const json::Json& stored,
                                  const std::optional<QSet<QString>>& supported = std::nullopt) {
  QStringList out;
  if (!stored.is_array()) return out;
  for (const auto& value : stored) {
    const auto code = languages::normalize(value);
    if (!code || out.contains(*code)) continue;
    if (supported && !supported->contains(*code)) continue;
    out.append(*code);
  }
  return out.mid(0, recent_detail::LIMIT);
}

inline QStringList recent_targets(const QStringList& stored,
                                  const std::optional<QSet<QString>>& supported = std::nullopt) {
  json::Json list = json::Json::array();
  for (const QString& code : stored) list.push_back(json::utf8(code));
  return recent_targets(list, supported);
}

// The recent list after the owner chose `target`. The original language (an empty target) is never
// remembered and leaves the cleaned list in its old order; neither is a target the table cannot map.
inline QStringList remember_target(const QStringList& stored, const QString& target) {
  const QStringList recent = recent_targets(stored);
  const auto code = target.isEmpty() ? std::nullopt : languages::normalize(target);
  if (!code) return recent;
  QStringList out{*code};
  for (const QString& other : recent)
    if (other != *code) out.append(other);
  return out.mid(0, recent_detail::LIMIT);
}

}  // namespace vesk::records
