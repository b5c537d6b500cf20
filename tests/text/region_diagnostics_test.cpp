// What the UI Automation region logs while it confirms a paste: the trace detail, the soft shadow
// verdict and the late watch. Log lines only, content-free; they never change what the region does.
#include "region_fixture.h"

#include "core/log.h"
#include "platform/hotkeys.h"
#include "platform/sim/messages.h"
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <thread>

namespace le = vesk::live_edit;
using vesk::sim::PasteMode;

namespace vesk::test {
namespace {

class RegionDiagnosticsTest : public RegionTest {
 public:
  // Opens a region on "Hi", pastes `passage` and lets the field show `rendered` right away (the
  // editor's own rendering), then runs the confirmation to its end.
  std::shared_ptr<le::AccessibleRegion> paste_rendered(const QString& passage, const std::u16string& rendered) {
    add_field(u"Hi");
    set_paste_mode(PasteMode::Ignore);
    auto region = open_region();
    region->update(passage);
    const int n = static_cast<int>(rendered.size());
    set_field(rendered, {n, n});
    scheduler->advance(2.6);
    return region;
  }
};

TEST_F(RegionDiagnosticsTest, TraceDetailTellsWhatWasSeenAroundThePaste) {
  // The shortcut listener's sighting of the injected V, at the moment the paste goes out.
  bool listener_hears = true;
  desk->on_send_input([this, &listener_hears](const std::vector<os::Input>& inputs) {
    if (!listener_hears) return;
    for (const auto& input : inputs)
      if (input.u.ki.wVk == 86 && (input.u.ki.dwFlags & os::KEYEVENTF_KEYUP) == 0)
        platform::note_key(86, true, clock->monotonic());
  });
  add_field(u"Hello");
  set_paste_mode(PasteMode::Ignore);
  auto region = open_region();
  region->update("words");
  scheduler->advance(0.1);
  editors->type(u"!");  // the owner types while it confirms
  clipboard->copy_text(u"copied meanwhile");
  scheduler->advance(2.5);
  ASSERT_TRUE(region->invalid_reason.has_value());
  const QString reason = *region->invalid_reason;
  EXPECT_TRUE(reason.contains(" fg=True focus=True clip=True clip_open=- clip_now=replaced changed=0.1"))
      << reason.toStdString();
  EXPECT_TRUE(reason.contains(" injected_v=seen fresh_focus=same")) << reason.toStdString();

  // Nobody saw the V; the focus cannot be resolved anew.
  add_field(u"Hello");
  set_paste_mode(PasteMode::Ignore);
  listener_hears = false;
  desk->clear_rules();
  auto second = open_region();
  second->update("words");
  desk->fail("CompareElements", os::E_FAIL);
  scheduler->advance(2.6);
  desk->clear_rules();
  const QString other = *second->invalid_reason;
  EXPECT_TRUE(other.contains(" clip_now=ours changed=never injected_v=unseen fresh_focus=unknown")) << other.toStdString();
}

TEST_F(RegionDiagnosticsTest, SoftShadowNotesWordsThatLandedOnOtherLines) {
  // A line break rendered as a space: not confirmed, but the words are all there.
  auto region = paste_rendered("one\ntwo", u"Hi one two");
  ASSERT_TRUE(region->error.has_value());
  EXPECT_EQ(region->soft_checks, static_cast<int>(region->attempts));
  ASSERT_TRUE(region->soft_after.has_value());
  EXPECT_NEAR(*region->soft_after, 0.105, 1e-6);
  EXPECT_EQ(region->soft_layout, QString("differs"));
  const QString reason = *region->invalid_reason;
  EXPECT_TRUE(reason.contains(" soft=landed layout=differs soft_after=0.1")) << reason.toStdString();
  EXPECT_TRUE(logged("soft: would=landed layout=differs after=0.1"));
  EXPECT_TRUE(log_line("soft: would=landed").endsWith(" reason=tokens"));

  // Eligible for only the last two readings.
  lines.clear();
  add_field(u"Hi");
  set_paste_mode(PasteMode::Ignore);
  auto late = open_region();
  late->update("one\ntwo");
  scheduler->advance(2.47);
  set_field(u"Hi one two", {10, 10});
  scheduler->advance(0.2);
  EXPECT_TRUE(late->invalid_reason->contains(" soft=eligible soft_checks=2 ")) << late->invalid_reason->toStdString();
  EXPECT_FALSE(logged("soft: would=landed"));

  // A caret that is not collapsed is never eligible.
  add_field(u"Hi");
  set_paste_mode(PasteMode::Ignore);
  auto selected = open_region();
  selected->update("one\ntwo");
  set_field(u"Hi one two", {3, 10});
  scheduler->advance(2.6);
  EXPECT_TRUE(selected->invalid_reason->contains(" soft=no ")) << selected->invalid_reason->toStdString();
}

TEST_F(RegionDiagnosticsTest, LateWatchLogsWhatBecameOfTheWords) {
  struct Case {
    const char* name;
    PasteMode mode;
    std::function<void(RegionDiagnosticsTest&)> after_failure;  // run 0.9 s after the failure
    const char* line;
  };
  const std::vector<Case> cases{
      {"landed late", PasteMode::Late, [](RegionDiagnosticsTest& t) { t.editors->deliver_late(); },
       "paste landed late: 1.0s after the failure owner_pasted=False"},
      {"owner pasted", PasteMode::Ignore,
       [](RegionDiagnosticsTest& t) {
         platform::note_key(86, false, t.clock->monotonic());
         t.set_paste_mode(PasteMode::Normal);  // the owner's own paste lands
         t.editors->paste();
       },
       "paste landed late: 1.0s after the failure owner_pasted=True"},
      {"field unreadable", PasteMode::Ignore, [](RegionDiagnosticsTest& t) { t.desk->remove_element(t.field); },
       "paste watch: field unreadable after 1.0s"},
      {"never, field changed", PasteMode::Ignore, [](RegionDiagnosticsTest& t) { t.editors->type(u"?"); },
       "paste never landed: watched 8s, field changed"},
      {"never, field unchanged", PasteMode::Ignore, [](RegionDiagnosticsTest&) {},
       "paste never landed: watched 8s, field unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    add_field(u"Hello");
    set_paste_mode(c.mode);
    auto region = open_region();
    region->update("words");
    scheduler->advance(2.5 + 0.035);
    ASSERT_EQ(region->error, QString("The editor did not confirm the live update"));
    scheduler->advance(0.9);
    c.after_failure(*this);
    scheduler->advance(10);
    const QStringList watch = log_lines().filter("paste ");
    EXPECT_EQ(watch.filter("paste landed late").size() + watch.filter("paste never landed").size() +
                  watch.filter("paste watch:").size(),
              1);
    EXPECT_TRUE(logged(c.line)) << log_lines().join("\n").toStdString();
    EXPECT_EQ(scheduler->waiting(), 0u);  // the watch stopped
    // The dictation had already failed: the watch changes nothing.
    EXPECT_EQ(region->error, QString("The editor did not confirm the live update"));
  }
}

TEST_F(RegionDiagnosticsTest, TheShortcutListenerHearsThePastesAndTheOwnersV) {
  // Time on the same scale as the listener's sightings, a little behind it.
  clock->set(SystemClock::shared()->monotonic() - 10.0);
  auto layer = sim::install_messages(desk);
  auto hotkeys = std::make_unique<platform::Hotkeys>(QCoreApplication::instance(), SystemClock::shared(), false);
  ASSERT_TRUE(hotkeys->listening());
  auto heard_since = [](bool injected, double since) {
    for (int i = 0; i < 200; ++i) {
      const auto at = platform::key_seen_at(86, injected);
      if (at && *at >= since) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  add_field(u"Hello");
  set_paste_mode(PasteMode::Ignore);
  auto region = open_region();
  const double real_start = SystemClock::shared()->monotonic();
  region->update("words");
  ASSERT_TRUE(heard_since(true, real_start));
  scheduler->advance(2.6);
  EXPECT_TRUE(region->invalid_reason->contains(" injected_v=seen ")) << region->invalid_reason->toStdString();

  // The owner presses Ctrl+V on the keyboard after the failure.
  const double owner_start = SystemClock::shared()->monotonic();
  layer->inject_key(sim::key(162, true));
  layer->inject_key(sim::key(86, true));
  layer->inject_key(sim::key(86, false));
  layer->inject_key(sim::key(162, false));
  ASSERT_TRUE(heard_since(false, owner_start));
  set_paste_mode(PasteMode::Normal);
  editors->paste();
  scheduler->advance(0.3);
  EXPECT_TRUE(logged("paste landed late: ")) << log_lines().join("\n").toStdString();
  EXPECT_TRUE(log_line("paste landed late: ").endsWith(" owner_pasted=True"));
  hotkeys->close();
}

TEST_F(RegionDiagnosticsTest, NoFieldTextEverReachesTheLogFile) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/vesk.log";
  log::open(path);
  const std::u16string secret = u"Zebracorn ledger";
  {
    add_field(secret + u" draft");
    auto region = open_region();
    region->update("Quokka passphrase");
    scheduler->advance(1.0);
  }
  {
    add_field(secret + u"\nsecond", {{0, 9}});
    set_paste_mode(PasteMode::Ignore);
    auto region = open_region();
    region->update("Quokka passphrase");
    scheduler->advance(11.0);
  }
  {
    add_field(secret, {}, [](sim::ElementSpec& e) { e.is_password = true; });
    EXPECT_THROW(open_region(), le::RegionRefused);
    add_field(secret, {{0, 3}, {4, 6}});
    EXPECT_THROW(open_region(), le::RegionRefused);
  }
  {
    auto region = paste_rendered("Quokka\npassphrase", u"Hi Quokka passphrase");
    EXPECT_TRUE(region->error.has_value());
  }
  log::close();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString logged_text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(logged_text.contains("paste never landed"));
  EXPECT_TRUE(logged_text.contains("field: refused"));
  for (const char* word : {"Zebracorn", "ledger", "draft", "Quokka", "passphrase", "second"})
    EXPECT_FALSE(logged_text.contains(word)) << word;
}

}  // namespace
}  // namespace vesk::test
