// The Screen reader page's voice chooser: the stored choice and sample language, the keyboard's
// language on the first item and in every request, one active card, disabled previews, reduced
// motion, the plain labels, and pictures collapsed and expanded.
#include "reader/ui/voice_picker.h"

#include "reader/reader_voices.h"
#include "records/languages.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/render.h"
#include "surfaces/surface_desktop.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace ui = vesk::reader::ui;
namespace languages = vesk::records::languages;
using ui::VoicePicker;

namespace {

// Draws the widget into an image with twice its pixels and a device pixel ratio of 2, so layout
// stays in logical units while the picture is sharp. Polishing and adjusting come first because
// the image takes its size from the widget.
QImage picture(QWidget& w) {
  w.ensurePolished();
  w.adjustSize();
  QImage image(w.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2.0);
  image.fill(QColor(0x23, 0x29, 0x31));  // the window's slate
  // DrawChildren without DrawWindowBackground leaves the picker's own background out, so the slate
  // filled in above shows behind the cards.
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Names of the cards not hidden, in the picker's card order. It asks isHidden and not isVisible
// because isVisible is false for every child of a window that has not been shown, and several
// tests never show the picker.
std::vector<QString> shown(const VoicePicker& picker) {
  std::vector<QString> out;
  for (const auto& [name, card] : picker.cards) {
    if (!card->isHidden()) out.push_back(name);
  }
  return out;
}

// Every signal of the picker in the order it came.
struct Log {
  // The lambdas capture this and have no context object to disconnect them, so a Log must stay at
  // its address, uncopied, and the picker must not emit once the Log is gone.
  explicit Log(VoicePicker& picker) {
    QObject::connect(&picker, &VoicePicker::voice_selected, [this](const QString& v) { events.push_back("selected " + v); });
    QObject::connect(&picker, &VoicePicker::preview_requested,
                     [this](const QString& v, const QString& l) { events.push_back("preview " + v + " " + l); });
    QObject::connect(&picker, &VoicePicker::preview_language_changed,
                     [this](const QString& l) { events.push_back("language " + l); });
  }
  std::vector<QString> events;
};

}  // namespace

TEST(VoicePicker, BuildsFromTheStoredChoiceWithoutEmitting) {
  struct Case {
    QString voice;
    QString language;
    QString chosen;
    QString combo_data;
  };
  // An unknown voice falls back to Kore and an unknown tag such as xx-YY to auto, while the bare
  // he is widened to the listed tag he-IL.
  for (const Case& c : {Case{"Nobody", "auto", "Kore", "auto"}, Case{"Puck", "he", "Puck", "he-IL"},
                        Case{"Kore", "xx-YY", "Kore", "auto"}, Case{"Kore", "", "Kore", "auto"}}) {
    // The keyboard language is passed in as a function, so the result does not depend on the
    // layout of the machine running the test.
    VoicePicker picker(c.voice, c.language, [] { return QString("en-US"); });
    EXPECT_EQ(picker.selected_voice(), c.chosen);
    EXPECT_EQ(shown(picker), std::vector<QString>{c.chosen}) << "collapsed: only the chosen card";
    EXPECT_EQ(picker.combo->currentData().toString(), c.combo_data) << c.language.toStdString();
    EXPECT_EQ(picker.preview_language(), c.combo_data);
    EXPECT_TRUE(picker.card(c.chosen)->property("chosen").toBool());
    EXPECT_FALSE(picker.card(c.chosen)->dot->isHidden());
  }
  VoicePicker picker;
  // This has to be an ASSERT: the loop below uses one index for both lists and would read past the
  // end of the shorter one.
  ASSERT_EQ(picker.cards.size(), vesk::reader::VOICE_OPTIONS.size());
  for (std::size_t i = 0; i < picker.cards.size(); ++i) {
    const auto& option = vesk::reader::VOICE_OPTIONS[i];

    EXPECT_EQ(picker.cards[i].first, option.name);
    ui::VoiceCard* card = picker.cards[i].second;
    EXPECT_EQ(card->accessibleName(), option.name + ", " + option.descriptor + " reader voice");
    EXPECT_EQ(card->objectName(), "readerVoiceCard");
    EXPECT_EQ(card->focusPolicy(), Qt::StrongFocus);
    // Plain text format makes a label show markup characters as they are instead of interpreting
    // them.
    EXPECT_EQ(card->name_label->textFormat(), Qt::PlainText);
    EXPECT_EQ(card->tone_label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(card->name_label->openExternalLinks());
    // The chosen look hangs on a dynamic property: the style sheet selector compares it as text,
    // so the boolean property has to be true for the rule to match.
    EXPECT_TRUE(card->styleSheet().contains("[chosen=\"true\"]"));
    EXPECT_EQ(card->dot->size(), QSize(14, 14));
  }
  EXPECT_EQ(picker.caption->text(), "Hear samples in");
  EXPECT_EQ(picker.caption->textFormat(), Qt::PlainText);
  EXPECT_EQ(picker.combo->accessibleName(), "Voice sample language");
  EXPECT_EQ(picker.combo->minimumWidth(), 260);
  // One more than the list of languages, for the keyboard item at index 0.
  EXPECT_EQ(picker.combo->count(), static_cast<int>(languages::choices().size()) + 1);
  EXPECT_EQ(picker.expand_button->objectName(), "quiet");
  EXPECT_EQ(picker.expand_button->accessibleName(), "Show all reader voices");
  // A dot on its own starts at 15 by 15, while those in the cards above measure 14 by 14, so the
  // card sets a size of its own.
  EXPECT_EQ(ui::GlowDot().size(), QSize(15, 15));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own and access to desk,
// through which they switch the keyboard layout.
class KeyboardPicker : public vesk::test::SurfaceDesktopTest {};

TEST_F(KeyboardPicker, TheKeyboardsLanguageNamesTheFirstItemAndResolvesEveryRequest) {
  // The layout is set before the picker is built because the picker already names the keyboard
  // language when its constructor returns.
  desk->set_own_layout(0x04390439);  // Hindi
  VoicePicker picker;                // the keyboard of the program's own thread
  Log log(picker);
  const QString hindi = languages::display_name("hi-IN");
  EXPECT_EQ(picker.combo->itemText(0), "Your keyboard language — " + hindi);
  EXPECT_EQ(picker.card("Kore")->preview_button->accessibleName(), "Preview Kore in Hindi");
  EXPECT_EQ(picker.resolved_language(), "hi-IN");
  picker.card("Kore")->preview_button->click();
  EXPECT_EQ(log.events, (std::vector<QString>{"preview Kore hi-IN"})) << "Kore was already chosen";

  // French chosen in the combo: requests and buttons follow it, the first item still names the keyboard.
  log.events.clear();
  // findData looks the item up by its tag, so the test does not depend on where French stands in
  // the list. The change of index must give exactly one language signal and no preview.
  picker.combo->setCurrentIndex(picker.combo->findData("fr-FR"));
  EXPECT_EQ(log.events, (std::vector<QString>{"language fr-FR"}));
  picker.toggle_expanded();
  for (const auto& [name, card] : picker.cards) {
    EXPECT_EQ(card->preview_button->accessibleName(), "Preview " + name + " in French") << name.toStdString();
  }
  EXPECT_EQ(picker.combo->itemText(0), "Your keyboard language — " + hindi);
  log.events.clear();
  picker.card("Puck")->preview_button->click();
  EXPECT_EQ(log.events, (std::vector<QString>{"selected Puck", "preview Puck fr-FR"})) << "chosen, then previewed";

  // Back on the keyboard item, a layout switched while the window was hidden shows on the next show.
  picker.combo->setCurrentIndex(0);
  picker.show();
  picker.hide();
  desk->set_own_layout(0x040C040C);  // French (France)
  // Still Hindi at this point: a hidden picker does not follow the layout. The show below is what
  // makes it read the keyboard again and rename both the first item and the buttons.
  EXPECT_EQ(picker.card("Puck")->preview_button->accessibleName(), "Preview Puck in Hindi");
  picker.show();
  EXPECT_EQ(picker.combo->itemText(0), "Your keyboard language — " + languages::display_name("fr-FR"));
  EXPECT_EQ(picker.card("Puck")->preview_button->accessibleName(), "Preview Puck in French");
}

TEST(VoicePicker, AFailingOrUnknownKeyboardResolvesToUsEnglish) {
  // Three ways a keyboard source can fail: it throws, it names a tag that is not in the list, or
  // it returns a null string. All must end in en-US, and the exception must not leave the
  // constructor.
  for (const auto& source : std::vector<VoicePicker::KeyboardLanguage>{
           [] () -> QString { throw std::runtime_error("no layout"); }, [] { return QString("xx"); }, [] { return QString(); }}) {
    VoicePicker picker("Kore", "auto", source);
    EXPECT_EQ(picker.resolved_language(), "en-US");
    EXPECT_EQ(picker.combo->itemText(0), "Your keyboard language — " + languages::display_name("en-US"));
  }
  // The source throws here too, which shows that the fallback replaces only the keyboard's answer
  // and never a language picked from the list.
  VoicePicker chosen("Kore", "de-DE", [] () -> QString { throw std::runtime_error("no layout"); });
  EXPECT_EQ(chosen.resolved_language(), "de-DE") << "a chosen tag stands as it is";
}

TEST(VoicePicker, CardsChooseByPressAndKeyButNotTwice) {
  VoicePicker picker("Kore", "auto", [] { return QString("en-US"); });
  picker.toggle_expanded();
  EXPECT_EQ(picker.expand_button->text(), "Show fewer");
  EXPECT_EQ(shown(picker).size(), picker.cards.size());
  Log log(picker);
  QTest::mouseClick(picker.card("Kore"), Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_TRUE(log.events.empty()) << "the chosen card again";
  QTest::mouseClick(picker.card("Puck"), Qt::RightButton, {}, QPoint(4, 4));
  EXPECT_TRUE(log.events.empty()) << "only the left button chooses";
  QTest::mouseClick(picker.card("Puck"), Qt::LeftButton, {}, QPoint(4, 4));
  // Puck is chosen on entering the loop, so each key moves the choice to Charon and back. Three
  // keys give six events, seven with the left click on Puck before them; the letter A afterwards
  // adds none.
  for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(picker.card("Charon"), static_cast<Qt::Key>(key));
    QTest::keyClick(picker.card("Puck"), static_cast<Qt::Key>(key));
  }
  QTest::keyClick(picker.card("Fenrir"), Qt::Key_A);
  EXPECT_EQ(log.events, (std::vector<QString>{"selected Puck", "selected Charon", "selected Puck", "selected Charon",
                                              "selected Puck", "selected Charon", "selected Puck"}));
  EXPECT_TRUE(picker.card("Puck")->property("chosen").toBool());
  EXPECT_FALSE(picker.card("Charon")->property("chosen").toBool());
  EXPECT_TRUE(picker.card("Charon")->dot->isHidden());
  // A name without a card is ignored and the current choice stays, unlike in the constructor,
  // where it falls back to Kore.
  picker.set_selected("Nobody");
  EXPECT_EQ(picker.selected_voice(), "Puck");
  // Collapsing keeps the card chosen now, Puck, and not Kore, which the picker was built with.
  picker.toggle_expanded();
  EXPECT_EQ(shown(picker), std::vector<QString>{"Puck"});
  EXPECT_EQ(picker.expand_button->text(), "Show all voices");
}

TEST(VoicePicker, OneCardShowsThePreviewAtATime) {
  VoicePicker picker("Kore", "auto", [] { return QString("en-US"); });
  picker.toggle_expanded();
  // The picker has to be shown here: isVisible needs a visible window, and the pulse timer runs
  // only while the picker is on show.
  picker.show();
  ui::VoiceCard* puck = picker.card("Puck");
  ui::VoiceCard* kore = picker.card("Kore");
  picker.set_preview_state("Puck", "en-US", "loading");
  EXPECT_EQ(puck->state, "loading");
  EXPECT_TRUE(puck->preview_button->isHidden());
  EXPECT_TRUE(puck->pulse->isVisible());
  EXPECT_EQ(puck->pulse->mode, "loading");
  EXPECT_EQ(puck->pulse->accessibleName(), "Puck sample loading");
  EXPECT_TRUE(puck->pulse->timer.isActive());
  // The pulse takes the place of the hidden preview button at the same size, so the card's layout
  // does not jump when they swap.
  EXPECT_EQ(puck->pulse->size(), puck->preview_button->sizeHint());
  // Ticking by hand keeps real time out of the result. Five ticks from 0 reach 0.08, which is
  // 0.016 a tick; the tolerance covers the rounding of repeated addition.
  for (int i = 0; i < 5; ++i) puck->pulse->pulse_tick();
  EXPECT_NEAR(puck->pulse->phase, 0.08, 1e-9);

  // Giving Kore a state is enough to put Puck back to idle; the caller does not have to reset the
  // previous card first.
  picker.set_preview_state("Kore", "en-US", "playing");
  EXPECT_EQ(puck->state, "idle");
  EXPECT_FALSE(puck->preview_button->isHidden());
  EXPECT_FALSE(puck->pulse->timer.isActive()) << "the idle card keeps no timer";
  EXPECT_EQ(kore->pulse->mode, "playing");
  EXPECT_EQ(kore->pulse->accessibleName(), "Kore sample playing");
  EXPECT_TRUE(kore->pulse->timer.isActive());
  // Each card has a pulse with its own phase, so Kore starts at 0 and does not go on from Puck's
  // 0.08.
  EXPECT_DOUBLE_EQ(kore->pulse->phase, 0.0);
  EXPECT_TRUE(vesk::test::save_render(picture(picker), "voice chooser expanded, Kore playing"));

  // Hiding only pauses the pulse: the card keeps its playing state, and the next show starts the
  // timer again without another set_preview_state.
  picker.hide();
  EXPECT_FALSE(kore->pulse->timer.isActive()) << "hidden, the pulse stops";
  picker.show();
  EXPECT_TRUE(kore->pulse->timer.isActive());
  // This form leaves out the language. No card is called Nobody, so none is spared and all of
  // them, Kore included, go idle.
  picker.set_preview_state("Nobody", "idle");
  for (const auto& [name, card] : picker.cards) EXPECT_EQ(card->state, "idle") << name.toStdString();
  EXPECT_FALSE(kore->pulse->timer.isActive());
}

TEST(VoicePicker, DisabledPreviewsStillLetACardBeChosen) {
  VoicePicker picker("Kore", "auto", [] { return QString("en-US"); });
  picker.toggle_expanded();
  picker.show();
  Log log(picker);
  picker.set_preview_enabled(false);
  for (const auto& [name, card] : picker.cards) EXPECT_FALSE(card->preview_button->isEnabled());
  // The log must stay empty on two counts: the disabled button requests no preview, and the press
  // on it does not choose the card it belongs to.
  QTest::mouseClick(picker.card("Puck")->preview_button, Qt::LeftButton);
  EXPECT_TRUE(log.events.empty());
  QTest::mouseClick(picker.card("Puck"), Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_EQ(log.events, std::vector<QString>{"selected Puck"});
  picker.set_preview_enabled(true);
  EXPECT_TRUE(picker.card("Puck")->preview_button->isEnabled());
}

TEST(VoicePicker, UnderReducedMotionTheBarsStandStill) {
  // The last argument answers whether reduced motion is on; here it says yes regardless of the
  // system's setting.
  VoicePicker picker("Kore", "auto", [] { return QString("en-US"); }, nullptr, [] { return true; });
  picker.show();
  picker.set_preview_state("Kore", "loading");
  ui::PreviewPulse* pulse = picker.card("Kore")->pulse;
  EXPECT_TRUE(pulse->isVisible());
  EXPECT_FALSE(pulse->timer.isActive());
  // Going from loading to playing is a second place where the timer could start, so it is checked
  // again.
  picker.set_preview_state("Kore", "playing");
  EXPECT_FALSE(pulse->timer.isActive());
  const QImage before = pulse->grab().toImage();
  // With the timer off the phase would not move anyway. Changing it by hand and comparing two
  // grabs shows that the painting itself ignores the phase.
  pulse->phase = 3.7;
  EXPECT_EQ(pulse->grab().toImage(), before) << "the five heights stay fixed";
}

TEST(VoicePicker, Pictures) {
  VoicePicker picker("Puck", "auto", [] { return QString("hi-IN"); });
  picker.resize(640, 10);
  picker.show();
  EXPECT_TRUE(vesk::test::save_render(picture(picker), "voice chooser collapsed"));
  picker.toggle_expanded();
  // Puck is the chosen card and Charon the loading one, so a single picture shows both looks on
  // separate cards.
  picker.set_preview_state("Charon", "loading");
  picker.set_preview_enabled(true);
  EXPECT_TRUE(vesk::test::save_render(picture(picker), "voice chooser expanded, Charon loading"));
}
