#pragma once
// Where the program keeps its files, the owner's settings record, the dictation history and the
// small vocabulary tables the other modules validate against.

#include "core/clock.h"
#include "records/tour_steps.h"

#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace vesk::records {

// The data folder: $VESK_DATA_DIR, else "Vesk" in $LOCALAPPDATA, else "Vesk" in the home folder.
// Created (with its parents) on every call.
QString data_dir();
// A file in the data folder.
QString data_path(const QString& name);

// The hosted reading voices, in the order the voice chooser offers them (30; default "Kore").
extern const QStringList READER_VOICES;
// The reading speeds (playback rates) offered.
inline constexpr std::array<double, 6> READER_SPEEDS = {0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
// The Polish styles and the cleanup modes.
extern const QStringList POLISH_STYLES;
extern const QStringList CLEANUP_MODES;

// The transcription mode of the Live service for a cleanup mode: "SMART" for "smart", else "VERBATIM".
QString live_mode(const QString& cleanup_mode);

// The owner's settings, "settings.json" in the data folder. One record is loaded at start and
// shared by reference; whoever changes a field calls save(). Fields are written in this order.
struct Settings {
  bool check_updates = true;
  QString update_seen;
  QString language = QStringLiteral("auto");
  QString microphone;
  bool reduced_motion = false;
  bool keep_history = true;
  QString overlay_position = QStringLiteral("bottom-center");
  int max_seconds = 180;
  QString shortcut = QStringLiteral("right_ctrl");
  QString cleanup_mode = QStringLiteral("smart");
  bool format_prose = false;
  bool reader_enabled = true;
  bool reader_word_alignment = false;
  QString reader_voice = QStringLiteral("Kore");
  double reader_speed = 1.0;
  QString preview_language = QStringLiteral("auto");
  bool show_live_transcript = false;
  bool show_reader_text = true;
  bool reader_skip_unrelated = false;
  bool launch_at_login = false;
  bool sounds = false;
  bool assistant_enabled = false;
  QString assistant_shortcut = QStringLiteral("none");
  QString browser_extension_id;
  bool keep_clipboard = false;
  int history_limit = 100;
  bool learn_words = true;
  bool send_vocabulary = true;
  bool app_memory = true;
  bool polish_button = true;
  bool polish_suggest = true;
  QStringList translation_recent_dictation;
  QStringList translation_recent_reader;
  int tour_version = CURRENT_TOUR_VERSION;
  QString tour_step = QStringLiteral("welcome");
  QStringList tour_done;
  bool history_choice_made = true;
  bool share_app_health = false;
  bool app_health_choice_made = false;

  // Not saved: the file could not be used at all, or it predates the history question and holds
  // no valid keep_history. Read once by the app-health runtime.
  bool fresh_install = false;

  // Reads "settings.json" from the data folder; never fails (an unusable file gives the
  // fresh-install defaults, a wrong value gives its field's fall-back).
  static Settings load();
  // The defaults of a first start: keep_history false, tour_version 0, history_choice_made false,
  // fresh_install true.
  static Settings fresh();
  // Writes every saved field through the record-file writer; failures reach the caller.
  void save() const;

  bool operator==(const Settings&) const = default;
};

// One dictation in the history. `original`, `polished` and `style` are present only when Polish
// rewrote the passage; `restored` is written only once Get original put `original` back.
struct HistoryRow {
  QString id;  // 32 lower-case hexadecimal digits
  QString text;
  QString language;
  double duration = 0.0;  // seconds, one decimal
  QString status;         // "Written" or "Ready to copy"
  QString time;           // local time, e.g. 2026-12-15T07:11:42
  QString draft;
  std::optional<QString> original;
  std::optional<QString> polished;
  std::optional<QString> style;
  bool restored = false;
};

// The dictation history, "history.json" in the data folder: newest first, at most `limit` rows.
class History {
 public:
  // Reads "history.json"; a missing or unreadable file, or one that is not an array, is empty.
  explicit History(std::shared_ptr<Clock> clock = SystemClock::shared());
  // An empty history that never reads or writes "history.json" (the render mode's, which must show
  // none of the owner's dictations); its changes stay in memory.
  struct Unstored {};
  explicit History(Unstored, std::shared_ptr<Clock> clock = SystemClock::shared());

  const std::vector<HistoryRow>& rows() const { return rows_; }
  int limit() const { return limit_; }

  // Inserts a row at the top, keeps the first `limit` rows, saves, and returns the new id.
  QString add(const QString& text, const QString& language, double duration, const QString& status,
              const QString& draft = {}, const QString& original = {}, const QString& style = {});
  // Puts a row back to its original wording; false when no row with that id has an original.
  bool use_original(const QString& id);
  // The limit becomes max(1, limit); rows beyond it are cut and saved.
  void set_limit(int limit);
  void save() const;
  void clear();
  // Removes every row with that id and saves, also when nothing matched.
  void delete_(const QString& id);

 private:
  std::shared_ptr<Clock> clock_;
  std::vector<HistoryRow> rows_;
  int limit_ = 100;
  bool stored_ = true;
};

}  // namespace vesk::records
