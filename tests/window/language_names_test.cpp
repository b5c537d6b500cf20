// Every language the program lists is drawn in its own script: each character of each shown name,
// in the font of the list that shows it, has a glyph in some installed font through the toolkit's
// font fallback, so no name draws as empty boxes. The lists: the language chooser's rows and the
// settings' language box with its open list.
#include "render.h"
#include "window_fixture.h"

#include "records/languages.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/theme.h"
#include "surfaces/translation_ui.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <optional>

using vesk::test::WindowTest;
namespace languages = vesk::records::languages;

namespace {

// The first character cluster of `text` that `font`, with the toolkit's fallback to every installed
// font, draws as an empty box for want of a font that has it; nothing when all are drawn. A box is
// either a real font's missing glyph (glyph 0) or, where no installed font serves the script at all,
// the toolkit's own box drawer, a font without any character map.
std::optional<QString> undrawn(const QString& text, const QFont& font) {
  QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
  qsizetype from = 0;
  while (clusters.toNextBoundary() >= 0) {
    const qsizetype to = clusters.position();
    const QString cluster = text.mid(from, to - from);
    from = to;
    if (cluster.trimmed().isEmpty()) continue;
    QTextLayout layout(cluster, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    bool boxed = runs.isEmpty();
    for (const QGlyphRun& run : runs) {
      boxed = boxed || run.rawFont().fontTable("cmap").isEmpty();
      for (const quint32 glyph : run.glyphIndexes()) boxed = boxed || glyph == 0;
    }
    if (boxed) return cluster;
  }
  return std::nullopt;
}

// A tall list laid out in columns side by side on `fill`, to look at whole.
QImage in_columns(QWidget& list, int columns, const QColor& fill) {
  const QImage whole = list.grab().toImage();
  const int height = (whole.height() + columns - 1) / columns;
  QImage out(whole.width() * columns, height, QImage::Format_ARGB32_Premultiplied);
  out.fill(fill);
  QPainter p(&out);
  for (int c = 0; c < columns; ++c) p.drawImage(QPoint(c * whole.width(), 0), whole, QRect(0, c * height, whole.width(), height));
  return out;
}

std::string code_points(const QString& cluster) {
  std::string out;
  for (const char32_t c : cluster.toUcs4()) out += QStringLiteral(" U+%1").arg(c, 4, 16, QChar(u'0')).toUpper().toStdString();
  return out;
}

// One failure for each language whose shown name has a character no installed font draws, naming
// the language, the list and the character.
void expect_drawn(const QString& list, const QString& code, const QString& shown, const QFont& font) {
  const std::optional<QString> missing = undrawn(shown, font);
  EXPECT_FALSE(missing.has_value()) << languages::english_name(code).toStdString() << " (" << code.toStdString()
                                    << ") in " << list.toStdString() << ": \"" << shown.toStdString() << "\" draws \""
                                    << missing.value_or(QString()).toStdString() << "\"" << code_points(missing.value_or(QString()))
                                    << " as an empty box: no installed font has it";
}

}  // namespace

// The check itself sees a box: a private-use character no font carries is found, plain Latin is not.
TEST(LanguageNames, TheCheckFindsACharacterNoInstalledFontHas) {
  const QFont font = QApplication::font();
  const QString nowhere = QString::fromUcs4(U"\U0010FFFD");
  EXPECT_EQ(undrawn(QStringLiteral("Afrikaans ") + nowhere + QStringLiteral(" x"), font), nowhere);
  EXPECT_EQ(undrawn(QStringLiteral("Afrikaans"), font), std::nullopt);
}

// The chooser lists every language of the table, each by its English and its own name.
TEST(LanguageNames, EveryChooserRowIsDrawnInItsOwnScript) {
  vesk::surfaces::TranslationChooser chooser(true);
  chooser.set_languages(QStringList());
  chooser.ensurePolished();
  ASSERT_EQ(chooser.rows.size(), languages::LANGUAGES.size() + 1) << "the original language and every language";
  for (vesk::surfaces::Row* row : chooser.rows) {
    row->ensurePolished();
    if (row->tag) expect_drawn(QStringLiteral("the language chooser"), *row->tag, row->text(), row->font());
  }
  // The whole list, to look at.
  chooser.list->resize(chooser.list->sizeHint());
  chooser.list->layout()->activate();
  EXPECT_TRUE(in_columns(*chooser.list, 3, QColor("#13283A")).save(vesk::test::window_artefact("chooser_every_language.png")));
}

// The settings' language box lists every language, each by its own name and its English one, in the
// box and in its open list.
TEST_F(WindowTest, EverySettingsLanguageIsDrawnInItsOwnScript) {
  vesk::window::MainWindow& w = make();
  w.show();
  QApplication::processEvents();
  vesk::surfaces::theme::GlassCombo* box = w.language;
  ASSERT_NE(box, nullptr);
  int listed = 0;
  for (int i = 0; i < box->count(); ++i) {
    const QString code = box->itemData(i).toString();
    if (!languages::LANGUAGES.contains(code)) continue;
    ++listed;
    expect_drawn(QStringLiteral("the settings' language box"), code, box->itemText(i), box->font());
    expect_drawn(QStringLiteral("the settings' open language list"), code, box->itemText(i), box->view()->font());
  }
  EXPECT_EQ(listed, static_cast<int>(languages::LANGUAGES.size()));
  // The open list, whole, to look at.
  box->showPopup();
  QApplication::processEvents();
  QAbstractItemView* list = box->view();
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->resize(list->width(), list->sizeHintForRow(0) * box->count() + 2 * list->frameWidth());
  EXPECT_TRUE(in_columns(*list, 3, QColor(vesk::surfaces::theme::CARD)).save(vesk::test::window_artefact("settings_every_language.png")));
  box->hidePopup();
}
