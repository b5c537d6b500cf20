/*
 * Checks how argument lists become options or an error, and where the program finds its assets and
 * icon. The parser cases run from one table; the asset checks accept both an installed layout and
 * a source tree, and leave enlarged icon pictures behind for viewing.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace app = vesk::app;

TEST(CommandLine, ParsesTheFourOptionsAndRefusesAnythingElse) {
  struct Case {
    QStringList arguments;
    bool ok;
    bool tray;
    // An empty optional means the option was not given.
    std::optional<QString> render, assistant, uia;
  };
  // A value may follow as the next argument or after an equals sign. One that is missing, empty or
  // itself an option is refused: "--render --tray" is an error, not a folder called "--tray".
  const std::vector<Case> cases = {
      {{}, true, false, {}, {}, {}},
      {{"--tray"}, true, true, {}, {}, {}},
      {{"--render", "/tmp/out"}, true, false, "/tmp/out", {}, {}},
      {{"--render=/tmp/out", "--tray"}, true, true, "/tmp/out", {}, {}},
      {{"--assistant-self-check", "report.json"}, true, false, {}, "report.json", {}},
      {{"--uia-self-check", "uia.json"}, true, false, {}, {}, "uia.json"},
      {{"--uia-self-check=a", "--uia-self-check=b"}, true, false, {}, {}, "b"},  // the last one counts
      {{"--bogus"}, false, false, {}, {}, {}},
      {{"--tray", "stray"}, false, false, {}, {}, {}},
      {{"--render"}, false, false, {}, {}, {}},
      {{"--render", "--tray"}, false, false, {}, {}, {}},
      {{"--render="}, false, false, {}, {}, {}},
      {{"-tray"}, false, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const app::ParsedOptions parsed = app::parse_options(c.arguments);
    const std::string name = c.arguments.join(' ').toStdString();
    // Stops the test on a mismatch, since the checks below dereference the optional.
    ASSERT_EQ(parsed.options.has_value(), c.ok) << name;
    // A refused line has a message but no options to compare, so the loop moves on.
    if (!c.ok) {
      EXPECT_FALSE(parsed.error.isEmpty()) << name;
      continue;
    }
    EXPECT_EQ(parsed.options->tray, c.tray) << name;
    EXPECT_EQ(parsed.options->render, c.render) << name;
    EXPECT_EQ(parsed.options->assistant_self_check, c.assistant) << name;
    EXPECT_EQ(parsed.options->uia_self_check, c.uia) << name;
  }
  EXPECT_EQ(app::parse_options({"--bogus"}).error, "unrecognized arguments: --bogus");
  const QString usage = app::usage_text();
  EXPECT_TRUE(usage.contains("\nVesk live dictation\n"));
  for (const char* option : {"--tray", "--render DIR", "--assistant-self-check FILE", "--uia-self-check FILE"}) {
    EXPECT_TRUE(usage.contains(option)) << option;
  }
}

TEST(ProgramFiles, AssetBaseAndIconNeverFail) {
  // A development run keeps its assets in the source tree; an installed program beside itself.
  const QString base = app::asset_base();
  const QString beside = QFileInfo(app::executable_path()).absolutePath();
  // Both folders must lie beside the executable; with only one of them the source tree is
  // expected.
  const bool installed = QDir(beside).exists("assets") && QDir(beside).exists("data");
  EXPECT_EQ(QDir(base).absolutePath(), installed ? beside : QDir(VESK_TEST_SOURCE_DIR).absolutePath());
  EXPECT_EQ(app::asset_path("vesk.ico"), QDir::toNativeSeparators(QDir(base).filePath("assets/vesk.ico")));
  EXPECT_TRUE(QFileInfo(app::executable_path()).isAbsolute());
  // The program's icon: its own mark at every size the taskbar and the tray ask for.
  const QIcon icon = app::app_icon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (const int side : {16, 20, 24, 32, 40, 48, 64, 256}) {
    EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
  }
  // Each size as the tray and the taskbar draw it, enlarged for looking at.
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  for (const int side : {16, 32, 256}) {
    // The ratio of 1.0 keeps the pixmap at exactly side by side pixels, whatever the screen's
    // scaling.
    const QImage image = icon.pixmap(QSize(side, side), 1.0).toImage();
    EXPECT_EQ(image.size(), QSize(side, side));
    // Alpha runs to 255; for side 16 the pixel tested is (8, 8).
    EXPECT_GT(image.pixelColor(side / 2, side / 2).alpha(), 200) << "an opaque tile, not an empty picture";
    // Fast transformation repeats pixels without smoothing: at 16 each becomes a 16 by 16 block,
    // at 32 an 8 by 8 one, and 256 stays as it is.
    const QImage shown = image.scaled(QSize(256, 256), Qt::KeepAspectRatio, Qt::FastTransformation);
    EXPECT_TRUE(shown.save(QDir(QStringLiteral(VESK_ARTEFACTS_DIR)).filePath(QStringLiteral("app_icon_%1.png").arg(side))));
  }
}
