/*
 * Keeps the settings and the dictation history as JSON files in one data folder. Settings::load
 * passes each known key through a small rule that takes a usable value or falls back, so a bad
 * value costs only its own field; Settings::save writes the fields back under the same keys.
 * History reads its rows once, keeps them in memory with new ones at the front, and rewrites its
 * whole file through save after a change. A History built with Unstored follows the same path but
 * never touches the disk.
 */
#include "records/storage.h"

#include "core/json.h"
#include "records/languages.h"
#include "records/recent_targets.h"
#include "records/tour_steps.h"

#include <QDir>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vesk::records {

using json::Json;

// VESK_DATA_DIR is used as it stands; otherwise the folder is "Vesk" under LOCALAPPDATA, or under
// the home folder when that is empty too. The environment is read and the folder created on each
// call, so callers need not prepare it.
QString data_dir() {
  QString folder = qEnvironmentVariable("VESK_DATA_DIR");
  if (folder.isEmpty()) {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    folder = QDir(local.isEmpty() ? QDir::homePath() : local).filePath("Vesk");
  }
  QDir().mkpath(folder);
  return folder;
}

QString data_path(const QString& name) { return QDir(data_dir()).filePath(name); }

// The accepted values of reader_voice, matched with exact case. Removing a name makes settings
// that hold it load with the default voice.
const QStringList READER_VOICES = {
    "Zephyr",  "Puck",     "Charon",   "Kore",        "Fenrir",    "Leda",          "Orus",         "Aoede",
    "Callirrhoe", "Autonoe", "Enceladus", "Iapetus",  "Umbriel",   "Algieba",       "Despina",      "Erinome",
    "Algenib", "Rasalgethi", "Laomedeia", "Achernar", "Alnilam",   "Schedar",       "Gacrux",       "Pulcherrima",
    "Achird",  "Zubenelgenubi", "Vindemiatrix", "Sadachbia", "Sadaltager", "Sulafat",
};
const QStringList POLISH_STYLES = {"clearer", "formal", "friendly", "shorter"};
// "raw" is also what load gives a file whose old smart-cleanup switch was off, so it has to stay
// in this list.
const QStringList CLEANUP_MODES = {"smart", "exact", "raw"};

// Anything but "smart" gives VERBATIM, so "exact" and "raw" are the same here.
QString live_mode(const QString& cleanup_mode) {
  return cleanup_mode == u"smart" ? QStringLiteral("SMART") : QStringLiteral("VERBATIM");
}

namespace {

// Null means the key is absent; a stored JSON null still gives a pointer, which is why the callers
// check the type as well. The pointer refers into the object and must not outlive it.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The loader's small rules: each returns the stored value when it passes, else the fall-back.
bool bool_or(const Json& object, const char* key, bool fallback) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

QString text_or(const Json& object, const char* key, const QString& fallback) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? json::qstr(value->get<std::string>()) : fallback;
}

QString choice_or(const Json& object, const char* key, const QStringList& allowed, const QString& fallback) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return fallback;
  const QString text = json::qstr(value->get<std::string>());
  return allowed.contains(text) ? text : fallback;
}

// Whole numbers kept as stored; a value of another kind (or out of range) reads as the default.
int int_or(const Json& object, const char* key, int fallback) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return fallback;
  // Unsigned values are compared as unsigned, since a huge one could turn negative when read as
  // signed. 3000000000 gives the fall-back, and so does 30.0, which is not stored as an integer.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(v) : fallback;
  }
  const auto v = value->get<std::int64_t>();
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v)
                                                                                        : fallback;
}

// "auto", or the table code of any other stored value ("auto" when it has none).
QString language_or_auto(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr) return QStringLiteral("auto");
  // Shorter codes are widened on load: "he" becomes "he-IL", while a number or an unknown code
  // ends as "auto".
  if (value->is_string() && value->get<std::string>() == "auto") return QStringLiteral("auto");
  return languages::normalize(*value).value_or(QStringLiteral("auto"));
}

// No supported set is passed, so a code stays as long as the language table knows it.
QStringList recent_or_empty(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_array() ? recent_targets(*value) : QStringList{};
}

double speed_or_default(const Json& object) {
  const Json* value = member(object, "reader_speed");
  if (value == nullptr || !value->is_number()) return 1.0;  // a bool is not a number here
  const double speed = value->get<double>();
  // The comparison is exact: a speed between two listed ones is not moved to the nearest but
  // becomes 1.0.
  return std::find(READER_SPEEDS.begin(), READER_SPEEDS.end(), speed) != READER_SPEEDS.end() ? speed : 1.0;
}

// Reduces the stored value to two outcomes: an absent key or integer 0 gives 0, and everything
// else, including an older version number, text or null, gives CURRENT_TOUR_VERSION.
int tour_version_of(const Json& object) {
  const Json* value = member(object, "tour_version");
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {
    const bool zero = value->is_number_unsigned() ? value->get<std::uint64_t>() == 0 : value->get<std::int64_t>() == 0;
    if (zero) return 0;
  }
  return CURRENT_TOUR_VERSION;
}

// Keeps the stored order and drops unknown steps and repeats, so the result holds each step at
// most once.
QStringList tour_done_of(const Json& object) {
  QStringList out;
  const Json* value = member(object, "tour_done");
  if (value == nullptr || !value->is_array()) return out;
  for (const Json& item : *value) {
    if (!item.is_string()) continue;
    const QString step = json::qstr(item.get<std::string>());
    if (TOUR_STEPS.contains(step) && !out.contains(step)) out.append(step);
  }
  return out;
}

// Accepts only 32 letters from a to p, the form of Chromium extension ids; any other value reads
// as empty. Counting bytes is enough because the accepted letters are all ASCII.
QString extension_id_of(const Json& object) {
  const Json* value = member(object, "browser_extension_id");
  if (value == nullptr || !value->is_string()) return {};
  const std::string& id = value->get_ref<const std::string&>();
  if (id.size() != 32) return {};
  for (char c : id)
    if (c < 'a' || c > 'p') return {};
  return json::qstr(id);
}

Json text_list(const QStringList& list) {
  // Starting from an explicit array makes an empty list save as [] and not as null.
  Json out = Json::array();
  for (const QString& item : list) out.push_back(json::utf8(item));
  return out;
}

}  // namespace

// The state without a usable settings file: history is off and its question still open.
// fresh_install is not written by save, so it describes only this run.
Settings Settings::fresh() {
  Settings settings;
  settings.keep_history = false;
  settings.tour_version = 0;
  settings.history_choice_made = false;
  settings.fresh_install = true;
  return settings;
}

Settings Settings::load() {
  const auto parsed = json::read_file(data_path("settings.json"));
  if (!parsed || !parsed->is_object()) return fresh();
  // A copy, because the step below may add a key before the fields are read.
  Json data = *parsed;

  // Files from before the cleanup modes held only a smart-cleanup switch.
  if (!data.contains("cleanup_mode")) {
    // Has to run before cleanup_mode is read further down. A switch that is not a boolean is
    // ignored, and the mode then gets its default.
    const Json* smart = member(data, "smart_cleanup");
    if (smart != nullptr && smart->is_boolean()) data["cleanup_mode"] = smart->get<bool>() ? "smart" : "raw";
  }

  // A default-constructed object supplies the fall-backs, so a changed member default takes effect
  // here without another edit.
  const Settings d;  // defaults
  Settings s;
  s.check_updates = bool_or(data, "check_updates", d.check_updates);
  s.update_seen = text_or(data, "update_seen", d.update_seen);
  s.language = language_or_auto(data, "language");
  s.microphone = text_or(data, "microphone", d.microphone);
  s.reduced_motion = bool_or(data, "reduced_motion", d.reduced_motion);
  // Falls back to a plain false and not to the member default: history is kept only when the file
  // holds a real true.
  s.keep_history = bool_or(data, "keep_history", false);
  s.overlay_position = text_or(data, "overlay_position", d.overlay_position);
  s.max_seconds = int_or(data, "max_seconds", d.max_seconds);
  s.shortcut = choice_or(data, "shortcut", {"f8", "ctrl_space", "right_ctrl"}, d.shortcut);
  s.cleanup_mode = choice_or(data, "cleanup_mode", CLEANUP_MODES, d.cleanup_mode);
  s.format_prose = bool_or(data, "format_prose", d.format_prose);
  s.reader_enabled = bool_or(data, "reader_enabled", d.reader_enabled);
  s.reader_word_alignment = bool_or(data, "reader_word_alignment", d.reader_word_alignment);
  s.reader_voice = choice_or(data, "reader_voice", READER_VOICES, d.reader_voice);
  s.reader_speed = speed_or_default(data);
  s.preview_language = language_or_auto(data, "preview_language");
  s.show_live_transcript = bool_or(data, "show_live_transcript", d.show_live_transcript);
  s.show_reader_text = bool_or(data, "show_reader_text", d.show_reader_text);
  s.reader_skip_unrelated = bool_or(data, "reader_skip_unrelated", d.reader_skip_unrelated);
  s.launch_at_login = bool_or(data, "launch_at_login", d.launch_at_login);
  s.sounds = bool_or(data, "sounds", d.sounds);
  s.assistant_enabled = bool_or(data, "assistant_enabled", d.assistant_enabled);
  s.assistant_shortcut = choice_or(data, "assistant_shortcut", {"none", "f9", "f10"}, d.assistant_shortcut);
  s.browser_extension_id = extension_id_of(data);
  s.keep_clipboard = bool_or(data, "keep_clipboard", d.keep_clipboard);
  // Any int passes here, even 0 or a negative one; History::set_limit is where values below 1 are
  // raised.
  s.history_limit = int_or(data, "history_limit", d.history_limit);
  s.learn_words = bool_or(data, "learn_words", d.learn_words);
  s.send_vocabulary = bool_or(data, "send_vocabulary", d.send_vocabulary);
  s.app_memory = bool_or(data, "app_memory", d.app_memory);
  s.polish_button = bool_or(data, "polish_button", d.polish_button);
  s.polish_suggest = bool_or(data, "polish_suggest", d.polish_suggest);
  s.translation_recent_dictation = recent_or_empty(data, "translation_recent_dictation");
  s.translation_recent_reader = recent_or_empty(data, "translation_recent_reader");
  s.tour_version = tour_version_of(data);
  // An unknown or missing step restarts at the first one, so TOUR_STEPS must not be empty.
  s.tour_step = choice_or(data, "tour_step", TOUR_STEPS, TOUR_STEPS.front());
  s.tour_done = tour_done_of(data);
  s.history_choice_made = bool_or(data, "history_choice_made", d.history_choice_made);
  s.share_app_health = bool_or(data, "share_app_health", d.share_app_health);
  s.app_health_choice_made = bool_or(data, "app_health_choice_made", d.app_health_choice_made);

  // A file from before the history question: whether it held a real keep_history answers it.
  if (!data.contains("onboarding_version") && !data.contains("onboarding_steps") &&
      !data.contains("history_choice_made")) {
    // Runs after the normal reads because it replaces history_choice_made. A file with
    // "keep_history": false counts as answered and not fresh; one without the key, or with text in
    // it, counts as unanswered and fresh, and keep_history is already false by then.
    const Json* keep = member(data, "keep_history");
    const bool answered = keep != nullptr && keep->is_boolean();
    s.history_choice_made = answered;
    s.fresh_install = !answered;
  }
  return s;
}

// Each key must match the one load reads, so a new field needs a line in both. The object is built
// from nothing, so keys not listed here, such as the old smart_cleanup, disappear with the next
// save. Writing history_choice_made each time also keeps load from treating a saved file as one
// from before the history question.
void Settings::save() const {
  Json out = Json::object();
  out["check_updates"] = check_updates;
  out["update_seen"] = json::utf8(update_seen);
  out["language"] = json::utf8(language);
  out["microphone"] = json::utf8(microphone);
  out["reduced_motion"] = reduced_motion;
  out["keep_history"] = keep_history;
  out["overlay_position"] = json::utf8(overlay_position);
  out["max_seconds"] = max_seconds;
  out["shortcut"] = json::utf8(shortcut);
  out["cleanup_mode"] = json::utf8(cleanup_mode);
  out["format_prose"] = format_prose;
  out["reader_enabled"] = reader_enabled;
  out["reader_word_alignment"] = reader_word_alignment;
  out["reader_voice"] = json::utf8(reader_voice);
  out["reader_speed"] = reader_speed;
  out["preview_language"] = json::utf8(preview_language);
  out["show_live_transcript"] = show_live_transcript;
  out["show_reader_text"] = show_reader_text;
  out["reader_skip_unrelated"] = reader_skip_unrelated;
  out["launch_at_login"] = launch_at_login;
  out["sounds"] = sounds;
  out["assistant_enabled"] = assistant_enabled;
  out["assistant_shortcut"] = json::utf8(assistant_shortcut);
  out["browser_extension_id"] = json::utf8(browser_extension_id);
  out["keep_clipboard"] = keep_clipboard;
  out["history_limit"] = history_limit;
  out["learn_words"] = learn_words;
  out["send_vocabulary"] = send_vocabulary;
  out["app_memory"] = app_memory;
  out["polish_button"] = polish_button;
  out["polish_suggest"] = polish_suggest;
  out["translation_recent_dictation"] = text_list(translation_recent_dictation);
  out["translation_recent_reader"] = text_list(translation_recent_reader);
  out["tour_version"] = tour_version;
  out["tour_step"] = json::utf8(tour_step);
  out["tour_done"] = text_list(tour_done);
  out["history_choice_made"] = history_choice_made;
  out["share_app_health"] = share_app_health;
  out["app_health_choice_made"] = app_health_choice_made;
  json::atomic_json(data_path("settings.json"), out);
}

namespace {

// One decimal, correctly rounded from the stored binary value (halves of the exact value to even).
double one_decimal(double seconds) {
  if (!std::isfinite(seconds)) return 0.0;
  char buffer[64];
  // Rounds the binary value, not the decimal one typed: 0.35 is stored slightly below 0.35 and
  // gives 0.3.
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return std::strtod(buffer, nullptr);
}

// A missing or mistyped field leaves empty text or the member's default, so a partly damaged
// record still loads.
HistoryRow row_from(const Json& item) {
  HistoryRow row;
  row.id = text_or(item, "id", {});
  row.text = text_or(item, "text", {});
  row.language = text_or(item, "language", {});
  if (const Json* duration = member(item, "duration"); duration != nullptr && duration->is_number()) {
    row.duration = duration->get<double>();
  }
  row.status = text_or(item, "status", {});
  row.time = text_or(item, "time", {});
  row.draft = text_or(item, "draft", {});
  // These three stay unset when absent, which differs from empty text: row_json writes them only
  // when set.
  if (const Json* v = member(item, "original"); v != nullptr && v->is_string()) row.original = json::qstr(v->get<std::string>());
  if (const Json* v = member(item, "polished"); v != nullptr && v->is_string()) row.polished = json::qstr(v->get<std::string>());
  if (const Json* v = member(item, "style"); v != nullptr && v->is_string()) row.style = json::qstr(v->get<std::string>());
  row.restored = bool_or(item, "restored", false);
  return row;
}

// The counterpart of row_from. The optional keys and "restored" are written only when they say
// something, and row_from reads their absence back as unset or false.
Json row_json(const HistoryRow& row) {
  Json out = Json::object();
  out["id"] = json::utf8(row.id);
  out["text"] = json::utf8(row.text);
  out["language"] = json::utf8(row.language);
  out["duration"] = row.duration;
  out["status"] = json::utf8(row.status);
  out["time"] = json::utf8(row.time);
  out["draft"] = json::utf8(row.draft);
  if (row.original) out["original"] = json::utf8(*row.original);
  if (row.polished) out["polished"] = json::utf8(*row.polished);
  if (row.style) out["style"] = json::utf8(*row.style);
  if (row.restored) out["restored"] = true;
  return out;
}

}  // namespace

// Rows keep the file's order and are not cut here; the limit applies at the next add or set_limit.
History::History(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SystemClock::shared()) {
  const auto parsed = json::read_file(data_path("history.json"));
  if (!parsed || !parsed->is_array()) return;
  // Entries that are not records carry nothing to show; they are left out.
  for (const Json& item : *parsed)
    if (item.is_object()) rows_.push_back(row_from(item));
}

// Starts empty without reading the file, and stored_ makes save return at once, so the other
// methods work on memory alone.
History::History(Unstored, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : SystemClock::shared()), stored_(false) {}

QString History::add(const QString& text, const QString& language, double duration, const QString& status,
                     const QString& draft, const QString& original, const QString& style) {
  HistoryRow row;
  // Id128 gives 32 hexadecimal digits without braces or hyphens.
  row.id = QUuid::createUuid().toString(QUuid::Id128);
  row.text = text;
  row.language = language;
  row.duration = one_decimal(duration);
  row.status = status;
  row.time = clock_->now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
  row.draft = draft;
  // Needs both the original and the style; with only one of them the row is stored as unpolished.
  // The text is kept a second time as polished, because use_original later overwrites row.text.
  if (!original.isEmpty() && !style.isEmpty()) {
    row.original = original;
    row.polished = text;
    row.style = style;
  }
  // New rows go to the front, so the cut below drops the oldest: with a limit of 3 and three rows,
  // the fourth pushes out the last.
  rows_.insert(rows_.begin(), row);
  if (rows_.size() > static_cast<std::size_t>(limit_)) rows_.resize(static_cast<std::size_t>(limit_));
  save();
  return row.id;
}

// Puts the text from before polishing back in place and leaves polished and style as they were.
// Returns false, without saving, when no row has this id together with a non-empty original; a
// repeated call gives the same row again.
bool History::use_original(const QString& id) {
  for (HistoryRow& row : rows_) {
    if (row.id != id || !row.original || row.original->isEmpty()) continue;
    row.text = *row.original;
    row.restored = true;
    save();
    return true;
  }
  return false;
}

void History::set_limit(int limit) {
  // The lower bound of 1 keeps the newest row and prevents a negative limit from becoming a huge
  // size in the casts.
  limit_ = std::max(1, limit);
  // Saves only when rows are dropped. Raising the limit later does not bring them back.
  if (rows_.size() > static_cast<std::size_t>(limit_)) {
    rows_.resize(static_cast<std::size_t>(limit_));
    save();
  }
}

void History::save() const {
  if (!stored_) return;
  Json out = Json::array();
  // Written in memory order, which is the order the constructor restores.
  for (const HistoryRow& row : rows_) out.push_back(row_json(row));
  json::atomic_json(data_path("history.json"), out);
}

// The file is not deleted but rewritten as an empty array.
void History::clear() {
  rows_.clear();
  save();
}

// Removes every row with this id and keeps the order of the rest. An unknown id changes no row,
// but the file is still rewritten.
void History::delete_(const QString& id) {
  rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [&](const HistoryRow& row) { return row.id == id; }),
              rows_.end());
  save();
}

}  // namespace vesk::records
