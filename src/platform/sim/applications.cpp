/*
 * Simulates the parts of Windows that finding and starting applications touches: a registry,
 * drives with links, environment variables, windows and process launches. Registry, links and
 * environment live in memory under case-folded keys, while files are real ones below a host
 * folder, one subfolder per drive letter. A launch is only noted; a window enumeration after its
 * delay puts a process and window on the shared desktop. One object serves all three installed
 * interfaces, and info and read expect the spelling that resolve returns.
 */
#include "platform/sim/applications.h"

#include "platform/os/installed.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/stat.h>

#include <chrono>

namespace vesk::sim {
namespace {

QString fold(const QString& text) { return text.toCaseFolded(); }

QStringList parts_of(const QString& path) {
  QString p = path;
  p.replace('/', '\\');
  return p.split('\\', Qt::SkipEmptyParts);
}

bool drive_part(const QString& part) { return part.size() == 2 && part[1] == ':' && part[0].isLetter(); }

os::Dword type_named(const QString& name) {
  if (name == "REG_SZ") return os::REG_SZ;
  if (name == "REG_EXPAND_SZ") return os::REG_EXPAND_SZ;
  if (name == "REG_DWORD") return os::REG_DWORD;
  if (name == "REG_MULTI_SZ") return os::REG_MULTI_SZ;
  return os::REG_BINARY;
}

os::FileSystemError missing() { return os::FileSystemError(os::win_error::FILE_NOT_FOUND); }

}  // namespace

AppSim::AppSim(std::shared_ptr<Desktop> desktop, QString root, std::function<double()> now_ms)
    : desktop_(std::move(desktop)), root_(std::move(root)), now_ms_(std::move(now_ms)) {
  if (!now_ms_) {
    now_ms_ = [] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  environment_[fold("SystemRoot")] = "C:\\Windows";
  QDir().mkpath(root_);
}

// Finds or creates a key together with its ancestors; the caller holds mutex_. For Software\Foo it
// makes the entries software and software\foo, and lists Foo in the order of the first. Only the
// lookup path is folded, so names keep the spelling of their first use.
AppSim::Key& AppSim::key_locked(os::RegistryHive hive, os::RegistryView view, const QString& path) {
  const QStringList parts = parts_of(path);
  QString so_far;
  Key* key = nullptr;
  for (const QString& part : parts) {
    const QString parent = so_far;
    so_far = so_far.isEmpty() ? fold(part) : so_far + "\\" + fold(part);
    Key& parent_key = keys_[{int(hive), int(view), parent}];
    Key& child = keys_[{int(hive), int(view), so_far}];
    // An empty name marks an entry made just now, so a parent lists each child once.
    if (child.name.isEmpty()) {
      child.name = part;
      parent_key.order.push_back(part);
    }
    key = &child;
  }
  return key ? *key : keys_[{int(hive), int(view), QString()}];
}

void AppSim::add_key(os::RegistryHive hive, os::RegistryView view, const QString& key) {
  std::lock_guard lock(mutex_);
  key_locked(hive, view, key);
}

void AppSim::set_value(os::RegistryHive hive, os::RegistryView view, const QString& key, const QString& name,
                       os::Dword type, const QString& data) {
  std::lock_guard lock(mutex_);
  key_locked(hive, view, key).values[fold(name)] = {type, data};
}

// Looks the path up without creating it, unlike key_locked, and leaves names alone when the key is
// absent.
long AppSim::subkeys(os::RegistryHive hive, os::RegistryView view, const QString& path, std::vector<QString>* names) {
  std::lock_guard lock(mutex_);
  QStringList parts = parts_of(path);
  for (QString& p : parts) p = fold(p);
  const auto it = keys_.find({int(hive), int(view), parts.join('\\')});
  if (it == keys_.end()) return os::win_error::FILE_NOT_FOUND;
  *names = it->second.order;
  return os::win_error::SUCCESS;
}

long AppSim::value(os::RegistryHive hive, os::RegistryView view, const QString& path, const QString& name,
                   os::Dword* type, QString* data) {
  std::lock_guard lock(mutex_);
  QStringList parts = parts_of(path);
  for (QString& p : parts) p = fold(p);
  const auto it = keys_.find({int(hive), int(view), parts.join('\\')});
  if (it == keys_.end()) return os::win_error::FILE_NOT_FOUND;
  const auto v = it->second.values.find(fold(name));
  if (v == it->second.values.end()) return os::win_error::FILE_NOT_FOUND;
  *type = v->second.first;
  *data = v->second.second;
  return os::win_error::SUCCESS;
}

// Maps C:\Foo\a.txt to C/Foo/a.txt below root_, or to an empty string when there is no drive.
// Neither case nor links are resolved here, so on a case-sensitive host the spelling must match
// the disk.
QString AppSim::local(const QString& windows_path) const {
  QStringList parts = parts_of(windows_path);
  if (parts.isEmpty() || !drive_part(parts[0])) return {};
  QString out = root_ + "/" + parts[0].left(1).toUpper();
  for (int i = 1; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

QString AppSim::write_file(const QString& windows_path, const QByteArray& contents) {
  const QString path = local(windows_path);
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(contents);
  return path;
}

void AppSim::remove_file(const QString& windows_path) { QFile::remove(local(windows_path)); }

void AppSim::link(const QString& windows_path, const QString& target) {
  std::lock_guard lock(mutex_);
  links_[fold(parts_of(windows_path).join('\\'))] = target;
}

void AppSim::set_environment(const QString& name, const QString& value) {
  std::lock_guard lock(mutex_);
  environment_[fold(name)] = value;
}

// Walks the path one part at a time and returns it as the disk spells it, with links replaced. A
// link restarts the walk on the new path, so a target may itself contain links. With C:\a\b linked
// to D:\x, C:\a\b\c becomes D:\x\c, and that path is then walked from D:. Throws FILE_NOT_FOUND
// for a path without a drive or a part that does not exist.
QString AppSim::resolve(const QString& path) {
  std::lock_guard lock(mutex_);
  QStringList pending = parts_of(path);
  if (pending.isEmpty() || !drive_part(pending[0])) throw missing();
  // Bounds the restarts, so links that lead back to each other end in FILE_NOT_FOUND rather than
  // an endless loop.
  for (int hops = 0; hops < 64; ++hops) {
    // Windows collapses "." and ".." parts of a path by its text before it looks at any folder.
    QStringList lexical{pending[0]};
    for (int i = 1; i < pending.size(); ++i) {
      if (pending[i] == ".") continue;
      if (pending[i] == "..") {
        // The drive itself is never removed: C:\..\a becomes C:\a.
        if (lexical.size() > 1) lexical.removeLast();
        continue;
      }
      lexical.push_back(pending[i]);
    }
    pending = lexical;
    QStringList done{pending[0].left(1).toUpper() + ":"};
    QString on_disk = root_ + "/" + done[0].left(1);
    bool relinked = false;
    for (int i = 1; i < pending.size(); ++i) {
      const QString& part = pending[i];
      if (part == ".") continue;
      if (part == "..") {
        if (done.size() > 1) {
          done.removeLast();
          on_disk = on_disk.left(on_disk.lastIndexOf('/'));
        }
        continue;
      }
      // The name as the folder spells it, matched without regard to case.
      QString found;
      if (QFileInfo::exists(on_disk + "/" + part)) {
        found = part;  // spelled as the folder spells it
      } else {
        for (const QString& entry : QDir(on_disk).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
          if (fold(entry) == fold(part)) found = entry;
      }
      const QString here = fold((done + QStringList{part}).join('\\'));
      // Checked before the test for an absent entry, so a link works without a file or folder of
      // its name on disk.
      if (const auto l = links_.find(here); l != links_.end()) {
        // The target replaces everything up to and including the link, so it has to be a full path
        // with its drive.
        pending = parts_of(l->second) + pending.mid(i + 1);
        relinked = true;
        break;
      }
      if (found.isEmpty()) throw missing();
      done.push_back(found);
      on_disk += "/" + found;
    }
    if (!relinked) return done.join('\\');
  }
  throw missing();
}

os::FileInfo AppSim::info(const QString& resolved) {
  struct stat st {};
  if (::stat(local(resolved).toLocal8Bit().constData(), &st) != 0) throw missing();
  os::FileInfo out;
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  // Device, inode, size and modification time together describe a file's state; the time is in
  // nanoseconds, so 2 s and 5 ns give 2000000005.
  out.signature = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  return out;
}

QByteArray AppSim::read(const QString& resolved, std::int64_t limit) {
  QFile file(local(resolved));
  if (!file.open(QIODevice::ReadOnly)) throw missing();
  return file.read(limit);
}

// Replaces %NAME% from the environment and copies the rest. %SystemRoot%\x becomes C:\Windows\x by
// default, while an unknown name and an empty %% stay as written. Inserted values are not scanned
// again, because the search goes on after the closing sign.
QString AppSim::expand(const QString& text) {
  std::lock_guard lock(mutex_);
  QString out;
  int i = 0;
  while (i < text.size()) {
    const int open = text.indexOf('%', i);
    const int close = open < 0 ? -1 : text.indexOf('%', open + 1);
    if (open < 0 || close < 0) {
      out += text.mid(i);
      break;
    }
    out += text.mid(i, open - i);
    const QString name = text.mid(open + 1, close - open - 1);
    const auto v = environment_.find(fold(name));
    if (v != environment_.end() && !name.isEmpty()) {
      out += v->second;
    } else {
      out += text.mid(open, close - open + 1);
    }
    i = close + 1;
  }
  return out;
}

void AppSim::set_owner(os::Hwnd window, os::Hwnd owner) {
  std::lock_guard lock(mutex_);
  owners_[window] = owner;
}

void AppSim::set_cloaked(os::Hwnd window, bool cloaked) {
  std::lock_guard lock(mutex_);
  if (cloaked) cloaked_.insert(window); else cloaked_.erase(window);
}

void AppSim::refuse_foreground(os::Hwnd window) {
  std::lock_guard lock(mutex_);
  refusing_.insert(window);
}

// The script is looked up when windows are enumerated, not when the process is created, so it may
// also be set after the launch as long as no enumeration came between.
void AppSim::script_launch(const QString& executable, Launch launch) {
  std::lock_guard lock(mutex_);
  scripted_[fold(parts_of(executable).join('\\'))] = std::move(launch);
}

std::vector<QString> AppSim::launches() const {
  std::lock_guard lock(mutex_);
  return launches_;
}

std::vector<std::pair<os::Hwnd, int>> AppSim::show_calls() const {
  std::lock_guard lock(mutex_);
  return shows_;
}

std::vector<os::Hwnd> AppSim::foreground_calls() const {
  std::lock_guard lock(mutex_);
  return foregrounds_;
}

// Turns due launches into windows; the caller holds mutex_. A launch made at 1000 ms with a delay
// of 300 is still pending at 1299 and comes up at 1300. Each one leaves pending_ as it comes up,
// so later enumerations do not add its window again.
void AppSim::bring_up_launches_locked() {
  const double now = now_ms_();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto scripted = scripted_.find(fold(parts_of(it->first).join('\\')));
    // A launch without a script is dropped: it stays in launches_ but brings no window.
    if (scripted == scripted_.end()) {
      it = pending_.erase(it);
      continue;
    }
    if (now < it->second + scripted->second.delay_ms) {
      ++it;
      continue;
    }
    const Launch& launch = scripted->second;
    desktop_->add_process({launch.pid, it->first.toStdU16String()});
    WindowSpec spec;
    spec.process_id = launch.pid;
    spec.thread_id = launch.pid * 10 + 1;
    spec.title = launch.title;
    spec.rect = {50, 50, 850, 650};
    const os::Hwnd w = desktop_->add_window(spec);
    desktop_->set_foreground(w);
    it = pending_.erase(it);
  }
}

// No timer runs, so a launched window exists only once a caller enumerates.
std::vector<os::Hwnd> AppSim::enum_windows() {
  std::lock_guard lock(mutex_);
  bring_up_launches_locked();
  return desktop_->top_level_windows();
}

os::Hwnd AppSim::window(os::Hwnd window, int command) {
  std::lock_guard lock(mutex_);
  if (command != os::GW_OWNER) return 0;
  const auto it = owners_.find(window);
  return it == owners_.end() ? 0 : it->second;
}

os::HResult AppSim::dwm_attribute(os::Hwnd window, os::Dword attribute, void* value, os::Dword size) {
  std::lock_guard lock(mutex_);
  if (attribute != os::DWMWA_CLOAKED || size != sizeof(os::Dword) || !desktop_->is_window(window))
    return os::E_INVALIDARG;
  *static_cast<os::Dword*>(value) = cloaked_.count(window) ? 1 : 0;
  return os::S_OK;
}

bool AppSim::show_window(os::Hwnd window, int command) {
  {
    std::lock_guard lock(mutex_);
    shows_.emplace_back(window, command);
  }
  if (command == os::SW_RESTORE) desktop_->set_minimized(window, false);
  return true;
}

bool AppSim::set_foreground_window(os::Hwnd window) {
  {
    std::lock_guard lock(mutex_);
    foregrounds_.push_back(window);
    if (refusing_.count(window)) return false;
  }
  desktop_->set_foreground(window);
  return true;
}

// Starts nothing on the host: it records the call and the time from which the scripted delay
// counts.
bool AppSim::create_process(const QString& executable) {
  std::lock_guard lock(mutex_);
  launches_.push_back(executable);
  pending_.emplace_back(executable, now_ms_());
  return true;
}

// The setters that keep state in memory lock mutex_ themselves, so it is not held here. Absent
// sections read as empty and add nothing.
void AppSim::load(const QJsonObject& scene) {
  for (const QJsonValue& entry : scene.value("registry").toArray()) {
    const QJsonObject k = entry.toObject();
    // Any other hive name means the current user, and a view other than 32 means the 64-bit one.
    const os::RegistryHive hive =
        k.value("hive").toString() == "HKEY_LOCAL_MACHINE" ? os::RegistryHive::LocalMachine : os::RegistryHive::CurrentUser;
    const os::RegistryView view = k.value("view").toInt(64) == 32 ? os::RegistryView::Key32 : os::RegistryView::Key64;
    add_key(hive, view, k.value("key").toString());
    const QJsonObject values = k.value("values").toObject();
    for (auto v = values.begin(); v != values.end(); ++v) {
      const QJsonArray pair = v.value().toArray();
      // A value is a pair of type name and data; the data is read as a JSON string, so a number
      // has to be written in quotes.
      set_value(hive, view, k.value("key").toString(), v.key(), type_named(pair.at(0).toString()), pair.at(1).toString());
    }
  }
  const QJsonObject files = scene.value("files").toObject();
  for (auto f = files.begin(); f != files.end(); ++f) write_file(f.key(), f.value().toString().toUtf8());
  const QJsonObject links = scene.value("links").toObject();
  for (auto l = links.begin(); l != links.end(); ++l) link(l.key(), l.value().toString());
  const QJsonObject environment = scene.value("environment").toObject();
  for (auto e = environment.begin(); e != environment.end(); ++e) set_environment(e.key(), e.value().toString());
  const QJsonObject launches = scene.value("launches").toObject();
  for (auto l = launches.begin(); l != launches.end(); ++l) {
    const QJsonObject o = l.value().toObject();
    script_launch(l.key(), {static_cast<os::Dword>(o.value("pid").toInt()), o.value("title").toString().toStdU16String(),
                            o.value("delay_ms").toDouble()});
  }
}

std::shared_ptr<AppSim> install_applications(std::shared_ptr<Desktop> desktop, const QString& root,
                                             std::function<double()> now_ms) {
  auto sim = std::make_shared<AppSim>(std::move(desktop), root, std::move(now_ms));
  // Each pointer shares ownership of the one object, so the three interfaces work on the same
  // state.
  os::install<os::CatalogRegistry>(std::shared_ptr<os::CatalogRegistry>(sim, sim.get()));
  os::install<os::FileView>(std::shared_ptr<os::FileView>(sim, sim.get()));
  os::install<os::AppWindows>(std::shared_ptr<os::AppWindows>(sim, sim.get()));
  return sim;
}

}  // namespace vesk::sim

#include "platform/sim/process_sim.h"
#include "platform/sim/scene.h"

#include <QJsonDocument>

namespace vesk::sim {

// The simulation is installed before the scene is read, so without a usable scene the program runs
// with an empty registry and the default environment. An applications entry that is not an object
// is the one case reported as an error here.
std::shared_ptr<AppSim> install_program_applications(std::shared_ptr<Desktop> desktop) {
  auto sim = install_applications(std::move(desktop), QDir(sim_dir()).filePath("windows"));
  const QString scene = qEnvironmentVariable("VESK_SIM_SCENE");
  if (scene.isEmpty()) return sim;
  QFile file(scene);
  if (!file.open(QIODevice::ReadOnly)) return sim;  // the desktop's own loading says why
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  if (!document.isObject()) return sim;
  const QJsonValue applications = document.object().value("applications");
  if (applications.isUndefined()) return sim;
  if (!applications.isObject()) throw SceneError("scene: applications is not an object");
  sim->load(applications.toObject());
  return sim;
}

}  // namespace vesk::sim
