#include "text/word_guard.h"

#include "core/unicode.h"
#include "text/tidy.h"

#include <QHash>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vesk::text::word_guard {
namespace {

using unicode::is_word_char;

inline bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return unicode::is_space(cp);
}

struct Token {
  qsizetype start = 0;  // code points
  qsizetype end = 0;
  QString key;
};

// The key of text[start, end): for ASCII, the outer characters that are not letters, digits or "_"
// dropped and the rest lower-cased (which is its folding), in one step.
QString key_at(const std::u32string& text, qsizetype start, qsizetype end) {
  bool ascii = true;
  for (qsizetype k = start; k < end && ascii; ++k) ascii = text[static_cast<std::size_t>(k)] < 0x80;
  if (!ascii)
    return key_of(unicode::from_u32(std::u32string_view(text).substr(static_cast<std::size_t>(start),
                                                                     static_cast<std::size_t>(end - start))));
  while (start < end && !is_word_char(text[static_cast<std::size_t>(start)])) ++start;
  while (end > start && !is_word_char(text[static_cast<std::size_t>(end - 1)])) --end;
  QString key(end - start, Qt::Uninitialized);
  QChar* out = key.data();
  for (qsizetype k = start; k < end; ++k) {
    const char32_t c = text[static_cast<std::size_t>(k)];
    *out++ = QChar(static_cast<char16_t>(c >= U'A' && c <= U'Z' ? c + 32 : c));
  }
  return key;
}

std::vector<Token> tokenize(const std::u32string& text) {
  std::vector<Token> out;
  qsizetype i = 0;
  const qsizetype n = static_cast<qsizetype>(text.size());
  while (i < n) {
    while (i < n && is_space(text[i])) ++i;
    if (i >= n) break;
    const qsizetype start = i;
    while (i < n && !is_space(text[i])) ++i;
    out.push_back(Token{start, i, key_at(text, start, i)});
  }
  return out;
}

// Leading and trailing runs of non-word characters, as lengths (never overlapping).
std::pair<std::size_t, std::size_t> outer_runs(const std::u32string& text) {
  std::size_t lead = 0;
  while (lead < text.size() && !is_word_char(text[lead])) ++lead;
  std::size_t trail = 0;
  while (trail < text.size() - lead && !is_word_char(text[text.size() - 1 - trail])) ++trail;
  return {lead, trail};
}

struct Term {
  QString text;              // as passed in
  std::vector<QString> keys;  // its words, keyed
};

// Terms in a run of keys: longer terms first (stable), the walk jumping past each term found.
// The terms of `by_length` (longest first, stable) by their first key, in that order.
using TermsByFirst = QHash<QString, std::vector<const Term*>>;

TermsByFirst by_first_key(const std::vector<Term>& by_length) {
  TermsByFirst out;
  for (const Term& term : by_length)
    if (!term.keys.empty()) out[term.keys.front()].push_back(&term);
  return out;
}

std::vector<QString> terms_in(const std::vector<QString>& keys, const TermsByFirst& by_first) {
  std::vector<QString> found;
  std::size_t pos = 0;
  while (pos < keys.size()) {
    bool matched = false;
    const auto candidates = by_first.constFind(keys[pos]);
    if (candidates != by_first.constEnd()) {
      for (const Term* term : *candidates) {
        const std::size_t n = term->keys.size();
        if (pos + n > keys.size()) continue;
        if (std::equal(term->keys.begin(), term->keys.end(), keys.begin() + static_cast<std::ptrdiff_t>(pos))) {
          found.push_back(term->text);
          pos += n;
          matched = true;
          break;
        }
      }
    }
    if (!matched) ++pos;
  }
  return found;
}

bool single_letter(const QString& key) {
  const std::u32string k = unicode::to_u32(key);
  return k.size() == 1 && unicode::is_letter(k[0]);
}

// Words heard: empty keys and hesitations skipped; a one-letter key right after another one-letter
// key (skipped keys between them do not count) is part of the same spelled-out word.
int heard(const std::vector<QString>& keys, const QString& language) {
  int count = 0;
  bool previous_single = false;
  for (const QString& key : keys) {
    if (key.isEmpty() || is_hesitation(key, language)) continue;
    const bool single = single_letter(key);
    if (!(single && previous_single)) ++count;
    previous_single = single;
  }
  return count;
}

using Block = KeyRun;

// Ratcliff/Obershelp matching over interned keys. Every run of at least `stride` equal keys holds a
// row of `a` whose offset from the range's start is a multiple of the stride, so the longest run is
// found by measuring, from the places in `b` that hold those rows' keys, the whole diagonal run
// through each (once per diagonal run), halving the stride until a run at least as long as it
// turns up. Every run of the longest length is then among those measured, and the earliest wins.
// For two texts that mostly agree this looks at a few rows only; identical ranges are one run.
class Matcher {
 public:
  Matcher(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), diagonal_round_(a.size() + b.size() + 1, 0), diagonal_end_(a.size() + b.size() + 1, 0) {
    int largest = -1;
    for (int key : b) largest = std::max(largest, key);
    for (int key : a) largest = std::max(largest, key);
    places_.resize(static_cast<std::size_t>(largest + 1));
    for (std::size_t j = 0; j < b.size(); ++j) places_[static_cast<std::size_t>(b[j])].push_back(j);
    // Every run of at least LONG keys, over the whole of both sequences, found once: a range's runs
    // of that length are these runs cut to the range.
    if (std::min(a.size(), b.size()) >= LONG) {
      const Block whole = longest_through_rows(0, a.size(), 0, b.size(), LONG, &long_runs_);
      (void)whole;
    }
  }

  // Longest run of equal keys within the ranges; ties go to the earliest start in `a`, then in `b`.
  // `bound`: no run here is longer (the enclosing range's longest run, when this range lies inside it).
  Block longest(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::size_t bound) {
    if (ahi - alo == bhi - blo &&
        std::equal(a_.begin() + static_cast<std::ptrdiff_t>(alo), a_.begin() + static_cast<std::ptrdiff_t>(ahi),
                   b_.begin() + static_cast<std::ptrdiff_t>(blo)))
      return Block{alo, blo, ahi - alo};
    std::size_t stride = std::min({ahi - alo, bhi - blo, bound});
    if (stride >= LONG && !long_runs_.empty()) {
      const Block best = longest_cut(alo, ahi, blo, bhi);
      if (best.size >= LONG) return best;
      stride = LONG - 1;  // no run here reaches LONG
    }
    while (true) {
      const Block best = longest_through_rows(alo, ahi, blo, bhi, stride);
      if (best.size >= stride || stride <= 1) return best;
      stride = std::max({stride / 2, best.size, std::size_t{1}});
    }
  }

  void blocks(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::vector<Block>& out,
              std::size_t bound = static_cast<std::size_t>(-1)) {
    if (alo >= ahi || blo >= bhi) return;
    const Block m = longest(alo, ahi, blo, bhi, bound);
    if (m.size == 0) return;
    blocks(alo, m.a, blo, m.b, out, m.size);
    out.push_back(m);
    blocks(m.a + m.size, ahi, m.b + m.size, bhi, out, m.size);
  }

 private:
  const std::vector<int>& a_;
  const std::vector<int>& b_;
  // The longest of the diagonal runs through the rows alo, alo + stride, ...; among equally long
  // ones the earliest in `a`, then in `b`.
  static constexpr std::size_t LONG = 32;

  // The longest of the long runs cut to the ranges; the earliest of equally long ones.
  Block longest_cut(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
    using Signed = long long;
    Block best{alo, blo, 0};
    for (const Block& run : long_runs_) {
      if (run.a >= ahi) break;  // sorted by start in `a`
      const Signed offset = static_cast<Signed>(run.b) - static_cast<Signed>(run.a);
      const Signed lo = std::max({static_cast<Signed>(run.a), static_cast<Signed>(alo), static_cast<Signed>(blo) - offset});
      const Signed hi = std::min({static_cast<Signed>(run.a + run.size), static_cast<Signed>(ahi),
                                  static_cast<Signed>(bhi) - offset});
      if (hi <= lo) continue;
      const Block cut{static_cast<std::size_t>(lo), static_cast<std::size_t>(lo + offset), static_cast<std::size_t>(hi - lo)};
      if (cut.size > best.size || (cut.size == best.size && (cut.a < best.a || (cut.a == best.a && cut.b < best.b))))
        best = cut;
    }
    return best;
  }

  // `found`, when given, receives every run measured, sorted by start in `a` then in `b`.
  Block longest_through_rows(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::size_t stride,
                             std::vector<Block>* found = nullptr) {
    ++round_;
    Block best{alo, blo, 0};
    for (std::size_t i = alo; i < ahi; i += stride) {
      const std::vector<std::size_t>& places = places_[static_cast<std::size_t>(a_[i])];
      const auto first = std::lower_bound(places.begin(), places.end(), blo);
      for (auto it = first; it != places.end() && *it < bhi; ++it) {
        const std::size_t j = *it;
        const std::size_t d = j + a_.size() - i;
        if (diagonal_round_[d] == round_ && diagonal_end_[d] > i) continue;  // measured from an earlier row
        std::size_t left = 0;
        while (i - left > alo && j - left > blo && a_[i - left - 1] == b_[j - left - 1]) ++left;
        std::size_t right = 1;
        while (i + right < ahi && j + right < bhi && a_[i + right] == b_[j + right]) ++right;
        const Block run{i - left, j - left, left + right};
        diagonal_round_[d] = round_;
        diagonal_end_[d] = run.a + run.size;
        if (found != nullptr && run.size >= stride) found->push_back(run);
        if (run.size > best.size || (run.size == best.size && (run.a < best.a || (run.a == best.a && run.b < best.b))))
          best = run;
      }
    }
    if (found != nullptr) {
      std::sort(found->begin(), found->end(),
                [](const Block& x, const Block& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    }
    return best;
  }

  std::vector<Block> long_runs_;  // every run of at least LONG keys, by start
  std::vector<std::vector<std::size_t>> places_;  // key -> its places in b, ascending
  std::vector<std::size_t> diagonal_round_;       // by diagonal (j - i + |a|): the round that measured it
  std::vector<std::size_t> diagonal_end_;         // and where, in `a`, the run measured there ends
  std::size_t round_ = 0;
};

std::vector<int> interned(const std::vector<QString>& keys, QHash<QString, int>& ids) {
  std::vector<int> out;
  out.reserve(keys.size());
  for (const QString& key : keys) {
    const auto it = ids.constFind(key);
    if (it != ids.constEnd()) {
      out.push_back(*it);
    } else {
      const int id = static_cast<int>(ids.size());
      ids.insert(key, id);
      out.push_back(id);
    }
  }
  return out;
}

struct Edit {
  qsizetype start = 0;  // code points in the final
  qsizetype end = 0;
  std::u32string replacement;
};

bool starts_sentence(const std::u32string& before) {
  // Empty or blank, or ending with ".", "!" or "?" followed only by non-word characters.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (is_word_char(*it)) return false;
    if (*it == U'.' || *it == U'!' || *it == U'?') return true;
  }
  return std::all_of(before.begin(), before.end(), [](char32_t c) { return is_space(c); });
}

}  // namespace

std::vector<KeyRun> _matching_blocks(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<KeyRun> out;
  Matcher matcher(a, b);
  matcher.blocks(0, a.size(), 0, b.size(), out);
  return out;
}

QString key_of(const QString& token) {
  // ASCII alone: the outer characters that are not letters, digits or "_" go, and folding is
  // lower-casing.
  if (std::all_of(token.begin(), token.end(), [](QChar c) { return c.unicode() < 0x80; })) {
    const auto word = [](QChar c) { return c.isLetterOrNumber() || c == u'_'; };
    qsizetype b = 0;
    qsizetype e = token.size();
    while (b < e && !word(token[b])) ++b;
    while (e > b && !word(token[e - 1])) --e;
    return token.mid(b, e - b).toLower();
  }
  const std::u32string t = unicode::to_u32(token);
  const auto [lead, trail] = outer_runs(t);
  return unicode::fold(unicode::from_u32(t.substr(lead, t.size() - lead - trail)));
}

std::pair<QString, QStringList> guard(const QString& preview, const QString& final_, const QStringList& terms,
                                      const QString& language) {
  std::vector<Term> kept;
  for (const QString& term : terms) {
    if (unicode::is_blank(term)) continue;
    Term t{term, {}};
    for (const QString& word : unicode::collapse_space(term).split(' ', Qt::SkipEmptyParts)) t.keys.push_back(key_of(word));
    kept.push_back(std::move(t));
  }
  if (preview.isEmpty() || final_.isEmpty() || kept.empty()) return {final_, {}};
  std::stable_sort(kept.begin(), kept.end(), [](const Term& x, const Term& y) { return x.keys.size() > y.keys.size(); });
  const TermsByFirst by_first = by_first_key(kept);

  const std::u32string ptext = unicode::to_u32(preview);
  const std::u32string ftext = unicode::to_u32(final_);
  const std::vector<Token> ptokens = tokenize(ptext);
  const std::vector<Token> ftokens = tokenize(ftext);
  std::vector<QString> pkeys, fkeys;
  pkeys.reserve(ptokens.size());
  fkeys.reserve(ftokens.size());
  for (const Token& t : ptokens) pkeys.push_back(t.key);
  for (const Token& t : ftokens) fkeys.push_back(t.key);

  QHash<QString, int> ids;
  const std::vector<int> pids = interned(pkeys, ids);
  const std::vector<int> fids = interned(fkeys, ids);
  std::vector<Block> blocks = _matching_blocks(pids, fids);
  blocks.push_back(Block{pkeys.size(), fkeys.size(), 0});

  std::vector<Edit> edits;
  QStringList undone;
  std::size_t i = 0, j = 0;
  for (const Block& block : blocks) {
    if (i < block.a && j < block.b) {
      const std::vector<QString> pstretch(pkeys.begin() + static_cast<std::ptrdiff_t>(i),
                                          pkeys.begin() + static_cast<std::ptrdiff_t>(block.a));
      const std::vector<QString> fstretch(fkeys.begin() + static_cast<std::ptrdiff_t>(j),
                                          fkeys.begin() + static_cast<std::ptrdiff_t>(block.b));
      const std::vector<QString> in_preview = terms_in(pstretch, by_first);
      const std::set<QString> preview_set(in_preview.begin(), in_preview.end());
      QStringList added;
      int term_words = 0;
      for (const QString& found : terms_in(fstretch, by_first)) {
        if (preview_set.count(found)) continue;
        added << found;
        for (const Term& t : kept)
          if (t.text == found) {
            term_words += static_cast<int>(t.keys.size());
            break;
          }
      }
      if (!added.isEmpty()) {
        const int keyed = static_cast<int>(std::count_if(fstretch.begin(), fstretch.end(), [](const QString& k) { return !k.isEmpty(); }));
        const int other = std::max(0, keyed - term_words);
        if (heard(pstretch, language) - other >= term_words + EXTRA_WORDS) {
          std::u32string core;
          for (std::size_t p = i; p < block.a; ++p) {
            if (is_hesitation(ptokens[p].key, language)) continue;
            if (!core.empty()) core.push_back(U' ');
            core.append(ptext, static_cast<std::size_t>(ptokens[p].start),
                        static_cast<std::size_t>(ptokens[p].end - ptokens[p].start));
          }
          {
            const auto [lead, trail] = outer_runs(core);
            core = core.substr(lead, core.size() - lead - trail);
          }
          const qsizetype start = ftokens[j].start;
          const qsizetype end = ftokens[block.b - 1].end;
          const std::u32string replaced = ftext.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
          const auto [lead, trail] = outer_runs(replaced);
          if (!core.empty() && starts_sentence(ftext.substr(0, static_cast<std::size_t>(start)))) {
            const std::u32string first = unicode::to_u32(unicode::upper(unicode::from_u32(core.substr(0, 1))));
            core = first + core.substr(1);
          }
          Edit edit;
          edit.start = start;
          edit.end = end;
          edit.replacement = replaced.substr(0, lead) + core + replaced.substr(replaced.size() - trail);
          edits.push_back(std::move(edit));
          undone += added;
        }
      }
    }
    i = block.a + block.size;
    j = block.b + block.size;
  }

  if (edits.empty()) return {final_, {}};
  std::u32string out = ftext;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it)
    out.replace(static_cast<std::size_t>(it->start), static_cast<std::size_t>(it->end - it->start), it->replacement);
  return {unicode::from_u32(out), undone};
}

}  // namespace vesk::text::word_guard
