/*
 * Keeps a registry as a JSON tree of hive, key path and value name. Calls that touch keys or
 * values lock the shared State, load the whole file and search it without regard to case; edits
 * then write the whole tree back. An open KeySim holds the State, hive and path instead of a
 * pointer into a tree, so it notices when its key is removed later.
 */
#include "platform/sim/registry.h"

#include "core/json.h"

#include <QDir>
#include <QFileInfo>

#include <mutex>

namespace vesk::sim {

using json::Json;

// Shared by the registry and the keys it opens, so a key may outlive the RegistrySim. The mutex
// guards `failure` and keeps each load, edit and save together among the threads of this process.
struct RegistrySim::State {
  QString file;
  mutable std::mutex mutex;
  long failure = os::win_error::SUCCESS;

  // A missing file yields the starting tree without writing it. A file that cannot be read, or
  // whose top level is no object, yields an empty tree in which no key is found.
  Json load() const {
    if (!QFileInfo::exists(file)) {
      Json fresh = Json::object();
      fresh["HKEY_CURRENT_USER"] = Json::object();
      // The full path is a single member name, not a chain of nested objects, so keys are matched
      // by their whole path.
      fresh["HKEY_CURRENT_USER"]["Software\\Microsoft\\Windows\\CurrentVersion\\Run"] = Json::object();
      fresh["HKEY_LOCAL_MACHINE"] = Json::object();
      return fresh;
    }
    std::optional<Json> read = json::read_file(file);
    if (!read || !read->is_object()) return Json::object();
    return *read;
  }
  void save(const Json& tree) const {
    QDir().mkpath(QFileInfo(file).absolutePath());
    json::atomic_json(file, tree);
  }
};

namespace {

const char* hive_name(os::RegistryHive hive) {
  return hive == os::RegistryHive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

bool same_name(const std::string& a, const QString& b) {
  return QString::fromStdString(a).compare(b, Qt::CaseInsensitive) == 0;
}

// The entry of `object` whose name matches without regard to case, or null.
Json* find(Json& object, const QString& name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (same_name(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Keeps the spelling already stored: setting "vesk" where "Vesk" exists overwrites that entry
// instead of adding a second one that differs only in case.
std::string existing_name(Json& object, const QString& name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (same_name(it.key(), name)) return it.key();
  }
  return name.toStdString();
}

// The pointer leads into `tree`, so it may be used only while that tree lives.
Json* find_key(Json& tree, os::RegistryHive hive, const QString& path) {
  Json* keys = find(tree, hive_name(hive));
  return keys ? find(*keys, path) : nullptr;
}

class KeySim : public os::RegistryKey {
 public:
  KeySim(std::shared_ptr<RegistrySim::State> state, os::RegistryHive hive, QString path, os::RegistryAccess access)
      : state_(std::move(state)), hive_(hive), path_(std::move(path)), access_(access) {}

  long set_string(const QString& name, const QString& data) override {
    if (access_ != os::RegistryAccess::SetValue) return os::win_error::ACCESS_DENIED;
    return change([&](Json& values) {
      values[existing_name(values, name)] = data.toStdString();
      return os::win_error::SUCCESS;
    });
  }

  long delete_value(const QString& name) override {
    if (access_ != os::RegistryAccess::SetValue) return os::win_error::ACCESS_DENIED;
    return change([&](Json& values) {
      // Tested first so that a missing value is reported and change() skips the write.
      if (find(values, name) == nullptr) return os::win_error::FILE_NOT_FOUND;
      values.erase(existing_name(values, name));
      return os::win_error::SUCCESS;
    });
  }

  long query_value(const QString& name, QString* data) override {
    std::lock_guard lock(state_->mutex);
    if (state_->failure != os::win_error::SUCCESS) return state_->failure;
    Json tree = state_->load();
    Json* values = find_key(tree, hive_, path_);
    if (values == nullptr) return os::win_error::KEY_DELETED;
    Json* value = find(*values, name);
    if (value == nullptr) return os::win_error::FILE_NOT_FOUND;
    // A value that is not text counts as present but reads as an empty string; a null `data` only
    // asks whether the value exists.
    if (data != nullptr) *data = value->is_string() ? QString::fromStdString(value->get<std::string>()) : QString();
    return os::win_error::SUCCESS;
  }

 private:
  // Looks the key up afresh, runs `edit` on its values and saves only when that answers SUCCESS.
  // An exception while saving comes back as ACCESS_DENIED.
  template <class F>
  long change(F&& edit) {
    std::lock_guard lock(state_->mutex);
    if (state_->failure != os::win_error::SUCCESS) return state_->failure;
    Json tree = state_->load();
    Json* values = find_key(tree, hive_, path_);
    if (values == nullptr) return os::win_error::KEY_DELETED;
    const long status = edit(*values);
    if (status != os::win_error::SUCCESS) return status;
    try {
      state_->save(tree);
    } catch (...) {
      return os::win_error::ACCESS_DENIED;
    }
    return os::win_error::SUCCESS;
  }

  std::shared_ptr<RegistrySim::State> state_;
  os::RegistryHive hive_;
  QString path_;
  os::RegistryAccess access_;
};

}  // namespace

RegistrySim::RegistrySim(const QString& file) : state_(std::make_shared<State>()) { state_->file = file; }

long RegistrySim::open_key(os::RegistryHive hive, const QString& path, os::RegistryAccess access,
                           std::unique_ptr<os::RegistryKey>* key) {
  std::lock_guard lock(state_->mutex);
  if (state_->failure != os::win_error::SUCCESS) return state_->failure;
  Json tree = state_->load();
  if (find_key(tree, hive, path) == nullptr) return os::win_error::FILE_NOT_FOUND;
  if (key != nullptr) *key = std::make_unique<KeySim>(state_, hive, path, access);
  return os::win_error::SUCCESS;
}

QString RegistrySim::file() const { return state_->file; }

// Ignores the code set by fail_with, so a test can check what is stored while calls are failing.
std::optional<QString> RegistrySim::value(os::RegistryHive hive, const QString& path, const QString& name) const {
  std::lock_guard lock(state_->mutex);
  Json tree = state_->load();
  Json* values = find_key(tree, hive, path);
  Json* value = values ? find(*values, name) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

void RegistrySim::create_key(os::RegistryHive hive, const QString& path) {
  std::lock_guard lock(state_->mutex);
  Json tree = state_->load();
  Json& keys = tree[hive_name(hive)];
  if (!keys.is_object()) keys = Json::object();
  // An existing key keeps its values.
  if (find(keys, path) == nullptr) keys[path.toStdString()] = Json::object();
  state_->save(tree);
}

void RegistrySim::remove_key(os::RegistryHive hive, const QString& path) {
  std::lock_guard lock(state_->mutex);
  Json tree = state_->load();
  Json* keys = find(tree, hive_name(hive));
  if (keys != nullptr && find(*keys, path) != nullptr) keys->erase(existing_name(*keys, path));
  // The file is written even when no key matched.
  state_->save(tree);
}

void RegistrySim::fail_with(long code) {
  std::lock_guard lock(state_->mutex);
  state_->failure = code;
}

}  // namespace vesk::sim
