/*
 * Decides where a selection lies in a field's text and whether a written passage has appeared
 * there, and renders failures and outlines for the log. The text functions mostly convert QString
 * to UTF-32 and leave the work to the _u32 helpers, so their offsets are code points.
 * logical_parts finds the selection and falls back to without_widget_breaks when lengths disagree.
 * rendered_passage is the strict test of a write, soft_landed a looser one on words alone. The
 * only changeable state is the clipboard flag; the Qt scheduler at the end is one shared object.
 */
#include "text/live_edit.h"

#include "core/threads.h"
#include "core/unicode.h"
#include "platform/os/automation.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace vesk::live_edit {

namespace u = vesk::unicode;

// what() answers just the fixed text "TargetChanged"; the sentence itself is reached through
// sentence(), which is where safe_error reads it.
TargetChanged::TargetChanged(const QString& sentence)
    : std::runtime_error("TargetChanged"), sentence_(sentence) {}


// safe_error compares whole sentences with this list, so a new sentence constant must be added
// here too, or the log shows only the failure's kind.
const QStringList& SAFE_MESSAGES() {
  static const QStringList messages{
      NULL_POINTER,      NO_STABLE_EDITOR, SEVERAL_EDITORS, NO_VERIFIABLE_EDITOR, FIELD_CHANGED,
      ONE_FIELD,         INSERT_REFUSED,   WORD_NOT_SELECTED, PASSWORD_FIELD,     NOT_CONFIRMED,
      CANNOT_TRACK,      INCONSISTENT_RANGE, TOO_MUCH_TEXT, CURSOR_CHANGED,
  };
  return messages;
}

// The list only decides how shape_tokens names a character; invisible() decides what counts as
// invisible. An invisible character missing here is shown as <cf>.
const std::vector<char32_t>& SHAPE_CODES() {
  static const std::vector<char32_t> codes{
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x00A0, 0x00AD, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2028,
      0x2029, 0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0x2061, 0x2062, 0x2063, 0x2064, 0xFEFF, 0xFFFC,
  };
  return codes;
}

namespace {
// Atomic, so one thread can change the setting while another reads it.
std::atomic<bool> g_keep_clipboard{false};

// Template arguments go first because they can contain "::" themselves: "a::Box<b::C>" becomes
// "a::Box" and then "Box". The other order would leave "C>".
QString unqualified(QString name) {
  const qsizetype angle = name.indexOf(QLatin1Char('<'));
  if (angle >= 0) name.truncate(angle);
  const qsizetype colons = name.lastIndexOf(QStringLiteral("::"));
  if (colons >= 0) name = name.mid(colons + 2);
  return name.isEmpty() ? QStringLiteral("Exception") : name;
}
}  // namespace

void set_keep_clipboard(bool keep) { g_keep_clipboard.store(keep); }
bool keep_clipboard() { return g_keep_clipboard.load(); }

// Classifies by rethrowing and catching by type. The outer try is needed because building a name
// can itself throw, and an exception leaving a noexcept function ends the program.
QString failure_kind(std::exception_ptr failure) noexcept {
  try {
    if (!failure) return QStringLiteral("Exception");
    try {
      std::rethrow_exception(failure);
    } catch (const TargetChanged&) {
      return QStringLiteral("TargetChanged");
    } catch (const ValueError&) {
      return QStringLiteral("ValueError");
    } catch (const os::ComError&) {
      return QStringLiteral("COMError");
    } catch (const OsError&) {
      return QStringLiteral("OSError");
    } catch (const RegionRefused& refused) {
      // The wrapper never shows in the log: the failure it carries is classified instead, and a
      // null one comes back as "Exception".
      return failure_kind(refused.failure());
    } catch (...) {
      return unqualified(exception_type_name(std::current_exception()));
    }
  } catch (...) {
    return QStringLiteral("Exception");
  }
}

// The kind is worked out first so that the handlers can fall back to it. Beyond the kind, only a
// COM error's code or a sentence found in SAFE_MESSAGES is added.
QString safe_error(std::exception_ptr failure) noexcept {
  try {
    if (!failure) return QStringLiteral("Exception");
    const QString kind = failure_kind(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const os::ComError& error) {
      char text[32];
      // The casts print a negative result code as eight hex digits: -2147467259 becomes
      // 0x80004005. The whole text is then 20 characters, which fits the buffer with its
      // terminator.
      std::snprintf(text, sizeof text, "COMError: 0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(error.hresult())));
      return QString::fromLatin1(text);
    } catch (const TargetChanged& error) {
      if (SAFE_MESSAGES().contains(error.sentence())) return kind + QStringLiteral(": ") + error.sentence();
      return kind;
    } catch (const ValueError& error) {
      const QString sentence = QString::fromUtf8(error.what());
      // what() can hold any text, so it must equal a listed sentence in full before it is passed
      // on.
      if (SAFE_MESSAGES().contains(sentence)) return kind + QStringLiteral(": ") + sentence;
      return kind;
    } catch (const RegionRefused& refused) {
      return safe_error(refused.failure());
    } catch (...) {
      return kind;
    }
  } catch (...) {
    return QStringLiteral("Exception");
  }
}

// ---- helpers ----

qsizetype utf16_length(const QString& text) { return text.size(); }

QString leading_space(const QString& before, const QString& selected) {
  if (!selected.isEmpty() || before.isEmpty()) return {};
  // Two UTF-16 units are taken so that a surrogate pair at the end converts to one whole
  // character. `before` is not empty here, so `tail` has a last element.
  const std::u32string tail = u::to_u32(before.right(2));
  const char32_t last = tail.back();
  if (u::is_space(last)) return {};
  if (last == U'(' || last == U'[' || last == U'{' || last == 0x201C) return {};
  return QStringLiteral(" ");
}

// ---- character classes ----

bool invisible(char32_t character) {
  // U+FFFC, which stands for an embedded object, is tested by itself because its Unicode category
  // is So, not Cf.
  return u::is_space(character) || character == 0xFFFC || u::category(character) == QLatin1String("Cf");
}

namespace {
bool is_format(char32_t character) { return u::category(character) == QLatin1String("Cf"); }

std::u32string visible_u32(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text)
    if (!invisible(c)) out.push_back(c);
  return out;
}

// Must use the same test as visible_u32: rendered_passage first compares texts by their visible
// characters and then uses these counts to find positions in them.
qsizetype visible_count(const std::u32string& text) {
  qsizetype n = 0;
  for (char32_t c : text)
    if (!invisible(c)) ++n;
  return n;
}

// Splits at runs of white space, dropping empty pieces.
std::vector<std::u32string> split_space(const std::u32string& text) {
  std::vector<std::u32string> pieces;
  std::u32string current;
  for (char32_t c : text) {
    if (u::is_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes sure the next piece starts
      // empty.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// CR, LF and CRLF all end a line and empty lines vanish, so "a\r\n\r\nb" and "a\nb" both give a,
// b. A line holding only spaces is kept.
std::vector<std::u32string> filled_lines_u32(const std::u32string& text) {
  std::vector<std::u32string> lines;
  std::u32string current;
  for (char32_t c : text) {
    if (c == U'\r' || c == U'\n') {
      if (!current.empty()) lines.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

std::u32string strip_u32(const std::u32string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && u::is_space(text[begin])) ++begin;
  while (end > begin && u::is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool starts_with(const std::u32string& text, const std::u32string& head) {
  return text.size() >= head.size() && std::equal(head.begin(), head.end(), text.begin());
}
bool ends_with(const std::u32string& text, const std::u32string& tail) {
  return text.size() >= tail.size() && std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

QStringList to_list(const std::vector<std::u32string>& pieces) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(pieces.size()));
  for (const auto& piece : pieces) list.append(u::from_u32(piece));
  return list;
}

// Clamping keeps start <= end <= size, so offsets past the end give empty pieces instead of making
// substr throw. Joined again, the three pieces give the whole value.
Parts cut(const std::u32string& value, size_t start, size_t end) {
  start = std::min(start, value.size());
  end = std::clamp(end, start, value.size());
  return Parts{u::from_u32(value.substr(0, start)), u::from_u32(value.substr(start, end - start)),
               u::from_u32(value.substr(end))};
}

std::u32string without_objects(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text)
    if (c != 0xFFFC) out.push_back(c);
  return out;
}

// There can be several offsets because invisible characters do not raise the count. For "a b" and
// one visible character the answer is 1, 2 from the front and 2, 1 from the end. Asking for more
// visible characters than the text has gives an empty list.
std::vector<qsizetype> cuts_u32(const std::u32string& text, qsizetype visible, bool from_end) {
  std::vector<qsizetype> offsets;
  const qsizetype n = static_cast<qsizetype>(text.size());
  qsizetype count = 0;
  bool stopped = false;
  for (qsizetype walked = 0; walked < n; ++walked) {
    const char32_t c = from_end ? text[static_cast<size_t>(n - 1 - walked)] : text[static_cast<size_t>(walked)];
    if (count == visible) offsets.push_back(from_end ? n - walked : walked);
    if (!invisible(c)) ++count;
    if (count > visible) {
      stopped = true;
      break;
    }
  }
  // The loop records only offsets in front of a character it visits, so the far end of the text is
  // added here: "ab" with two visible characters gives just 2.
  if (!stopped && count == visible) offsets.push_back(from_end ? 0 : n);
  return offsets;
}

// Three tests, each looser than the one before: equal text, equal lines whatever the line breaks,
// then the same after trimming the outer white space. Spaces inside the passage still have to
// match.
bool same_passage_u32(const std::u32string& passage, const std::u32string& wanted) {
  if (passage == wanted) return true;
  if (filled_lines_u32(passage) == filled_lines_u32(wanted)) return true;
  return filled_lines_u32(strip_u32(passage)) == filled_lines_u32(strip_u32(wanted));
}

// An embedded object becomes a space, so it separates the words around it instead of joining them.
// A format character inside a word stays part of that word.
std::vector<std::u32string> words_u32(const std::u32string& text) {
  std::u32string spaced = text;
  for (char32_t& c : spaced)
    if (c == 0xFFFC) c = U' ';
  std::vector<std::u32string> out;
  for (auto& piece : split_space(spaced)) {
    // split_space yields no empty pieces, so this cannot be true merely because there was nothing
    // to test.
    const bool only_format = std::all_of(piece.begin(), piece.end(), is_format);
    if (!only_format) out.push_back(std::move(piece));
  }
  return out;
}

// Here format characters become spaces as well, unlike in words_u32: a soft hyphen between two
// letters gives two words here and one there. Lines without words are left out.
std::vector<std::vector<std::u32string>> line_words_u32(const std::u32string& text) {
  std::vector<std::vector<std::u32string>> lines;
  std::u32string current;
  auto flush = [&] {
    auto pieces = split_space(current);
    if (!pieces.empty()) lines.push_back(std::move(pieces));
    current.clear();
  };
  for (char32_t c : text) {
    if (c == U'\r' || c == U'\n') {
      flush();
    } else {
      current.push_back(invisible(c) ? U' ' : c);
    }
  }
  flush();
  return lines;
}
}  // namespace

QString visible_text(const QString& text) { return u::from_u32(visible_u32(u::to_u32(text))); }

QStringList filled_lines(const QString& text) { return to_list(filled_lines_u32(u::to_u32(text))); }

std::vector<QStringList> line_words(const QString& text) {
  std::vector<QStringList> out;
  for (const auto& line : line_words_u32(u::to_u32(text))) out.push_back(to_list(line));
  return out;
}

QStringList words(const QString& text) { return to_list(words_u32(u::to_u32(text))); }

// ---- the text pattern's pieces on the value ----

Parts logical_parts(const QString& prefix, const QString& selected, const QString& suffix, const QString& value) {
  const std::u32string v = u::to_u32(value);
  // An empty field has just one possible answer, so the pieces are not checked against it.
  if (v.empty()) return {};
  std::u32string p = u::to_u32(prefix);
  std::u32string s = u::to_u32(selected);
  std::u32string x = u::to_u32(suffix);
  // Only the total length is checked, not the characters; when it fits, the piece lengths serve
  // directly as offsets into the value. Otherwise the embedded objects are removed and the length
  // is tried again. If that fails too, the original pieces, objects included, go to the character
  // by character walk, which needs the objects to recognise their line breaks.
  if (v.size() != p.size() + s.size() + x.size()) {
    p = without_objects(p);
    s = without_objects(s);
    x = without_objects(x);
    if (v.size() != p.size() + s.size() + x.size()) return without_widget_breaks(prefix, selected, suffix, value);
  }
  const size_t start = p.size();
  const size_t end = start + s.size();
  // A lone line feed with an empty selection in front of it is treated as an empty field.
  if (v == U"\n" && start == 0 && end == 0) return {};
  return cut(v, start, end);
}

// Walks the joined pieces along the value, with j at the next unmatched character, and counts the
// matches per piece; those counts become the offsets. With prefix U+FFFC, line feed, "abc" and
// value "abc", the first two characters are dropped and the prefix count is 3, so the cursor lands
// at the end.
Parts without_widget_breaks(const QString& prefix, const QString& selected, const QString& suffix,
                            const QString& value) {
  const std::u32string v = u::to_u32(value);
  const std::u32string p = u::to_u32(prefix);
  const std::u32string s = u::to_u32(selected);
  const std::u32string t = p + s + u::to_u32(suffix);
  const qsizetype edge1 = static_cast<qsizetype>(p.size());
  const qsizetype edge2 = edge1 + static_cast<qsizetype>(s.size());
  qsizetype counts[3] = {0, 0, 0};
  size_t j = 0;
  const qsizetype n = static_cast<qsizetype>(t.size());
  for (qsizetype i = 0; i < n; ++i) {
    const char32_t c = t[static_cast<size_t>(i)];
    if (c == 0xFFFC) continue;
    // Matching is tried before dropping, so a line feed beside an object is kept whenever the
    // value has one at that place.
    if (j < v.size() && c == v[j]) {
      counts[i < edge1 ? 0 : (i < edge2 ? 1 : 2)] += 1;
      ++j;
      continue;
    }
    const bool object_beside = (i > 0 && t[static_cast<size_t>(i - 1)] == 0xFFFC) ||
                               (i + 1 < n && t[static_cast<size_t>(i + 1)] == 0xFFFC);
    // The window spans the break and a neighbouring object on either side: for a break at 5, a
    // selection edge from 4 to 7 makes the text count as inconsistent.
    const auto edge_near = [&](qsizetype edge) { return edge >= i - 1 && edge <= i + 2; };
    if (c == U'\n' && object_beside && !edge_near(edge1) && !edge_near(edge2)) continue;
    throw TargetChanged(INCONSISTENT_RANGE);
  }
  // Characters left over mean the value holds text the pieces lack, so the counts would not be
  // true offsets.
  if (j < v.size()) throw TargetChanged(INCONSISTENT_RANGE);
  const size_t start = static_cast<size_t>(counts[0]);
  return cut(v, start, start + static_cast<size_t>(counts[1]));
}

// ---- comparison ----

std::vector<qsizetype> cuts(const QString& text, qsizetype visible, bool from_end) {
  return cuts_u32(u::to_u32(text), visible, from_end);
}

bool same_passage(const QString& passage, const QString& wanted) {
  return same_passage_u32(u::to_u32(passage), u::to_u32(wanted));
}

// Gathers every slice of the field that could be the passage and picks the best. A slice equal to
// `wanted` wins over one that only passes same_passage_u32, whichever was found first.
std::optional<QString> rendered_passage(const QString& actual, const QString& prefix, const QString& wanted,
                                        const QString& suffix) {
  const std::u32string a = u::to_u32(actual);
  const std::u32string p = u::to_u32(prefix);
  const std::u32string w = u::to_u32(wanted);
  const std::u32string s = u::to_u32(suffix);
  std::vector<std::u32string> candidates;
  // The size test keeps prefix and suffix from sharing characters. With "ab" and "bc" around,
  // "abc" passes both other tests, and the slice length 3 - 2 - 2 would wrap around.
  if (a.size() >= p.size() + s.size() && starts_with(a, p) && ends_with(a, s))
    candidates.push_back(a.substr(p.size(), a.size() - p.size() - s.size()));
  const std::u32string whole = p + w + s;
  const auto difference = static_cast<qsizetype>(a.size()) - static_cast<qsizetype>(whole.size());
  if (std::abs(difference) <= INVISIBLE_SLACK && visible_u32(a) == visible_u32(whole)) {
    // Each border may lie anywhere in a run of invisible characters, so all pairs are tried. With
    // prefix "a ", wanted "b" and a field showing "a", no-break space, "b", the starts are 1 and 2
    // and the end is 3; the slice from 2 equals "b".
    const auto starts = cuts_u32(a, visible_count(p), false);
    const auto ends = cuts_u32(a, visible_count(s), true);
    for (qsizetype start : starts)
      for (qsizetype end : ends)
        if (end >= start)
          candidates.push_back(a.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  if (candidates.empty()) return std::nullopt;
  for (const auto& candidate : candidates)
    if (candidate == w) return u::from_u32(candidate);
  for (const auto& candidate : candidates)
    if (same_passage_u32(candidate, w)) return u::from_u32(candidate);
  return std::nullopt;
}

// Compares word sequences, so changed spacing or line breaks do not matter. A given expected_words
// is taken as it stands and must be the words of prefix + wanted + suffix.
std::optional<QString> soft_landed(const QString& actual, const QString& before, const QString& prefix,
                                   const QString& wanted, const QString& suffix,
                                   const std::optional<QStringList>& expected_words) {
  if (actual == before) return std::nullopt;
  const QString expected = prefix + wanted + suffix;
  const QStringList expected_list = expected_words ? *expected_words : words(expected);
  if (words(actual) != expected_list) return std::nullopt;
  if (words(wanted).isEmpty()) return std::nullopt;
  // When the field already showed these words before the write, finding them now proves nothing.
  if (words(before) == expected_list) return std::nullopt;
  // Both answers mean the words are there; they differ on the lines. Expected "a\nb" shown as "a
  // b" gives "differs".
  return line_words(actual) == line_words(expected) ? QStringLiteral("same") : QStringLiteral("differs");
}

// ---- outlines ----

namespace {
// A run of visible characters becomes a single "x", which hides both its content and its length:
// "no\nway" gives x, <000A>, x.
void shape_tokens(const std::u32string& part, QStringList& tokens) {
  bool in_run = false;
  for (char32_t c : part) {
    if (!invisible(c)) {
      if (!in_run) tokens.append(QStringLiteral("x"));
      in_run = true;
      continue;
    }
    in_run = false;
    const auto& codes = SHAPE_CODES();
    if (std::find(codes.begin(), codes.end(), c) != codes.end())
      tokens.append(QStringLiteral("<%1>").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper());
    else
      tokens.append(QStringLiteral("<cf>"));
  }
}
}  // namespace

QString shape(const QString& text) {
  const std::u32string t = u::to_u32(text);
  if (t.empty()) return QStringLiteral("-");
  QStringList tokens;
  const size_t edge = static_cast<size_t>(SHAPE_EDGE);
  // Up to 2000 code points are outlined whole; a longer text keeps its first and last 1000 with an
  // ellipsis between them.
  if (t.size() <= 2 * edge) {
    shape_tokens(t, tokens);
  } else {
    shape_tokens(t.substr(0, edge), tokens);
    tokens.append(QStringLiteral("\u2026"));
    shape_tokens(t.substr(t.size() - edge), tokens);
  }
  // Of more than 60 tokens the first and last 30 stay, so the outline ends up with 61 including
  // the ellipsis.
  if (tokens.size() > SHAPE_TOKENS) {
    const int half = SHAPE_TOKENS / 2;
    QStringList kept = tokens.mid(0, half);
    kept.append(QStringLiteral("\u2026"));
    kept.append(tokens.mid(tokens.size() - half));
    tokens = kept;
  }
  return tokens.join(QLatin1Char(' '));
}

QString shapes(const QString& wanted, const QString& actual) noexcept {
  try {
    return QStringLiteral(" shape_wanted=[") + shape(wanted) + QStringLiteral("] shape_actual=[") + shape(actual) +
           QStringLiteral("]");
  } catch (...) {
    return {};
  }
}

// ---- timing ----

namespace {
class QtScheduler final : public Scheduler {
 public:
  void single_shot(int milliseconds, std::function<void()> task) override {
    // The application object is the timer's context: the task runs in that object's thread and is
    // dropped if the object is destroyed first. Without an application object nothing is
    // scheduled.
    QObject* context = QCoreApplication::instance();
    if (context == nullptr) return;
    QTimer::singleShot(std::max(0, milliseconds), context, [task = std::move(task)] {
      boundary([&] { task(); });
    });
  }
};
}  // namespace

// Built on the first call and shared by all callers from then on.
std::shared_ptr<Scheduler> qt_scheduler() {
  static std::shared_ptr<Scheduler> scheduler = std::make_shared<QtScheduler>();
  return scheduler;
}

}  // namespace vesk::live_edit
