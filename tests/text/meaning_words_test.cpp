// The meaning words: the shipped lists file (one record per language of the table, entries in the
// prepared form), the word scan and the substring count on small lists made for the test, the
// shipped lists on real sentences, and a missing or malformed file, which never lets a rewrite pass.
#include "text/meaning_words.h"

#include "core/unicode.h"
#include "records/languages.h"
#include "text/polish.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <set>
#include <thread>

namespace mw = vesk::text::meaning_words;

namespace {

// The macro must expand to a plain string literal, since it is joined to the path at compile time.
const QString SHIPPED = QStringLiteral(VESK_TEST_SOURCE_DIR "/data/meaning_words.json");

// The chosen lists file is shared by the whole test program, and another test points it at broken
// files. Tests that read the shipped lists through it therefore set it again before they start.
class ShippedLists : public ::testing::Test {
 protected:
  void SetUp() override { mw::use_lists_file(SHIPPED); }
};

TEST(MeaningWordsData, OneRecordPerLanguageOfTheTableInThePreparedForm) {
  const mw::Lists lists = mw::read(SHIPPED);  // parsing also rejects unprepared or empty entries
  // Rows that share a primary subtag collapse into one entry. The sets are then compared both
  // ways: a table language without a record fails, and so does a record without a table language.
  std::set<QString> subtags;
  for (const auto& row : vesk::records::languages::LANGUAGES) subtags.insert(row.primary());
  std::set<QString> records;
  for (const auto& [subtag, record] : lists.languages) records.insert(subtag);
  EXPECT_EQ(records, subtags);
  // Adding a language with a new primary subtag needs a new record in the lists file and a new
  // number here.
  EXPECT_EQ(records.size(), 75u);

  // These languages are written without spaces between words, so a scan by words would find no
  // usable boundaries. The check runs one way: another language may use substring mode too.
  const std::set<QString> without_spaces = {"ja", "zh", "th", "lo", "km", "my"};
  for (const auto& [subtag, record] : lists.languages) {
    SCOPED_TRACE(subtag.toStdString());
    if (without_spaces.count(subtag) != 0) {
      EXPECT_TRUE(record.substring);
    }
    EXPECT_GE(record.negation.size(), 3);
    EXPECT_GE(record.order.size(), 5);
    for (const QStringList* part : {&record.negation, &record.order, &record.ambiguous, &record.negation_suffixes}) {
      for (const QString& entry : *part) {
        EXPECT_FALSE(entry.isEmpty());
        // Texts are lowercased and composed before they are matched, so an entry in another form,
        // such as "Not", could never be found.
        EXPECT_EQ(entry, vesk::unicode::lower(vesk::unicode::nfc(entry))) << entry.toStdString();
        // Preparing a text turns U+2019 and U+02BC into the plain apostrophe, so an entry that
        // kept either one would never match.
        EXPECT_FALSE(entry.contains(QChar(0x2019)) || entry.contains(QChar(0x02BC))) << entry.toStdString();
        if (!record.substring) {
          // Splitting a text into tokens drops bare punctuation. In word mode an entry therefore
          // needs at least one letter, mark or number to be findable.
          bool word_character = false;
          for (const char32_t c : vesk::unicode::to_u32(entry)) {
            word_character = word_character || vesk::unicode::is_letter(c) || vesk::unicode::is_mark(c) ||
                             vesk::unicode::is_number(c);
          }
          EXPECT_TRUE(word_character) << entry.toStdString();
        }
      }
    }
    // group_of maps a word to the name its count is filed under. Both ends must be order entries,
    // as with "prior to", which is counted as "before".
    for (const auto& [word, group] : record.group_of) {
      EXPECT_TRUE(record.order.contains(word)) << word.toStdString();
      EXPECT_TRUE(record.order.contains(group)) << group.toStdString();
    }
  }
  // The pieces the word scan relies on.
  EXPECT_TRUE(lists.languages.at("en").negation_suffixes.contains("n't"));
  EXPECT_TRUE(lists.languages.at("fr").negation.contains("n'"));
  EXPECT_TRUE(lists.languages.at("fr").order.contains("jusqu'"));
  EXPECT_FALSE(lists.languages.at("he").proclitics.isEmpty());
  EXPECT_FALSE(lists.languages.at("ar").proclitics.isEmpty());
  EXPECT_EQ(lists.languages.at("en").group_of.at("prior to"), "before");
}

TEST(MeaningWordsBasics, PreparingTokensAndLanguages) {
  EXPECT_EQ(mw::prepare(QString::fromUtf8("DON\u2019T e\u0301")), QString::fromUtf8("don't \u00e9"));
  EXPECT_EQ(mw::tokens(QString::fromUtf8("'Rock'n'roll' \u2014 well-known, don\u02bct; \u05d0\u05f3 x\u200cy")),
            (QStringList{"rock'n'roll", "well", "known", "don't", QString::fromUtf8("\u05d0"), "x", "y"}));
  // Either separator ends the primary subtag, and the result is in lower case.
  EXPECT_EQ(mw::primary("he_IL"), "he");
  EXPECT_EQ(mw::primary("FIL-ph"), "fil");
  EXPECT_EQ(mw::primary(""), "");
  EXPECT_EQ(mw::languages_for("en-GB"), QStringList{"en"});
  // English is counted beside the text's own language, and "en-GB" shows that it is not listed
  // twice.
  EXPECT_EQ(mw::languages_for("de-DE"), (QStringList{"de", "en"}));
}

// Lists made for the test show each step of the scan on its own.
mw::Lists synthetic() {
  // The string "vb" is a set of single letters, not a prefix; up to proclitic_max of them, here
  // two, may be cut from the front of a word. In "xs" one entry starts with the other, "ai" and
  // "aina", to show which of them wins.
  return mw::parse(R"({"languages": {
    "xw": {"match": "words",
           "negation": ["no", "no way", "by no means", "n'"],
           "order": ["before", "prior to", "at least", "after"],
           "ambiguous": ["since"],
           "negation_suffixes": ["n't", "less"],
           "proclitics": "vb", "proclitic_max": 2,
           "exceptions": ["vbefore"],
           "groups": [{"words": ["before", "prior to"]}]},
    "xs": {"match": "substring", "negation": ["ai", "aina"], "order": ["tt"], "ambiguous": []}
  }})");
}

TEST(MeaningWordsScan, EachStepOfTheWordScan) {
  const mw::Lists lists = synthetic();
  struct Case {
    const char* text;
    int negations;
    std::map<QString, int> order;
  };
  // Two traces: "bvbno" loses at most two letters and leaves "bno", which is no entry, so it adds
  // nothing. In the row of four order words, "before", "prior to" and the cut "bbefore" count
  // under "before", while the exception "vbefore" is left whole, which makes 3.
  const std::vector<Case> cases = {
      {"no", 1, {}},
      {"by no means no way", 2, {}},          // phrases first, most tokens first: two, not four
      {"vno vbno bvbno", 2, {}},              // one or two proclitic letters; three is too many
      {"vby no means", 1, {}},                // proclitics in front of a phrase's first word
      {"vo", 0, {}},                          // the rest must keep at least 2 characters
      {"don't careless less", 2, {}},         // suffixes, only on longer words
      {"n'est n'", 1, {}},                    // an elided prefix needs more after it
      {"before prior to vbefore bbefore", 0, {{"before", 3}}},  // a group; an exception; a cut
      {"at least after", 0, {{"at least", 1}, {"after", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The lists are passed in, so the result does not depend on which lists file is in use.
    const mw::Counts counts = mw::count(lists, c.text, "xw");
    EXPECT_EQ(counts.negations, c.negations);
    EXPECT_EQ(counts.order, c.order);
  }
  // Ambiguous words have their own tally, kept per word and apart from order; the capital is
  // folded, so both spellings add up to 2.
  EXPECT_EQ(mw::count(lists, "Since since", "xw").ambiguous, (std::map<QString, int>{{"since", 2}}));
}

TEST(MeaningWordsScan, SubstringModeTakesTheLongestEntryAtEachPosition) {
  const mw::Lists lists = synthetic();
  EXPECT_EQ(mw::count(lists, "ainaXai", "xs").negations, 2);  // "aina" once, then "ai"
  // Matches do not overlap: the scan goes on after each one, so "tttt" holds "tt" twice, not three
  // times.
  EXPECT_EQ(mw::count(lists, "tttt", "xs").order, (std::map<QString, int>{{"tt", 2}}));
  // A language without a record counts as zero here and does not throw.
  EXPECT_EQ(mw::count(lists, "anything", "unknown").negations, 0);
}

TEST_F(ShippedLists, RealSentencesKeepOrLoseTheirMeaning) {
  struct Case {
    const char* language;
    const char* before;
    const char* after;
    bool kept;
  };
  // Negations are compared as a number, so "not" may become "never". Order words are compared by
  // name or group: "before" may become "prior to", which shares its group, but not "after".
  const std::vector<Case> cases = {
      {"en-US", "I do not want it.", "I never want it.", true},
      {"en-US", "I will never go there.", "I will go there.", false},
      {"en-US", "I don't know.", "I do not know.", true},
      {"en-US", "Send it before noon.", "Send it prior to noon.", true},
      {"en-US", "Send it before noon.", "Send it after noon.", false},
      {"en-US", "Only two people came.", "Two people came.", false},
      {"en-US", "Call me at least once.", "Call me at least twice.", false},  // "once" is ambiguous
      {"he-IL", "\u05d0\u05de\u05e8\u05ea\u05d9 \u05e9\u05dc\u05d0 \u05d0\u05d1\u05d5\u05d0",
       "\u05d0\u05de\u05e8\u05ea\u05d9 \u05e9\u05d0\u05d1\u05d5\u05d0", false},  // a negation behind a prefix letter
      {"he-IL", "\u05d4\u05db\u05d3 \u05de\u05dc\u05d0", "\u05d4\u05db\u05d3 \u05e8\u05d9\u05e7", true},  // "full" is no "not"
      {"fr-FR", "Je n\u2019ai rien vu.", "J'ai tout vu.", false},
      {"fr-FR", "Je n'ai pas vu.", "Je n'ai jamais vu.", true},
      {"fr-FR", "Attends jusqu'\u00e0 midi.", "Attends midi.", false},
      {"ja-JP", "\u884c\u304b\u306a\u3044", "\u884c\u304d\u307e\u305b\u3093", true},
      {"ja-JP", "\u884c\u304b\u306a\u3044", "\u884c\u304f", false},
      {"ar-EG", "\u0648\u0644\u0645 \u064a\u0623\u062a", "\u0648\u062c\u0627\u0621", false},
      {"de-DE", "Ich komme nicht.", "Ich komme.", false},
      {"de-DE", "Ich komme nicht.", "Ich komme keinesfalls.", true},
      {"ru-RU", "\u042f \u043d\u0435 \u0437\u043d\u0430\u044e.", "\u042f \u0437\u043d\u0430\u044e.", false},
      {"zh-CN", "\u6211\u4e0d\u53bb", "\u6211\u53bb", false},
      {"xx", "Ich komme nicht.", "Ich komme.", true},   // no lists of its own: only English counts
      {"xx", "I am not here.", "I am here.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.before + " -> " + c.after);
    // fromUtf8 relies on the compiler storing these narrow literals, escapes included, as UTF-8.
    EXPECT_EQ(mw::meaning_kept(QString::fromUtf8(c.before), QString::fromUtf8(c.after), c.language), c.kept);
  }
}

TEST_F(ShippedLists, LoadsOnceForThreadsThatArriveTogether) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes to its own element without a lock and the
  // vector never reallocates under them.
  std::vector<std::shared_ptr<const mw::Lists>> seen(8);
  // Holds the threads back until all of them exist, so that their loads overlap as far as
  // possible.
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the other captures are
    // references, which hold until the joins below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = mw::load();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: the threads must share one object, and equal copies would
  // fail.
  for (const auto& lists : seen) EXPECT_EQ(lists.get(), seen.front().get());
}

TEST(MeaningWordsFile, AMissingOrMalformedFileNeverLetsARewritePass) {
  QTemporaryDir dir;
  // f closes when the lambda returns, which flushes the bytes to disk before the lists are read.
  auto write = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return dir.filePath(name);
  };
  // Each file breaks one rule. In the last, "not" stands in a group without being an order entry;
  // in "unprepared.json" the capital of "Not" is enough.
  const std::vector<QString> broken = {
      dir.filePath("missing.json"),
      write("not_json.json", "{\"languages\": "),
      write("no_languages.json", "{\"lang\": {}}"),
      write("no_negation.json", R"({"languages": {"en": {"match": "words", "order": [], "ambiguous": []}}})"),
      write("unprepared.json", R"({"languages": {"en": {"match": "words", "negation": ["Not"], "order": [], "ambiguous": []}}})"),
      write("punctuation.json", R"({"languages": {"en": {"match": "words", "negation": ["--"], "order": [], "ambiguous": []}}})"),
      write("bad_group.json",
            R"({"languages": {"en": {"match": "words", "negation": ["not"], "order": ["before"], "ambiguous": [],
                "groups": [{"words": ["before", "not"]}]}}})"),
  };
  for (const QString& path : broken) {
    SCOPED_TRACE(path.toStdString());
    // Choosing a file does not throw; the error comes when the lists are needed. The switch must
    // also drop lists that are already loaded, or they would answer in place of the broken file.
    mw::use_lists_file(path);
    EXPECT_THROW(mw::meaning_kept("I do not know", "I know", "en"), mw::ListsError);
    // The whole check fails with the error instead of answering.
    EXPECT_THROW(vesk::text::polish::check_reply("We do not know that", "We do know that", "formal", "en"), mw::ListsError);
  }
  // The choice outlives this test, while the temporary files vanish with dir, so the shipped file
  // is put back. The same pair of sentences now gets an answer, which shows that a failed load is
  // not remembered.
  mw::use_lists_file(SHIPPED);
  EXPECT_FALSE(mw::meaning_kept("I do not know", "I know", "en"));
}

}  // namespace
