#pragma once
// Which Polish style the style chooser marks as suggested for the application being dictated into:
// "formal" for mail, "friendly" for chat, nothing for anything else. A browser is one application,
// so web mail and web chat are told apart by the window title, which is only compared here, in
// memory: it is never logged, stored or sent, and nothing of it is kept.

#include <QString>
#include <QStringList>

#include <optional>

namespace vesk::text::polish_suggest {

const QStringList& EMAIL_APPS();
const QStringList& CHAT_APPS();
const QStringList& BROWSERS();
// Title segments of web mail and web chat ("outlook.com" is the consumer web mail's tab name).
const QStringList& MAIL_SEGMENTS();
const QStringList& CHAT_SEGMENTS();

// The lower-cased title cut into segments at " - ", " — " and " | " (whitespace on both sides), each
// without a leading "(n)" counter; empty segments are dropped.
QStringList title_segments(const QString& title);

// "formal", "friendly" or nothing; the title is looked at only for browsers. Never fails.
std::optional<QString> suggested_style(const QString& process, const QString& title = {});

}  // namespace vesk::text::polish_suggest
