#include "text/formatting.h"

namespace vesk::text::formatting {

namespace {

bool is_blank_char(QChar c) { return c == u' ' || c == u'\t'; }

}  // namespace

// Matches LIST_MARKER by hand: the pattern is small and this runs on every join.
bool is_list_item(QStringView line) {
  qsizetype i = 0;
  const qsizetype n = line.size();
  while (i < n && is_blank_char(line[i])) ++i;
  if (i >= n) return false;
  const QChar c = line[i];
  if (c == u'-' || c == QChar(0x2022) || c == u'*') {
    ++i;
  } else {
    qsizetype digits = 0;
    while (i < n && digits < 4 && line[i] >= u'0' && line[i] <= u'9') {
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3) return false;
    if (i >= n || (line[i] != u'.' && line[i] != u')')) return false;
    ++i;
  }
  return i < n && is_blank_char(line[i]);
}

}  // namespace vesk::text::formatting
