/*
 * Keeps a list of per-application rows in step with one JSON file. The constructor reads and
 * checks the file once; from then on the list is the working copy, and set(), remove() and touch()
 * change it and then write the whole file through save(). Names are lower-cased on loading and at
 * the public entry points, so find() can compare exact strings. get(), apps() and resolve() leave
 * both list and file alone.
 */
#include "records/app_memory.h"

#include "core/unicode.h"

#include <algorithm>

namespace vesk::records {

using json::Json;

namespace {

std::optional<QString> choice(const Json& value, const QStringList& allowed) {
  if (!value.is_string()) return std::nullopt;
  QString text = json::qstr(value.get<std::string>());
  if (!allowed.contains(text)) return std::nullopt;
  return text;
}

// Needs a JSON boolean; a number or a string such as "true" gives nothing.
std::optional<bool> truth(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// The sort key of `apps`: a stamp that is not text sorts with the rows never stamped.
QString stamp_text(const Json& last_used) {
  return last_used.is_string() ? json::qstr(last_used.get<std::string>()) : QString();
}

}  // namespace

const QStringList AppMemory::FIELDS = {QStringLiteral("cleanup_mode"), QStringLiteral("format_prose"),
                                       QStringLiteral("polish")};

AppMemory::AppMemory(QString path, std::shared_ptr<Clock> clock)
    : path_(path.isEmpty() ? data_path(QStringLiteral("apps.json")) : std::move(path)),
      clock_(clock ? std::move(clock) : SystemClock::shared()) {
  const std::optional<Json> stored = json::read_file(path_);
  if (!stored || !stored->is_object()) return;
  for (const auto& [name, value] : stored->items()) {
    if (!value.is_object()) continue;
    AppRow row;
    if (const auto it = value.find("cleanup_mode"); it != value.end()) {
      row.cleanup_mode = choice(*it, CLEANUP_MODES);
    } else if (const auto old = value.find("smart_cleanup"); old != value.end() && old->is_boolean()) {
      // Reached only when cleanup_mode is absent; a present but invalid mode does not fall back to
      // this key. save() writes the mode alone, so true becomes "smart" in the file at the next
      // save.
      row.cleanup_mode = old->get<bool>() ? QStringLiteral("smart") : QStringLiteral("raw");
    }
    if (const auto it = value.find("format_prose"); it != value.end()) row.format_prose = truth(*it);
    if (const auto it = value.find("polish"); it != value.end()) row.polish = choice(*it, POLISH_STYLES);
    if (const auto it = value.find("last_used"); it != value.end()) row.last_used = *it;
    // Names that differ only in case are one application; the later entry wins.
    const QString key = unicode::lower(json::qstr(name));
    // The later row replaces the earlier one whole, without merging fields, and takes its place in
    // the order.
    if (AppRow* existing = find(key)) {
      *existing = std::move(row);
    } else {
      rows_.emplace_back(key, std::move(row));
    }
  }
}

// Expects a name already in lower case. The pointer goes into rows_, so adding or erasing a row
// can make it invalid.
AppRow* AppMemory::find(const QString& name) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& entry) { return entry.first == name; });
  return it == rows_.end() ? nullptr : &it->second;
}

const AppRow* AppMemory::find(const QString& name) const {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& entry) { return entry.first == name; });
  return it == rows_.end() ? nullptr : &it->second;
}

// Zero-padded from year to second, so comparing stamps as text, as apps() does, also orders them
// in time.
Json AppMemory::stamp() const {
  return json::utf8(clock_->now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
}

AppRow AppMemory::get(const QString& app) const {
  const AppRow* row = find(unicode::lower(app));
  return row ? *row : AppRow{};
}

void AppMemory::set(const QString& app, const std::vector<std::pair<QString, Json>>& fields) {
  const QString name = unicode::lower(app);
  if (name.isEmpty()) return;
  AppRow* row = find(name);
  if (row == nullptr) {
    // The row is added before the values are checked; if none proves valid, holds_choice() below
    // is false and the row is erased again.
    rows_.emplace_back(name, AppRow{});
    row = &rows_.back().second;
  }
  for (const auto& [field, value] : fields) {
    if (field == u"cleanup_mode") {
      if (value.is_null()) {
        row->cleanup_mode.reset();
      } else if (auto mode = choice(value, CLEANUP_MODES)) {
        // An invalid value fails the check and leaves the earlier choice standing; null, handled
        // above, is what clears it.
        row->cleanup_mode = std::move(mode);
      }
    } else if (field == u"format_prose") {
      if (value.is_null()) {
        row->format_prose.reset();
      } else if (auto on = truth(value)) {
        row->format_prose = on;
      }
    } else if (field == u"polish") {
      if (value.is_null()) {
        row->polish.reset();
      } else if (auto style = choice(value, POLISH_STYLES)) {
        row->polish = std::move(style);
      }
    }
  }
  if (row->holds_choice()) {
    row->last_used = stamp();
  } else {
    // row points into the vector and must not be used after this erase.
    rows_.erase(std::find_if(rows_.begin(), rows_.end(), [&](const auto& entry) { return entry.first == name; }));
  }
  save();
}

void AppMemory::remove(const QString& app) {
  const QString name = unicode::lower(app);
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& entry) { return entry.first == name; });
  if (it == rows_.end()) return;
  rows_.erase(it);
  save();
}

void AppMemory::touch(const QString& app) {
  AppRow* row = find(unicode::lower(app));
  if (row == nullptr) return;
  row->last_used = stamp();
  save();
}

QStringList AppMemory::apps() const {
  std::vector<std::pair<QString, QString>> order;  // (stamp, name)
  order.reserve(rows_.size());
  for (const auto& [name, row] : rows_) order.emplace_back(stamp_text(row.last_used), name);
  // Descending text order puts the empty stamp of unstamped rows last.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QStringList out;
  for (const auto& entry : order) out << entry.second;
  return out;
}

std::pair<QString, bool> AppMemory::resolve(const QString& app, const Settings& settings) const {
  const AppRow row = get(app);
  // The two values fall back separately: a row that holds only format_prose still takes its
  // cleanup mode from the settings.
  return {row.cleanup_mode.value_or(settings.cleanup_mode), row.format_prose.value_or(settings.format_prose)};
}

void AppMemory::save() const {
  Json out = Json::object();
  for (const auto& [name, row] : rows_) {
    Json item = Json::object();
    if (row.cleanup_mode) item["cleanup_mode"] = json::utf8(*row.cleanup_mode);
    if (row.format_prose) item["format_prose"] = *row.format_prose;
    if (row.polish) item["polish"] = json::utf8(*row.polish);
    // A null stamp is left out, so it loads as null again.
    if (!row.last_used.is_null()) item["last_used"] = row.last_used;
    out[json::utf8(name)] = std::move(item);
  }
  json::atomic_json(path_, out);
}

}  // namespace vesk::records
