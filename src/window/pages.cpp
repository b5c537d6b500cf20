// The pages after General, each made by its own builder in stack order. What stands on each page is
// built by that page's module.

#include "window/main_window.h"

namespace vesk::window {

void MainWindow::build_dictation() {
  page(QStringLiteral("Dictation"), QStringLiteral("What happens to your words once you finish."));
}

void MainWindow::build_reader() {
  page(QStringLiteral("Screen reader"), QStringLiteral("Pick text on screen and hear it read aloud."));
  page(QStringLiteral("Appearance"), QStringLiteral("The popup that appears while you speak."));
}

void MainWindow::build_insights() { page(QStringLiteral("Insights"), QStringLiteral("How you use your voice.")); }

void MainWindow::build_history() { page(QStringLiteral("History")); }

void MainWindow::build_privacy() { page(QStringLiteral("Privacy & usage"), QString()); }

void MainWindow::build_assistant() {
  page(QStringLiteral("Assistant"), QStringLiteral("Speak a request. Vesk works with your apps and checks the result."));
}

void MainWindow::build_words() {
  page(QStringLiteral("Words"),
       QStringLiteral("What does Vesk get wrong? Pick the case that fits, and Vesk does the right thing."));
}

}  // namespace vesk::window
