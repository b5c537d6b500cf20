/*
 * Checks switching launch at login on and off against a simulated registry kept in a JSON file in
 * a temporary folder. Changes go through one RegistrySim or the installed registry, and results
 * are read back through a new RegistrySim on the same file, so the checks see what was stored
 * rather than what the writer remembers. Errors set on the sim come back as the code of the
 * SystemError that is thrown.
 */
#include "app/startup.h"
#include "core/json.h"
#include "platform/os/installed.h"
#include "platform/sim/registry.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace startup = vesk::app::startup;
namespace os = vesk::os;
using vesk::sim::RegistrySim;

namespace {

const QString RUN = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class LaunchAtLogin : public ::testing::Test {
 protected:
  QTemporaryDir folder;
  // The declaration order matters: the path is built from the folder above, and the sim below is
  // built from this path.
  QString file = folder.filePath("registry.json");
  RegistrySim registry{file};

  std::optional<QString> run_value(const QString& name = "Vesk") {
    return RegistrySim(file).value(os::RegistryHive::CurrentUser, RUN, name);
  }
  // Turns the outcome into a code that can be compared: SUCCESS when nothing was thrown, otherwise
  // the code of the SystemError. Any other exception passes through and fails the test.
  long failure_of(bool enabled, os::Registry* with) {
    try {
      startup::set_launch_at_login(enabled, std::nullopt, with);
    } catch (const os::SystemError& e) {
      return e.code();
    }
    return os::win_error::SUCCESS;
  }
};

}  // namespace

TEST_F(LaunchAtLogin, OnAndOffChangeOnlyTheOneRunValue) {
  // Another program's entry in the same key is never touched.
  {
    std::unique_ptr<os::RegistryKey> key;
    ASSERT_EQ(registry.open_key(os::RegistryHive::CurrentUser, RUN, os::RegistryAccess::SetValue, &key), 0);
    ASSERT_EQ(key->set_string("Other", "other.exe"), 0);
  }
  EXPECT_FALSE(startup::launch_at_login_enabled(&registry));

  startup::set_launch_at_login(true, std::nullopt, &registry);
  EXPECT_EQ(run_value(), startup::launch_command());
  EXPECT_TRUE(startup::launch_at_login_enabled(&registry));
  startup::set_launch_at_login(true, std::nullopt, &registry);  // twice: the same data again
  EXPECT_EQ(run_value(), startup::launch_command());

  // The stand-in is a file of the sim: what was written is there for the next reader.
  const auto stored = vesk::json::read_file(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["HKEY_CURRENT_USER"][RUN.toStdString()]["Vesk"], startup::launch_command().toStdString());

  startup::set_launch_at_login(false, std::nullopt, &registry);
  EXPECT_FALSE(run_value());
  EXPECT_FALSE(startup::launch_at_login_enabled(&registry));
  EXPECT_EQ(failure_of(false, &registry), os::win_error::SUCCESS);  // disabling with no value present
  EXPECT_EQ(run_value("Other"), "other.exe");
}

TEST_F(LaunchAtLogin, CommandQuotesThePathAndAnyValueCountsAsEnabled) {
  EXPECT_EQ(startup::launch_command("C:\\Program Files\\Vesk\\Vesk.exe"), "\"C:\\Program Files\\Vesk\\Vesk.exe\" --tray");
  EXPECT_TRUE(startup::launch_command().startsWith('"' + vesk::app::executable_path() + '"'));

  startup::set_launch_at_login(true, QString("\"C:\\Old\\Vesk.exe\" --tray"), &registry);
  EXPECT_TRUE(startup::launch_at_login_enabled(&registry));  // an older path is still "on"
  EXPECT_EQ(run_value(), "\"C:\\Old\\Vesk.exe\" --tray");
}

TEST_F(LaunchAtLogin, RegistryFailures) {
  registry.fail_with(os::win_error::ACCESS_DENIED);
  EXPECT_EQ(failure_of(true, &registry), os::win_error::ACCESS_DENIED);
  EXPECT_EQ(failure_of(false, &registry), os::win_error::ACCESS_DENIED);
  // Asking for the state does not throw on a registry error; an unreadable entry counts as off.
  EXPECT_FALSE(startup::launch_at_login_enabled(&registry));

  // Setting SUCCESS ends the injected failure, so the FILE_NOT_FOUND below comes from the removed
  // key itself. Switching on does not create the key again.
  registry.fail_with(os::win_error::SUCCESS);
  registry.remove_key(os::RegistryHive::CurrentUser, RUN);
  EXPECT_EQ(failure_of(true, &registry), os::win_error::FILE_NOT_FOUND);
  EXPECT_FALSE(startup::launch_at_login_enabled(&registry));
  EXPECT_FALSE(run_value());
}

TEST_F(LaunchAtLogin, UsesTheInstalledRegistryByDefault) {
  // A second sim on the fixture's file, so run_value() sees what goes through the installed
  // registry.
  auto installed = std::make_shared<RegistrySim>(file);
  os::install<os::Registry>(installed);
  startup::set_launch_at_login(true);
  EXPECT_TRUE(startup::launch_at_login_enabled());
  EXPECT_EQ(run_value(), startup::launch_command());
  startup::set_launch_at_login(false);
  EXPECT_FALSE(startup::launch_at_login_enabled());
  // With no registry installed the two calls differ: the query answers false, while the setter
  // throws.
  os::install<os::Registry>(nullptr);
  EXPECT_FALSE(startup::launch_at_login_enabled());
  EXPECT_THROW(startup::set_launch_at_login(true), os::SystemError);
}
