#include "text/word_guard.h"

#include "core/unicode.h"
#include "text/scratch.h"
#include "text/tidy.h"

#include <QHash>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::text::word_guard {
namespace {

// Letters, digits and "_"; the ASCII answer without a call.
inline bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_';
  return unicode::is_word_char(cp);
}

inline bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  return unicode::is_space(cp);
}

// Every distinct key of a guard call, each once in one buffer, numbered in order of first sight.
// Looking a key up allocates nothing; only the buffer and the table grow, now and then.
class KeyTable {
 public:
  struct Key {
    std::size_t from = 0;
    std::size_t size = 0;
    std::size_t hash = 0;
  };
  // Its storage, kept by the thread between calls.
  struct Storage {
    std::vector<char16_t> chars;
    std::vector<Key> keys;
    std::vector<int> slot_table;
  };

  KeyTable(std::size_t expected, Storage& storage)
      : chars_(storage.chars), keys_(storage.keys), slots_(storage.slot_table) {
    std::size_t capacity = 64;
    while (capacity < expected * 2) capacity *= 2;
    slots_.assign(capacity, -1);
    chars_.clear();
    chars_.reserve(expected * 6);
    keys_.clear();
  }

  // The number of the key now standing at the end of `pending()`, which is then taken off it.
  int intern_pending(std::size_t from) {
    std::size_t hash = HASH_START;
    for (std::size_t k = from; k < chars_.size(); ++k) hash = hash_step(hash, chars_[k]);
    return intern_pending(from, hash);
  }

  // FNV-1a, cheap over short keys.
  static constexpr std::size_t HASH_START = 14695981039346656037ull;
  static std::size_t hash_step(std::size_t hash, char16_t c) { return (hash ^ c) * 1099511628211ull; }

  // The same, the key's hash given.
  int intern_pending(std::size_t from, std::size_t hash) {
    const auto* text = chars_.data() + from;
    const std::size_t size = chars_.size() - from;
    std::size_t slot = hash & (slots_.size() - 1);
    while (slots_[slot] >= 0) {
      const Key& key = keys_[static_cast<std::size_t>(slots_[slot])];
      if (key.hash == hash && key.size == size && std::equal(text, text + size, chars_.data() + key.from)) {
        chars_.resize(from);
        return slots_[slot];
      }
      slot = (slot + 1) & (slots_.size() - 1);
    }
    const int id = static_cast<int>(keys_.size());
    keys_.push_back(Key{from, size, hash});
    slots_[slot] = id;
    if (keys_.size() * 2 > slots_.size()) grow();
    return id;
  }

  std::vector<char16_t>& pending() { return chars_; }
  QStringView key(int id) const {
    const Key& k = keys_[static_cast<std::size_t>(id)];
    return {chars_.data() + k.from, static_cast<qsizetype>(k.size)};
  }
  std::size_t count() const { return keys_.size(); }

 private:
  void grow() {
    slots_.assign(slots_.size() * 2, -1);
    for (std::size_t id = 0; id < keys_.size(); ++id) {
      std::size_t slot = keys_[id].hash & (slots_.size() - 1);
      while (slots_[slot] >= 0) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = static_cast<int>(id);
    }
  }
  std::vector<char16_t>& chars_;
  std::vector<Key>& keys_;
  std::vector<int>& slots_;
};

// The code point at `i` of UTF-16 `text` (an unpaired surrogate stands for itself) and its length.
inline char32_t code_point_at(const char16_t* text, qsizetype n, qsizetype i, qsizetype* units) {
  const char16_t c = text[i];
  if ((c & 0xFC00) == 0xD800 && i + 1 < n && (text[i + 1] & 0xFC00) == 0xDC00) {
    *units = 2;
    return QChar::surrogateToUcs4(c, text[i + 1]);
  }
  *units = 1;
  return c;
}

// Full case folding (as unicode::fold does) of text[0, size), appended to `out`; allocates only when
// `out` must grow.
void fold_append(const char16_t* text, qsizetype size, std::vector<char16_t>& out) {
  const std::size_t at = out.size();
  std::size_t room = static_cast<std::size_t>(size) * 3 + 1;  // a code unit folds to at most three
  while (true) {
    out.resize(at + room);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t made = u_strFoldCase(reinterpret_cast<UChar*>(out.data() + at), static_cast<int32_t>(room),
                                       reinterpret_cast<const UChar*>(text), static_cast<int32_t>(size),
                                       U_FOLD_CASE_DEFAULT, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(made) > room) {
      room = static_cast<std::size_t>(made) + 1;
      continue;
    }
    out.resize(at + (U_FAILURE(status) ? 0 : static_cast<std::size_t>(made)));
    return;
  }
}

// Appends the key of text[start, end) (UTF-16 units) to the table's pending buffer: the outer
// characters that are not letters, digits or "_" dropped, the rest case-folded (for ASCII,
// lower-cased, which is its folding). `core_start` and `core_end` bound the word characters.
void append_key(KeyTable& table, const char16_t* text, qsizetype core_start, qsizetype core_end, bool ascii) {
  std::vector<char16_t>& out = table.pending();
  if (ascii) {
    for (qsizetype k = core_start; k < core_end; ++k) {
      const char16_t c = text[k];
      out.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
    }
  } else {
    fold_append(text + core_start, core_end - core_start, out);
  }
}

struct Token {
  qsizetype start = 0;  // UTF-16 units
  qsizetype end = 0;
  int key = 0;
};

// What a token scan asks of an ASCII code unit: white space, a word character, neither.
enum : unsigned char { ASCII_OTHER = 0, ASCII_SPACE = 1, ASCII_WORD = 2 };
constexpr std::array<unsigned char, 0x80> ASCII_CLASS = [] {
  std::array<unsigned char, 0x80> out{};
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    if (cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) out[cp] = ASCII_SPACE;
    if ((cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U'_')
      out[cp] = ASCII_WORD;
  }
  return out;
}();

// The text's tokens (runs of non-space code points) with their keys, in one pass over its code points.
// ASCII code units are classed from a table; the key of an all-ASCII core is lower-cased and hashed
// as it is written.
void tokenize(const QString& text, KeyTable& table, std::vector<Token>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(text.size() / 5 + 1));
  const auto* data = reinterpret_cast<const char16_t*>(text.utf16());
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    // The white space before a token.
    qsizetype units = 1;
    char32_t cp = 0;
    bool space = false;
    while (i < n) {
      const char16_t c = data[i];
      if (c < 0x80) {
        space = ASCII_CLASS[c] == ASCII_SPACE;
        units = 1;
        cp = c;
      } else {
        cp = code_point_at(data, n, i, &units);
        space = unicode::is_space(cp);
      }
      if (!space) break;
      i += units;
    }
    if (i >= n) break;
    const qsizetype start = i;
    qsizetype core_start = -1, core_end = -1;
    bool high_since_core = false;  // a code point beyond ASCII since the first word character
    bool high_inside = false;      // one between the first word character and the last
    while (true) {
      if (cp < 0x80) {
        if (ASCII_CLASS[cp] == ASCII_WORD) {
          if (core_start < 0) core_start = i;
          if (high_since_core) high_inside = true;
          core_end = i + 1;
        }
      } else if (unicode::is_word_char(cp)) {
        if (core_start < 0) core_start = i;
        high_inside = true;
        core_end = i + units;
      } else if (core_start >= 0) {
        high_since_core = true;
      }
      i += units;
      if (i >= n) break;
      const char16_t c = data[i];
      if (c < 0x80) {
        if (ASCII_CLASS[c] == ASCII_SPACE) break;
        units = 1;
        cp = c;
      } else {
        cp = code_point_at(data, n, i, &units);
        if (unicode::is_space(cp)) break;
      }
    }
    const std::size_t from = table.pending().size();
    int key = 0;
    if (core_start >= 0 && !high_inside) {
      std::vector<char16_t>& chars = table.pending();
      const std::size_t size = static_cast<std::size_t>(core_end - core_start);
      chars.resize(from + size);
      char16_t* to = chars.data() + from;
      std::size_t hash = KeyTable::HASH_START;
      for (std::size_t k = 0; k < size; ++k) {
        const char16_t c = data[static_cast<std::size_t>(core_start) + k];
        const char16_t low = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        to[k] = low;
        hash = KeyTable::hash_step(hash, low);
      }
      key = table.intern_pending(from, hash);
    } else {
      if (core_start >= 0) append_key(table, data, core_start, core_end, false);
      key = table.intern_pending(from);
    }
    out.push_back(Token{start, i, key});
  }
}

// The key number of a lone word of a term (the same key a token of that word gets).
int word_key(const QString& word, KeyTable& table) {
  const auto* data = reinterpret_cast<const char16_t*>(word.utf16());
  const qsizetype n = word.size();
  qsizetype core_start = -1, core_end = -1;
  bool plain = true;
  for (qsizetype i = 0; i < n;) {
    qsizetype units = 1;
    const char32_t cp = code_point_at(data, n, i, &units);
    if (is_word_char(cp)) {
      if (core_start < 0) core_start = i;
      core_end = i + units;
    }
    i += units;
  }
  for (qsizetype k = core_start; k >= 0 && k < core_end && plain; ++k) plain = data[k] < 0x80;
  const std::size_t from = table.pending().size();
  if (core_start >= 0) append_key(table, data, core_start, core_end, plain);
  return table.intern_pending(from);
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
  QString text;          // as passed in
  std::vector<int> keys;  // its words, keyed
};

// The terms of `by_length` (longest first, stable) by their first key, in that order.
using TermsByFirst = std::vector<std::vector<const Term*>>;

TermsByFirst by_first_key(const std::vector<Term>& by_length, std::size_t keys) {
  TermsByFirst out(keys);
  for (const Term& term : by_length)
    if (!term.keys.empty()) out[static_cast<std::size_t>(term.keys.front())].push_back(&term);
  return out;
}

// Terms in a run of keys: longer terms first (stable), the walk jumping past each term found.
void terms_in(const int* keys, std::size_t size, const TermsByFirst& by_first, std::vector<const Term*>& found) {
  found.clear();
  std::size_t pos = 0;
  while (pos < size) {
    bool matched = false;
    for (const Term* term : by_first[static_cast<std::size_t>(keys[pos])]) {
      const std::size_t n = term->keys.size();
      if (pos + n > size) continue;
      if (std::equal(term->keys.begin(), term->keys.end(), keys + pos)) {
        found.push_back(term);
        pos += n;
        matched = true;
        break;
      }
    }
    if (!matched) ++pos;
  }
}

// What the guard asks of a key, worked out once per distinct key.
class KeyFacts {
 public:
  KeyFacts(const KeyTable& table, const QString& language)
      : table_(table), language_(language), facts_(table.count(), 0) {}
  bool empty(int id) const { return table_.key(id).isEmpty(); }
  bool hesitation(int id) { return (get(id) & HESITATION) != 0; }
  bool single_letter(int id) { return (get(id) & SINGLE_LETTER) != 0; }

 private:
  static constexpr unsigned char KNOWN = 1, HESITATION = 2, SINGLE_LETTER = 4;
  unsigned char get(int id) {
    unsigned char& f = facts_[static_cast<std::size_t>(id)];
    if (f == 0) {
      const QStringView key = table_.key(id);
      f = KNOWN;
      if (!key.isEmpty() && is_hesitation(key.toString(), language_)) f |= HESITATION;
      const auto* data = reinterpret_cast<const char16_t*>(key.utf16());
      qsizetype units = 0;
      if (!key.isEmpty() && unicode::is_letter(code_point_at(data, key.size(), 0, &units)) && units == key.size())
        f |= SINGLE_LETTER;
    }
    return f;
  }
  const KeyTable& table_;
  const QString& language_;
  std::vector<unsigned char> facts_;
};

// Words heard: empty keys and hesitations skipped; a one-letter key right after another one-letter
// key (skipped keys between them do not count) is part of the same spelled-out word.
int heard(const int* keys, std::size_t size, KeyFacts& facts) {
  int count = 0;
  bool previous_single = false;
  for (std::size_t k = 0; k < size; ++k) {
    if (facts.empty(keys[k]) || facts.hesitation(keys[k])) continue;
    const bool single = facts.single_letter(keys[k]);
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
  // Its storage, kept by the thread between calls. The round goes on counting from call to call, so
  // that what an earlier call left in the diagonals never reads as measured in this one.
  struct Storage {
    std::vector<Block> long_runs;
    std::vector<std::vector<std::size_t>> places;
    std::vector<std::size_t> diagonal_round;
    std::vector<std::size_t> diagonal_end;
    std::size_t round = 0;
    std::vector<std::uint64_t> hashes;
    std::vector<std::ptrdiff_t> heads, next;
  };

  Matcher(const std::vector<int>& a, const std::vector<int>& b, Storage& storage)
      : a_(a), b_(b), storage_(storage), long_runs_(storage.long_runs), places_(storage.places),
        diagonal_round_(storage.diagonal_round), diagonal_end_(storage.diagonal_end), round_(storage.round) {
    long_runs_.clear();
    if (diagonal_round_.size() < a.size() + b.size() + 1) {
      diagonal_round_.resize(a.size() + b.size() + 1, 0);
      diagonal_end_.resize(a.size() + b.size() + 1, 0);
    }
    int largest = -1;
    for (int key : b) largest = std::max(largest, key);
    for (int key : a) largest = std::max(largest, key);
    places_.resize(static_cast<std::size_t>(largest + 1));
    for (std::vector<std::size_t>& places : places_) places.clear();
    for (std::size_t j = 0; j < b.size(); ++j) places_[static_cast<std::size_t>(b[j])].push_back(j);
    // Every run of at least LONG keys, over the whole of both sequences, found once: a range's runs
    // of that length are these runs cut to the range.
    if (std::min(a.size(), b.size()) >= LONG) find_long_runs();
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

  // Every run of at least LONG keys holds a whole window of WINDOW keys that starts in `a` at a
  // multiple of WINDOW (LONG >= 2 * WINDOW - 1). The windows of `b` are hashed once, each such window
  // of `a` is looked up among them, and the diagonal run through each match is measured once: the
  // runs of at least LONG among those are every such run, sorted by start in `a` then in `b`.
  static constexpr std::size_t WINDOW = 16;
  static_assert(LONG >= 2 * WINDOW - 1);
  void find_long_runs() {
    constexpr std::uint64_t BASE = 0x9E3779B97F4A7C15ull;
    const std::size_t na = a_.size(), nb = b_.size();
    const std::size_t windows = nb - WINDOW + 1;
    std::size_t capacity = 64;
    while (capacity < windows * 2) capacity *= 2;
    const auto slot_of = [&](std::uint64_t h) { return static_cast<std::size_t>((h ^ (h >> 31)) & (capacity - 1)); };
    const auto key = [](int k) { return static_cast<std::uint64_t>(static_cast<unsigned>(k)) + 1; };
    std::vector<std::uint64_t>& hashes = storage_.hashes;
    std::vector<std::ptrdiff_t>& heads = storage_.heads;
    std::vector<std::ptrdiff_t>& next = storage_.next;
    hashes.resize(windows);
    heads.assign(capacity, -1);
    next.resize(windows);
    std::uint64_t top = 1;  // BASE to the power WINDOW - 1
    for (std::size_t k = 1; k < WINDOW; ++k) top *= BASE;
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < WINDOW; ++k) h = h * BASE + key(b_[k]);
    for (std::size_t j = 0; j < windows; ++j) {
      hashes[j] = h;
      const std::size_t slot = slot_of(h);
      next[j] = heads[slot];
      heads[slot] = static_cast<std::ptrdiff_t>(j);
      if (j + WINDOW < nb) h = (h - key(b_[j]) * top) * BASE + key(b_[j + WINDOW]);
    }
    ++round_;
    for (std::size_t i = 0; i + WINDOW <= na; i += WINDOW) {
      std::uint64_t ha = 0;
      for (std::size_t k = 0; k < WINDOW; ++k) ha = ha * BASE + key(a_[i + k]);
      for (std::ptrdiff_t at = heads[slot_of(ha)]; at >= 0; at = next[static_cast<std::size_t>(at)]) {
        const std::size_t j = static_cast<std::size_t>(at);
        if (hashes[j] != ha || !std::equal(a_.begin() + static_cast<std::ptrdiff_t>(i),
                                           a_.begin() + static_cast<std::ptrdiff_t>(i + WINDOW),
                                           b_.begin() + static_cast<std::ptrdiff_t>(j)))
          continue;
        const std::size_t d = j + na - i;
        if (diagonal_round_[d] == round_ && diagonal_end_[d] > i) continue;  // measured from an earlier row
        std::size_t left = 0;
        while (i - left > 0 && j - left > 0 && a_[i - left - 1] == b_[j - left - 1]) ++left;
        std::size_t right = WINDOW;
        while (i + right < na && j + right < nb && a_[i + right] == b_[j + right]) ++right;
        const Block run{i - left, j - left, left + right};
        diagonal_round_[d] = round_;
        diagonal_end_[d] = run.a + run.size;
        if (run.size >= LONG) long_runs_.push_back(run);
      }
    }
    std::sort(long_runs_.begin(), long_runs_.end(),
              [](const Block& x, const Block& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  }

  Block longest_through_rows(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::size_t stride) {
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
        if (run.size > best.size || (run.size == best.size && (run.a < best.a || (run.a == best.a && run.b < best.b))))
          best = run;
      }
    }
    return best;
  }

  Storage& storage_;
  std::vector<Block>& long_runs_;  // every run of at least LONG keys, by start
  std::vector<std::vector<std::size_t>>& places_;  // key -> its places in b, ascending
  std::vector<std::size_t>& diagonal_round_;       // by diagonal (j - i + |a|): the round that measured it
  std::vector<std::size_t>& diagonal_end_;         // and where, in `a`, the run measured there ends
  std::size_t& round_;
};

struct Edit {
  qsizetype start = 0;  // UTF-16 units in the final
  qsizetype end = 0;
  QString replacement;
};

// Whether text[0, end) is empty or blank, or ends with ".", "!" or "?" followed only by non-word
// characters; read backwards from `end`.
bool starts_sentence(const QString& text, qsizetype end) {
  const auto* data = reinterpret_cast<const char16_t*>(text.utf16());
  bool blank = true;
  qsizetype i = end;
  while (i > 0) {
    qsizetype at = i - 1;
    if ((data[at] & 0xFC00) == 0xDC00 && at > 0 && (data[at - 1] & 0xFC00) == 0xD800) --at;
    qsizetype units = 1;
    const char32_t cp = code_point_at(data, end, at, &units);
    if (is_word_char(cp)) return false;
    if (cp == U'.' || cp == U'!' || cp == U'?') return true;
    if (!is_space(cp)) blank = false;
    i = at;
  }
  return blank;
}

}  // namespace

std::vector<KeyRun> matching_blocks(const std::vector<int>& a, const std::vector<int>& b) {
  std::vector<KeyRun> out;
  Matcher matcher(a, b, thread_scratch<Matcher::Storage>());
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
  if (preview.isEmpty() || final_.isEmpty()) return {final_, {}};
  struct Buffers {
    KeyTable::Storage keys;
    std::vector<Token> ptokens, ftokens;
    std::vector<int> pids, fids;
  };
  Buffers& buffers = thread_scratch<Buffers>();
  KeyTable table(static_cast<std::size_t>((preview.size() + final_.size()) / 4 + terms.size()), buffers.keys);
  std::vector<Term> kept;
  for (const QString& term : terms) {
    if (unicode::is_blank(term)) continue;
    Term t{term, {}};
    for (const QString& word : unicode::collapse_space(term).split(' ', Qt::SkipEmptyParts))
      t.keys.push_back(word_key(word, table));
    kept.push_back(std::move(t));
  }
  if (kept.empty()) return {final_, {}};
  std::stable_sort(kept.begin(), kept.end(), [](const Term& x, const Term& y) { return x.keys.size() > y.keys.size(); });

  std::vector<Token>& ptokens = buffers.ptokens;
  std::vector<Token>& ftokens = buffers.ftokens;
  tokenize(preview, table, ptokens);
  tokenize(final_, table, ftokens);
  std::vector<int>& pids = buffers.pids;
  std::vector<int>& fids = buffers.fids;
  pids.clear();
  fids.clear();
  pids.reserve(ptokens.size());
  fids.reserve(ftokens.size());
  for (const Token& t : ptokens) pids.push_back(t.key);
  for (const Token& t : ftokens) fids.push_back(t.key);
  const TermsByFirst by_first = by_first_key(kept, table.count());
  KeyFacts facts(table, language);

  std::vector<Block> blocks = matching_blocks(pids, fids);
  blocks.push_back(Block{pids.size(), fids.size(), 0});

  std::vector<Edit> edits;
  QStringList undone;
  std::vector<const Term*> in_preview, in_final;
  std::size_t i = 0, j = 0;
  for (const Block& block : blocks) {
    if (i < block.a && j < block.b) {
      const int* pstretch = pids.data() + i;
      const std::size_t psize = block.a - i;
      const int* fstretch = fids.data() + j;
      const std::size_t fsize = block.b - j;
      terms_in(pstretch, psize, by_first, in_preview);
      terms_in(fstretch, fsize, by_first, in_final);
      QStringList added;
      int term_words = 0;
      for (const Term* found : in_final) {
        if (std::any_of(in_preview.begin(), in_preview.end(), [&](const Term* t) { return t->text == found->text; }))
          continue;
        added << found->text;
        for (const Term& t : kept)
          if (t.text == found->text) {
            term_words += static_cast<int>(t.keys.size());
            break;
          }
      }
      if (!added.isEmpty()) {
        const int keyed = static_cast<int>(std::count_if(fstretch, fstretch + fsize, [&](int k) { return !facts.empty(k); }));
        const int other = std::max(0, keyed - term_words);
        if (heard(pstretch, psize, facts) - other >= term_words + EXTRA_WORDS) {
          std::u32string core;
          for (std::size_t p = i; p < block.a; ++p) {
            if (facts.hesitation(ptokens[p].key)) continue;
            if (!core.empty()) core.push_back(U' ');
            core += unicode::to_u32(preview.mid(ptokens[p].start, ptokens[p].end - ptokens[p].start));
          }
          {
            const auto [lead, trail] = outer_runs(core);
            core = core.substr(lead, core.size() - lead - trail);
          }
          const qsizetype start = ftokens[j].start;
          const qsizetype end = ftokens[block.b - 1].end;
          const std::u32string replaced = unicode::to_u32(final_.mid(start, end - start));
          const auto [lead, trail] = outer_runs(replaced);
          if (!core.empty() && starts_sentence(final_, start)) {
            const std::u32string first = unicode::to_u32(unicode::upper(unicode::from_u32(core.substr(0, 1))));
            core = first + core.substr(1);
          }
          Edit edit;
          edit.start = start;
          edit.end = end;
          edit.replacement = unicode::from_u32(replaced.substr(0, lead) + core + replaced.substr(replaced.size() - trail));
          edits.push_back(std::move(edit));
          undone += added;
        }
      }
    }
    i = block.a + block.size;
    j = block.b + block.size;
  }

  if (edits.empty()) return {final_, {}};
  QString out = final_;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->start, it->end - it->start, it->replacement);
  return {out, undone};
}

}  // namespace vesk::text::word_guard
