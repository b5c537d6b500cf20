/*
 * Maps a program name, and for browsers the window title, to a suggested style. The lower-cased
 * program name is looked up in the mail and chat lists first, and a hit there settles the answer.
 * For a browser the title is cut into segments, and each is compared whole with the known names,
 * so "gmail tips" does not count as "gmail". List entries have to be lower case, because the input
 * is lowered before the lookup.
 */
#include "text/polish_suggest.h"

#include "core/unicode.h"

namespace vesk::text::polish_suggest {

namespace {

// White space as the Conventions define it.
const QString SPACE = QStringLiteral("[\\p{Zs}\\p{Zl}\\p{Zp}\\x{0009}-\\x{000D}\\x{001C}-\\x{001F}\\x{0085}]");

const unicode::Regex& SEPARATOR() {
  static const unicode::Regex re(SPACE + QStringLiteral("+[-\\x{2014}|]") + SPACE + QStringLiteral("+"));
  return re;
}

// Only digits in brackets at the start are taken as a counter, so "(draft) notes" keeps its
// brackets.
const unicode::Regex& COUNTER() {
  static const unicode::Regex re(QStringLiteral("^\\(\\p{Nd}+\\)") + SPACE + QStringLiteral("*"));
  return re;
}

}  // namespace

const QStringList& EMAIL_APPS() {
  static const QStringList apps = {"olk.exe", "outlook.exe", "thunderbird.exe"};
  return apps;
}

const QStringList& CHAT_APPS() {
  static const QStringList apps = {"slack.exe", "discord.exe", "ms-teams.exe", "telegram.exe", "whatsapp.exe"};
  return apps;
}

const QStringList& BROWSERS() {
  static const QStringList apps = {"arc.exe",    "brave.exe",   "opera.exe",  "chrome.exe",
                                   "msedge.exe", "firefox.exe", "vivaldi.exe"};
  return apps;
}

const QStringList& MAIL_SEGMENTS() {
  static const QStringList segments = {"gmail", "outlook", "outlook.com"};
  return segments;
}

const QStringList& CHAT_SEGMENTS() {
  static const QStringList segments = {"microsoft teams", "slack", "whatsapp"};
  return segments;
}

QStringList title_segments(const QString& title) {
  QString text = title;
  text.remove(QChar(0x200B));
  text = unicode::lower(unicode::strip(text));
  QStringList segments;
  // "(2) Inbox - Gmail" becomes "(2) inbox" and "gmail", then "inbox" and "gmail". "e-mail" stays
  // whole, having no spaces round its hyphen.
  for (const QString& piece : SEPARATOR().split(text)) {
    const QString segment = unicode::strip(COUNTER().replace(piece, QString()));
    if (!segment.isEmpty()) segments << segment;
  }
  return segments;
}

std::optional<QString> suggested_style(const QString& process, const QString& title) {
  try {
    const QString name = unicode::lower(process);
    if (EMAIL_APPS().contains(name)) return QStringLiteral("formal");
    if (CHAT_APPS().contains(name)) return QStringLiteral("friendly");
    if (!BROWSERS().contains(name)) return std::nullopt;
    const QStringList segments = title_segments(title);
    // Mail is tested over all segments before chat, so a title with both "slack" and "gmail" gives
    // "formal".
    for (const QString& segment : segments) {
      if (MAIL_SEGMENTS().contains(segment)) return QStringLiteral("formal");
    }
    // "mail" is too common a word to accept anywhere, so it counts only as the first segment.
    if (!segments.isEmpty() && segments.front() == QLatin1String("mail")) return QStringLiteral("formal");
    for (const QString& segment : segments) {
      if (CHAT_SEGMENTS().contains(segment)) return QStringLiteral("friendly");
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::text::polish_suggest
