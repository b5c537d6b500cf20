#pragma once
// The short customer-facing sentences that more than one place of the main window needs: the idle
// status line, the sign-in intro and the texts of the update row. Pure functions; no state.

#include <QString>

#include <optional>

namespace vesk::window::product_copy {

// The title, detail and button text of the General page's update row.
struct UpdateTexts {
  QString title;
  QString detail;
  QString button;
  friend bool operator==(const UpdateTexts&, const UpdateTexts&) = default;
};

// The maker's website, a setting of the build; the address "Open website" opens.
QString website_url();

// "Dictation language: {language}." (or the keyboard sentence when no language is given), then
// "Tap {shortcut} in a text field.", then what happens to the words.
QString idle_status(bool live_transcript, const QString& shortcut_label,
                    const std::optional<QString>& language_label = std::nullopt);

QString sign_in_intro();

UpdateTexts update_available(bool installed);
// `percent` is clamped to 0..100: a progress report past the total (or a total that changed under
// the download) never shows more than everything.
UpdateTexts update_downloading(std::optional<int> percent = std::nullopt);
UpdateTexts update_waiting_to_install(bool installer_ready);
UpdateTexts update_failed();

// The percentage a progress report stands for: received × 100 integer-divided by the total, or
// nothing for a total of 0 or less (an unknown size).
std::optional<int> download_percent(qint64 received, qint64 total);

}  // namespace vesk::window::product_copy
