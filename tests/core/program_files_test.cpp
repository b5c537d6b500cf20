// The program's own files are found beside the executable (or in the source tree), never in the
// working directory.
#include "core/program_files.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pf = vesk::program_files;

TEST(ProgramFiles, AssetsResolveIndependentlyOfTheWorkingDirectory) {
  const QString before = pf::asset_base();
  QTemporaryDir elsewhere;
  ASSERT_TRUE(elsewhere.isValid());
  QDir(elsewhere.path()).mkdir("assets");  // a decoy beside the working directory
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
  const QString base = pf::asset_base();
  const QString logo = pf::asset_path("vesk-logo.svg");
  QDir::setCurrent(cwd);

  EXPECT_EQ(base, before);
  EXPECT_NE(QDir(base).absolutePath(), QDir(elsewhere.path()).absolutePath());
  EXPECT_TRUE(QFileInfo(base).isAbsolute());
  EXPECT_EQ(logo, QDir::toNativeSeparators(QDir(base).filePath("assets/vesk-logo.svg")));
  const QString beside = QFileInfo(pf::executable_path()).absolutePath();
  const bool installed = QDir(beside).exists("assets") && QDir(beside).exists("data");
  EXPECT_EQ(QDir(base).absolutePath(), installed ? beside : QDir(VESK_TEST_SOURCE_DIR).absolutePath());
}
