#include "text/tidy.h"

#include "core/unicode.h"
#include "text/scratch.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <memory>
#include <mutex>

namespace vesk::text {
namespace {

// Languages with patterns of their own; every other language (listed or not) has two empty lists.
const std::map<QString, HesitationRow>& rows() {
  static const std::map<QString, HesitationRow> table = {
      {"en", {{"u+h+"}, {"u+m+", "e+r", "e+r{3,}", "e{2,}r+"}}},
      {"he", {{QString::fromUtf8("א+מ{2,}"), QString::fromUtf8("א+ה{2,}")}, {}}},
      {"es", {{"e+m+"}, {"e+h+"}}},
      {"fr", {{"e+u+h+"}, {}}},
      {"de", {{QString::fromUtf8("ä+h+"), QString::fromUtf8("ä+h+m+"), QString::fromUtf8("ö+h+m*")}, {}}},
      {"ar", {{QString::fromUtf8("ا+م{2,}")}, {}}},
      {"ja",
       {{QString::fromUtf8("え+ー+と?"), QString::fromUtf8("えっと"), QString::fromUtf8("あ+の+ー+"),
         QString::fromUtf8("う+ー+ん")},
        {}}},
  };
  return table;
}

// The compiled patterns of one language, built once and shared by every thread.
struct Patterns {
  unicode::Regex any;          // shared, free and pause-bound
  unicode::Regex free;         // shared and free
  unicode::Regex pause_bound;
  std::u32string letters;      // every letter the patterns name: a token of other letters is no candidate
};

unicode::Regex alternation(const QStringList& forms) {
  if (forms.isEmpty()) return unicode::Regex("(?!)");
  return unicode::Regex("(?:" + forms.join(")|(?:") + ")");
}

const Patterns& patterns(const QString& primary) {
  static std::mutex mutex;
  static std::map<QString, std::unique_ptr<Patterns>> compiled;
  const QString key = rows().count(primary) ? primary : QString();
  std::lock_guard lock(mutex);
  auto& slot = compiled[key];
  if (!slot) {
    const HesitationRow& row = hesitation_row(key);
    const QStringList free = shared_hesitations() + row.free;
    std::u32string letters;
    for (const QString& form : free + row.pause_bound) {
      for (char32_t cp : unicode::to_u32(form)) {
        if (unicode::is_letter(cp) && letters.find(cp) == std::u32string::npos) letters.push_back(cp);
      }
    }
    slot = std::make_unique<Patterns>(
        Patterns{alternation(free + row.pause_bound), alternation(free), alternation(row.pause_bound), letters});
  }
  return *slot;
}

}  // namespace

const QStringList& shared_hesitations() {
  static const QStringList forms = {"u+m{2,}", "u+h{2,}", "u+hm+", "e+r+m+", "e+hm+", "h+m{2,}", "m{3,}"};
  return forms;
}

const HesitationRow& hesitation_row(const QString& primary) {
  static const HesitationRow empty;
  const auto it = rows().find(primary);
  return it == rows().end() ? empty : it->second;
}

QString primary_subtag(const QString& language) {
  const qsizetype dash = language.indexOf('-');
  return dash < 0 ? language : language.left(dash);
}

bool is_hesitation(const QString& word, const QString& language) {
  if (word.isEmpty()) return false;
  return patterns(primary_subtag(language)).any.full_match(unicode::fold(word));
}

namespace {

bool is_pause(char32_t cp) { return cp == 0x2C || cp == 0xFF0C || cp == 0x3001 || cp == 0x060C; }

bool is_sentence_mark(char32_t cp) {
  switch (cp) {
    case 0x2E: case 0x3B: case 0x2026: case 0x3F: case 0x21: case 0x3002: case 0xFF01: case 0xFF1F:
    case 0xFF1B: case 0x061B: case 0x061F: case 0x0964:
      return true;
    default:
      return false;
  }
}

bool is_sentence_end(char32_t cp) {
  switch (cp) {
    case 0x2E: case 0x21: case 0x3F: case 0x3002: case 0xFF01: case 0xFF1F: case 0x061F: case 0x0964:
    case 0x0A: case 0x0D:
      return true;
    default:
      return false;
  }
}

bool is_dash(char32_t cp) { return cp == 0x2D || cp == 0x2010 || cp == 0x2011 || (cp >= 0x2013 && cp <= 0x2015); }
bool is_colon(char32_t cp) { return cp == 0x3A || cp == 0xFF1A; }
bool is_blank(char32_t cp) { return cp == U' ' || cp == U'\t'; }
bool is_line_break(char32_t cp) { return cp == U'\n' || cp == U'\r'; }
constexpr bool ascii_boundary(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == U':' || cp == U',' || cp == U'.' ||
         cp == U';' || cp == U'?' || cp == U'!';
}
// The ASCII answers, looked up: the scan asks this of every character.
constexpr std::array<bool, 0x80> ASCII_BOUNDARY = [] {
  std::array<bool, 0x80> out{};
  for (char32_t cp = 0; cp < 0x80; ++cp) out[cp] = ascii_boundary(cp);
  return out;
}();
inline bool is_boundary(char32_t cp) {
  if (cp < 0x80) return ASCII_BOUNDARY[cp];
  return unicode::is_space(cp) || is_colon(cp) || is_pause(cp) || is_sentence_mark(cp);
}
bool is_digit(char32_t cp) { return u_isdigit(static_cast<UChar32>(cp)); }
bool is_upper(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }

// Every run of one repeated character reduced to that character ("uhhh" -> "uh").
std::u32string collapsed(const std::u32string& text) {
  std::u32string out;
  for (char32_t cp : text) {
    if (out.empty() || out.back() != cp) out.push_back(cp);
  }
  return out;
}

enum class Kind { none, free, pause_bound };

class Tidier {
 public:
  // `text` is read into `cps`; the result is written into `out`. Both keep their storage.
  Tidier(const QString& text, const Patterns& patterns, std::u32string& cps, std::u32string& out)
      : t_(cps), patterns_(patterns), out_(out) {
    unicode::to_u32(text, t_);
    out_.clear();
    n_ = static_cast<qsizetype>(t_.size());
    last_ = n_;
    while (last_ > 0 && unicode::is_space(t_[last_ - 1])) --last_;
  }

  // Whether anything was deleted; the tidied text is then in `out`.
  bool run() {
    qsizetype i = 0;
    while (i < n_) {
      if (is_boundary(t_[i])) {
        ++i;
        continue;
      }
      qsizetype end = i;
      bool maybe = true;
      while (end < n_ && !is_boundary(t_[end])) {
        if (maybe) {
          const char32_t cp = t_[end];
          const char32_t low = cp < 0x80 ? (cp >= U'A' && cp <= U'Z' ? cp + 32 : cp)
                                         : static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
          if (patterns_.letters.find(low) == std::u32string::npos) maybe = false;
        }
        ++end;
      }
      if (maybe) visit(i, end);
      i = end;
    }
    if (!deleted_) return false;
    capitalise_next(n_);
    out_.append(t_, static_cast<size_t>(pos_), std::u32string::npos);
    return true;
  }

 private:
  std::u32string range(qsizetype a, qsizetype b) const { return t_.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)); }
  static std::u32string lower(const std::u32string& text) {
    if (std::all_of(text.begin(), text.end(), [](char32_t cp) { return cp < 0x80; })) {
      std::u32string out = text;
      for (char32_t& cp : out)
        if (cp >= U'A' && cp <= U'Z') cp += 32;
      return out;
    }
    return unicode::to_u32(unicode::lower(unicode::from_u32(text)));
  }

  // Forms repeat ("uh", "um"): each is matched against the patterns once per call.
  Kind kind_of(const std::u32string& lowered) {
    if (const auto it = kinds_.find(lowered); it != kinds_.end()) return it->second;
    const QString form = unicode::from_u32(lowered);
    Kind kind = Kind::none;
    if (patterns_.free.full_match(form)) {
      kind = Kind::free;
    } else if (patterns_.pause_bound.full_match(form)) {
      kind = Kind::pause_bound;
    }
    kinds_.emplace(lowered, kind);
    return kind;
  }

  // Going back over spaces and tabs reaches the beginning or a sentence end. Below the position the
  // output stands for the text, so that deleted text never counts.
  bool sentence_start(qsizetype at) const {
    qsizetype i = at;
    while (i > pos_ && is_blank(t_[i - 1])) --i;
    if (i > pos_) return is_sentence_end(t_[i - 1]);
    size_t k = out_.size();
    while (k > 0 && is_blank(out_[k - 1])) --k;
    return k == 0 || is_sentence_end(out_[k - 1]);
  }

  // The last token inside the reach before `start`, never below the position.
  std::u32string previous_token(qsizetype start) const {
    const qsizetype floor = std::max<qsizetype>(pos_, start - NEIGHBOUR_REACH);
    qsizetype e = start;
    while (e > floor && is_boundary(t_[e - 1])) --e;
    qsizetype b = e;
    while (b > floor && !is_boundary(t_[b - 1])) --b;
    return range(b, e);
  }

  std::u32string next_token(qsizetype end) const {
    qsizetype b = end;
    while (b < n_ && is_boundary(t_[b])) ++b;
    qsizetype e = b;
    while (e < n_ && !is_boundary(t_[e])) ++e;
    return range(b, e);
  }

  // The token marked for capitalising, when it lies wholly before `limit`: copied with a capital.
  void capitalise_next(qsizetype limit) {
    if (!capitalise_) return;
    qsizetype b = pos_;
    while (b < n_ && is_boundary(t_[b])) ++b;
    if (b >= limit || b >= n_) return;
    qsizetype e = b;
    while (e < n_ && !is_boundary(t_[e])) ++e;
    write_capitalised(b, e);
  }

  void write_capitalised(qsizetype b, qsizetype e) {
    out_.append(t_, static_cast<size_t>(pos_), static_cast<size_t>(b - pos_));
    const std::u32string rest = range(b + 1, e);
    const bool rest_has_upper = std::any_of(rest.begin(), rest.end(), is_upper);
    if (u_isULowercase(static_cast<UChar32>(t_[b])) && !rest_has_upper) {
      out_ += unicode::to_u32(unicode::upper(unicode::from_code_point(t_[b])));
    } else {
      out_.push_back(t_[b]);
    }
    out_ += rest;
    pos_ = e;
    capitalise_ = false;
  }

  void remove(qsizetype from, qsizetype to, bool capital) {
    out_.append(t_, static_cast<size_t>(pos_), static_cast<size_t>(from - pos_));
    pos_ = to;
    deleted_ = true;
    if (capital) capitalise_ = true;
  }

  void visit(qsizetype start, qsizetype end) {
    if (start < pos_) return;
    const std::u32string token = range(start, end);
    const std::u32string lowered = lower(token);
    const Kind kind = kind_of(lowered);
    if (kind == Kind::none) return;
    capitalise_next(start);
    const bool capital = is_upper(token.front());
    if (const auto cut = cut_of(start, end, token, lowered, kind)) {
      remove(cut->first, cut->second, capital);
      return;
    }
    // A kept token that is the marked one takes its capital now.
    if (capitalise_) write_capitalised(start, end);
  }

  // The stretch to delete for a candidate, or nothing when it stays.
  std::optional<std::pair<qsizetype, qsizetype>> cut_of(qsizetype start, qsizetype end, const std::u32string& token,
                                                       const std::u32string& lowered, Kind kind) const {
    // Case: lower case, or capitalised by the recognizer at a sentence start.
    if (token != lowered) {
      const std::u32string rest = token.substr(1);
      const bool capitalised = is_upper(token.front()) && lower(rest) == rest;
      if (!capitalised || !sentence_start(start)) return std::nullopt;
    }
    // What follows.
    qsizetype after = end;
    while (after < n_ && is_pause(t_[after])) ++after;
    qsizetype stop = after;
    while (stop < n_ && is_blank(t_[stop])) ++stop;
    const bool mark_follows = after == end && end < n_ && is_sentence_mark(t_[end]);
    const bool line_end = stop >= last_ || is_line_break(t_[stop]);
    // Pause-bound tokens go only before a pause, a sentence mark or a line end.
    if (kind == Kind::pause_bound && after == end && !mark_follows && !line_end) return std::nullopt;
    // Next to a digit.
    {
      qsizetype b = start;
      while (b > pos_ && unicode::is_space(t_[b - 1])) --b;
      if (b > pos_ && is_digit(t_[b - 1])) return std::nullopt;
      qsizetype f = after;
      while (f < n_ && unicode::is_space(t_[f])) ++f;
      if (f < n_ && is_digit(t_[f])) return std::nullopt;
    }
    // Doubled.
    {
      const std::u32string shape = collapsed(lowered);
      for (const std::u32string& neighbour : {previous_token(start), next_token(end)}) {
        if (neighbour.empty()) continue;
        const std::u32string low = lower(neighbour);
        if (low == U"huh" || collapsed(low) == shape) return std::nullopt;
      }
    }
    // The blanks before the token.
    qsizetype before = start;
    while (before > pos_ && is_blank(t_[before - 1])) --before;
    // A sentence mark right after the token.
    if (mark_follows) {
      if (sentence_start(start)) {
        qsizetype next = end;
        while (next < n_ && is_sentence_mark(t_[next])) ++next;
        while (next < n_ && is_blank(t_[next])) ++next;
        if (next >= last_ || is_line_break(t_[next])) return std::make_pair(before, next);
        return std::make_pair(start, next);
      }
      if (before > pos_ && is_pause(t_[before - 1])) return std::make_pair(before - 1, end);
      return std::nullopt;
    }
    // A dash, a sentence mark or a colon after the pauses and spaces.
    if (stop < n_ && (is_dash(t_[stop]) || is_sentence_mark(t_[stop]) || is_colon(t_[stop]))) return std::nullopt;
    // At a line end the pause and spaces before the token go with it.
    if (line_end) {
      qsizetype from = before;
      while (from > pos_ && is_pause(t_[from - 1])) --from;
      if (from < before) {
        while (from > pos_ && is_blank(t_[from - 1])) --from;
      }
      return std::make_pair(from, stop);
    }
    return std::make_pair(start, stop);
  }

  std::u32string& t_;
  const Patterns& patterns_;
  qsizetype n_ = 0;
  qsizetype last_ = 0;
  qsizetype pos_ = 0;
  bool deleted_ = false;
  bool capitalise_ = false;
  std::u32string& out_;
  std::map<std::u32string, Kind> kinds_;
};

}  // namespace

QString tidy(const QString& text, const QString& language) {
  if (text.isEmpty()) return text;
  struct Buffers {
    std::u32string cps, out;
  };
  Buffers& buffers = thread_scratch<Buffers>();
  Tidier tidier(text, patterns(primary_subtag(language)), buffers.cps, buffers.out);
  if (!tidier.run()) return text;
  return unicode::from_u32(buffers.out);
}

}  // namespace vesk::text
