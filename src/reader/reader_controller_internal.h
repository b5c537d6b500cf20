#pragma once
// What the reader controller's topic files share and nothing else includes: small helpers over
// text, failures and the picker's rectangles.

#include "reader/reader.h"

#include "core/crash_log.h"
#include "core/unicode.h"
#include "records/languages.h"

#include <QString>

#include <optional>
#include <vector>

namespace vesk::reader {

namespace langs = records::languages;
using text_map::PointText;

inline QString upper_name(const QString& name) { return name.toUpper(); }

inline bool blank(const QString& text) { return unicode::is_blank(text); }

inline QString describe_current() {
  try {
    return crash_log::describe(std::current_exception());
  } catch (...) {
    return QStringLiteral("?");
  }
}

inline std::vector<QRectF> overlay_rects(const Picker* picker, const std::optional<PointText>& found) {
  if (!picker || !found) return {};
  try {
    return capture::to_overlay_rects(picker->snapshot(), found->rects);
  } catch (...) {
    return {};
  }
}

}  // namespace vesk::reader
