// The yardstick for the start benchmark: a bare Qt Widgets program of about the program's shape (a
// tray icon with a menu, and a built, hidden window of 9 pages of 20 labels each) that starts, runs
// its event loop and quits at once. It writes "ready" to VESK_TEST_READY_FILE, when set, once its
// event loop runs, as the program does in test builds.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  QPixmap icon(32, 32);
  icon.fill(QColor(52, 216, 237));
  QMenu menu;
  for (const char* entry : {"Open", "Settings", "Help", "Quit"}) menu.addAction(QString::fromLatin1(entry));
  QSystemTrayIcon tray{QIcon(icon)};
  tray.setContextMenu(&menu);
  tray.show();

  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* pages = new QStackedWidget();
  layout->addWidget(pages);
  for (int p = 0; p < 9; ++p) {
    auto* page = new QWidget();
    auto* rows = new QVBoxLayout(page);
    for (int l = 0; l < 20; ++l) rows->addWidget(new QLabel(QStringLiteral("Page %1, label %2").arg(p + 1).arg(l + 1)));
    pages->addWidget(page);
  }
  window.hide();

  QTimer::singleShot(0, &app, [] {
    const QString file = qEnvironmentVariable("VESK_TEST_READY_FILE");
    if (!file.isEmpty()) {
      QFile out(file);
      if (out.open(QIODevice::Append | QIODevice::Text)) out.write("ready\n");
    }
    QCoreApplication::quit();
  });
  return QApplication::exec();
}
