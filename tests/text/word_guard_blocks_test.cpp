// Longest-block matching of the word-list guard against the plain dynamic programme it replaces.
#include "text/word_guard.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk::text::word_guard {
namespace {

// The cell for j holds the length of the common run ending at a[i] and b[j], so two rows are
// enough. The strict comparison keeps the first longest run found: among equal lengths, the one
// earliest in a, then earliest in b. The tests compare positions, so matching_blocks has to break
// ties the same way.
KeyRun reference_longest(const std::vector<int>& a, const std::vector<int>& b, std::size_t alo, std::size_t ahi,
                      std::size_t blo, std::size_t bhi) {
  KeyRun best{alo, blo, 0};
  std::vector<std::size_t> previous(bhi - blo + 1, 0), current(bhi - blo + 1, 0);
  for (std::size_t i = alo; i < ahi; ++i) {
    // Unequal keys are skipped below without a write, so uncleared cells would keep lengths from
    // two rows back.
    std::fill(current.begin(), current.end(), 0);
    for (std::size_t j = blo; j < bhi; ++j) {
      if (a[i] != b[j]) continue;
      // At j == blo a run may not reach left of the range, so it starts at 1. With a = b = {1, 2},
      // cell (1, 1) adds 1 to the 1 of cell (0, 0), giving the run {0, 0, 2}.
      const std::size_t k = (j > blo ? previous[j - blo - 1] : 0) + 1;
      current[j - blo] = k;
      if (k > best.size) best = KeyRun{i + 1 - k, j + 1 - k, k};
    }
    std::swap(previous, current);
  }
  return best;
}

void reference_blocks(const std::vector<int>& a, const std::vector<int>& b, std::size_t alo, std::size_t ahi,
                      std::size_t blo, std::size_t bhi, std::vector<KeyRun>& out) {
  if (alo >= ahi || blo >= bhi) return;
  const KeyRun m = reference_longest(a, b, alo, ahi, blo, bhi);
  // Without this return, an empty run would send the right-hand call back in with unchanged
  // bounds, without end.
  if (m.size == 0) return;
  // Left part, run, right part: this order leaves the list ascending in both sequences.
  reference_blocks(a, b, alo, m.a, blo, m.b, out);
  out.push_back(m);
  reference_blocks(a, b, m.a + m.size, ahi, m.b + m.size, bhi, out);
}

TEST(WordGuardBlocksTest, SameRunsAsThePlainProgramme) {
  std::mt19937 random(12345);
  for (int round = 0; round < 600; ++round) {
    // An alphabet of 1 makes all keys equal, so nearly every choice of run is a tie.
    const int alphabet = 1 + static_cast<int>(random() % 6);
    const std::size_t n = round % 4 == 3 ? 100 + random() % 300 : random() % 40;
    std::vector<int> a(n);
    for (int& key : a) key = static_cast<int>(random() % static_cast<unsigned>(alphabet));
    // b: a copy of a with a few edits, or an unrelated sequence.
    std::vector<int> b;
    if (round % 3 == 0) {
      b.resize(round % 4 == 3 ? random() % 300 : random() % 40);
      for (int& key : b) key = static_cast<int>(random() % static_cast<unsigned>(alphabet));
    } else {
      for (int key : a) {
        const unsigned roll = random() % (round % 2 ? 10 : 60);
        if (roll == 0) continue;
        if (roll == 1) b.push_back(static_cast<int>(random() % static_cast<unsigned>(alphabet + 2)));
        b.push_back(roll == 2 ? static_cast<int>(random() % static_cast<unsigned>(alphabet)) : key);
      }
    }
    std::vector<KeyRun> expected;
    reference_blocks(a, b, 0, a.size(), 0, b.size(), expected);
    ASSERT_EQ(matching_blocks(a, b), expected) << "round " << round;
    // Swapping the arguments can change which tied run wins: {1, 2} against {2, 1} matches the key
    // 1, the reverse matches the key 2. Here the number of runs is compared; the long-sequence
    // test compares the runs themselves.
    ASSERT_EQ(matching_blocks(b, a).size(), [&] {
      std::vector<KeyRun> flipped;
      reference_blocks(b, a, 0, b.size(), 0, a.size(), flipped);
      return flipped.size();
    }()) << "round " << round;
  }
}

// Long sequences that mostly agree, as a dictation's preview and final do: runs of every length up to
// hundreds of keys, repeated stretches (many equal windows on many diagonals) and large alphabets.
TEST(WordGuardBlocksTest, SameRunsAsThePlainProgrammeOnLongSequences) {
  std::mt19937 random(2026);
  for (int round = 0; round < 10; ++round) {
    const unsigned alphabet = std::vector<unsigned>{2, 5, 40, 1000}[round % 4];
    const std::size_t n = 600 + random() % 700;
    std::vector<int> a;
    while (a.size() < n) {
      // Now and then a stretch already written comes again.
      if (a.size() > 80 && random() % 5 == 0) {
        // The size check above keeps this modulus positive. The copy may run past the old end, but
        // a grows by one key per step, so from + k stays inside it.
        const std::size_t from = random() % (a.size() - 60);
        const std::size_t length = 20 + random() % 60;
        for (std::size_t k = 0; k < length; ++k) a.push_back(a[from + k]);
      } else {
        a.push_back(static_cast<int>(random() % alphabet));
      }
    }
    std::vector<int> b;
    const unsigned every = round % 2 ? 40 : 200;
    for (int key : a) {
      const unsigned roll = random() % every;
      if (roll == 0) continue;
      if (roll == 1) b.push_back(static_cast<int>(random() % (alphabet + 2)));
      b.push_back(roll == 2 ? static_cast<int>(random() % alphabet) : key);
    }
    std::vector<KeyRun> expected;
    reference_blocks(a, b, 0, a.size(), 0, b.size(), expected);
    ASSERT_EQ(matching_blocks(a, b), expected) << "round " << round;
    std::vector<KeyRun> flipped;
    reference_blocks(b, a, 0, b.size(), 0, a.size(), flipped);
    ASSERT_EQ(matching_blocks(b, a), flipped) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk::text::word_guard
