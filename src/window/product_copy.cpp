/*
 * Words the idle status line, the sign-in intro and the update row from the state passed in. Each
 * update function returns the title, detail and button for one stage, and download_percent()
 * yields the kind of optional figure that update_downloading() takes, where a missing one drops
 * the number from the text.
 */
#include "window/product_copy.h"

#include "vesk/build_config.h"

#include <algorithm>
#include <limits>

namespace vesk::window::product_copy {

QString website_url() { return QString::fromUtf8(build::WEBSITE_URL); }

// An empty language label counts as none. Each %1 is filled within its own sentence before the
// three are joined, so a label that itself contains a marker such as %2 is shown as it stands.
QString idle_status(bool live_transcript, const QString& shortcut_label, const std::optional<QString>& language_label) {
  const QString language = language_label && !language_label->isEmpty()
                               ? QStringLiteral("Dictation language: %1.").arg(*language_label)
                               : QStringLiteral("Your keyboard language chooses the dictation language.");
  const QString tap = QStringLiteral("Tap %1 in a text field.").arg(shortcut_label);
  const QString last = live_transcript ? QStringLiteral("Your words appear in Vesk while you speak.")
                                       : QStringLiteral("Your words are placed when you finish.");
  return language + QLatin1Char(' ') + tap + QLatin1Char(' ') + last;
}

QString sign_in_intro() { return QStringLiteral("Sign in once to use dictation and reading on this computer."); }

UpdateTexts update_available(bool installed) {
  if (installed) {
    return {QStringLiteral("A Vesk update is ready"), QStringLiteral("A newer version of Vesk is available."),
            QStringLiteral("Download update")};
  }
  return {QStringLiteral("A newer version is available"),
          QStringLiteral("Get the latest Vesk version from ") + website_url() + QLatin1Char('.'),
          QStringLiteral("Open website")};
}

// No percentage differs from 0: it leaves the cancel sentence alone, while 0 reads "0%
// downloaded." before it. A value of 120 is shown as 100.
UpdateTexts update_downloading(std::optional<int> percent) {
  const QString cancel = QStringLiteral("You can cancel at any time.");
  if (!percent) return {QStringLiteral("Downloading update"), cancel, QStringLiteral("Cancel download")};
  const int shown = std::clamp(*percent, 0, 100);
  return {QStringLiteral("Downloading update"), QStringLiteral("%1% downloaded. ").arg(shown) + cancel,
          QStringLiteral("Cancel download")};
}

UpdateTexts update_waiting_to_install(bool installer_ready) {
  if (installer_ready) {
    return {QStringLiteral("Ready to install"), QStringLiteral("Finish dictating or reading, then install the update."),
            QStringLiteral("Install update")};
  }
  return {QStringLiteral("Finish dictating or reading first"), QStringLiteral("The update will wait until you finish."),
          QStringLiteral("Download update")};
}

UpdateTexts update_failed() {
  return {QStringLiteral("Could not download the update"), QStringLiteral("Your current version is unchanged."),
          QStringLiteral("Try download again")};
}

std::optional<int> download_percent(qint64 received, qint64 total) {
  if (total <= 0) return std::nullopt;
  // The check above keeps the upper bound positive. A negative count becomes 0, and 150 received
  // of 100 becomes 100.
  const qint64 got = std::clamp<qint64>(received, 0, total);
  // Within this bound got * 100 cannot overflow. The division rounds down, so 999 of 1000 gives 99
  // and 100 means every byte is in.
  if (got <= std::numeric_limits<qint64>::max() / 100) return static_cast<int>(got * 100 / total);
  // Only sizes beyond 92 petabytes get here.
  return static_cast<int>(static_cast<long double>(got) * 100.0L / static_cast<long double>(total));
}

}  // namespace vesk::window::product_copy
