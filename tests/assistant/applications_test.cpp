// The application catalogue from App Paths, System32 and packaged aliases on the simulated registry
// and Windows file view, and activation on the simulated desktop with an injected clock.
#include "assistant/accessibility.h"
#include "assistant/applications.h"

#include "platform/accessibility.h"
#include "platform/sim/applications.h"
#include "platform/sim/install.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace vesk::assistant {
namespace {

using os::RegistryHive;
using os::RegistryView;

const QString PATHS = APP_PATHS;

// A simulated Windows for each test: desktop, registry and a file tree under a temporary folder.
// The folder is declared first and so destroyed last, after the simulation that works in it. The
// helpers below write registry values and files, and the tests then read them back through the
// catalogue.
struct Catalogue : ::testing::Test {
  test::TempDataDir dir;
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(0.0, 1000.0);
  std::shared_ptr<sim::AppSim> apps;

  void SetUp() override {
    sim::install_desktop(desk);
    // The simulation counts in milliseconds and the clock in seconds, hence the factor of 1000.
    // Both run on the same clock, so a launcher that waits also brings scripted events closer.
    apps = sim::install_applications(desk, dir.file("windows"), [this] { return clock->monotonic() * 1000.0; });
    // These three programs are the base of the catalogue: tests that add nothing valid still
    // expect calc, mspaint and notepad.
    for (const char* exe : {"notepad.exe", "mspaint.exe", "calc.exe"})
      apps->write_file(QStringLiteral("C:\\Windows\\System32\\") + exe, "MZ");
  }
  void TearDown() override { platform::accessibility::retire_probe(2.0); }

  void app_path(RegistryHive hive, RegistryView view, const QString& key, const QString& data,
                os::Dword type = os::REG_SZ) {
    // The empty value name is the key's default value, which is where App Paths keeps the path of
    // the executable.
    apps->set_value(hive, view, PATHS + "\\" + key, "", type, data);
  }
  void package(const QString& name, const QString& root, const QByteArray& manifest) {
    apps->set_value(RegistryHive::CurrentUser, RegistryView::Key64, PACKAGE_KEY + "\\" + name, "PackageRootFolder",
                    os::REG_SZ, root);
    // With an empty manifest the package exists in the registry alone, which is enough for it to
    // count towards the limit on packages.
    if (!manifest.isEmpty()) apps->write_file(root + "\\AppxManifest.xml", manifest);
  }
  static QByteArray manifest(const QString& executable, const QString& alias) {
    // Both places are filled by one arg() call with two arguments, so a percent sign inside the
    // executable's name would not be taken for the second place.
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<Package xmlns=\"http://schemas.microsoft.com/appx/manifest/foundation/windows10\" "
               "xmlns:uap3=\"http://schemas.microsoft.com/appx/manifest/uap/windows10/3\" "
               "xmlns:desktop=\"http://schemas.microsoft.com/appx/manifest/desktop/windows10\">"
               "<Applications><Application Id=\"App\" Executable=\"%1\"><Extensions>"
               "<uap3:Extension Category=\"windows.appExecutionAlias\"><uap3:AppExecutionAlias>"
               "<desktop:ExecutionAlias Alias=\"%2\"/></uap3:AppExecutionAlias></uap3:Extension>"
               "</Extensions></Application></Applications></Package>")
        .arg(executable, alias)
        .toUtf8();
  }
  static std::vector<QString> names(const std::vector<Application>& list) {
    std::vector<QString> out;
    for (const Application& a : list) out.push_back(a.name);
    return out;
  }
  // The result points into the list passed in, or is null when no entry has the name. Where a test
  // passes a temporary list, it must use the pointer within the same statement.
  static const Application* named(const std::vector<Application>& list, const QString& name) {
    for (const Application& a : list)
      if (a.name == name) return &a;
    return nullptr;
  }
};

TEST_F(Catalogue, AppPathsCountOnlyExecutablesOfStringValuesInEveryHiveAndView) {
  apps->write_file("C:\\Apps\\Tool.exe", "MZ");
  apps->write_file("C:\\Apps\\Run.bat", "@echo");
  apps->write_file("C:\\Program Files\\Paint Net\\PaintDotNet.EXE", "MZ");
  apps->write_file("C:\\Apps\\Old.exe", "MZ");
  app_path(RegistryHive::CurrentUser, RegistryView::Key64, "tool.exe", "  \"C:\\apps\\TOOL.exe\"  ");
  app_path(RegistryHive::CurrentUser, RegistryView::Key32, "Batch.exe", "C:\\Apps\\Run.bat");
  app_path(RegistryHive::LocalMachine, RegistryView::Key64, "missing.exe", "C:\\Apps\\Gone.exe");
  app_path(RegistryHive::LocalMachine, RegistryView::Key64, "paint.exe", "%ProgramFiles%\\Paint Net\\PaintDotNet.EXE",
           os::REG_EXPAND_SZ);
  app_path(RegistryHive::LocalMachine, RegistryView::Key32, "dword.exe", "C:\\Apps\\Old.exe", os::REG_DWORD);
  // The same file under two keys: one entry, named by the key read last.
  app_path(RegistryHive::LocalMachine, RegistryView::Key32, "ToolAgain.exe", "C:\\Apps\\.\\x\\..\\Tool.exe");
  // Set after the registry value was written and still in time: %ProgramFiles% is expanded when
  // the catalogue is read, not when the value is stored.
  apps->set_environment("ProgramFiles", "C:\\Program Files");

  const std::vector<Application> list = installed_applications();
  // Batch, missing and dword are gone: no .exe, no such file, and no string type. The order
  // ignores letter case; otherwise ToolAgain with its capital T would come first.
  EXPECT_EQ(names(list), (std::vector<QString>{"calc", "mspaint", "notepad", "paint", "ToolAgain"}));
  const Application* tool = named(list, "ToolAgain");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->executable, "C:\\Apps\\Tool.exe");
  // The id is the first 24 hex digits of the SHA-256 of the lower-cased path. It depends on
  // neither the key's name nor the spelling of the path, so tool.exe and ToolAgain.exe lead to one
  // id.
  EXPECT_EQ(tool->id, QCryptographicHash::hash(QString("c:\\apps\\tool.exe").toUtf8(), QCryptographicHash::Sha256)
                          .toHex()
                          .left(24)
                          .toStdString());
  EXPECT_EQ(named(list, "paint")->executable, "C:\\Program Files\\Paint Net\\PaintDotNet.EXE");
}

TEST_F(Catalogue, OnlyTheFirst512SubkeysOfAViewAreRead) {
  apps->write_file("C:\\Apps\\Late.exe", "MZ");
  // The keys k0 to k511 use up the limit although their file does not exist and they give no
  // entry. The key late.exe is the 513th, both in the order of writing and by name, so its valid
  // file is not reached.
  for (int i = 0; i < 512; ++i) app_path(RegistryHive::CurrentUser, RegistryView::Key64, QString("k%1.exe").arg(i), "C:\\none.exe");
  app_path(RegistryHive::CurrentUser, RegistryView::Key64, "late.exe", "C:\\Apps\\Late.exe");
  EXPECT_FALSE(named(installed_applications(), "late"));
}

TEST_F(Catalogue, PackagedAliasesAreConfinedUnambiguousAndReplaceTheSystemStub) {
  apps->write_file("C:\\Packs\\Notes\\App\\Notes.exe", "MZ");
  apps->write_file("C:\\Packs\\A\\a.exe", "MZ");
  apps->write_file("C:\\Packs\\B\\b.exe", "MZ");
  // This file exists so that the declarations pointing at it are refused for leaving the package
  // and not for a missing target. From C:\Packs\Bad0, for instance, two steps up and into Outside
  // lead exactly here.
  apps->write_file("C:\\Outside\\evil.exe", "MZ");
  package("Notes_1", "C:\\Packs\\Notes", manifest("App\\Notes.exe", "notepad.exe"));
  package("A_1", "C:\\Packs\\A", manifest("a.exe", "shared.exe"));
  package("B_1", "C:\\Packs\\B", manifest("b.exe", "shared.exe"));
  struct Bad {
    const char* declared;
    const char* alias;
  };
  // Declarations that leave the package or are no plain relative path contribute nothing.
  const std::vector<Bad> bad = {{"..\\..\\Outside\\evil.exe", "up.exe"},
                                {"C:\\Outside\\evil.exe", "drive.exe"},
                                {"\\Outside\\evil.exe", "rooted.exe"},
                                {"a:b.exe", "colon.exe"}};
  int n = 0;
  for (const Bad& b : bad) {
    const QString root = QString("C:\\Packs\\Bad%1").arg(n++);
    apps->write_file(root + "\\keep.txt", "x");
    package(QString("Bad%1").arg(n), root, manifest(b.declared, b.alias));
  }
  // A link inside the package that points outside it is resolved and refused.
  apps->write_file("C:\\Packs\\Linked\\keep.txt", "x");
  apps->link("C:\\Packs\\Linked\\run.exe", "C:\\Outside\\evil.exe");
  package("Linked", "C:\\Packs\\Linked", manifest("run.exe", "linked.exe"));

  const std::vector<Application> list = installed_applications();
  // No name is added to the base three: two packages claim shared.exe, so neither gets it, and the
  // alias notepad.exe takes the place of the System32 entry, as the next check shows.
  EXPECT_EQ(names(list), (std::vector<QString>{"calc", "mspaint", "notepad"}));
  EXPECT_EQ(named(list, "notepad")->executable, "C:\\Packs\\Notes\\App\\Notes.exe");

  // More than 1,024 packages: no alias is read at all.
  for (int i = 0; i < 1024; ++i) package(QString("Filler%1").arg(i), "C:\\Packs\\None", {});
  // The 1,024 fillers come on top of the eight packages above, 1,032 in all. With the aliases left
  // out, notepad is the System32 file again.
  EXPECT_EQ(named(installed_applications(), "notepad")->executable, "C:\\Windows\\System32\\notepad.exe");
}

TEST_F(Catalogue, ManifestsWithDocumentTypesEntitiesOrTooManyBytesGiveNothing) {
  apps->write_file("C:\\P\\x.exe", "MZ");
  const QByteArray good = manifest("x.exe", "x.exe");
  // A manifest that is absent is an error, while one that is refused for its content, as in the
  // table below, gives an empty list.
  EXPECT_THROW(manifest_aliases("C:\\P"), os::SystemError);  // no manifest yet
  apps->write_file("C:\\P\\AppxManifest.xml", good);
  ASSERT_EQ(manifest_aliases("c:\\p").size(), 1u);
  EXPECT_EQ(manifest_aliases("C:\\P")[0], (std::pair<QString, QString>{"x.exe", "C:\\P\\x.exe"}));

  QByteArray doctype = good;
  // The entity is declared but not used anywhere, so the declaration alone has to be enough for
  // refusal.
  doctype.replace("<Package", "<!DOCTYPE Package [<!ENTITY e \"x.exe\">]><Package");
  QByteArray utf16;
  {
    const QString text = QString::fromUtf8(doctype).replace("encoding=\"utf-8\"", "encoding=\"utf-16\"");
    // The byte order mark of little-endian UTF-16. Each character now takes two bytes, so a plain
    // byte search for the document type would not find it; the check has to work on decoded text.
    utf16.append("\xFF\xFE");
    utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  }
  QByteArray big = good;
  // Trailing spaces are allowed in XML, so the document stays well formed and its size is the one
  // thing wrong with it.
  big.append(QByteArray(MAX_MANIFEST_BYTES, ' '));
  QByteArray many = good;
  QByteArray filler;
  for (int i = 0; i < MAX_MANIFEST_ELEMENTS; ++i) filler.append("<i/>");
  many.replace("<Applications>", "<Applications>" + filler);
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, QByteArray>>{
           {"doctype", doctype}, {"utf-16 doctype", utf16}, {"too large", big}, {"too many elements", many}}) {
    apps->write_file("C:\\P\\AppxManifest.xml", bytes);
    EXPECT_EQ(manifest_aliases("C:\\P").size(), 0u) << name;
  }
}

// Activation on the desktop: a window of the executable focused, or the executable started.
struct Activation : Catalogue {
  std::shared_ptr<WindowsApplications> windows = std::make_shared<WindowsApplications>();
  Application tool;
  void SetUp() override {
    Catalogue::SetUp();
    apps->write_file("C:\\Apps\\Tool.exe", "MZ");
    // The record is taken from the file as it stands now. Tests that change or delete the file
    // afterwards expect activation to notice the difference.
    tool = executable_record("C:\\Apps\\Tool.exe");
  }
  ApplicationLauncher launcher() {
    // Sleeping moves the manual clock, so time-outs run out and scripted windows appear without
    // any real waiting.
    return ApplicationLauncher({tool}, windows, clock, [this](double s) { clock->advance(s); });
  }
  os::Hwnd window(os::Dword pid, const char16_t* path, bool minimized = false) {
    desk->add_process({pid, path});
    sim::WindowSpec w;
    w.process_id = pid;
    w.thread_id = pid * 10;
    w.title = u"Tool";
    w.rect = {0, 0, 400, 300};
    w.minimized = minimized;
    return desk->add_window(w);
  }
  static std::string code_of(const std::function<void()>& body) {
    try {
      body();
    } catch (const AssistantError& e) {
      return e.code().toStdString();
    }
    return "";
  }
};

TEST_F(Activation, AMinimisedWindowIsRestoredAndFocusedAndOthersAreSkipped) {
  const os::Hwnd other = window(300, u"C:\\Apps\\Other.exe");
  const os::Hwnd owned = window(301, u"C:\\apps\\tool.EXE");
  apps->set_owner(owned, other);
  const os::Hwnd cloaked = window(302, u"C:\\Apps\\Tool.exe");
  apps->set_cloaked(cloaked, true);
  const os::Hwnd mine = window(303, u"C:\\APPS\\TOOL.EXE", /*minimized=*/true);
  desk->set_foreground(other);
  const Target t = launcher().activate(tool.id, CancelToken::make());
  EXPECT_EQ(t.hwnd(), static_cast<std::int64_t>(mine));
  // Three windows come before the right one and are passed over: another program's, one with an
  // owner and a cloaked one. The single restore call shows that none of them was touched. The
  // paths differ in letter case and still match.
  EXPECT_EQ(apps->show_calls(), (std::vector<std::pair<os::Hwnd, int>>{{mine, os::SW_RESTORE}}));
  EXPECT_TRUE(apps->launches().empty());
}

TEST_F(Activation, WithoutAWindowTheExecutableIsStartedOnceAndItsWindowAwaited) {
  // The delay of 200 is in the simulation's milliseconds, which is the 0.2 s that the clock must
  // have reached once the window is found.
  apps->script_launch("C:\\Apps\\Tool.exe", {4100, u"Tool", 200});
  const Target t = launcher().activate(tool.id, CancelToken::make());
  EXPECT_EQ(apps->launches(), (std::vector<QString>{"C:\\Apps\\Tool.exe"}));
  EXPECT_EQ(t.pid(), 4100);
  EXPECT_GE(clock->monotonic(), 0.2);
}

TEST_F(Activation, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Activation&)> arrange;
    std::string id;
    double timeout;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"unknown id", {}, "0123456789abcdef01234567", 5, "unknown_application"},
      {"zero time-out", {}, "", 0, "unknown_application"},
      {"time-out over 10 s", {}, "", 10.5, "unknown_application"},
      {"changed file", [](Activation& a) { a.apps->write_file("C:\\Apps\\Tool.exe", "MZ and more"); }, "", 5,
       "application_changed"},
      {"deleted file", [](Activation& a) { a.apps->remove_file("C:\\Apps\\Tool.exe"); }, "", 5, "application_changed"},
      {"never in front",
       [](Activation& a) { a.apps->refuse_foreground(a.window(500, u"C:\\Apps\\Tool.exe")); }, "", 5,
       "application_visibility_unverified"},
  };
  for (const Case& c : cases) {
    // Every case starts with a new application simulation, a rewritten Tool.exe and a fresh record
    // of it, so a changed or deleted file does not reach the next case. Desktop and clock are
    // kept: the case that adds a window comes last, and time is measured from its own start.
    SetUp();
    if (c.arrange) c.arrange(*this);
    const double start = clock->monotonic();
    EXPECT_EQ(code_of([&] { launcher().activate(c.id.empty() ? tool.id : c.id, CancelToken::make(), c.timeout); }), c.code)
        << c.name;
    if (std::string(c.code) == "application_visibility_unverified") {
      // The window is there but refuses the foreground, so the launcher keeps trying until the
      // full 5 s are over. The margin of 0.06 leaves room for the last waiting step.
      EXPECT_NEAR(clock->monotonic() - start, 5.0, 0.06) << c.name;
    } else {
      EXPECT_TRUE(apps->launches().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::assistant
