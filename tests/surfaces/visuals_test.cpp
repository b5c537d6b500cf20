// The ribbon's pure text rules: titles, the subtitle with its running time, reading direction, the
// transcript's rich text, and the voice-driven notch numbers.
#include "surfaces/visuals.h"

#include "surfaces/theme.h"

#include <QTextDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace visuals = vesk::surfaces::visuals;
namespace theme = vesk::surfaces::theme;

TEST(Visuals, TitlesAndTheWaitingLine) {
  EXPECT_EQ(visuals::LABELS.size(), 6);
  EXPECT_EQ(visuals::LABELS.value("recording"), "Listening");
  EXPECT_EQ(visuals::LABELS.value("inserting"), "Placing");
  EXPECT_EQ(visuals::LABELS.value("error"), "Stopped");
  EXPECT_EQ(visuals::WAITING.value("en-US"), "Listening… your words will appear when you finish");
  EXPECT_EQ(visuals::WAITING.value("he-IL"), "מקשיב… המילים יופיעו כשתסיים");
  // The transcript test below spells its expected colours with theme::TEXT and theme::MUTED, so it
  // relies on these two equalities.
  EXPECT_EQ(visuals::CONFIRMED, theme::TEXT);
  EXPECT_EQ(visuals::INTERIM, theme::MUTED);
}

TEST(Visuals, SubtitleShowsTheRunningTimeOnlyWhileRecording) {
  // The separator ends by opening a left-to-right isolate (U+2066), and pop closes it (U+2069).
  // Without the pair, the digits and colon of the time could be reordered next to a Hebrew name.
  const QString sep = QStringLiteral("  \u00B7  \u2066");
  const QString pop = QStringLiteral("\u2069");
  const struct {
    const char* language;
    const char* phase;
    double elapsed;
    QString expected;
  } cases[] = {
      {"en-US", "recording", 0, "English" + sep + "0:00" + pop},
      {"en-US", "recording", 12.7, "English" + sep + "0:12" + pop},
      {"en-US", "recording", 61.9, "English" + sep + "1:01" + pop},
      {"en-US", "recording", 599, "English" + sep + "9:59" + pop},
      {"en-US", "recording", 3600, "English" + sep + "60:00" + pop},
      {"en-US", "recording", -4, "English" + sep + "0:00" + pop},
      {"en-US", "idle", 599, "English"},
      {"en-US", "transcribing", 10, "English"},
      {"xx-YY", "success", 10, "Unknown"},
  };
  // Fractions of a second are cut, not rounded: 61.9 gives 1:01. Minutes run on past the hour, so
  // 3600 gives 60:00, and a negative time shows as 0:00. Outside recording the name stands alone,
  // and a language code without a name reads "Unknown".
  for (const auto& c : cases) {
    EXPECT_EQ(visuals::subtitle_text(c.language, c.phase, c.elapsed), c.expected) << c.language << c.elapsed;
  }
  // A right-to-left name keeps name, dot, time in that order: the time sits in its own isolate.
  const QString hebrew = visuals::subtitle_text("he-IL", "recording", 75);
  EXPECT_TRUE(hebrew.endsWith(sep + "1:15" + pop));
  EXPECT_EQ(visuals::base_direction(hebrew), "rtl");
}

// One right-to-left letter anywhere decides the direction, even after Latin words, so this is not
// a first-strong-letter rule. Digits and punctuation decide nothing and leave the choice to the
// fallback. The letters outside the BMP are surrogate pairs in a QString, so a walk over single
// QChars would miss them.
TEST(Visuals, BaseDirectionWalksCodePoints) {
  const struct {
    QString text;
    const char* fallback;
    const char* expected;
  } cases[] = {
      {"Send the report to Dana", "ltr", "ltr"},
      {"Send it to שלום today", "ltr", "rtl"},
      {"مرحبا بالعالم", "ltr", "rtl"},
      {"12-34 (5)", "rtl", "rtl"},
      {"12-34 (5)", "ltr", "ltr"},
      {"Hello there", "rtl", "ltr"},
      {"", "rtl", "rtl"},
      {QStringLiteral("42 \U00010900"), "ltr", "rtl"},  // a right-to-left letter outside the BMP
      {QStringLiteral("42 \U0001E900"), "ltr", "rtl"},
      {QStringLiteral("\U0001D400 1"), "rtl", "ltr"},   // a left-to-right letter outside the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visuals::base_direction(c.text, c.fallback), c.expected) << c.text.toStdString();
  }
  // With no second argument the fallback is left-to-right.
  EXPECT_EQ(visuals::base_direction("...."), "ltr");
}

namespace {

// Builds an expected paragraph. The content goes in as given, so callers pass text that is already
// escaped. The multi-argument arg() replaces all markers in one pass, so a percent sign in the
// content is not expanded again.
QString p(const char* dir, const QString& content) {
  return QStringLiteral("<p dir=\"%1\" style=\"text-align:%2;margin:0 0 6px 0\">%3</p>")
      .arg(dir, QString(dir) == "rtl" ? "right" : "left", content);
}
QString span(const QString& color, const QString& text) {
  return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(color, text);
}

}  // namespace

TEST(Visuals, TranscriptParagraphsRunsAndEscapes) {
  const QString C = theme::TEXT, I = theme::MUTED;
  // Both parts are trimmed and joined by one space, which belongs to the confirmed span. With no
  // interim text, as in the next case, that space is not added.
  EXPECT_EQ(visuals::transcript_html(QString("Hello"), "  world  "), p("ltr", span(C, "Hello ") + span(I, "world")));
  EXPECT_EQ(visuals::transcript_html(QString("Hello  "), ""), p("ltr", span(C, "Hello")));
  EXPECT_EQ(visuals::transcript_html(std::nullopt, " so "), p("ltr", span(I, "so")));
  // Text of white space alone gives an empty string, not an empty paragraph, so a caller can tell
  // that there is nothing to show.
  EXPECT_EQ(visuals::transcript_html(QString(" \n\t "), ""), "");
  EXPECT_EQ(visuals::transcript_html(std::nullopt, "   "), "");
  // Two line feeds make an empty paragraph that keeps its height.
  EXPECT_EQ(visuals::transcript_html(QString("One.\n\nTwo."), ""),
            p("ltr", span(C, "One.")) + p("ltr", "&#8203;") + p("ltr", span(C, "Two.")));
  // The interim continues the last confirmed paragraph, in its own direction.
  EXPECT_EQ(visuals::transcript_html(QString("First line\nשלום"), "עולם"),
            p("ltr", span(C, "First line")) + p("rtl", span(C, "שלום ") + span(I, "עולם")));
  // A paragraph without letters follows the fallback.
  EXPECT_EQ(visuals::transcript_html(QString("12:30"), "", "rtl"), p("rtl", span(C, "12:30")));
  // Markup and quotes are text.
  const QString html = visuals::transcript_html(QString("<b>Tom & \"Jerry\"</b>"), "it's <i>");
  EXPECT_EQ(html, p("ltr", span(C, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; ") + span(I, "it&#x27;s &lt;i&gt;")));
  // Reading the markup back through Qt's own HTML parser checks that the escapes mean the original
  // characters to the class that displays them.
  QTextDocument doc;
  doc.setHtml(html);
  EXPECT_EQ(doc.toPlainText(), "<b>Tom & \"Jerry\"</b> it's <i>");
}

TEST(Visuals, VoiceEnergyAndHumpAmplitudes) {
  // The loudest level in the list counts, on a straight ramp from 0.08 (energy 0) to 0.68 (energy
  // 1). A peak of 0.38 gives (0.38 − 0.08) / 0.6 = 0.5, and an empty list is silence.
  EXPECT_EQ(visuals::voice_energy({}), 0.0);
  EXPECT_EQ(visuals::voice_energy({0.03, 0.08, 0.05}), 0.0);
  EXPECT_EQ(visuals::voice_energy({0.2, 0.68}), 1.0);
  EXPECT_EQ(visuals::voice_energy({0.9}), 1.0);
  EXPECT_NEAR(visuals::voice_energy({0.1, 0.38, 0.2}), 0.5, 1e-12);

  // Near-silent energy and NaN both give the resting shape, where each amplitude is 1.
  EXPECT_EQ(visuals::voice_amps(0.02, 1.3), (vesk::surfaces::branding::Amps{1.0, 1.0}));
  EXPECT_EQ(visuals::voice_amps(std::nan(""), 1.3), (vesk::surfaces::branding::Amps{1.0, 1.0}));
  // At full energy the first amplitude follows cos(5t) and the second cos(5t − 0.6), so the second
  // hump trails the first. At t = 0 that gives 1 and cos(0.6).
  const auto rest = visuals::voice_amps(1.0, 0.0);
  EXPECT_DOUBLE_EQ(rest.first, 1.0);
  EXPECT_NEAR(rest.second, std::cos(0.6), 1e-12);
  EXPECT_NEAR(visuals::voice_amps(1.0, std::numbers::pi / 5).first, -1.0, 1e-12);  // a full flip
  const auto loud = visuals::voice_amps(3.0, 0.4);  // clamped to 1
  EXPECT_NEAR(loud.first, std::cos(2.0), 1e-12);
  EXPECT_NEAR(loud.second, 1 - (1 - std::cos(1.4)), 1e-12);
  // Sampled over three seconds, neither hump rises above its resting height: the voice can only
  // lower or flip it.
  for (double t = 0; t < 3; t += 0.05) {
    const auto a = visuals::voice_amps(0.7, t);
    EXPECT_LE(a.first, 1.0);
    EXPECT_LE(a.second, 1.0);
  }
}
