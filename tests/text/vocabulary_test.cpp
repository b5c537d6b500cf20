/*
 * Exercises the user's word list: its digest, the search for capitalised words in dictated text,
 * and the rules by which terms are added, ranked, learned, dismissed, saved and loaded. A list
 * built with an empty path keeps its data in vocabulary.json in the current temporary data
 * directory, so that directory must exist before the list is made. Most checks act on the list and
 * then read the file back, or count the calls to its listeners. Time stamps come from a clock set
 * by hand, and moving it between two additions decides how the terms sort.
 */
#include "text/vocabulary.h"

#include "core/clock.h"
#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

namespace vesk::text::vocabulary {
namespace {

using json::Json;

TEST(VocabularyDigest, KnownListsAndInvariance) {
  // Expected values from `printf 'anne-marie\nkubernetes\nsan francisco\nstrasse\nzo\303\253' | sha256sum`
  // and `printf abc | sha256sum`.
  const QStringList known = {"Kubernetes", "  San   Francisco ", QString::fromUtf8("Stra\u00dfe"), "anne-marie",
                             QString::fromUtf8("Zo\u00eb"), "KUBERNETES"};
  // The digest is the first 16 hex digits of a SHA-256 over the folded terms, which are trimmed,
  // freed of duplicates, sorted and joined by newlines with none at the end. The six entries make
  // five lines, because "Kubernetes" and "KUBERNETES" fold to one.
  EXPECT_EQ(vocabulary_digest(known), "77027f1c258f8a56");
  // Re-ordered, re-cased and decomposed, the set is the same.
  const QStringList shuffled = {QString::fromUtf8("zoe\u0308"), "ANNE-MARIE", "strasse", "kubernetes",
                                "san francisco"};
  EXPECT_EQ(vocabulary_digest(shuffled), "77027f1c258f8a56");
  EXPECT_EQ(vocabulary_digest({"ABC"}), "ba7816bf8f01cfea");
  EXPECT_EQ(vocabulary_digest({" abc  "}), "ba7816bf8f01cfea");
  // An empty list gives an empty string, not the hash of no input. Blank terms are dropped first,
  // so a list of blanks counts as empty too.
  EXPECT_EQ(vocabulary_digest({}), "");
  EXPECT_EQ(vocabulary_digest({"  ", ""}), "");
}

TEST(CapitalizedCandidates, Table) {
  struct Case {
    QString text;
    QStringList words;
  };
  // A word counts when it starts with a capital and goes on with lower case, though "McDonald"
  // passes too. Words that open the text, a line or a sentence are left out, since their capital
  // says nothing. "Al" and "Bo" are too short while "Ann" with three letters is not, the ending of
  // a possessive is cut off, a repeated word is listed once, and common names such as Monday or
  // Google are stopped.
  const std::vector<Case> cases = {
      {"I met Anna at the office with Bob", {"Anna", "Bob"}},
      {"Anna opened the meeting", {}},
      {"  Anna opened. Then Marta spoke", {"Marta"}},
      {"we saw it! Marta was there? Jonas left", {}},
      {"first line\n  Marta was there", {}},
      {"call Anne-Marie's phone", {"Anne-Marie"}},
      {"ask James' team", {"James"}},
      {"see Al and Bo and Ann", {"Ann"}},
      {"on Monday the Teams call with Google", {}},
      {"say McDonald to McDonald", {"McDonald"}},
      {"no CAPS or iPhone or x-Ray or 3Dee or o'Neil", {}},
      {QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd Dana \u05e2\u05d5\u05dc\u05dd"), {"Dana"}},
      {QString::fromUtf8("caf\u00e9Noir stays out"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(capitalized_candidates(c.text), c.words) << c.text.toStdString();
}

// Holds a temporary data directory, a clock that moves only when told to, and a count of
// notifications. A test can make several lists on the same file to act out a restart.
class VocabularyTest : public ::testing::Test {
 protected:
  void SetUp() override { at(14, 5, 9); }
  void at(int h, int m, int s) {
    // QDateTime takes the date and time as local, so 14:05:09 is expected back in the file as
    // "2026-09-30T14:05:09" in whatever zone the test runs.
    clock->set_wall(static_cast<double>(QDateTime(QDate(2026, 9, 30), QTime(h, m, s)).toSecsSinceEpoch()));
  }
  QString path() const { return dir.file("vocabulary.json"); }
  std::optional<Json> file() const { return json::read_file(path()); }
  bool written() const { return QFile::exists(path()); }
  // The listener captures `this`, so the list must not outlive the fixture. With `keep_candidates`
  // false, the words seen but not yet learned stay out of the file.
  std::unique_ptr<Vocabulary> make(bool keep_candidates = true) {
    auto list = std::make_unique<Vocabulary>(QString(), clock, keep_candidates);
    list->on_change([this] { ++told; });
    return list;
  }

  test::TempDataDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Shared by all lists from make(), and counts calls to the listener, not saves.
  int told = 0;
};

TEST_F(VocabularyTest, AddingNormalisesAndCountsUses) {
  auto list = make();
  EXPECT_EQ(list->path(), path());
  // Space at the ends goes, and each inner run of blanks, tabs or newlines becomes one space.
  EXPECT_TRUE(list->add("  San \t  Francisco \n", "manual"));
  at(15, 0, 0);
  // A repeated add returns false, yet it counts as a use. The first spelling and the first time
  // stamp stay, although the clock now reads 15:00.
  EXPECT_FALSE(list->add("SAN FRANCISCO", "manual"));
  ASSERT_EQ(list->entries().size(), 1u);
  const Entry entry = list->entries().front();
  EXPECT_EQ(entry.term, "San Francisco");
  EXPECT_EQ(entry.uses, 2);
  EXPECT_EQ(entry.added, "2026-09-30T14:05:09");
  // The comparison is on the dumped text, so it fixes the order of the keys as well as their
  // values.
  EXPECT_EQ((*file())["entries"][0].dump(),
            R"({"term":"San Francisco","source":"manual","added":"2026-09-30T14:05:09","uses":2,"heard":[]})");
  EXPECT_EQ(file()->dump(), R"({"entries":[)" + (*file())["entries"][0].dump() + R"(],"candidates":{},"dismissed":[]})");

  // The sharp s folds to ss: one term.
  EXPECT_TRUE(list->add(QString::fromUtf8("Stra\u00dfe"), "manual"));
  EXPECT_FALSE(list->add("STRASSE", "manual"));
  EXPECT_EQ(list->count(), 2);
}

TEST_F(VocabularyTest, TermsOutsideTheLengthsAreRefusedWithoutWriting) {
  auto list = make();
  // A term needs 2 to 100 characters, so 1 and 101 are refused here and 2 and 100 accepted below.
  // A source that is not known is refused even when the term itself is fine.
  EXPECT_FALSE(list->add("x", "manual"));
  EXPECT_FALSE(list->add(QString(101, 'a'), "manual"));
  EXPECT_FALSE(list->add("fine term", "unknown-source"));
  EXPECT_FALSE(written());
  EXPECT_EQ(told, 0);
  EXPECT_TRUE(list->add(QString::fromUtf8("\U0001F600\U0001F600"), "manual"));  // two characters
  EXPECT_TRUE(list->add(QString(100, 'a'), "manual"));
}

TEST_F(VocabularyTest, SourcesUpgradeButNeverDowngrade) {
  auto list = make();
  // A second add can raise the source, as from "contact" to "manual", but a weaker source leaves
  // it alone. The misheard form is handled apart from that: "post gress" arrives with the weaker
  // "learned" and is still recorded under the "fix" entry.
  list->add("Dana Levi", "contact");
  list->add("dana levi", "manual");
  list->add("Kubernetes", "manual");
  list->add("KUBERNETES", "contact");
  list->add("Postgres", "fix", "POSTGRES");  // differs only in case: no misheard form
  list->add("Postgres", "learned", "post gress");
  const std::vector<Entry> entries = list->entries();
  ASSERT_EQ(entries.size(), 3u);
  // Looks a term up by its exact spelling, which is the one from its first add: "dana levi" did
  // not replace "Dana Levi".
  const auto entry = [&](const QString& term) {
    return *std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.term == term; });
  };
  EXPECT_EQ(entry("Dana Levi").source, "manual");
  EXPECT_EQ(entry("Kubernetes").source, "manual");
  EXPECT_EQ(entry("Postgres").source, "fix");
  EXPECT_EQ(entry("Postgres").heard, QStringList{"post gress"});
}

TEST_F(VocabularyTest, LearningAfterTwoDictations) {
  auto list = make();
  // One sighting makes only a candidate. It is saved under its folded key together with the
  // spelling and the time, but the listeners are not told.
  EXPECT_TRUE(list->learn_from("Yesterday I met Ingrid at the station.").isEmpty());
  EXPECT_EQ(told, 0);
  EXPECT_EQ((*file())["candidates"]["ingrid"].dump(), R"({"count":1,"word":"Ingrid","seen":"2026-09-30T14:05:09"})");
  at(16, 0, 0);
  // Said twice in one dictation, it still counts once.
  EXPECT_EQ(list->learn_from("Then Ingrid called, and Ingrid wrote."), QStringList{"Ingrid"});
  EXPECT_EQ(told, 1);
  EXPECT_EQ(list->suggestions(), QStringList{"Ingrid"});
  EXPECT_TRUE(list->terms().isEmpty());  // learned words are never sent
  EXPECT_EQ(list->digest(), "");
  // A learned word moves out of the candidates and into the entries, so it is never held in both.
  EXPECT_FALSE(file()->at("candidates").contains("ingrid"));
  EXPECT_EQ((*file())["entries"][0]["source"], "learned");

  // A third sighting is a use of the term.
  list->learn_from("so Ingrid agreed");
  // The entry started with one use when it was learned, and this sighting makes it two.
  EXPECT_EQ(list->entries().front().uses, 2);

  // Opening a sentence or standing in the stop list never counts.
  for (int i = 0; i < 3; ++i) {
    list->learn_from("Marta spoke. Tomas left! On Monday the Teams call ran");
  }
  EXPECT_EQ(list->suggestions(), QStringList{"Ingrid"});
  EXPECT_FALSE(file()->at("candidates").contains("marta"));
  EXPECT_FALSE(file()->at("candidates").contains("monday"));

  // A kept suggestion is added by hand as "manual" and is then sent.
  list->add("Ingrid", "manual");
  // The add by hand raises the existing entry from "learned" to "manual" instead of making a
  // second one, so it leaves the suggestions as it joins the terms.
  EXPECT_EQ(list->terms(), QStringList{"Ingrid"});
  EXPECT_TRUE(list->suggestions().isEmpty());
}

TEST_F(VocabularyTest, DismissalSticksUntilAddedByHand) {
  auto list = make();
  list->learn_from("we asked Oskar");
  list->learn_from("and Oskar said yes");
  ASSERT_EQ(list->suggestions(), QStringList{"Oskar"});
  // Birgit is seen once and so is still a candidate, while Oskar is already a suggestion. The
  // dismissals below therefore cover both states.
  list->learn_from("but Birgit came");

  // The match ignores case and outer space, so this removes the suggestion "Oskar". What is
  // remembered is the given spelling, trimmed: "oskar".
  list->dismiss("  oskar ");
  list->dismiss("Birgit");
  EXPECT_TRUE(list->suggestions().isEmpty());
  EXPECT_EQ(list->dismissed(), (QStringList{"oskar", "Birgit"}));
  EXPECT_FALSE(file()->at("candidates").contains("birgit"));
  // Two sightings would be enough to learn either word, so the empty suggestions afterwards are
  // due to the dismissal.
  list->learn_from("again Oskar and Birgit");
  list->learn_from("once more Oskar and Birgit");
  EXPECT_TRUE(list->suggestions().isEmpty());
  EXPECT_EQ(list->count(), 0);
  // The dismissal also blocks a direct add from the "learned" source; the add by hand that follows
  // gets through.
  EXPECT_FALSE(list->add("Oskar", "learned"));

  // Adding it by hand works and clears its dismissal.
  EXPECT_TRUE(list->add("Oskar", "manual"));
  EXPECT_EQ(list->dismissed(), QStringList{"Birgit"});
  EXPECT_EQ((*file())["dismissed"], Json::array({"Birgit"}));

  // The dismissal survives a restart.
  auto again = make();
  EXPECT_EQ(again->dismissed(), QStringList{"Birgit"});
  again->learn_from("then Birgit");
  again->learn_from("and Birgit");
  EXPECT_TRUE(again->suggestions().isEmpty());
}

TEST_F(VocabularyTest, WhatSavesAndWhatNotifies) {
  // Each case starts from the same list: two manual terms (one with a misheard form), a contact, a
  // learned suggestion and one candidate.
  const auto base = [](Vocabulary& list) {
    // Leaves Kubernetes as "manual", Postgres as "fix", Dana Levi as "contact", Ingrid learned
    // after two sightings and Zelda one sighting short of it.
    list.add("Kubernetes", "manual");
    list.add("Postgres", "fix", "post gress");
    list.add("Dana Levi", "contact");
    list.learn_from("we met Ingrid");
    list.learn_from("then Ingrid");
    list.learn_from("and Zelda");
  };
  struct Case {
    const char* name;
    std::function<void(Vocabulary&)> operation;
    bool written;
    bool told;
  };
  // Saving and telling are separate. Use counts, first sightings and a contact that becomes manual
  // are saved quietly, whereas new terms, new misheard forms, kept suggestions, removals and
  // dismissals are told as well. An extend with a list that is not empty saves even if every term
  // is refused, but an empty one does nothing.
  const std::vector<Case> cases = {
      {"add refused", [](Vocabulary& v) { v.add("x", "manual"); }, false, false},
      {"add a new term", [](Vocabulary& v) { v.add("Grafana", "manual"); }, true, true},
      {"add an existing term", [](Vocabulary& v) { v.add("kubernetes", "manual"); }, true, false},
      {"add a misheard form", [](Vocabulary& v) { v.add("Kubernetes", "fix", "cooper netties"); }, true, true},
      {"add a known misheard form", [](Vocabulary& v) { v.add("Postgres", "fix", "post gress"); }, true, false},
      {"a contact becomes manual", [](Vocabulary& v) { v.add("Dana Levi", "manual"); }, true, false},
      {"a suggestion kept by hand", [](Vocabulary& v) { v.add("Ingrid", "manual"); }, true, true},
      {"extend with nothing", [](Vocabulary& v) { v.extend({}, "contact"); }, false, false},
      {"extend with refused terms", [](Vocabulary& v) { v.extend({"x"}, "contact"); }, true, false},
      {"extend with known terms", [](Vocabulary& v) { v.extend({"dana levi"}, "contact"); }, true, false},
      {"extend with a new term", [](Vocabulary& v) { v.extend({"dana levi", "Eli Cohen"}, "contact"); }, true, true},
      {"learn from nothing", [](Vocabulary& v) { v.learn_from("nothing capitalised here"); }, false, false},
      {"learn a first sighting", [](Vocabulary& v) { v.learn_from("we saw Oskar"); }, true, false},
      {"learn a known term", [](Vocabulary& v) { v.learn_from("ask Kubernetes"); }, true, false},
      {"learn a word", [](Vocabulary& v) { v.learn_from("we saw Zelda"); }, true, true},
      {"touch a term", [](Vocabulary& v) { v.touch("POSTGRES"); }, true, false},
      {"touch an unknown term", [](Vocabulary& v) { v.touch("Grafana"); }, false, false},
      {"remove a term", [](Vocabulary& v) { v.remove("kubernetes"); }, true, true},
      {"remove an unknown term", [](Vocabulary& v) { v.remove("Grafana"); }, false, false},
      {"remove a misheard form", [](Vocabulary& v) { v.remove_replacement("POST  GRESS", "postgres"); }, true, true},
      {"remove an unknown misheard form", [](Vocabulary& v) { v.remove_replacement("post grass", "Postgres"); }, false,
       false},
      {"dismiss a suggestion", [](Vocabulary& v) { v.dismiss("Ingrid"); }, true, true},
      {"dismiss an unknown word", [](Vocabulary& v) { v.dismiss("Nobody"); }, true, true},
      {"dismiss nothing", [](Vocabulary& v) { v.dismiss("   "); }, false, false},
      {"clear a source", [](Vocabulary& v) { v.clear(QString("contact")); }, true, true},
      {"clear everything", [](Vocabulary& v) { v.clear(); }, true, true},
  };
  for (const Case& c : cases) {
    // This directory has to be set up before the list, which finds its file through it. A new one
    // per case keeps the cases apart.
    test::TempDataDir fresh;
    Vocabulary list(QString(), clock);
    base(list);
    // The setup has already written the file. With it removed, the file exists afterwards only if
    // the operation saved.
    QFile::remove(fresh.file("vocabulary.json"));
    int calls = 0;
    // Registered after the setup, so the notifications from base() are not counted.
    list.on_change([&] {
      ++calls;
      // Checked inside the listener: a listener that reads the file must find the change already
      // saved.
      EXPECT_TRUE(QFile::exists(fresh.file("vocabulary.json"))) << c.name << ": told before writing";
    });
    c.operation(list);
    EXPECT_EQ(QFile::exists(fresh.file("vocabulary.json")), c.written) << c.name;
    // Only whether the listener was called matters here, not how often.
    EXPECT_EQ(calls > 0, c.told) << c.name;
  }

  // Clearing a source that has no terms writes nothing.
  test::TempDataDir fresh;
  Vocabulary list(QString(), clock);
  base(list);
  // The first clear removes the one manual term, Kubernetes. The file is then deleted, so the
  // second clear would show itself by writing it again.
  list.clear(QString("manual"));
  QFile::remove(fresh.file("vocabulary.json"));
  list.clear(QString("manual"));
  EXPECT_FALSE(QFile::exists(fresh.file("vocabulary.json")));
}

TEST_F(VocabularyTest, ListenersAreToldInOrder) {
  Vocabulary list(QString(), clock);
  std::vector<int> order;
  // Both listeners append to the same vector, so its content gives the order of the calls as well
  // as their number.
  list.on_change([&] { order.push_back(1); });
  list.on_change([&] { order.push_back(2); });
  list.add("Grafana", "manual");
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(VocabularyTest, OrderTermsAndAliases) {
  auto list = make();
  // Added from the weakest source to the strongest, the reverse of the expected order, so a list
  // that merely kept the order of insertion would fail.
  list->add("Learned One", "learned");
  list->add("Contact One", "contact");
  list->add("Manual Old", "manual", "manual odd");
  at(15, 0, 0);
  list->add("Fix New", "fix", "fics new");
  list->add("Manual Busy", "manual", "shared form");
  list->touch("manual busy");
  list->add("Fix Shared", "fix", "shared form");

  // Priority, then uses, then the latest addition.
  QStringList order;
  for (const Entry& e : list->entries()) order << e.term;
  // "manual" and "fix" rank alike: Fix New from 15:00 comes before Manual Old from 14:05. Manual
  // Busy leads because the touch gave it a second use. Fix New and Fix Shared are equal in rank,
  // uses and time, and keep the order in which they were added.
  EXPECT_EQ(order, (QStringList{"Manual Busy", "Fix New", "Fix Shared", "Manual Old", "Contact One", "Learned One"}));
  // Learned words are left out of terms() altogether; they show up only as suggestions.
  EXPECT_EQ(list->terms(), (QStringList{"Manual Busy", "Fix New", "Fix Shared", "Manual Old", "Contact One"}));
  EXPECT_EQ(list->terms(2), (QStringList{"Manual Busy", "Fix New"}));
  // With no limit all five terms come back, still without the learned one.
  EXPECT_EQ(list->terms(std::nullopt).size(), 5);
  EXPECT_EQ(list->suggestions(), QStringList{"Learned One"});

  using Pairs = std::vector<std::pair<QString, QString>>;
  // One pair for each misheard form, in the order of the entries, so a form shared by two terms
  // appears twice.
  EXPECT_EQ(list->replacements(), (Pairs{{"shared form", "Manual Busy"},
                                         {"fics new", "Fix New"},
                                         {"shared form", "Fix Shared"},
                                         {"manual odd", "Manual Old"}}));
  // The later one in the list's order wins a shared misheard form.
  EXPECT_EQ(list->aliases(), (Aliases{{"shared form", "Fix Shared"}, {"fics new", "Fix New"}, {"manual odd", "Manual Old"}}));
  EXPECT_EQ(list->digest(), vocabulary_digest(list->terms()));

  // Both arguments are matched with case and spacing folded. Only the form held by Fix Shared
  // goes, and the alias falls back to Manual Busy, which still holds the same one.
  list->remove_replacement("SHARED   Form", "fix shared");
  EXPECT_EQ(list->aliases(), (Aliases{{"shared form", "Manual Busy"}, {"fics new", "Fix New"}, {"manual odd", "Manual Old"}}));
}

TEST_F(VocabularyTest, TheLimitBoundsTermsAndDigest) {
  auto list = make();
  QStringList many;
  // Padding to three digits gives "term 000", "term 001" and so on, names that stay distinct and
  // have equal length.
  for (int i = 0; i < VOCAB_LIMIT; ++i) many << QString("term %1").arg(i, 3, 10, QChar('0'));
  // The return value is the number of terms that were new.
  EXPECT_EQ(list->extend(many, "manual"), VOCAB_LIMIT);
  const QString digest = list->digest();
  const QStringList terms = list->terms();
  ASSERT_EQ(terms.size(), VOCAB_LIMIT);
  at(13, 0, 0);  // earlier, so it sorts last
  list->add("term 300", "manual");
  // The extra term sorts behind the full list and falls outside the default limit, so neither the
  // terms nor the digest move.
  EXPECT_EQ(list->terms(), terms);
  EXPECT_EQ(list->digest(), digest);
  EXPECT_EQ(list->terms(std::nullopt).size(), VOCAB_LIMIT + 1);
  // Without a limit the extra term is part of the digest as well, which therefore differs.
  EXPECT_NE(list->digest(std::nullopt), digest);

  // Counting a use never changes the digest.
  list->touch("term 005");
  // The touch gives this term the most uses and so moves it up in the order. The digest sorts the
  // folded terms itself and does not notice.
  EXPECT_EQ(list->digest(), digest);
}

TEST_F(VocabularyTest, ClearOneSource) {
  auto list = make();
  list->add("Kubernetes", "manual");
  // Two contacts go in between terms from other sources, so the clear has to pick by source and
  // leave Kubernetes and Learned One.
  list->extend({"Dana Levi", "Eli Cohen"}, "contact");
  list->add("Learned One", "learned");
  list->clear(QString("contact"));
  EXPECT_EQ(list->count(), 2);
  EXPECT_EQ(list->count(QString("contact")), 0);
  EXPECT_EQ(list->count(QString("learned")), 1);
}

TEST_F(VocabularyTest, CandidatesOnlyInMemoryWhenNotKept) {
  // The file holds a candidate from an earlier run with candidates kept, which this list must
  // neither use nor write back.
  test::write_bytes(path(), R"({"entries": [], "candidates": {"ingrid": {"count": 1, "word": "Ingrid"}}, "dismissed": []})");
  auto list = make(false);
  EXPECT_TRUE(list->candidates().empty());  // not read from the file
  list->learn_from("we met Oskar");
  // The save writes an empty object, so Ingrid's stored candidate disappears from the file and
  // Oskar's never enters it.
  EXPECT_EQ((*file())["candidates"], Json::object());
  // Counting goes on in memory, so the second sighting still learns the word within the life of
  // the list.
  EXPECT_EQ(list->learn_from("and Oskar again"), QStringList{"Oskar"});
  EXPECT_EQ((*file())["candidates"], Json::object());
  // Ingrid's stored count was not read, so one sighting does not learn her.
  EXPECT_TRUE(list->learn_from("then Ingrid").isEmpty());
}

TEST_F(VocabularyTest, CandidatesAreBoundedByTheLatestSightings) {
  Json candidates = Json::object();
  for (int i = 0; i < CANDIDATE_LIMIT; ++i) {
    const std::string key = "name" + std::to_string(i);
    // All candidates share one time except name7, which is older and so among the first to go.
    candidates[key] = {{"count", 1}, {"word", key}, {"seen", i == 7 ? "2026-01-01T00:00:00" : "2026-06-01T00:00:00"}};
  }
  // A candidate without a time counts as older than any dated one.
  candidates["unseen"] = {{"count", 1}, {"word", "Unseen"}};
  test::write_bytes(path(), QByteArray::fromStdString(Json{{"entries", Json::array()}, {"candidates", candidates}}.dump()));
  auto list = make();
  // Loading does not trim: the file holds one more than the limit and all of them are read.
  ASSERT_EQ(list->candidates().size(), static_cast<size_t>(CANDIDATE_LIMIT + 1));
  list->learn_from("we met Quentin");
  // Quentin brings the number to the limit plus two, so two have to go: first the one without a
  // time, then name7.
  EXPECT_EQ(list->candidates().size(), static_cast<size_t>(CANDIDATE_LIMIT));
  EXPECT_TRUE(list->candidates().contains("quentin"));
  EXPECT_FALSE(list->candidates().contains("unseen"));
  EXPECT_FALSE(list->candidates().contains("name7"));
  EXPECT_TRUE(list->candidates().contains("name8"));
}

TEST_F(VocabularyTest, LoadingKeepsUnknownKeysAndSkipsUnreadableEntries) {
  // Four of the eight entries are unusable: a plain string, an unknown source, a term that is a
  // number and a blank term. "Grafana" and "GRAFANA" share a key and count once, which leaves
  // three.
  test::write_bytes(path(), R"({
    "entries": [
      {"term": "Kubernetes", "source": "manual", "added": "2026-01-01T00:00:00", "uses": 4, "heard": ["cooper", 7],
       "pinned": true, "note": {"colour": "blue"}},
      "not an entry",
      {"term": "Bad Source", "source": "imported"},
      {"term": 42, "source": "manual"},
      {"term": "   ", "source": "manual"},
      {"term": "No Added", "source": "contact", "uses": "many", "added": 5},
      {"term": "Grafana", "source": "fix"},
      {"term": "GRAFANA", "source": "manual", "uses": 3.0}
    ],
    "dismissed": ["  Oskar ", 3, ""],
    "extra": 1
  })");
  auto list = make();
  ASSERT_EQ(list->count(), 3);
  const std::vector<Entry> entries = list->entries();
  EXPECT_EQ(entries[0].term, "Kubernetes");
  // The number 7 is dropped from the misheard forms without costing the entry its other form.
  EXPECT_EQ(entries[0].heard, QStringList{"cooper"});
  EXPECT_EQ(entries[1].term, "GRAFANA");  // a later entry with the same key replaces the earlier one
  // 3.0 is a whole number and is read as 3.
  EXPECT_EQ(entries[1].uses, 3);
  EXPECT_EQ(entries[2].term, "No Added");
  // A count that is not a number falls back to 1, and the entry itself is kept.
  EXPECT_EQ(entries[2].uses, 1);
  // Only the usable string survives, trimmed; the number and the empty string are skipped.
  EXPECT_EQ(list->dismissed(), QStringList{"Oskar"});

  // Loading alone would not show what gets written, so a use is counted to bring about a save.
  list->touch("kubernetes");
  const Json saved = (*file())["entries"];
  ASSERT_EQ(saved.size(), 3u);
  // The unknown keys `pinned` and `note` follow the known ones in their old order, and the touch
  // has raised the uses from 4 to 5.
  EXPECT_EQ(saved[0].dump(),
            R"({"term":"Kubernetes","source":"manual","added":"2026-01-01T00:00:00","uses":5,"heard":["cooper"],)"
            R"("pinned":true,"note":{"colour":"blue"}})");
  // An `added` that is not a string is no usable time, but its value is carried along like an
  // unknown key, behind the known ones.
  EXPECT_EQ(saved[1].dump(), R"({"term":"No Added","source":"contact","uses":1,"heard":[],"added":5})");
  // The file keeps the order of the entries and not the sorted one: GRAFANA is last here but
  // second in entries(), because the later duplicate takes the place of the earlier.
  EXPECT_EQ(saved[2]["term"], "GRAFANA");
}

TEST_F(VocabularyTest, UnreadableFilesGiveAnEmptyList) {
  // Four kinds of damage: no text at all, broken JSON, a top level that is not an object, and an
  // object whose fields all have the wrong type.
  for (const char* text : {"", "{broken", "[1]", R"({"entries": {"a": 1}, "candidates": [], "dismissed": "x"})"}) {
    test::write_bytes(path(), text);
    auto list = make();
    EXPECT_EQ(list->count(), 0) << text;
    EXPECT_TRUE(list->dismissed().isEmpty()) << text;
    EXPECT_TRUE(list->candidates().empty()) << text;
  }
}

TEST_F(VocabularyTest, AFailedWriteReachesTheCallerAndKeepsTheChange) {
  // The parent folder does not exist, so the save has to fail.
  Vocabulary list(dir.file("missing-folder/vocabulary.json"), clock);
  int calls = 0;
  list.on_change([&] { ++calls; });
  // The term enters the list before the save is tried. The exception therefore comes after the
  // change in memory and before the listeners are told.
  EXPECT_THROW(list.add("Grafana", "manual"), std::runtime_error);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(list.count(), 1);
}

// A damaged or planted word list: nesting far past a record's few levels loads as no file; a use
// count at the 64-bit top stays there when counted again; a count beyond a double or beyond the
// 64-bit range reads as 1, and every other entry is kept. Loaded on a thread with a 1 MiB stack.
TEST(VocabularyFile, HostileFilesNeverCrashOrLoseTheRest) {
  constexpr qint64 top = std::numeric_limits<qint64>::max();
  // A healthy entry that comes first in every file, used to check that the damage beside it does
  // not take it along.
  const std::string kept = R"({"term": "Kubernetes", "source": "manual", "added": "2026-01-01T00:00:00", "uses": 4})";
  struct Case {
    const char* name;
    std::string text;
    int entries;         // loaded
    qint64 grafana_uses;  // after it is added once more and heard once more
    std::size_t saved;   // entries in the file written afterwards
  };
  // 100,000 opening brackets and as many closing ones: well-formed JSON that a parser recursing
  // once per level could follow only with a very deep stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // An unreadable count becomes 1, and the add and the sighting then make it 3. The deep file
  // loads as nothing, so Grafana starts at 1 and ends at 2, and only Grafana is saved. In the file
  // with the count at the top, Helm is learned as well, which makes three saved entries.
  const std::vector<Case> cases = {
      {"nested 100,000 levels", R"({"entries": [)" + kept + R"(, {"term": "Grafana", "source": "manual", "notes": )" + deep +
                                    "}]}",
       0, 2, 1},
      {"count at the top", R"({"entries": [)" + kept + R"(, {"term": "Grafana", "source": "manual", "uses": 9223372036854775807}],
          "candidates": {"helm": {"count": 9223372036854775807, "word": "Helm"}}})",
       2, top, 3},
      {"beyond the 64-bit range", R"({"entries": [)" + kept + R"(, {"term": "Grafana", "source": "manual", "uses": 18446744073709551615}]})",
       2, 3, 2},
      {"1e400", R"({"entries": [)" + kept + R"(, {"term": "Grafana", "source": "manual", "uses": 1e400}],
          "dismissed": ["Kafka"]})",
       2, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataDir data;
    const QString path = data.file("vocabulary.json");
    test::write_bytes(path, QByteArray::fromStdString(c.text));
    std::unique_ptr<Vocabulary> list;
    // Loading runs on its own thread because the stack size can be set only there, and only before
    // the start.
    std::unique_ptr<QThread> thread(QThread::create([&] { list = std::make_unique<Vocabulary>(path); }));
    thread->setStackSize(1024 * 1024);
    thread->start();
    // The wait comes before the first look at `list`, which the thread writes. The bound of 60
    // seconds turns a load that hangs into a failure.
    ASSERT_TRUE(thread->wait(60'000));
    ASSERT_EQ(list->count(), c.entries);
    list->add("Grafana", "manual");
    // "We" opens the sentence and is ignored. Grafana is already a term and gains a use, while
    // Helm gains a sighting, which in the other files leaves it a mere candidate.
    list->learn_from("We run Helm and Grafana here.");
    const auto entries = list->entries();
    const auto grafana = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.term == "Grafana"; });
    ASSERT_NE(grafana, entries.end());
    EXPECT_EQ(grafana->uses, c.grafana_uses);
    const auto kubernetes = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.term == "Kubernetes"; });
    // The file nested too deeply loads as empty, so Kubernetes can be expected only in the other
    // cases.
    if (c.entries > 0) {
      ASSERT_NE(kubernetes, entries.end());
      EXPECT_EQ(kubernetes->uses, 4);
    }
    if (QString(c.name) == "count at the top") {
      EXPECT_TRUE(list->suggestions().contains("Helm")) << "a candidate counted past the top is learned, not wrapped";
    }
    if (QString(c.name) == "1e400") {
      EXPECT_EQ(list->dismissed(), QStringList{"Kafka"});
    }
    const auto saved = json::parse(test::read_bytes(path));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["entries"].size(), c.saved);
    // The save must leave no other file, such as a temporary one, beside the list.
    EXPECT_EQ(QDir(data.path()).entryList(QDir::Files), QStringList{"vocabulary.json"});
  }
}

}  // namespace
}  // namespace vesk::text::vocabulary
