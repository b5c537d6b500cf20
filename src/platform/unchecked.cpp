/*
 * Runs a chain of refusals in which the first failing check names the reason, so the order of the
 * checks decides what is recorded. Untyped values are narrowed by stored type first, which turns a
 * wrong type into a refusal instead of a conversion. The executable name is judged here against a
 * deny-list, while `executable_name` applies its own stricter set of characters.
 */
#include "platform/unchecked.h"

#include "core/unicode.h"

#include <algorithm>

namespace vesk::platform {

namespace {

Verdict refuse(const char* reason) { return Verdict{QStringLiteral("refuse"), QString::fromLatin1(reason)}; }

// Switches on the stored type because QVariant would also convert text, truth values and reals to
// a number.
std::optional<long long> plain_integer(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar: {
      const auto n = value.toULongLong();
      // Clamped, since a plain cast could turn a huge value negative.
      if (n > 0x7FFFFFFFFFFFFFFFull) return 0x7FFFFFFFFFFFFFFFll;
      return static_cast<long long>(n);
    }
    default:
      return std::nullopt;
  }
}

QString text_of(const QVariant& value) {
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

}  // namespace

Verdict unchecked_verdict(const std::optional<Target>& target, const std::optional<QString>& stage,
                          const QVariant& control_type, const QVariant& executable) {
  if (!target.has_value() || target->hwnd == 0 || target->focus == 0) return refuse("handles");
  if (target->identity.empty()) return refuse("no-identity");
  if (target->password) return refuse("password");
  // "selection" is not among ALLOWED_STAGES and would be refused below anyway; testing it here
  // gives it a reason of its own.
  if (stage.has_value() && *stage == QLatin1String("selection")) return refuse("selection");
  const bool allowed = stage.has_value() && std::any_of(ALLOWED_STAGES.begin(), ALLOWED_STAGES.end(),
                                                        [&](const char* s) { return *stage == QLatin1String(s); });
  if (!allowed) return refuse("stage");

  const auto control = plain_integer(control_type);
  // The range is tested before the cast, so narrowing to int loses nothing.
  if (!control || *control < 50000 || *control > 50040 ||
      std::find(DENIED_CONTROLS.begin(), DENIED_CONTROLS.end(), static_cast<int>(*control)) != DENIED_CONTROLS.end()) {
    return refuse("control");
  }

  const QString name = unicode::lower(text_of(executable));
  const bool unsafe = std::any_of(name.begin(), name.end(), [](QChar c) {
    return c.unicode() < 0x20 || QStringLiteral("\\/:*?\"<>|").contains(c);
  });
  if (name.isEmpty() || unicode::length(name) > 80 || unsafe) return refuse("process-name");
  // DENIED_APPS holds lower-case names without extension: "CMD.EXE" is lowered to "cmd.exe", cut
  // to "cmd" and then matches.
  const QString bare = name.endsWith(QLatin1String(".exe")) ? name.left(name.size() - 4) : name;
  if (std::any_of(DENIED_APPS.begin(), DENIED_APPS.end(), [&](const char* app) { return bare == QLatin1String(app); })) {
    return refuse("app");
  }
  return Verdict{QStringLiteral("paste"), QStringLiteral("eligible")};
}

// "Notes.EXE" gives "notes.exe"; "my notes.exe" gives "other" because of the space.
QString executable_name(const QVariant& value) {
  const QString other = QStringLiteral("other");
  if (value.typeId() != QMetaType::QString) return other;
  const QString lowered = unicode::lower(value.toString());
  if (lowered.isEmpty() || lowered.size() > 40) return other;
  for (const QChar c : lowered) {
    const char16_t u = c.unicode();
    const bool allowed = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '.' || u == '-';
    if (!allowed) return other;
  }
  return lowered;
}

}  // namespace vesk::platform
