#pragma once
// Layout: the optional pass that breaks a finished segment into lines (greeting, paragraphs, list
// items) without changing a word. This part holds the list-marker rule the capture ledger joins by.

#include <QString>
#include <QStringView>

namespace vesk::text::formatting {

// A list marker at the start of a line: any spaces and tabs, then a bullet ("-", "•" or "*") or one
// to three ASCII digits followed by "." or ")", then at least one space or tab.
inline const QString LIST_MARKER = QStringLiteral(R"(^[ \t]*(?:[-\x{2022}*]|[0-9]{1,3}[.)])[ \t]+)");

// True when the line begins with a list marker.
bool is_list_item(QStringView line);

}  // namespace vesk::text::formatting
