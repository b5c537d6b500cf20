#include "text/corrections.h"

#include "core/unicode.h"
#include "text/scratch.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace vesk::text::corrections {
namespace {

// Stands in a form's body for a run of white space: any run of one or more white-space characters.
constexpr char32_t SPACE_RUN = 0xFFFFFFFF;

bool is_hebrew_letter(char32_t cp) { return cp >= 0x05D0 && cp <= 0x05EA; }

bool is_proclitic(char32_t cp) {
  return std::find(std::begin(PROCLITICS), std::end(PROCLITICS), cp) != std::end(PROCLITICS);
}

char32_t simple_fold(char32_t cp) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)); }

// Whether a form's end character counts as a word character for its edge: a word character, or a
// combining mark that sits on one (a decomposed accent, an Indic vowel sign).
bool ends_in_word(const std::u32string& cps, bool from_end) {
  if (cps.empty()) return false;
  if (!from_end) return unicode::is_word_char(cps.front());
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
    if (unicode::is_mark(*it)) continue;
    return unicode::is_word_char(*it);
  }
  return false;
}

struct Form {
  std::u32string body;  // folded unless exact; SPACE_RUN for each white-space run
  bool exact = false;   // a Hebrew form: matched as written
  bool prefixed = false;
  bool word_first = false;
  bool word_last = false;
  QString term;
  qsizetype length = 0;  // code points of the misheard form
};

struct Found {
  qsizetype start = 0;
  qsizetype end = 0;
  qsizetype prefix = 0;
};

// What the edges and comparisons ask of a character, one byte per character.
enum : std::uint8_t { SPACE = 1, IN_WORD = 2, JOINS = 4 };

// The text once, with what every edge and comparison needs of each character.
// Its storage, kept by the thread between calls.
struct TextBuffers {
  std::u32string cps;
  std::u32string folded;
  std::vector<std::uint8_t> flags;
};

struct Text {
  std::u32string& cps;
  std::u32string& folded;
  // SPACE; IN_WORD: a word character, or a mark sitting on one; JOINS: a word character or any
  // mark, what may not follow a word-final match.
  std::vector<std::uint8_t>& flags;

  Text(const QString& text, TextBuffers& buffers) : cps(buffers.cps), folded(buffers.folded), flags(buffers.flags) {
    unicode::to_u32(text, cps);
    const size_t n = cps.size();
    folded.resize(n);
    flags.resize(n);
    bool word_before = false;
    for (size_t i = 0; i < n; ++i) {
      const char32_t cp = cps[i];
      if (cp < 0x80) {
        // ASCII answered here, as the shared classes answer it: no marks, letters, digits and
        // the underscore are word characters.
        const bool lower = cp >= U'a' && cp <= U'z';
        const bool upper = cp >= U'A' && cp <= U'Z';
        folded[i] = upper ? cp + 32 : cp;
        const bool word = lower || upper || (cp >= U'0' && cp <= U'9') || cp == U'_';
        const bool space = (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
        flags[i] = static_cast<std::uint8_t>((space ? SPACE : 0) | (word ? IN_WORD | JOINS : 0));
        word_before = word;
        continue;
      }
      folded[i] = simple_fold(cp);
      const bool word = unicode::is_word_char(cp);
      const bool mark = !word && unicode::is_mark(cp);
      flags[i] = static_cast<std::uint8_t>((unicode::is_space(cp) ? SPACE : 0) |
                                           (word || (mark && word_before) ? IN_WORD : 0) | (word || mark ? JOINS : 0));
      if (!mark) word_before = word;
    }
  }
  qsizetype size() const { return static_cast<qsizetype>(cps.size()); }
  bool space(qsizetype i) const { return (flags[static_cast<size_t>(i)] & SPACE) != 0; }
  bool in_word(qsizetype i) const { return (flags[static_cast<size_t>(i)] & IN_WORD) != 0; }
  bool joins(qsizetype i) const { return (flags[static_cast<size_t>(i)] & JOINS) != 0; }
};

// The end of the body matched at `at`, or -1.
qsizetype match_body(const Form& form, const Text& text, qsizetype at) {
  const qsizetype n = text.size();
  qsizetype pos = at;
  const size_t parts = form.body.size();
  for (size_t k = 0; k < parts; ++k) {
    const char32_t want = form.body[k];
    if (want == SPACE_RUN) {
      const qsizetype run_start = pos;
      while (pos < n && text.space(pos)) ++pos;
      if (pos == run_start) return -1;
      // A form that ends in white space needs white space (or the end) after the match: the run
      // gives one character back for it, as a backtracking matcher would.
      if (k + 1 == parts && !form.word_last && pos < n) {
        if (pos - run_start < 2) return -1;
        --pos;
      }
      continue;
    }
    if (pos >= n) return -1;
    const char32_t have = form.exact ? text.cps[pos] : text.folded[pos];
    if (have != want) return -1;
    ++pos;
  }
  return pos;
}

bool left_edge(const Form& form, const Text& text, qsizetype at) {
  if (at == 0) return true;
  return form.word_first ? !text.in_word(at - 1) : text.space(at - 1);
}

bool right_edge(const Form& form, const Text& text, qsizetype end) {
  if (end >= text.size()) return true;
  return form.word_last ? !text.joins(end) : text.space(end);
}

// The match of `form` starting at `at` (the prefix, then the body), longest prefix first.
std::optional<Found> match_at(const Form& form, const Text& text, qsizetype at) {
  if (!left_edge(form, text, at)) return std::nullopt;
  qsizetype most = 0;
  if (form.prefixed) {
    while (most < 2 && at + most < text.size() && is_proclitic(text.cps[at + most])) ++most;
  }
  for (qsizetype prefix = most; prefix >= 0; --prefix) {
    const qsizetype end = match_body(form, text, at + prefix);
    if (end >= 0 && right_edge(form, text, end)) return Found{at, end, prefix};
  }
  return std::nullopt;
}

std::optional<Form> make_form(const QString& misheard, const QString& term) {
  if (misheard.isEmpty() || term.isEmpty()) return std::nullopt;
  if (unicode::fold(misheard) == unicode::fold(term)) return std::nullopt;
  const std::u32string cps = unicode::to_u32(misheard);
  Form form;
  form.term = term;
  form.length = static_cast<qsizetype>(cps.size());
  form.exact = std::any_of(cps.begin(), cps.end(), is_hebrew_letter);
  form.prefixed = form.exact && !(cps.size() > 2 && is_proclitic(cps[0]) && is_hebrew_letter(cps[1]));
  form.word_first = ends_in_word(cps, false);
  form.word_last = ends_in_word(cps, true);
  for (char32_t cp : cps) {
    if (unicode::is_space(cp)) {
      if (form.body.empty() || form.body.back() != SPACE_RUN) form.body.push_back(SPACE_RUN);
      continue;
    }
    form.body.push_back(form.exact ? cp : simple_fold(cp));
  }
  return form;
}

// The term as written in place of `matched` (the match after its prefix): upper-cased first letter
// when the recognizer capitalised a form whose term starts lower-case.
QString recased(const QString& term, const std::u32string& cps, qsizetype body_start) {
  const char32_t first_heard = cps[static_cast<size_t>(body_start)];
  const std::u32string term_cps = unicode::to_u32(term);
  if (u_charType(static_cast<UChar32>(first_heard)) != U_UPPERCASE_LETTER) return term;
  if (u_charType(static_cast<UChar32>(term_cps.front())) != U_LOWERCASE_LETTER) return term;
  return unicode::upper(unicode::from_code_point(term_cps.front())) +
         unicode::from_u32(std::u32string_view(term_cps).substr(1));
}

}  // namespace

std::pair<QString, Applied> correct(const QString& text, const Aliases& aliases, const QSet<QString>& protected_terms) {
  if (text.isEmpty() || aliases.empty()) return {text, {}};

  std::vector<Form> forms;
  forms.reserve(aliases.size());
  for (const auto& [misheard, term] : aliases) {
    if (auto form = make_form(misheard, term)) forms.push_back(std::move(*form));
  }
  if (forms.empty()) return {text, {}};
  std::stable_sort(forms.begin(), forms.end(), [](const Form& a, const Form& b) { return a.length > b.length; });

  // Forms by the first two characters of their body (by the first alone when the body is one
  // character or starts with white space), so that one pass over the text tries at each position
  // only the forms that can start there.
  using Index = std::unordered_map<std::uint64_t, std::vector<size_t>>;
  Index by_first;
  Index prefixed_by_first;
  auto key_of = [](char32_t first, char32_t second) { return (std::uint64_t{first} << 32) | second; };
  auto form_key = [&](const Form& form) {
    const std::u32string& b = form.body;
    if (b.size() < 2 || b[0] == SPACE_RUN || b[1] == SPACE_RUN) return key_of(b.front(), SPACE_RUN);
    return key_of(b[0], b[1]);
  };
  for (size_t f = 0; f < forms.size(); ++f) {
    by_first[form_key(forms[f])].push_back(f);
    if (forms[f].prefixed) prefixed_by_first[form_key(forms[f])].push_back(f);
  }

  const Text t(text, thread_scratch<TextBuffers>());
  const qsizetype n = t.size();
  std::vector<std::vector<Found>> found(forms.size());
  std::vector<qsizetype> next_start(forms.size(), 0);  // each form's own scan never overlaps itself
  std::vector<qsizetype> tried_at(forms.size(), -1);
  std::vector<size_t> candidates;

  auto gather_key = [&](const Index& index, std::uint64_t key) {
    const auto it = index.find(key);
    if (it == index.end()) return;
    candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  };
  auto key_at = [&](qsizetype i, bool exact) -> char32_t {
    if (t.space(i)) return SPACE_RUN;
    return exact ? t.cps[i] : t.folded[i];
  };
  // The forms whose body may start at `i`: as folded, and as written when that differs.
  auto gather = [&](const Index& index, qsizetype i) {
    const char32_t first = key_at(i, false);
    gather_key(index, key_of(first, SPACE_RUN));
    const bool pair = i + 1 < n && first != SPACE_RUN && !t.space(i + 1);
    if (pair) gather_key(index, key_of(first, key_at(i + 1, false)));
    if (t.cps[i] == t.folded[i] && (!pair || t.cps[i + 1] == t.folded[i + 1])) return;
    const char32_t written = key_at(i, true);
    if (written != first) gather_key(index, key_of(written, SPACE_RUN));
    if (pair) gather_key(index, key_of(written, key_at(i + 1, true)));
  };

  for (qsizetype s = 0; s < n; ++s) {
    // Every form needs, before its start, the text's start, white space or a character outside a
    // word; inside a word nothing can begin.
    if (s > 0 && t.in_word(s - 1)) continue;
    candidates.clear();
    gather(by_first, s);
    for (qsizetype k = 0; k < 2 && s + k + 1 < n && is_proclitic(t.cps[s + k]); ++k) gather(prefixed_by_first, s + k + 1);
    for (size_t f : candidates) {
      if (tried_at[f] == s || s < next_start[f]) continue;
      tried_at[f] = s;
      if (auto hit = match_at(forms[f], t, s)) {
        found[f].push_back(*hit);
        next_start[f] = hit->end;
      }
    }
  }

  struct Accepted {
    qsizetype start;
    qsizetype end;
    QString replacement;
    QString matched;
    QString term;
  };
  std::map<qsizetype, Accepted> accepted;  // by start; never overlapping
  auto overlaps = [&](qsizetype start, qsizetype end) {
    auto it = accepted.lower_bound(end);
    if (it == accepted.begin()) return false;
    --it;
    return it->second.end > start;
  };
  const std::u32string_view all(t.cps);
  for (size_t f = 0; f < forms.size(); ++f) {
    for (const Found& hit : found[f]) {
      if (overlaps(hit.start, hit.end)) continue;
      const std::u32string_view matched = all.substr(static_cast<size_t>(hit.start), static_cast<size_t>(hit.end - hit.start));
      bool blocked = false;
      for (qsizetype i = 0; i < hit.prefix && !blocked; ++i)
        blocked = protected_terms.contains(unicode::fold(unicode::from_u32(matched.substr(static_cast<size_t>(i)))));
      if (blocked) continue;
      const QString prefix = unicode::from_u32(matched.substr(0, static_cast<size_t>(hit.prefix)));
      accepted.emplace(hit.start, Accepted{hit.start, hit.end, prefix + recased(forms[f].term, t.cps, hit.start + hit.prefix),
                                           unicode::from_u32(matched), forms[f].term});
    }
  }
  if (accepted.empty()) return {text, {}};

  QString out;
  out.reserve(text.size());
  Applied applied;
  qsizetype copied = 0;
  for (const auto& [start, a] : accepted) {
    out += unicode::from_u32(all.substr(static_cast<size_t>(copied), static_cast<size_t>(start - copied)));
    out += a.replacement;
    copied = a.end;
    applied.emplace_back(a.matched, a.term);
  }
  out += unicode::from_u32(all.substr(static_cast<size_t>(copied)));
  return {out, applied};
}

}  // namespace vesk::text::corrections
