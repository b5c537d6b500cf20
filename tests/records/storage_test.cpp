/*
 * Checks how a settings record is read from settings.json and written back. The load test runs a
 * table of raw file contents: each case gets its own temporary data directory, the bytes are
 * written there, and the loaded record is compared with one built from the struct's defaults plus
 * the expected differences. The save tests go the other way, looking at the written bytes and then
 * loading them again. Settings::load() and save() take no path, so a TempDataDir has to exist
 * before either is called. The last two tests cover the small lookup tables and the data directory
 * itself.
 */
#include "records/storage.h"

#include "core/json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <functional>
#include <optional>

namespace vesk::records {
namespace {

using json::Json;

// The 39 saved keys in the order the file holds them.
const QStringList SAVED_KEYS = {
    "check_updates", "update_seen", "language", "microphone", "reduced_motion", "keep_history",
    "overlay_position", "max_seconds", "shortcut", "cleanup_mode", "format_prose", "reader_enabled",
    "reader_word_alignment", "reader_voice", "reader_speed", "preview_language", "show_live_transcript",
    "show_reader_text", "reader_skip_unrelated", "launch_at_login", "sounds", "assistant_enabled",
    "assistant_shortcut", "browser_extension_id", "keep_clipboard", "history_limit", "learn_words",
    "send_vocabulary", "app_memory", "polish_button", "polish_suggest", "translation_recent_dictation",
    "translation_recent_reader", "tour_version", "tour_step", "tour_done", "history_choice_made",
    "share_app_health", "app_health_choice_made",
};

// The record expected when the file gives no usable answer to the history question: no file,
// broken text, JSON that is not an object, an empty object, or a legacy file whose keep_history is
// not a boolean. Fields not set here stay at the struct's defaults.
Settings expected_fresh() {
  Settings s;
  s.keep_history = false;
  s.tour_version = 0;
  s.history_choice_made = false;
  s.fresh_install = true;
  return s;
}

// A file that answers the history question, so only the field under test moves.
Settings loaded_from_modern_file() {
  // Pairs with modern(): the two values set here are the ones that helper stores.
  // history_choice_made and fresh_install are left at the struct's defaults, so the comparisons
  // rely on those defaults describing an answered, not fresh, record.
  Settings s;
  s.keep_history = true;
  s.tour_version = 1;
  return s;
}

// One row of the load table. The expected record is a function, so a case can name a shared helper
// or change a few fields of its result in a lambda.
struct LoadCase {
  const char* name;
  std::optional<QByteArray> file;  // nothing: no settings.json at all
  std::function<Settings()> expected;
};

// Stored keys that keep the legacy rule and the tour rule out of the way.
QByteArray modern(const QByteArray& members) {
  // The literal leaves its closing brace off so that more members can follow. For example,
  // "shortcut": "f8" as the argument gives {"history_choice_made": true, "keep_history": true,
  // "tour_version": 1, "shortcut": "f8"}. Pass bare members without braces; an empty argument adds
  // no comma, which would make the JSON invalid.
  QByteArray body = R"({"history_choice_made": true, "keep_history": true, "tour_version": 1)";
  if (!members.isEmpty()) body += ", " + members;
  return body + "}";
}

TEST(SettingsLoad, EdgeCases) {
  // The letters a to p twice, 32 in all. The cases with a q, with a capital and with 31 letters
  // each break one condition of this form and are expected to load as the default.
  const QString extension = "abcdefghijklmnopabcdefghijklmnop";
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, expected_fresh},
      {"array file", QByteArray("[1, 2, 3]"), expected_fresh},
      {"text file", QByteArray("\"settings\""), expected_fresh},
      {"not JSON", QByteArray("{check_updates: yes"), expected_fresh},
      {"empty object: a file from before the history question", QByteArray("{}"), expected_fresh},
      {"smart_cleanup false migrates to raw", modern(R"("smart_cleanup": false)"),
       [] {
         // The old boolean is consulted when cleanup_mode is absent: false becomes "raw", while
         // true gives the same record as a file with neither key.
         Settings s = loaded_from_modern_file();
         s.cleanup_mode = "raw";
         return s;
       }},
      {"smart_cleanup true migrates to smart", modern(R"("smart_cleanup": true)"), loaded_from_modern_file},
      {"cleanup_mode wins over smart_cleanup", modern(R"("smart_cleanup": true, "cleanup_mode": "exact")"),
       [] {
         // A stored cleanup_mode decides even when its value is unusable. In the next case "loud"
         // falls back to the default mode, and smart_cleanup false does not turn it into "raw".
         Settings s = loaded_from_modern_file();
         s.cleanup_mode = "exact";
         return s;
       }},
      {"cleanup_mode outside the modes", modern(R"("smart_cleanup": false, "cleanup_mode": "loud")"),
       loaded_from_modern_file},
      {"no keep_history", QByteArray(R"({"history_choice_made": true, "tour_version": 1})"),
       [] {
         // Once the question counts as answered, a missing keep_history reads as false. The text
         // "yes" in the next case does too, as nothing but a JSON boolean is taken for an answer.
         Settings s = loaded_from_modern_file();
         s.keep_history = false;
         return s;
       }},
      {"keep_history as text", QByteArray(R"({"history_choice_made": true, "tour_version": 1, "keep_history": "yes"})"),
       [] {
         Settings s = loaded_from_modern_file();
         s.keep_history = false;
         return s;
       }},
      {"legacy file with keep_history true", QByteArray(R"({"keep_history": true})"),
       [] {
         // With neither history_choice_made nor an onboarding key, a boolean keep_history true is
         // itself taken as the answer, so the install is not fresh. The absent tour_version loads
         // as 0. The next case stores the number 1 instead, which is no answer, and the whole
         // record is the fresh one.
         Settings s;
         s.keep_history = true;
         s.tour_version = 0;
         s.history_choice_made = true;
         s.fresh_install = false;
         return s;
       }},
      {"legacy file with keep_history a number", QByteArray(R"({"keep_history": 1})"), expected_fresh},
      {"onboarding keys make a file modern", QByteArray(R"({"onboarding_version": 2, "tour_version": 1})"),
       [] {
         // onboarding_version does the job of history_choice_made here: the file is not treated as
         // fresh, although keep_history is missing and therefore false.
         Settings s;
         s.keep_history = false;
         return s;
       }},
      {"tour_version true", modern("").replace(R"("tour_version": 1)", R"("tour_version": true)"),
       loaded_from_modern_file},
      {"tour_version 7", modern("").replace(R"("tour_version": 1)", R"("tour_version": 7)"),
       loaded_from_modern_file},
      {"tour_version 0 stays", modern("").replace(R"("tour_version": 1)", R"("tour_version": 0)"),
       [] {
         // The integer 0 survives as itself, while true, 7 and 0.0 in the neighbouring cases all
         // load as 1. A looser number check would let 0.0 through as 0.
         Settings s = loaded_from_modern_file();
         s.tour_version = 0;
         return s;
       }},
      {"tour_version 0.0 is not an integer", modern("").replace(R"("tour_version": 1)", R"("tour_version": 0.0)"),
       loaded_from_modern_file},
      {"tour_done keeps known steps once, in order",
       modern(R"("tour_done": ["read", "read", "fly", 3, "welcome"], "tour_step": "read")"),
       [] {
         // From "read", "read", "fly", 3, "welcome" the second "read" goes as a duplicate, "fly"
         // as an unknown step and 3 as no text. The order left is that of the file.
         Settings s = loaded_from_modern_file();
         s.tour_done = QStringList{"read", "welcome"};
         s.tour_step = "read";
         return s;
       }},
      {"tour_done not a list, tour_step unknown", modern(R"("tour_done": "read", "tour_step": "fly")"),
       loaded_from_modern_file},
      {"reader_speed 1 becomes 1.0", modern(R"("reader_speed": 1)"), loaded_from_modern_file},
      {"reader_speed 2 becomes 2.0", modern(R"("reader_speed": 2)"),
       [] {
         // A whole number in the file is accepted and becomes a real, so 2 compares equal to 2.0.
         Settings s = loaded_from_modern_file();
         s.reader_speed = 2.0;
         return s;
       }},
      {"reader_speed 1.25 kept", modern(R"("reader_speed": 1.25)"),
       [] {
         // 1 and 1.25 are both accepted but 1.1, which lies between them, falls back to the
         // default. The speed is therefore matched against permitted values and not just against a
         // range. A boolean is not read as 1 by conversion but falls back as well.
         Settings s = loaded_from_modern_file();
         s.reader_speed = 1.25;
         return s;
       }},
      {"reader_speed 1.1", modern(R"("reader_speed": 1.1)"), loaded_from_modern_file},
      {"reader_speed true", modern(R"("reader_speed": true)"), loaded_from_modern_file},
      {"browser_extension_id of 32 letters a..p", modern(R"("browser_extension_id": "abcdefghijklmnopabcdefghijklmnop")"),
       [extension] {
         Settings s = loaded_from_modern_file();
         s.browser_extension_id = extension;
         return s;
       }},
      {"browser_extension_id with a q", modern(R"("browser_extension_id": "abcdefghijklmnopabcdefghijklmnoq")"),
       loaded_from_modern_file},
      {"browser_extension_id with a capital", modern(R"("browser_extension_id": "Abcdefghijklmnopabcdefghijklmnop")"),
       loaded_from_modern_file},
      {"browser_extension_id of 31 letters", modern(R"("browser_extension_id": "abcdefghijklmnopabcdefghijklmno")"),
       loaded_from_modern_file},
      {"shortcut as a list leaves the rest as loaded",
       modern(R"("shortcut": ["f8"], "sounds": true, "language": "fr", "max_seconds": 60)"),
       [] {
         // One unusable value costs its own field and no other: the list under shortcut gives the
         // default, while sounds, language and max_seconds from the same file are kept. The short
         // "fr" is stored in the record in its full form.
         Settings s = loaded_from_modern_file();
         s.sounds = true;
         s.language = "fr-FR";
         s.max_seconds = 60;
         return s;
       }},
      {"shortcut f8", modern(R"("shortcut": "f8")"),
       [] {
         Settings s = loaded_from_modern_file();
         s.shortcut = "f8";
         return s;
       }},
      {"language he is the Hebrew row", modern(R"("language": "he", "preview_language": "pt-AO")"),
       [] {
         // A bare language finds its row, and a region that has no match, pt-AO, lands on the row
         // for the same language, pt-BR. When nothing fits, as with xx-YY or the number 42 in the
         // next case, the default stays.
         Settings s = loaded_from_modern_file();
         s.language = "he-IL";
         s.preview_language = "pt-BR";
         return s;
       }},
      {"language the table cannot map", modern(R"("language": "xx-YY", "preview_language": 42)"),
       loaded_from_modern_file},
      {"recent lists are cleaned",
       modern(R"("translation_recent_dictation": ["fr", "fr-FR", 7, "", "he-IL", "zz", "de-DE", "it-IT"],
                 "translation_recent_reader": "fr-FR")"),
       [] {
         // Entries are mapped before duplicates are dropped: "fr" turns into "fr-FR", so the
         // literal "fr-FR" after it is a repeat. 7, the empty text and "zz" go too. The result
         // ends at three entries; "it-IT", which would be the fourth, is not in it.
         Settings s = loaded_from_modern_file();
         s.translation_recent_dictation = QStringList{"fr-FR", "he-IL", "de-DE"};
         return s;
       }},
      {"closed choices fall back", modern(R"("reader_voice": "Bob", "assistant_shortcut": "f11", "update_seen": 3)"),
       loaded_from_modern_file},
      {"closed choices kept", modern(R"("reader_voice": "Puck", "assistant_shortcut": "f10", "update_seen": "0.2.12")"),
       [] {
         Settings s = loaded_from_modern_file();
         s.reader_voice = "Puck";
         s.assistant_shortcut = "f10";
         s.update_seen = "0.2.12";
         return s;
       }},
      {"stored values of the wrong kind read as defaults",
       modern(R"("max_seconds": "long", "history_limit": 2.5, "overlay_position": null, "sounds": "on",
                 "microphone": "USB Mic ä", "reduced_motion": true)"),
       [] {
         // Four fields of the wrong kind fall back while two good ones beside them load. 2.5 is
         // not rounded to fit history_limit, and "on" is not read as true.
         Settings s = loaded_from_modern_file();
         s.microphone = "USB Mic ä";
         s.reduced_motion = true;
         return s;
       }},
      {"stored whole numbers kept", modern(R"("max_seconds": 30, "history_limit": 0)"),
       [] {
         Settings s = loaded_from_modern_file();
         // Zero is a stored value like another for history_limit and must not be mistaken for a
         // missing one.
         s.max_seconds = 30;
         s.history_limit = 0;
         return s;
       }},
      {"unknown keys are dropped", modern(R"("colour": "teal", "fresh_install": true)"), loaded_from_modern_file},
  };

  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass and removed at its end, so no case sees the file of the one before.
    // It must come before load().
    test::TempDataDir dir;
    // An empty optional writes nothing, which tests the missing file apart from the empty object.
    if (c.file) test::write_bytes(dir.file("settings.json"), *c.file);
    const Settings loaded = Settings::load();
    const Settings expected = c.expected();
    // This is the full check. Fields that the list below leaves out, such as microphone or
    // max_seconds, rest on this comparison alone.
    EXPECT_TRUE(loaded == expected);
    // Field by field for a readable failure.
    EXPECT_EQ(loaded.keep_history, expected.keep_history);
    EXPECT_EQ(loaded.history_choice_made, expected.history_choice_made);
    EXPECT_EQ(loaded.fresh_install, expected.fresh_install);
    EXPECT_EQ(loaded.tour_version, expected.tour_version);
    EXPECT_EQ(loaded.cleanup_mode, expected.cleanup_mode);
    EXPECT_EQ(loaded.language, expected.language);
    EXPECT_EQ(loaded.tour_done, expected.tour_done);
    EXPECT_EQ(loaded.reader_speed, expected.reader_speed);
  }
}

TEST(SettingsSave, WritesTheSavedFieldsInOrder) {
  test::TempDataDir dir;
  // Each member sets up one later check: an unknown key that must vanish, an integer speed that
  // must come out as a real, and a non-ASCII name that must not be escaped.
  test::write_bytes(dir.file("settings.json"), modern(R"("colour": "teal", "reader_speed": 1, "microphone": "Mikrofon ä")"));
  Settings settings = Settings::load();
  // This file loads as not fresh, so the flag is raised by hand. The check that the name is absent
  // from the bytes then holds even for a record where it is true.
  settings.fresh_install = true;
  settings.save();

  const QByteArray bytes = test::read_bytes(dir.file("settings.json"));
  const auto parsed = json::parse(bytes);
  ASSERT_TRUE(parsed && parsed->is_object());
  QStringList keys;
  // Walking the object gives the file's order because this Json type keeps insertion order. With a
  // type that sorts its keys the comparison with SAVED_KEYS would say nothing about the file.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.append(QString::fromStdString(it.key()));
  EXPECT_EQ(keys, SAVED_KEYS);
  EXPECT_EQ(keys.size(), 39);

  // Pins the two-space indent and the first two keys. The input file names neither key, so the
  // values are defaults: fields missing on load are written out on save.
  EXPECT_TRUE(bytes.startsWith("{\n  \"check_updates\": true,\n  \"update_seen\": \"\",\n"));
  EXPECT_TRUE(bytes.contains("\n  \"reader_speed\": 1.0,\n"));
  EXPECT_TRUE(bytes.contains("\"microphone\": \"Mikrofon \xC3\xA4\""));  // non-ASCII as itself
  EXPECT_TRUE(bytes.contains("\"translation_recent_dictation\": [],"));
  EXPECT_FALSE(bytes.contains("fresh_install"));
  EXPECT_FALSE(bytes.contains("colour"));
  EXPECT_FALSE(QFile::exists(dir.file("settings.tmp")));

  // What was saved loads back as the same record (apart from the unsaved flag).
  Settings reloaded = Settings::load();
  settings.fresh_install = false;
  EXPECT_TRUE(reloaded == settings);
}

TEST(SettingsSave, ChangedFieldsRoundTrip) {
  test::TempDataDir dir;
  Settings settings = Settings::load();  // fresh install
  ASSERT_TRUE(settings.fresh_install);
  // The values set here are ones load() returns unchanged. A short form such as "he" would come
  // back as "he-IL", and the comparison of whole records below would fail.
  settings.language = "he-IL";
  settings.reader_speed = 1.75;
  settings.tour_done = QStringList{"welcome", "dictate"};
  settings.translation_recent_reader = QStringList{"de-DE"};
  settings.keep_history = true;
  settings.history_choice_made = true;
  settings.save();

  Settings reloaded = Settings::load();
  settings.fresh_install = false;  // the file now answers the history question
  EXPECT_TRUE(reloaded == settings);
  // The 0 of the fresh record must be written as an integer, since a tour_version of 0.0 would
  // load as 1.
  EXPECT_EQ(reloaded.tour_version, 0);
}

TEST(Storage, LiveModeAndTables) {
  EXPECT_EQ(live_mode("smart"), "SMART");
  EXPECT_EQ(live_mode("exact"), "VERBATIM");
  EXPECT_EQ(live_mode("raw"), "VERBATIM");
  // The match is case-sensitive, so "Smart" takes the same path as the modes that are not "smart".
  EXPECT_EQ(live_mode("Smart"), "VERBATIM");
  EXPECT_EQ(READER_VOICES.size(), 30);
  EXPECT_EQ(READER_VOICES.front(), "Zephyr");
  EXPECT_EQ(READER_VOICES.back(), "Sulafat");
  // The set removes repeats, so 30 here proves the names distinct; the list's size alone would
  // not.
  EXPECT_EQ(QSet<QString>(READER_VOICES.begin(), READER_VOICES.end()).size(), 30);
}

TEST(Storage, DataDirFollowsTheEnvironmentAndIsCreated) {
  test::TempDataDir dir;
  const QString nested = dir.file("a/b");
  // Set after dir is built and just before the call, so data_dir() has to read the variable when
  // called. The path is two levels deep, so both levels must exist afterwards.
  qputenv("VESK_DATA_DIR", nested.toUtf8());
  EXPECT_EQ(data_dir(), nested);
  EXPECT_TRUE(QFileInfo(nested).isDir());
  EXPECT_EQ(data_path("history.json"), nested + "/history.json");
}

}  // namespace
}  // namespace vesk::records
