/*
 * Converts between UTF-16 strings and code points, and builds normalisation, case mapping,
 * character classes and regular expressions on top, mostly by handing the work to ICU. Text goes
 * to ICU either as a copy or, for regular expressions, as a read-only view of the caller's buffer.
 * ICU reports UTF-16 positions, and a forward-walking cursor turns them into the code-point
 * offsets that matches carry. Failures are not thrown: a normalisation that fails returns its
 * input, and a pattern that does not compile leaves a Regex that matches nothing.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>

namespace vesk::unicode {
namespace {

icu::UnicodeString to_icu(const QString& text) {
  // Copies the units, so the result may be changed in place, as the case functions do, and may
  // outlive `text`.
  return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString from_icu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QString normalize_with(const icu::Normalizer2* (*getter)(UErrorCode&), const QString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = getter(status);
  // On failure the caller gets its text back unnormalised, with no sign that anything went wrong.
  if (U_FAILURE(status) || normalizer == nullptr) return text;
  icu::UnicodeString out = normalizer->normalize(to_icu(text), status);
  if (U_FAILURE(status)) return text;
  return from_icu(out);
}

}  // namespace

std::u32string to_u32(const QString& text) {
  std::u32string out;
  to_u32(text, out);
  return out;
}

void to_u32(const QString& text, std::u32string& out) {
  const qsizetype n = text.size();
  // The UTF-16 length is an upper bound, since a code point takes one or two units. The loop
  // writes through a raw pointer into this space and the last resize cuts it to what was used:
  // "a😀" has 3 units and ends with 2 code points.
  out.resize(static_cast<size_t>(n));
  const char16_t* in = reinterpret_cast<const char16_t*>(text.utf16());
  char32_t* to = out.data();
  size_t k = 0;
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = in[i];
    // The top six bits tell the surrogate halves apart: 0xD800 marks a high one and 0xDC00 a low
    // one. The bound is tested before the next unit is read.
    if ((c & 0xFC00) == 0xD800 && i + 1 < n && (in[i + 1] & 0xFC00) == 0xDC00) {
      to[k++] = QChar::surrogateToUcs4(c, in[i + 1]);
      ++i;
    } else {
      to[k++] = c;  // a lone surrogate stays as it is
    }
  }
  out.resize(k);
}

QString from_u32(std::u32string_view text) {
  // Qt's converter reads the text as a byte stream, one code point at a time; written out here for
  // the common case of valid code points that are not surrogates and no byte-order mark in front.
  // Anything else (empty text, a mark in front, a lone surrogate, a value past U+10FFFF) goes to
  // Qt, so the result is always the one Qt gives.
  const size_t n = text.size();
  if (n == 0 || text.front() == 0xFEFF || text.front() == 0xFFFE0000) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(n));
  }
  // Counts the UTF-16 units needed: one for each code point and one more for each above U+FFFF, so
  // "a😀" gives 2 + 1 = 3. The buffer below is uninitialised, so this count must equal exactly what
  // the loops write.
  size_t units = n;
  for (const char32_t cp : text) {
    if (cp < 0xD800) continue;
    // Values below 0xD800 have already been passed over, so the first test catches just the
    // surrogates, 0xD800 to 0xDFFF.
    if (cp < 0xE000 || cp > 0x10FFFF) return QString::fromUcs4(text.data(), static_cast<qsizetype>(n));
    if (cp > 0xFFFF) ++units;
  }
  QString out(static_cast<qsizetype>(units), Qt::Uninitialized);
  char16_t* at = reinterpret_cast<char16_t*>(out.data());
  // Equal counts mean that no code point needs a pair, so each one fits a single unit.
  if (units == n) {
    for (const char32_t cp : text) *at++ = static_cast<char16_t>(cp);
  } else {
    for (const char32_t cp : text) {
      if (cp > 0xFFFF) {
        *at++ = QChar::highSurrogate(cp);
        *at++ = QChar::lowSurrogate(cp);
      } else {
        *at++ = static_cast<char16_t>(cp);
      }
    }
  }
  return out;
}

QString from_code_point(char32_t cp) {
  return QString::fromUcs4(&cp, 1);
}

qsizetype length(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Steps over the low half of a pair so that the pair counts once; a lone surrogate counts as
    // one code point.
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

// Walks from the start, so the cost grows with the offset. In "a😀b" two code points give offset 3.
// A count past the end gives the text's size, and a negative one gives 0.
qsizetype utf16_offset(const QString& text, qsizetype code_points) {
  qsizetype i = 0;
  for (qsizetype n = 0; n < code_points && i < text.size(); ++n) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    ++i;
  }
  return i;
}

// An offset that falls inside a pair counts the whole pair: in "a😀b", offset 2 lies between the
// two halves and gives 2, the same as offset 3.
qsizetype code_point_offset(const QString& text, qsizetype utf16_units) {
  qsizetype count = 0;
  const qsizetype limit = std::min(utf16_units, text.size());
  for (qsizetype i = 0; i < limit; ++i) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

QString slice(const QString& text, qsizetype start, qsizetype end) {
  if (start < 0) start = 0;
  const qsizetype begin = utf16_offset(text, start);
  // A negative end must be handled before the comparison with start, which would otherwise take it
  // for an empty range.
  if (end < 0) return text.mid(begin);
  if (end <= start) return {};
  // Both offsets fall on code-point boundaries, so no pair is cut: for "a😀b", slice 1 to 2 gives
  // begin 1 and stop 3, which is the whole pair.
  const qsizetype stop = utf16_offset(text, end);
  return text.mid(begin, stop - begin);
}

// The count is raised to 0 because slice reads a negative end as the end of the text and would
// return all of it.
QString left(const QString& text, qsizetype count) { return slice(text, 0, std::max<qsizetype>(count, 0)); }

QString nfc(const QString& text) { return normalize_with(&icu::Normalizer2::getNFCInstance, text); }
QString nfkd(const QString& text) { return normalize_with(&icu::Normalizer2::getNFKDInstance, text); }
QString nfd(const QString& text) { return normalize_with(&icu::Normalizer2::getNFDInstance, text); }

// Folding can change the length, so offsets into the original text don't carry over to the result.
QString fold(const QString& text) {
  icu::UnicodeString s = to_icu(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

QString lower(const QString& text) {
  icu::UnicodeString s = to_icu(text);
  // The root locale keeps the result independent of the user's language; under Turkish rules, for
  // instance, "I" would become a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

QString upper(const QString& text) {
  icu::UnicodeString s = to_icu(text);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

QString category(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_ENCLOSING_MARK: return "Me";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    // Unassigned code points end up here.
    default: return "Cn";
  }
}

namespace {
// Whether the character's general category is in `mask` (ICU's U_GC_*_MASK), without building its name.
bool in_categories(char32_t cp, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0; }
}  // namespace

bool is_letter(char32_t cp) { return in_categories(cp, U_GC_L_MASK); }
bool is_number(char32_t cp) { return in_categories(cp, U_GC_N_MASK); }
bool is_mark(char32_t cp) { return in_categories(cp, U_GC_M_MASK); }
bool is_punctuation(char32_t cp) { return in_categories(cp, U_GC_P_MASK); }
bool is_symbol(char32_t cp) { return in_categories(cp, U_GC_S_MASK); }
bool is_alnum(char32_t cp) { return in_categories(cp, U_GC_L_MASK | U_GC_N_MASK); }

bool is_space(char32_t cp) {
  // These controls have category Cc, so the separator mask at the end would miss them.
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  if (cp < 0x80) return cp == 0x20;
  return in_categories(cp, U_GC_Z_MASK);
}

// ASCII is settled by range checks without a table lookup. Combining marks are neither letters nor
// numbers, so they are not word characters here.
bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
  return is_alnum(cp);
}

QString collapse_space(const QString& text) {
  std::u32string out;
  bool pending = false;
  for (char32_t cp : to_u32(text)) {
    if (is_space(cp)) {
      // A space is only remembered here, and written once a visible character follows. Leading
      // space is dropped because `out` is still empty, trailing space because nothing follows it:
      // "  a \t b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(U' ');
    pending = false;
    out.push_back(cp);
  }
  return from_u32(out);
}

QString strip(const QString& text) {
  const std::u32string cps = to_u32(text);
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  return from_u32(std::u32string_view(cps).substr(begin, end - begin));
}

// Empty text counts as blank, since no character contradicts it.
bool is_blank(const QString& text) {
  for (char32_t cp : to_u32(text))
    if (!is_space(cp)) return false;
  return true;
}

Direction direction(char32_t cp) {
  switch (u_charDirection(static_cast<UChar32>(cp))) {
    case U_LEFT_TO_RIGHT:
      return Direction::LeftToRight;
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return Direction::RightToLeft;
    // Digits, marks, punctuation and spaces all fall here, so a caller must look at neighbouring
    // characters to place them.
    default:
      return Direction::Neutral;
  }
}

QString script(char32_t cp) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode code = uscript_getScript(static_cast<UChar32>(cp), &status);
  if (U_FAILURE(status)) return "Unknown";
  return QString::fromLatin1(uscript_getName(code));
}

QStringList script_extensions(char32_t cp) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode codes[64];
  const int32_t count = uscript_getScriptExtensions(static_cast<UChar32>(cp), codes, 64, &status);
  QStringList out;
  // If the lookup fails, which includes a list longer than the buffer, the answer falls back to
  // the character's single main script.
  if (U_FAILURE(status)) return {script(cp)};
  for (int32_t i = 0; i < count; ++i) out << QString::fromLatin1(uscript_getName(codes[i]));
  return out;
}

QString char_name(char32_t cp) {
  UErrorCode status = U_ZERO_ERROR;
  char buffer[256];
  const int32_t size = u_charName(static_cast<UChar32>(cp), U_UNICODE_CHAR_NAME, buffer, sizeof buffer, &status);
  // ICU reports a character without a name as length 0 rather than as an error.
  if (U_FAILURE(status) || size <= 0) return {};
  return QString::fromLatin1(buffer, size);
}

// The source pattern and flags are kept so that copying a Regex can compile them again. `compiled`
// is null exactly when compilation failed, and that is what valid() tests.
struct Regex::Impl {
  QString pattern;
  QString flags;
  std::unique_ptr<icu::RegexPattern> compiled;
};

namespace {
std::unique_ptr<icu::RegexPattern> compile(const QString& pattern, const QString& flags) {
  uint32_t bits = 0;  // \w and \p{..} are Unicode-aware in ICU without flags
  // Flag letters may come in any order; letters other than these four are ignored.
  if (flags.contains('i')) bits |= UREGEX_CASE_INSENSITIVE;
  if (flags.contains('m')) bits |= UREGEX_MULTILINE;
  if (flags.contains('s')) bits |= UREGEX_DOTALL;
  if (flags.contains('x')) bits |= UREGEX_COMMENTS;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  std::unique_ptr<icu::RegexPattern> out(icu::RegexPattern::compile(to_icu(pattern), bits, parse, status));
  if (U_FAILURE(status)) return nullptr;
  return out;
}

// A read-only view of the text's UTF-16 buffer: the matcher reads the caller's string in place.
icu::UnicodeString alias_of(const QString& text) {
  // No units are copied, so `text` must stay alive and unchanged while the view is in use. The
  // view in turn must outlive its matcher, which keeps a reference to it; that is why callers hold
  // it in a named local.
  return icu::UnicodeString(false, reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
}

// Code points between two UTF-16 positions of `text` (from <= to).
qsizetype code_points_between(const QString& text, qsizetype from16, qsizetype to16) {
  qsizetype count = 0;
  const QChar* data = text.constData();
  const qsizetype size = text.size();
  // `from16` must not lie inside a pair, or the leftover low half would count as a code point of
  // its own.
  for (qsizetype i = from16; i < to16; ++i) {
    if (data[i].isHighSurrogate() && i + 1 < size && data[i + 1].isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

// Turns UTF-16 positions into code points by walking forward from the last position converted, so
// that a scan over the whole text converts each unit once.
class Cursor {
 public:
  // `at16` and `at_cp` must name the same place in the text, because later conversions add to
  // them. The text is held by reference and must outlive the cursor.
  Cursor(const QString& text, qsizetype at16 = 0, qsizetype at_cp = 0) : text_(text), at16_(at16), at_cp_(at_cp) {}
  qsizetype to_cp(qsizetype pos16) {
    if (pos16 < at16_) {  // behind the cursor (not reached by forward scans): count afresh
      // The cursor itself does not move, so later forward conversions go on from where it was.
      return code_point_offset(text_, pos16);
    }
    at_cp_ += code_points_between(text_, at16_, pos16);
    at16_ = pos16;
    return at_cp_;
  }

 private:
  const QString& text_;
  qsizetype at16_;
  qsizetype at_cp_;
};

Match make_match(const icu::RegexMatcher& m, const QString& text, Cursor& cursor) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t s16 = m.start(status);
  const int32_t e16 = m.end(status);
  Match out;
  // Start is converted before end so that the cursor only moves forward. In "😀ab" a match of "b"
  // lies at units 3 to 4 and is reported as code points 2 to 3.
  out.start = cursor.to_cp(s16);
  out.end = cursor.to_cp(e16);
  // The text and groups are cut with the UTF-16 positions, not with the converted offsets.
  out.text = text.mid(s16, e16 - s16);
  for (int32_t g = 1; g <= m.groupCount(); ++g) {
    const int32_t gs = m.start(g, status);
    const int32_t ge = m.end(g, status);
    // ICU gives -1 as the start of a group that took no part; the empty entry keeps later groups
    // at their own index.
    out.groups << (gs < 0 ? QString() : text.mid(gs, ge - gs));
  }
  return out;
}
}  // namespace

Regex::Regex(const QString& pattern, const QString& flags) : impl_(new Impl{pattern, flags, compile(pattern, flags)}) {}
Regex::~Regex() { delete impl_; }
// Each copy compiles its own pattern from the stored source, so two Regex objects share nothing
// and copying costs a compilation.
Regex::Regex(const Regex& other) : impl_(new Impl{other.impl_->pattern, other.impl_->flags, compile(other.impl_->pattern, other.impl_->flags)}) {}
Regex& Regex::operator=(const Regex& other) {
  if (this != &other) {
    // The new state is built before the old one is deleted, so an exception while compiling leaves
    // this object as it was.
    Impl* next = new Impl{other.impl_->pattern, other.impl_->flags, compile(other.impl_->pattern, other.impl_->flags)};
    delete impl_;
    impl_ = next;
  }
  return *this;
}

bool Regex::valid() const { return impl_->compiled != nullptr; }

// An invalid pattern or an ICU error gives false, the same as no match; callers that must tell
// them apart ask valid().
bool Regex::search(const QString& text) const {
  if (!valid()) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = alias_of(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool found = m->find(0, status);
  return U_SUCCESS(status) && found;
}

bool Regex::full_match(const QString& text) const {
  if (!valid()) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = alias_of(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(input, status));
  if (U_FAILURE(status)) return false;
  const bool ok = m->matches(status);
  return U_SUCCESS(status) && ok;
}

std::optional<Match> Regex::first(const QString& text, qsizetype from) const {
  if (!valid()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = alias_of(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  // The UTF-16 position of code point `from` (clamped to the text), and the code point it is.
  qsizetype start16 = 0;
  // Both counters advance together, one code point per turn, so they describe the same place when
  // the loop stops. A negative `from` leaves them at 0.
  qsizetype start_cp = 0;
  const qsizetype size = text.size();
  while (start_cp < from && start16 < size) {
    if (text.at(start16).isHighSurrogate() && start16 + 1 < size && text.at(start16 + 1).isLowSurrogate()) ++start16;
    ++start16;
    ++start_cp;
  }
  if (!m->find(static_cast<int64_t>(start16), status) || U_FAILURE(status)) return std::nullopt;
  // The cursor starts at the place already counted, so the text before it is not walked again.
  Cursor cursor(text, start16, start_cp);
  return make_match(*m, text, cursor);
}

std::vector<Match> Regex::all(const QString& text) const {
  std::vector<Match> out;
  if (!valid()) return out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = alias_of(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(input, status));
  if (U_FAILURE(status)) return out;
  // One cursor serves all matches. They come in ascending order, so each conversion continues from
  // the last and the whole scan stays linear.
  Cursor cursor(text);
  while (m->find()) out.push_back(make_match(*m, text, cursor));
  return out;
}

// If the pattern is invalid or ICU reports an error, such as a replacement naming a group the
// pattern lacks, the text comes back unchanged.
QString Regex::replace(const QString& text, const QString& replacement) const {
  if (!valid()) return text;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = alias_of(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(input, status));
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = m->replaceAll(to_icu(replacement), status);
  if (U_FAILURE(status)) return text;
  return from_icu(out);
}

// Returns one piece more than there are matches, and captured groups are not added. Splitting
// "a,,b" on "," gives "a", "" and "b"; text without a match comes back whole as one piece.
QStringList Regex::split(const QString& text) const {
  QStringList out;
  if (!valid()) return {text};
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = alias_of(text);
  std::unique_ptr<icu::RegexMatcher> m(impl_->compiled->matcher(input, status));
  if (U_FAILURE(status)) return {text};
  qsizetype last16 = 0;
  while (m->find()) {
    const qsizetype s16 = m->start(status);
    const qsizetype e16 = m->end(status);
    out << text.mid(last16, s16 - last16);
    last16 = e16;
  }
  // The tail is added even when empty, so a match at the very end leaves a final empty piece.
  out << text.mid(last16);
  return out;
}

}  // namespace vesk::unicode
