/*
 * Builds a list of startable executables from registry keys, a system directory and package
 * manifests, then brings one of them to the front on request. All three sources go through
 * executable_record, which resolves the path and derives the id from it, so a file found twice
 * becomes one entry. installed_applications collects and hands over to apply_packaged_aliases,
 * which merges the aliases and sorts. ApplicationLauncher takes such a list, rebuilds the chosen
 * entry before acting on it and polls WindowsApplications until a window is in front. While
 * cataloguing, a failing entry is dropped and the rest go on; activation reports failure by
 * throwing.
 */
#include "assistant/applications.h"

#include "assistant/accessibility.h"
#include "platform/os/installed.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <set>

namespace vesk::assistant {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

// Throws instead of returning null, so callers may use the result at once. Code that can go on
// without a facility calls os::get itself and tests the pointer.
template <class F>
std::shared_ptr<F> facility() {
  auto f = os::get<F>();
  if (!f) throw PlatformError("application facility missing");
  return f;
}

// Makes the key by which paths are compared: "C:/Apps/Tool.EXE\" becomes "c:\apps\tool.exe". It
// works on the text alone, so "..", short names and links stay as they are; resolve the path first
// where they matter.
QString normal(const QString& path) {
  QString p = path;
  p.replace('/', '\\');
  while (p.endsWith('\\')) p.chop(1);
  return p.toCaseFolded();
}

QString stem(const QString& file_name) {
  const int dot = file_name.lastIndexOf('.');
  // A dot at position 0 is not an extension: "tool.v2.exe" gives "tool.v2", while ".exe" stays
  // whole.
  return dot > 0 ? file_name.left(dot) : file_name;
}

QString file_name(const QString& path) {
  QString p = path;
  p.replace('/', '\\');
  // Without a separator lastIndexOf gives -1, so mid(0) returns the whole name.
  return p.mid(p.lastIndexOf('\\') + 1);
}

QString join(const QString& root, const QString& tail) {
  QString r = root;
  while (r.endsWith('\\') || r.endsWith('/')) r.chop(1);
  return r + "\\" + tail;
}

// The sort is stable, so names that differ only in case keep the order in which they were added.
std::vector<Application> sorted(std::vector<Application> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Application& a, const Application& b) { return a.name.toCaseFolded() < b.name.toCaseFolded(); });
  return entries;
}

// The catalogue being built, with its ids and executables indexed so that a full catalogue is not
// searched once per entry.
struct Entries {
  // Holds one entry per id at most; ids and executables must change together with it.
  std::vector<Application> list;
  std::set<std::string> ids;
  std::map<QString, int> executables;  // normalised path -> number of entries

  void add(Application entry) {
    // An entry with an id already present replaces the earlier one.
    if (ids.count(entry.id)) {
      const auto old = std::find_if(list.begin(), list.end(), [&](const Application& a) { return a.id == entry.id; });
      // The count is lowered before the erase, because old is no longer valid afterwards.
      --executables[normal(old->executable)];
      list.erase(old);
    }
    // Both indexes are filled before the entry is moved into the list, since the move may empty
    // its id and path.
    ids.insert(entry.id);
    ++executables[normal(entry.executable)];
    list.push_back(std::move(entry));
  }
  // Removes all entries of one executable. The count lets a path that is not in the list return
  // without a scan.
  void remove_executable(const QString& path) {
    const QString key = normal(path);
    const auto it = executables.find(key);
    if (it == executables.end() || it->second == 0) return;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Application& a) {
                                if (normal(a.executable) != key) return false;
                                // The id goes too; if it stayed, a later add of that id would look
                                // for an entry that is gone and use the end iterator.
                                ids.erase(a.id);
                                return true;
                              }),
               list.end());
    it->second = 0;
  }
};



// Since elements are stored in document order, the descendants of element i are exactly i + 1 up
// to end - 1, and no tree is needed.
struct Element {
  QString name;
  std::map<QString, QString> attributes;  // by local name
  int end = 0;                            // one past the last descendant
};

// The elements of a manifest in document order, or nothing when the document declares a type or an
// entity, refers to one, is malformed, or has too many elements.
std::optional<std::vector<Element>> manifest_elements(const QByteArray& bytes) {
  QXmlStreamReader reader(bytes);
  std::vector<Element> elements;
  // Indexes of the elements not yet closed, innermost last. Indexes are used because pointers
  // would break when the vector grows.
  std::vector<int> open;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        return std::nullopt;
      case QXmlStreamReader::StartElement: {
        if (static_cast<int>(elements.size()) >= MAX_MANIFEST_ELEMENTS) return std::nullopt;
        Element e;
        e.name = reader.name().toString();
        // Namespace prefixes are dropped, so attributes that share a local name collapse into one
        // and the last wins.
        for (const QXmlStreamAttribute& a : reader.attributes()) e.attributes[a.name().toString()] = a.value().toString();
        open.push_back(static_cast<int>(elements.size()));
        elements.push_back(std::move(e));
        break;
      }
      case QXmlStreamReader::EndElement:
        if (!open.empty()) {
          // At the closing tag the size counts all elements started so far. With Package 0,
          // Applications 1 and Application 2 holding one child 3, closing Application sets its end
          // to 4.
          elements[open.back()].end = static_cast<int>(elements.size());
          open.pop_back();
        }
        break;
      default:
        break;
    }
  }
  // A parse error also ends the loop, so it has to be told from a normal end here; otherwise the
  // elements before the error would pass as a whole manifest.
  if (reader.hasError()) return std::nullopt;
  return elements;
}

bool declares_type_or_entity(const QByteArray& bytes) {
  const QByteArray upper = bytes.toUpper();
  if (upper.contains("<!DOCTYPE") || upper.contains("<!ENTITY")) return true;
  // The same screen on the decoded text: a UTF-16 manifest hides the markers from a byte search.
  auto encoding = QStringConverter::encodingForData(bytes);
  // Data whose encoding is not recognised is decoded as UTF-8.
  QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
  const QString text = QString(decoder(bytes)).toUpper();
  return text.contains("<!DOCTYPE") || text.contains("<!ENTITY");
}

// Accepts only a path relative to the package. The colon test refuses drive letters, and ".."
// counts only as a whole component: "bin\..\a.exe" is refused, "bin\a..b.exe" is not. Links are
// not seen here, so manifest_aliases checks the resolved path again.
bool declaration_usable(const QString& declared) {
  if (declared.isEmpty() || declared.contains(':')) return false;
  if (declared.startsWith('\\') || declared.startsWith('/')) return false;
  QString p = declared;
  p.replace('/', '\\');
  for (const QString& part : p.split('\\'))
    if (part == "..") return false;
  return true;
}

}  // namespace

bool same_windows_path(const QString& a, const QString& b) { return normal(a) == normal(b); }

bool inside(const QString& path, const QString& root) {
  const QString p = normal(path), r = normal(root);
  // The added separator keeps "C:\Apps2\a.exe" from counting as inside "C:\Apps". A path is not
  // inside itself.
  return p.startsWith(r + "\\");
}

Application executable_record(const QString& path, const std::optional<QString>& name) {
  auto files = facility<os::FileView>();
  const QString resolved = files->resolve(path);
  const os::FileInfo info = files->info(resolved);
  if (!info.regular || !resolved.toLower().endsWith(".exe")) throw fail("application_not_executable");
  Application entry;
  // The id is the first 24 hex digits (96 bits) of the hash of the resolved, case-folded path. It
  // depends on the location and not on the content, so a file replaced in place keeps its id and
  // is told apart by its signature.
  entry.id = QCryptographicHash::hash(resolved.toCaseFolded().toUtf8(), QCryptographicHash::Sha256)
                 .toHex()
                 .left(24)
                 .toStdString();
  entry.name = name ? *name : stem(file_name(resolved));
  entry.executable = resolved;
  entry.signature = info.signature;
  return entry;
}

// Without the file facility the catalogue is empty; without the registry the system programs are
// still tried.
std::vector<Application> installed_applications() {
  Entries entries;
  auto registry = os::get<os::CatalogRegistry>();
  auto files = os::get<os::FileView>();
  if (!files) return {};
  if (registry) {
    // The order decides conflicts: a later entry for the same file replaces the earlier one, so a
    // LocalMachine name wins over a CurrentUser name.
    for (const os::RegistryHive hive : {os::RegistryHive::CurrentUser, os::RegistryHive::LocalMachine}) {
      for (const os::RegistryView view : {os::RegistryView::Key64, os::RegistryView::Key32}) {
        std::vector<QString> names;
        if (registry->subkeys(hive, view, APP_PATHS, &names) != os::win_error::SUCCESS) continue;
        // The limit holds for each pair of hive and view, so at most 4 * 512 = 2048 names are
        // looked at.
        if (names.size() > static_cast<std::size_t>(APP_PATHS_LIMIT)) names.resize(APP_PATHS_LIMIT);
        for (const QString& name : names) {
          try {
            os::Dword type = 0;
            QString data;
            if (registry->value(hive, view, join(APP_PATHS, name), QString(), &type, &data) != os::win_error::SUCCESS)
              continue;
            if (type != os::REG_SZ && type != os::REG_EXPAND_SZ) continue;
            // Quotes are stripped only after trimming, as a trailing space would hide the closing
            // one. They must go before the path is resolved.
            QString path = files->expand(data).trimmed();
            while (path.startsWith('"')) path.remove(0, 1);
            while (path.endsWith('"')) path.chop(1);
            // The display name comes from the registry key, not the file: a key "tool.exe" that
            // points to "main.exe" is shown as "tool".
            entries.add(executable_record(path, stem(name)));
          } catch (...) {
            // A registry or file failure, or a path that is no executable, drops this entry only.
          }
        }
      }
    }
  }
  const QString system = join(files->expand(QStringLiteral("%SystemRoot%")), QStringLiteral("System32"));
  // Added after the registry entries, so a system program also listed there ends up with the name
  // given here.
  for (const QString& program : SYSTEM_PROGRAMS) {
    try {
      entries.add(executable_record(join(system, program), stem(program)));
    } catch (...) {
    }
  }
  return apply_packaged_aliases(std::move(entries.list), registered_aliases(), system);
}

std::vector<Application> apply_packaged_aliases(std::vector<Application> applications,
                                                const std::vector<std::pair<QString, QString>>& aliases,
                                                const QString& system_directory) {
  Entries entries;
  for (Application& a : applications) entries.add(std::move(a));
  for (const auto& [alias, executable] : aliases) {
    Application entry;
    try {
      // The entry is built before anything is removed, so an alias whose executable is unusable
      // leaves the catalogue as it was.
      entry = executable_record(executable, stem(alias));
    } catch (...) {
      continue;
    }
    // The alias takes the place of the system program of the same file name: for "notepad.exe" the
    // entry for notepad.exe in the system directory is removed, and the packaged executable is
    // added under the name "notepad".
    entries.remove_executable(join(system_directory, alias));
    entries.add(std::move(entry));
  }
  return sorted(std::move(entries.list));
}

// Returns pairs of case-folded alias and resolved executable. An unacceptable manifest gives an
// empty list, but failures to resolve or read it are thrown, and unambiguous_aliases catches them
// for each package.
std::vector<std::pair<QString, QString>> manifest_aliases(const QString& package_root) {
  auto files = facility<os::FileView>();
  const QString root = files->resolve(package_root);
  const QString manifest = files->resolve(join(root, QStringLiteral("AppxManifest.xml")));
  // Checked after resolving, because a link could lead the manifest out of the package.
  if (!inside(manifest, root)) return {};
  // One byte more than the limit is asked for, so that a manifest of exactly 1048576 bytes can be
  // told from a larger one.
  const QByteArray bytes = files->read(manifest, MAX_MANIFEST_BYTES + 1);
  if (bytes.size() > MAX_MANIFEST_BYTES || declares_type_or_entity(bytes)) return {};
  const auto parsed = manifest_elements(bytes);
  if (!parsed) return {};
  const std::vector<Element>& elements = *parsed;
  // Anchored at both ends, so an alias is a bare file name: "tool.exe" matches, "bin\tool.exe"
  // does not. That matters because the alias is later joined to the system directory.
  static const QRegularExpression alias_form(QStringLiteral("^[\\w.-]+\\.exe$"), QRegularExpression::CaseInsensitiveOption);
  std::vector<std::pair<QString, QString>> out;
  for (int a = 0; a < static_cast<int>(elements.size()); ++a) {
    if (elements[a].name != "Application") continue;
    for (int x = a; x < elements[a].end; ++x) {
      const Element& extension = elements[x];
      if (extension.name != "Extension") continue;
      const auto category = extension.attributes.find("Category");
      if (category == extension.attributes.end() || category->second != "windows.appExecutionAlias") continue;
      QString declared;
      // An executable on the extension takes precedence over that of its application. If neither
      // has one, declared stays empty and is refused below.
      if (auto e = extension.attributes.find("Executable"); e != extension.attributes.end()) {
        declared = e->second;
      } else if (auto e2 = elements[a].attributes.find("Executable"); e2 != elements[a].attributes.end()) {
        declared = e2->second;
      }
      if (!declaration_usable(declared)) continue;
      QString executable;
      try {
        executable = files->resolve(join(root, declared));
        const os::FileInfo info = files->info(executable);
        // The declared text alone cannot show where a link leads, so containment is tested on the
        // resolved path.
        if (!inside(executable, root) || !info.regular || !executable.toLower().endsWith(".exe")) continue;
      } catch (...) {
        continue;
      }
      for (int i = x; i < extension.end; ++i) {
        if (elements[i].name != "ExecutionAlias") continue;
        const auto alias = elements[i].attributes.find("Alias");
        if (alias == elements[i].attributes.end() || !alias_form.match(alias->second).hasMatch()) continue;
        // Case is folded so that unambiguous_aliases counts "Tool.exe" and "tool.exe" as one
        // alias.
        out.emplace_back(alias->second.toCaseFolded(), executable);
      }
    }
  }
  return out;
}

// Keeps an alias only if all packages that claim it mean the same executable. If two packages
// claim "tool.exe" for different files, neither gets it; the same file named twice counts once.
std::vector<std::pair<QString, QString>> unambiguous_aliases(const std::vector<QString>& package_roots) {
  std::vector<QString> order;
  std::map<QString, std::vector<QString>> claimed;
  for (const QString& root : package_roots) {
    std::vector<std::pair<QString, QString>> aliases;
    try {
      aliases = manifest_aliases(root);
    } catch (...) {
      continue;
    }
    for (const auto& [alias, executable] : aliases) {
      auto& list = claimed[alias];
      // An empty list means the alias is new, so order holds it once, at its first appearance.
      if (list.empty()) order.push_back(alias);
      if (std::none_of(list.begin(), list.end(), [&](const QString& e) { return same_windows_path(e, executable); }))
        list.push_back(executable);
    }
  }
  std::vector<std::pair<QString, QString>> out;
  for (const QString& alias : order)
    if (claimed[alias].size() == 1) out.emplace_back(alias, claimed[alias].front());
  return out;
}

std::vector<std::pair<QString, QString>> registered_aliases() {
  auto registry = os::get<os::CatalogRegistry>();
  if (!registry) return {};
  std::vector<QString> packages;
  // Too many packages give no aliases at all instead of a shortened list, in which an alias could
  // look unique although a dropped package claims it too.
  if (registry->subkeys(os::RegistryHive::CurrentUser, os::RegistryView::Key64, PACKAGE_KEY, &packages) !=
          os::win_error::SUCCESS ||
      packages.size() > static_cast<std::size_t>(MAX_PACKAGES))
    return {};
  std::vector<QString> roots;
  for (const QString& package : packages) {
    os::Dword type = 0;
    QString root;
    if (registry->value(os::RegistryHive::CurrentUser, os::RegistryView::Key64, join(PACKAGE_KEY, package),
                        QStringLiteral("PackageRootFolder"), &type, &root) != os::win_error::SUCCESS)
      continue;
    // The size test comes first because it guards the three index accesses. "C:\Pkg" passes;
    // "C:Pkg" and "\\host\share" do not.
    const bool absolute = root.size() >= 3 && root[0].isLetter() && root[1] == ':' && (root[2] == '\\' || root[2] == '/');
    if (type != os::REG_SZ || root.size() > MAX_ROOT_LENGTH || !absolute) continue;
    roots.push_back(root);
  }
  return unambiguous_aliases(roots);
}

std::vector<Target> WindowsApplications::windows(const QString& executable) const {
  auto apps = facility<os::AppWindows>();
  auto system = facility<os::WindowSystem>();
  auto files = facility<os::FileView>();
  const QString wanted = normal(files->resolve(executable));
  std::vector<Target> out;
  for (const os::Hwnd hwnd : apps->enum_windows()) {
    try {
      if (!system->is_window_visible(hwnd) || apps->window(hwnd, os::GW_OWNER) != 0) continue;
      // Starts as cloaked, so a call that reports success without writing the value leaves the
      // window out.
      os::Dword cloaked = 1;
      if (apps->dwm_attribute(hwnd, os::DWMWA_CLOAKED, &cloaked, sizeof cloaked) != os::S_OK || cloaked != 0) continue;
      os::Dword pid = 0;
      system->window_thread_process_id(hwnd, &pid);
      const os::Handle process = system->open_process(os::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
      if (process == 0) continue;
      std::u16string buffer(32768, u'\0');
      // Goes in as the capacity of the buffer and comes back as the length of the path, which is
      // why the buffer is cut to it below.
      os::Dword size = static_cast<os::Dword>(buffer.size());
      const bool read = system->query_full_process_image_name(process, 0, buffer.data(), &size);
      // Closed before the result is judged, so a failed query does not leak the handle.
      system->close_handle(process);
      if (!read) continue;
      const QString image = QString::fromStdU16String(buffer.substr(0, size));
      if (normal(files->resolve(image)) != wanted) continue;
      out.push_back(WindowsAccessibility::identity(hwnd));
    } catch (...) {
      // A window that cannot be read is left out.
    }
  }
  return out;
}

bool WindowsApplications::foreground(const Target& target) const {
  auto system = facility<os::WindowSystem>();
  const auto hwnd = static_cast<os::Hwnd>(target.hwnd());
  if (system->foreground_window() != hwnd || system->is_iconic(hwnd)) return false;
  try {
    // Windows reuses handles, so an equal handle is not enough; the identity must match too. An
    // unreadable one counts as not in front.
    return WindowsAccessibility::identity(hwnd) == target.window();
  } catch (const PlatformError&) {
    return false;
  }
}

void WindowsApplications::focus(const Target& target) const {
  auto system = facility<os::WindowSystem>();
  auto apps = facility<os::AppWindows>();
  const auto hwnd = static_cast<os::Hwnd>(target.hwnd());
  bool same = false;
  try {
    // If the identity cannot be read, same stays false and the caller gets the same code as for a
    // different window.
    same = WindowsAccessibility::identity(hwnd) == target.window();
  } catch (const PlatformError&) {
  }
  if (!same) throw fail("window_identity_changed");
  // A minimised window must be restored, since foreground reports false for it and activate would
  // wait until its deadline.
  if (system->is_iconic(hwnd)) apps->show_window(hwnd, os::SW_RESTORE);
  apps->set_foreground_window(hwnd);
}

void WindowsApplications::launch(const QString& executable) const { facility<os::AppWindows>()->create_process(executable); }

ApplicationLauncher::ApplicationLauncher(std::vector<Application> applications,
                                         std::shared_ptr<WindowsApplications> platform, std::shared_ptr<Clock> clock,
                                         Pause pause)
    : platform_(std::move(platform)), clock_(std::move(clock)), pause_(std::move(pause)) {
  // Captures its own share of the clock and not this, so the function stays valid in a copy of the
  // launcher. It reads clock_ because the parameter has been moved from.
  if (!pause_) pause_ = [clock = clock_](double seconds) { clock->sleep(seconds); };
  for (Application& a : applications) {
    // With duplicate ids the first one sets the position and the last one the content.
    if (!catalog_.count(a.id)) order_.push_back(a.id);
    catalog_[a.id] = std::move(a);
  }
}

std::vector<std::pair<std::string, QString>> ApplicationLauncher::choices() const {
  std::vector<std::pair<std::string, QString>> out;
  for (const std::string& id : order_) out.emplace_back(id, catalog_.at(id).name);
  return out;
}

Target ApplicationLauncher::activate(const std::string& id, const CancelTokenPtr& cancel, double timeout) const {
  if (cancel) cancel->check();
  const auto it = catalog_.find(id);
  // Written as a negated range so that NaN is refused as well. A bad timeout gives the same code
  // as an unknown id.
  if (it == catalog_.end() || !(timeout > 0 && timeout <= 10)) throw fail("unknown_application");
  const Application& stored = it->second;
  // The file is made into an entry again: an updated, replaced or removed file is never started
  // under an old choice. A removed file is a changed application too, not a failure of the worker.
  std::optional<Application> now;
  try {
    now = executable_record(stored.executable, stored.name);
  } catch (const AssistantError&) {
  } catch (const os::SystemError&) {
  }
  // Compares all fields. The stored name was passed in, so a difference can only come from the
  // resolved path, its id or the signature.
  if (!now || !(*now == stored)) throw fail("application_changed");
  const std::vector<Target> listed = platform_->windows(stored.executable);
  std::optional<Target> picked;
  for (const Target& t : listed)
    if (platform_->foreground(t)) {
      picked = t;
      break;
    }
  // A window already in front is preferred; otherwise the first one listed is taken.
  if (!picked && !listed.empty()) picked = listed.front();
  if (cancel) cancel->check();
  if (picked) {
    platform_->focus(*picked);
  } else {
    platform_->launch(stored.executable);
  }
  // The time starts after the focus or launch call, so slow listing beforehand does not use it up.
  const double deadline = clock_->monotonic() + timeout;
  for (;;) {
    if (cancel) cancel->check();
    const std::vector<Target> seen = platform_->windows(stored.executable);
    if (picked) {
      // Once a window was picked, only that one counts; another window of the same executable in
      // front does not end the wait. After a launch any of its windows will do.
      if (std::find(seen.begin(), seen.end(), *picked) != seen.end() && platform_->foreground(*picked)) return *picked;
    } else {
      for (const Target& t : seen)
        if (platform_->foreground(t)) return t;
    }
    // Tested after looking, so even a tiny timeout gets one look. With 5.0 seconds and a pause of
    // 0.05 there are about 100.
    if (clock_->monotonic() >= deadline) throw fail("application_visibility_unverified");
    pause_(POLL);
  }
}

}  // namespace vesk::assistant
