#include "text/word_guard.h"

#include "core/unicode.h"
#include "text/tidy.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vesk::text::word_guard {
namespace {

using unicode::is_space;
using unicode::is_word_char;

struct Token {
  std::u32string text;
  qsizetype start = 0;  // code points
  qsizetype end = 0;
  QString key;
};

std::vector<Token> tokenize(const std::u32string& text) {
  std::vector<Token> out;
  qsizetype i = 0;
  const qsizetype n = static_cast<qsizetype>(text.size());
  while (i < n) {
    while (i < n && is_space(text[i])) ++i;
    if (i >= n) break;
    const qsizetype start = i;
    while (i < n && !is_space(text[i])) ++i;
    Token t;
    t.text = text.substr(start, i - start);
    t.start = start;
    t.end = i;
    t.key = key_of(unicode::from_u32(t.text));
    out.push_back(std::move(t));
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
std::vector<QString> terms_in(const std::vector<QString>& keys, const std::vector<Term>& by_length) {
  std::vector<QString> found;
  std::size_t pos = 0;
  while (pos < keys.size()) {
    bool matched = false;
    for (const Term& term : by_length) {
      const std::size_t n = term.keys.size();
      if (n == 0 || pos + n > keys.size()) continue;
      if (std::equal(term.keys.begin(), term.keys.end(), keys.begin() + static_cast<std::ptrdiff_t>(pos))) {
        found.push_back(term.text);
        pos += n;
        matched = true;
        break;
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

struct Block {
  std::size_t a = 0, b = 0, size = 0;
};

// Longest common block of equal keys within the ranges; ties go to the earliest start in `a`, then
// in `b`.
Block longest(const std::vector<QString>& a, const std::vector<QString>& b, std::size_t alo, std::size_t ahi,
              std::size_t blo, std::size_t bhi) {
  Block best{alo, blo, 0};
  std::vector<std::size_t> previous(bhi - blo + 1, 0), current(bhi - blo + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    std::fill(current.begin(), current.end(), 0);
    for (std::size_t j = blo; j < bhi; ++j) {
      if (a[i] != b[j]) continue;
      const std::size_t k = (j > blo ? previous[j - blo - 1] : 0) + 1;
      current[j - blo] = k;
      if (k > best.size) best = Block{i + 1 - k, j + 1 - k, k};
    }
    std::swap(previous, current);
  }
  return best;
}

void matching_blocks(const std::vector<QString>& a, const std::vector<QString>& b, std::size_t alo, std::size_t ahi,
                     std::size_t blo, std::size_t bhi, std::vector<Block>& out) {
  if (alo >= ahi || blo >= bhi) return;
  const Block m = longest(a, b, alo, ahi, blo, bhi);
  if (m.size == 0) return;
  matching_blocks(a, b, alo, m.a, blo, m.b, out);
  out.push_back(m);
  matching_blocks(a, b, m.a + m.size, ahi, m.b + m.size, bhi, out);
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

QString key_of(const QString& token) {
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

  const std::u32string ptext = unicode::to_u32(preview);
  const std::u32string ftext = unicode::to_u32(final_);
  const std::vector<Token> ptokens = tokenize(ptext);
  const std::vector<Token> ftokens = tokenize(ftext);
  std::vector<QString> pkeys, fkeys;
  for (const Token& t : ptokens) pkeys.push_back(t.key);
  for (const Token& t : ftokens) fkeys.push_back(t.key);

  std::vector<Block> blocks;
  matching_blocks(pkeys, fkeys, 0, pkeys.size(), 0, fkeys.size(), blocks);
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
      const std::vector<QString> in_preview = terms_in(pstretch, kept);
      const std::set<QString> preview_set(in_preview.begin(), in_preview.end());
      QStringList added;
      int term_words = 0;
      for (const QString& found : terms_in(fstretch, kept)) {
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
            core += ptokens[p].text;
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
