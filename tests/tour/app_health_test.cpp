// The app-health install state: loading what "install.json" holds, each change written whole, the
// report body and what an accepted report subtracts, the download tag, crash sites and the tallies.

#include "tour/app_health.h"

#include "platform/os/installed.h"
#include "platform/sim/system_info.h"
#include "support/temp_dir.h"
#include "vesk/build_config.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <gtest/gtest.h>

namespace vesk::tour::health {
namespace {

using json::Json;

// A second load() on the same folder plays the next start of the program: the new state knows only
// what the files hold.
class InstallStateTest : public ::testing::Test {
 protected:
  QString install() const { return data.file("install.json"); }
  QString tag_file() const { return data.file("download-tag.txt"); }
  void store(const std::string& text) { test::write_bytes(install(), QByteArray::fromStdString(text)); }
  Json on_disk() const { return json::read_file(install()).value_or(Json()); }
  std::unique_ptr<InstallState> load() { return std::make_unique<InstallState>(install(), tag_file(), clock); }

  test::TempDataDir data;
  // The second value is Unix time in seconds: 1765788136 is 2025-12-15T08:42:16 UTC, the moment
  // the last_ping checks expect. No test here advances the clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0, 1'765'788'136.0);
};

// The canonical spelling. Two cases below write the same id differently and must still load as
// this one.
const std::string ID = "0b0e4a53-5f0c-4b8e-9b3d-7a1c2e3f4a5b";

// A bad value costs only itself, except for the id: without a valid one, seq, counts, sites and
// both flags fall back to empty, and only a well-formed download tag survives.
TEST_F(InstallStateTest, LoadingKeepsOnlyWhatFitsAndNeverWrites) {
  struct Case {
    std::string file;
    std::optional<QString> id;
    int seq;
    std::vector<std::pair<QString, int>> counts;
    std::vector<std::pair<QString, int>> sites;
    std::optional<QString> tag;
    bool linked, running;
  };
  // In the first row error is cut from 25000 to 10000, while the zero, the negative, the bool, the
  // string, the float 4.0 and the unknown code are dropped. Of the sites, Caps:3 is refused
  // without using up a place, so c, d and e still fit into the limit of five and f and g do not.
  // The number 1 is no bool, so linked stays false.
  const std::vector<Case> cases = {
      {R"({"install_id":")" + ID + R"(","seq":4,"counts":{"error":25000,"reader_failed":0,"dictation_inserted":-3,
          "reader_started":true,"dictation_cancelled":"4","unclean_exit":4.0,"nope":2,"dictation_copy_fallback":3},
          "crash_sites":{"a:1":1,"b:2":2,"Caps:3":3,"c:3":3,"d:4":4,"e:5":5,"f:6":6,"g:7":7},
          "last_ping":"2026-12-15T08:42:16+00:00","linked":1,"running":true,"download_token":"ABCDEFGH"})",
       QString::fromStdString(ID), 4, {{"error", 10000}, {"dictation_copy_fallback", 3}},
       {{"a:1", 1}, {"b:2", 2}, {"c:3", 3}, {"d:4", 4}, {"e:5", 5}}, "ABCDEFGH", false, true},
      {R"({"install_id":"0B0E4A535F0C4B8E9B3D7A1C2E3F4A5B","seq":true})", QString::fromStdString(ID), 0, {}, {}, {}, false, false},
      {R"({"install_id":"urn:uuid:{0b0e4a53-5f0c-4b8e-9b3d-7a1c2e3f4a5b}","seq":-1,"linked":true})",
       QString::fromStdString(ID), 0, {}, {}, {}, true, false},
      {R"({"install_id":"not-a-uuid","seq":9,"counts":{"error":2},"crash_sites":{"a:1":1},"linked":true,
          "running":true,"download_token":"ABCDEFGH"})", std::nullopt, 0, {}, {}, "ABCDEFGH", false, false},
      {R"({"download_token":"ABCDEFG1"})", std::nullopt, 0, {}, {}, std::nullopt, false, false},
      {"[1,2]", std::nullopt, 0, {}, {}, std::nullopt, false, false},
      {"{broken", std::nullopt, 0, {}, {}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    store(c.file);
    const QByteArray before = test::read_bytes(install());
    auto state = load();
    EXPECT_EQ(state->install_id(), c.id) << c.file;
    EXPECT_EQ(state->seq(), c.seq) << c.file;
    EXPECT_EQ(state->counts(), c.counts) << c.file;
    EXPECT_EQ(state->crash_sites(), c.sites) << c.file;
    EXPECT_EQ(state->download_token(), c.tag) << c.file;
    EXPECT_EQ(state->linked(), c.linked) << c.file;
    EXPECT_EQ(state->running(), c.running) << c.file;
    EXPECT_EQ(test::read_bytes(install()), before) << "loading never writes";
  }
}

TEST_F(InstallStateTest, LifecycleWritesTheWholeFileInKeyOrder) {
  auto state = load();
  state->disable();
  EXPECT_FALSE(QFileInfo::exists(install())) << "nothing to hold creates no file";
  // Without an id nothing is counted, not even in memory: the check after end_run() finds
  // unclean_exit alone.
  state->count("dictation_inserted");
  EXPECT_FALSE(QFileInfo::exists(install()));

  state->enable();
  const QString id = *state->install_id();
  EXPECT_EQ(QUuid(id).version(), QUuid::Random);
  EXPECT_EQ(id, QUuid(id).toString(QUuid::WithoutBraces));
  Json file = on_disk();
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "seq", "counts", "crash_sites", "last_ping", "linked", "running"}));
  state->enable();
  EXPECT_EQ(*state->install_id(), id) << "enabling twice keeps the id";

  // start_run() takes a running flag that is still true as a run that never ended. The first call
  // finds false, the second finds true and counts one unclean_exit, and end_run() clears the flag.
  state->start_run();
  state->start_run();  // the previous run never ended
  state->end_run();
  EXPECT_EQ(state->counts(), (std::vector<std::pair<QString, int>>{{"unclean_exit", 1}}));
  EXPECT_EQ(on_disk()["running"], false);
  // Near the cap (loaded from a file, since every count writes the file): it stops at 10000.
  {
    Json near = on_disk();
    near["counts"]["dictation_inserted"] = 9999;
    store(near.dump());
    // The edited file needs a fresh state, since the old object holds its own counts. From 9999
    // the first count gives 10000 and the second changes nothing.
    state = load();
  }
  state->count("dictation_inserted");
  state->count("dictation_inserted");
  EXPECT_EQ(on_disk()["counts"]["dictation_inserted"], 10000);
  // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows for
  // the macro to see.
  EXPECT_THROW(
      {
        try {
          state->count("dictation_spoken");
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "not an app health code: \"dictation_spoken\"");
          throw;
        }
      },
      std::invalid_argument);

  // Eight calls with a site and one without make nine errors, as an error counts even when its
  // site is not kept. f:6 is a sixth site and is left out, the second a:1 still raises its entry
  // although the list is full, and Bad:1 is refused.
  for (const char* site : {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "a:1", "Bad:1"}) state->error(QString(site));
  state->error(std::nullopt);
  EXPECT_EQ(state->crash_sites(),
            (std::vector<std::pair<QString, int>>{{"a:1", 2}, {"b:2", 1}, {"c:3", 1}, {"d:4", 1}, {"e:5", 1}}));
  EXPECT_EQ(on_disk()["counts"]["error"], 9);

  // The caller names the id that was linked; one that is not the current id changes nothing.
  state->mark_linked("0b0e4a53-0000-4000-8000-000000000000");
  EXPECT_FALSE(state->linked());
  state->mark_linked(id);
  EXPECT_TRUE(on_disk()["linked"].get<bool>());

  // Sharing off forgets the id and all that was unsent; a held tag stays alone in the file.
  test::write_bytes(tag_file(), " ABCDEFGH \n");
  state->import_tag();
  state->disable();
  EXPECT_EQ(on_disk(), (Json{{"download_token", "ABCDEFGH"}}));
  state->enable();
  EXPECT_NE(*state->install_id(), id);
  EXPECT_EQ(state->seq(), 0);
  EXPECT_TRUE(state->counts().empty());
}

// A report is a snapshot: sent() subtracts what the body says instead of clearing the tallies, so
// events counted after the body was built are kept.
TEST_F(InstallStateTest, ReportsSubtractOnlyUnderTheirOwnId) {
  auto state = load();
  state->enable();
  for (int i = 0; i < 3; ++i) state->count("dictation_inserted");
  state->error(QString("tour.app_health:120"));
  test::write_bytes(tag_file(), "QRSTUVWX");
  state->import_tag();
  const Json body = *state->ping_body("0.2.11", "22631");
  EXPECT_EQ(on_disk()["seq"], 1) << "the sequence is stored before the report leaves";
  // Both sides are compared as dumped text, so key order matters as well as content. Parsing the
  // literal first only removes its line breaks and indentation.
  EXPECT_EQ(body.dump(), Json::parse(R"({"install_id":")" + state->install_id()->toStdString() +
                                     R"(","seq":1,"app_version":"0.2.11","windows_build":"22631",
      "counts":{"dictation_inserted":3,"error":1},"crash_sites":{"tour.app_health:120":1},"download_token":"QRSTUVWX"})")
                             .dump());
  // 3 + 2 are held and 3 were reported, so 2 remain. The error count and its site fall from 1 to 0
  // and vanish instead of staying as zero entries.
  state->count("dictation_inserted");
  state->count("dictation_inserted");
  state->sent(body);
  EXPECT_EQ(state->counts(), (std::vector<std::pair<QString, int>>{{"dictation_inserted", 2}}));
  EXPECT_TRUE(state->crash_sites().empty());
  EXPECT_EQ(state->download_token(), std::nullopt);
  EXPECT_EQ(state->last_ping(), "2025-12-15T08:42:16+00:00");
  EXPECT_EQ(on_disk()["last_ping"], "2025-12-15T08:42:16+00:00");

  // A report of an id since replaced subtracts nothing.
  const Json old = *state->ping_body("0.2.11", "22631");
  EXPECT_EQ(old["seq"], 2);
  state->disable();
  state->enable();
  state->count("dictation_inserted");
  // The old body reports 2, which would wipe out the new id's 1. The ids differ, so the count
  // stays and last_ping remains empty.
  state->sent(old);
  EXPECT_EQ(state->counts(), (std::vector<std::pair<QString, int>>{{"dictation_inserted", 1}}));
  EXPECT_EQ(state->last_ping(), "");
  // A capped count reported in full goes.
  {
    Json full = on_disk();
    full["counts"]["reader_started"] = 10000;
    store(full.dump());
    state = load();
  }
  EXPECT_EQ(state->counts().back(), (std::pair<QString, int>{"reader_started", 10000}));
  state->count("dictation_inserted");
  EXPECT_EQ(state->counts().front().second, 2);
  state->sent(*state->ping_body("0.2.11", "0"));
  EXPECT_TRUE(state->counts().empty());
  state->disable();
  EXPECT_EQ(state->ping_body("0.2.11", "0"), std::nullopt);
}

// The file is deleted once its text could be read, whether the tag was taken, malformed or not
// needed.
TEST_F(InstallStateTest, TheInstallersTagIsTakenOverOnceAndItsFileDeleted) {
  struct Case {
    QByteArray file;
    std::optional<QString> held_before;
    std::optional<QString> held_after;
    bool file_stays;
  };
  // A digit makes a tag malformed, and a tag already held wins over the file's. The last row's
  // bytes are not valid UTF-8: the import throws and the file stays.
  const std::vector<Case> cases = {
      {"  MNOPQRST \n", std::nullopt, "MNOPQRST", false},
      {"MNOPQRS1", std::nullopt, std::nullopt, false},
      {"MNOPQRST", "ABCDEFGH", "ABCDEFGH", false},
      {"\xff\xfe", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The previous row's install.json may hold a tag, which would win over this row's file.
    QFile::remove(install());
    if (c.held_before) store(R"({"download_token":")" + c.held_before->toStdString() + R"("})");
    test::write_bytes(tag_file(), c.file);
    auto state = load();
    if (c.file_stays) {
      EXPECT_THROW(state->import_tag(), std::runtime_error);
    } else {
      state->import_tag();
    }
    EXPECT_EQ(state->download_token(), c.held_after) << c.file.toStdString();
    EXPECT_EQ(QFileInfo::exists(tag_file()), c.file_stays) << c.file.toStdString();
  }
  QFile::remove(tag_file());
  auto state = load();
  state->import_tag();  // no file: nothing changes
}

// Among these codes only the United States, in either letter case, shares by default. Empty,
// missing, numeric and three-letter codes all mean no sharing.
TEST(AppHealthRules, RegionsTagsAndInstallerNames) {
  struct Region {
    std::optional<QString> code;
    bool share;
  };
  for (const Region& r : std::vector<Region>{{"de", false}, {"US", true}, {"us", true}, {"HU", false}, {"NO", false},
                                             {"ZZ", false}, {"", false}, {std::nullopt, false}, {"001", false},
                                             {"USA", false}}) {
    EXPECT_EQ(default_share(r.code), r.share) << r.code.value_or("nothing").toStdString();
  }
  // The 27 EU members plus Iceland, Liechtenstein and Norway.
  EXPECT_EQ(EU_EEA().size(), 30);
  struct Name {
    QString file;
    std::optional<QString> tag;
  };
  // The tag needs eight capital letters after a three-part version. The number a browser adds to a
  // repeated download is accepted with or without a space, but the name must still end in .exe.
  for (const Name& n : std::vector<Name>{{"VeskSetup-0.2.11-ABCDEFGH.exe", "ABCDEFGH"},
                                         {"VeskSetup-0.2.11-ABCDEFGH (2).exe", "ABCDEFGH"},
                                         {"VeskSetup-0.2.11-ABCDEFGH(12).exe", "ABCDEFGH"},
                                         {"VeskSetup-0.2.11-ABCDEFG1.exe", std::nullopt},
                                         {"VeskSetup-0.2.11-ABCDEFG.exe", std::nullopt},
                                         {"VeskSetup-0.2-ABCDEFGH.exe", std::nullopt},
                                         {"VeskSetup-0.2.11-ABCDEFGH.exe.part", std::nullopt},
                                         {"VeskSetup-0.2.11-abcdefgh.exe", std::nullopt}}) {
    EXPECT_EQ(tag_from_installer_name(n.file), n.tag) << n.file.toStdString();
  }
}

TEST(AppHealthRules, TheSystemsRegionAndBuild) {
  struct Case {
    sim::SimSystemInfo::Values values;
    std::optional<QString> region;
    QString build;
  };
  sim::SimSystemInfo::Values us;
  sim::SimSystemInfo::Values lower = us;
  lower.region = "gb";
  lower.build = "22631.4460";
  sim::SimSystemInfo::Values numeric = us;
  numeric.region = "244";
  numeric.build = "";
  sim::SimSystemInfo::Values failed = us;
  failed.geo_answer = 0;
  sim::SimSystemInfo::Values missing = us;
  missing.geo_function = false;
  // A lower-case region is raised to capitals, while the numeric 244 gives none. The build must be
  // a plain number: 22631.4460 and the empty text both become 0. A failing or absent region
  // function leaves the build untouched.
  for (const Case& c : std::vector<Case>{{us, "US", "22631"}, {lower, "GB", "0"}, {numeric, std::nullopt, "0"},
                                         {failed, std::nullopt, "22631"}, {missing, std::nullopt, "22631"}}) {
    sim::install_system_info(c.values);
    EXPECT_EQ(windows_region(), c.region);
    EXPECT_EQ(windows_build(), c.build);
  }
  // The simulated system is installed globally, so it is taken out here, which also tests the
  // answers when none is installed.
  os::install<os::SystemInfo>(nullptr);
  EXPECT_EQ(windows_region(), std::nullopt);
  EXPECT_EQ(windows_build(), "0");
}

TEST(AppHealthRules, CrashSiteIsTheInnermostOwnFrame) {
  const QString own = QString::fromUtf8(build::SOURCE_DIR) + "/src/";
  const auto frame = [](const QString& file, int line) {
    crash_log::Frame f;
    f.file = file;
    f.line = line;
    return f;
  };
  struct Case {
    crash_log::Stack stack;
    std::optional<QString> site;
  };
  // Own code is recognised under the absolute source folder and by a relative ../../src/ path, yet
  // /elsewhere/src/ is foreign. A capital in the name or a six-digit line yields no site.
  const std::vector<Case> cases = {
      {{frame(own + "app/app.cpp", 300), frame(own + "tour/app_health.cpp", 120), frame("/usr/include/c++/12/bits/vector.tcc", 40)},
       "tour.app_health:120"},
      {{frame("../../src/reader/ui/picker.h", 7), frame("libQt6Core.so.6", 0)}, "reader.ui.picker:7"},
      {{frame(own + "core/json.cpp", 10), frame("/elsewhere/src/other.cpp", 5)}, "core.json:10"},
      {{frame(own + "tour/Tour.cpp", 10)}, std::nullopt},
      {{frame(own + "tour/app_health.cpp", 123456)}, std::nullopt},
      {{frame(own + "README.md", 3), frame("main.cpp", 4)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(crash_site(c.stack), c.site);
  // A real failure of this program's own code names where it was thrown.
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    const std::optional<QString> site = crash_site(crash_log::stack_of(std::current_exception()));
    EXPECT_FALSE(site.has_value()) << "tests are not the program's own source";
  }
}

// Events of one reading share a generation number. Generation 1 passes through reading twice and
// starts once; generation 2 reports error twice and fails once, and its visual flag adds the
// fallback code once.
TEST(ReaderTallyCodes, AReadingStartsAndFailsAtMostOnce) {
  ReaderTally tally;
  QStringList all;
  for (const auto& [phase, generation, visual] : std::vector<std::tuple<QString, qint64, bool>>{
           {"selecting", 1, false}, {"buffering", 1, false}, {"reading", 1, false}, {"paused", 1, false},
           {"reading", 1, false}, {"success", 1, false}, {"buffering", 2, true}, {"error", 2, true}, {"error", 2, true}})
    all << tally.codes(phase, generation, visual);
  EXPECT_EQ(all, (QStringList{"reader_started", "reader_started", "reader_vision_fallback", "reader_failed"}));
  // Only the last twenty generations are remembered.
  for (qint64 g = 100; g < 121; ++g) tally.codes("reading", g, false);
  // 100 to 120 are 21 generations, one more than is remembered, so 100 was forgotten and counts as
  // new. Recording it again pushes out 101, not 120.
  EXPECT_EQ(tally.codes("reading", 100, false), QStringList{"reader_started"});
  EXPECT_TRUE(tally.codes("reading", 120, false).isEmpty());
}

}  // namespace
}  // namespace vesk::tour::health
