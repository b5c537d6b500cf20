// The saved session and the data protection that seals it on this machine.
#include "platform/sim/data_protection.h"
#include "service/account.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

using vesk::service::account::Session;
using vesk::service::account::SessionStore;
using vesk::sim::SimDataProtection;

namespace {

// Gives the permission bits alone, with the file type masked off. A path that cannot be read gives
// -1, which equals no real mode, so a missing file fails the comparison instead of passing by
// chance.
int mode_of(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The constructor installs a simulated protection whose key folder lies in its own temporary
// folder, and the destructor uninstalls it so that later tests do not inherit it. SessionStore
// takes no protection argument: it uses whichever one is installed at the time of the call.
class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest() : protection(vesk::sim::install_data_protection(keys.filePath("vesk-sim"))) {}
  ~SessionStoreTest() override { vesk::os::install<vesk::os::DataProtection>(nullptr); }

  QByteArray file_bytes() const { return vesk::test::read_bytes(data.file("session.dpapi")); }
  void write_file(const QByteArray& bytes) const { vesk::test::write_bytes(data.file("session.dpapi"), bytes); }

  vesk::test::TempDataDir data;
  // Must stay declared before protection: members are built in declaration order, and the
  // initializer of protection already asks this folder for a path.
  QTemporaryDir keys;
  std::shared_ptr<SimDataProtection> protection;
  // The quarter second is exact in binary, so the expiry can be compared for equality after its
  // trip through JSON text.
  const Session session{"access-token-XYZ", "refresh-token-ABC", 1767229200.25, "owner@example.com"};
};

}  // namespace

TEST_F(SessionStoreTest, RoundTripKeepsNothingInTheClear) {
  const SessionStore store;
  EXPECT_EQ(store.path(), data.file("session.dpapi"));
  store.save(session);
  store.save(session);  // a second save replaces the file the same way
  EXPECT_EQ(store.load(), session);

  const QByteArray bytes = file_bytes();
  // The short fragments catch a partial leak that a search for the whole values would miss.
  for (const char* secret : {"access-token-XYZ", "refresh-token-ABC", "owner@example.com", "owner", "XYZ"}) {
    EXPECT_FALSE(bytes.contains(secret)) << secret;
  }
  // Opening the blob directly shows what the store sealed. The description comes back through the
  // out-parameter, and the JSON is compared as text, so member order and spacing count too.
  QString description;
  const auto plain = protection->unprotect(bytes, &description);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(description, "Vesk session");
  EXPECT_EQ(plain->toStdString(),
            R"({"access_token": "access-token-XYZ", "refresh_token": "refresh-token-ABC", "expires_at": 1767229200.25, )"
            R"("email": "owner@example.com"})");

  EXPECT_EQ(mode_of(store.path()), 0600);
  EXPECT_EQ(QDir(data.path()).entryList(QDir::Files), QStringList{"session.dpapi"}) << "no session.tmp is left";
  EXPECT_EQ(mode_of(protection->key_dir()), 0700);
  EXPECT_EQ(mode_of(protection->key_path()), 0600);
  EXPECT_FALSE(protection->key_dir().startsWith(data.path())) << "the key lives outside the data folder";
}

TEST_F(SessionStoreTest, UnreadableFilesLoadAsSignedOut) {
  const SessionStore store;
  store.save(session);
  const QByteArray good = file_bytes();
  // Copies the intact blob and inverts the lowest bit of one byte. The length stays the same, so a
  // refusal comes from the changed content and not from a short file.
  const auto flipped = [&](qsizetype at) {
    QByteArray b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // Seals any text with the installed key and the store's own description. Such a blob opens
  // normally, so the load has to be refused by the checks on the JSON inside.
  const auto sealed = [&](const char* text) { return *protection->protect(text, "Vesk session"); };
  QTemporaryDir other_keys;
  // Has its own folder and therefore its own key. It is never installed, so the store keeps using
  // the fixture's protection.
  SimDataProtection other(other_keys.path());

  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // Each step removes the file or rewrites it whole, so no case depends on what the one before
  // left behind.
  const Case cases[] = {
      {"no file", [&] { QFile::remove(store.path()); }},
      {"random bytes", [&] { write_file(QByteArray::fromHex("8a1f22c90b7e33d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5")); }},
      {"empty file", [&] { write_file({}); }},
      {"damaged cipher text", [&] { write_file(flipped(good.size() - 20)); }},
      {"damaged tag", [&] { write_file(flipped(good.size() - 1)); }},
      {"changed description", [&] { write_file(flipped(8)); }},
      {"truncated", [&] { write_file(good.left(good.size() - 5)); }},
      {"another user's key", [&] { write_file(*other.protect(protection->unprotect(good).value(), "Vesk session")); }},
      {"not JSON", [&] { write_file(sealed("access_token=x")); }},
      {"not a record", [&] { write_file(sealed("[1, 2]")); }},
      {"missing member", [&] { write_file(sealed(R"({"access_token": "a", "refresh_token": "r", "expires_at": 5})")); }},
      {"expiry not a number",
       [&] { write_file(sealed(R"({"access_token": "a", "refresh_token": "r", "expires_at": "5", "email": ""})")); }},
      {"token not text",
       [&] { write_file(sealed(R"({"access_token": 7, "refresh_token": "r", "expires_at": 5, "email": ""})")); }},
  };
  for (const Case& c : cases) {
    c.prepare();
    EXPECT_EQ(store.load(), std::nullopt) << c.name;
  }
  // Restoring the first bytes shows that the refusals came from the file contents, and that the
  // failed loads did not disturb the key.
  write_file(good);
  EXPECT_EQ(store.load(), session) << "the untouched blob still opens";
}

TEST_F(SessionStoreTest, ClearAndFailedSaves) {
  const SessionStore store;
  EXPECT_NO_THROW(store.clear());
  store.save(session);
  store.clear();
  EXPECT_FALSE(QFile::exists(store.path()));
  EXPECT_NO_THROW(store.clear());

  // A session that cannot be deleted is not reported as cleared.
  const SessionStore stuck(data.file("stuck.dpapi"));
  // A folder with something inside stands where the session file would be, so deleting it as a
  // file has to fail.
  ASSERT_TRUE(QDir(data.path()).mkpath("stuck.dpapi/inside"));
  EXPECT_THROW(stuck.clear(), std::runtime_error);
  ASSERT_TRUE(QDir(data.file("stuck.dpapi")).removeRecursively());

  // The parent folder does not exist. The store reports that as a failure and does not create the
  // folder.
  const SessionStore nowhere(data.file("missing-folder/session.dpapi"));
  EXPECT_THROW(nowhere.save(session), std::runtime_error);

  // With no protection installed, saving throws and leaves no file, while loading just reports no
  // session. The fixture's destructor uninstalls once more, which changes nothing.
  vesk::os::install<vesk::os::DataProtection>(nullptr);
  EXPECT_THROW(store.save(session), std::runtime_error) << "never written unprotected";
  EXPECT_FALSE(QFile::exists(store.path()));
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(QDir(data.path()).entryList(QDir::Files), QStringList{});
}

TEST(SimDataProtectionTest, KeyIsKeptPerUserAndFolder) {
  QTemporaryDir keys;
  const QString dir = keys.filePath("deep/vesk-sim");
  // The folder is made beforehand and given mode 0755 explicitly, since the mode a new folder gets
  // depends on the umask. The constructor then meets an existing folder that is too wide.
  QDir().mkpath(dir);
  ::chmod(QFile::encodeName(dir).constData(), 0755);

  SimDataProtection first(dir);
  const auto blob = first.protect("payload", QString::fromUtf8("Beschreibung \xC3\xA4"));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(mode_of(dir), 0700) << "a wider folder is narrowed";

  SimDataProtection again(dir);  // the same user later: the key is read back from its file
  QString description;
  EXPECT_EQ(again.unprotect(*blob, &description), QByteArray("payload"));
  EXPECT_EQ(description, QString::fromUtf8("Beschreibung \xC3\xA4"));
  EXPECT_NE(*first.protect("payload", "d"), *first.protect("payload", "d")) << "a fresh nonce per blob";

  // A key file of the wrong size is no key.
  QTemporaryDir bad;
  // Five bytes are not accepted as a key. Sealing fails as well as opening, so a bad key file is
  // not quietly replaced by a new key.
  vesk::test::write_bytes(bad.filePath("user.key"), "short");
  SimDataProtection broken(bad.path());
  EXPECT_EQ(broken.protect("x", "d"), std::nullopt);
  EXPECT_EQ(broken.unprotect(*blob), std::nullopt);
}

// The lookup order is VESK_SIM_KEY_DIR taken as it is, then vesk-sim below XDG_CONFIG_HOME, then
// .config/vesk-sim in the home folder. Each variable is unset before the next choice is checked,
// because it would otherwise win.
TEST(SimDataProtectionTest, DefaultFolderFollowsTheEnvironment) {
  const QByteArray saved_dir = qgetenv("VESK_SIM_KEY_DIR");
  const QByteArray saved_xdg = qgetenv("XDG_CONFIG_HOME");
  setenv("VESK_SIM_KEY_DIR", "/tmp/vesk-keys-here", 1);
  EXPECT_EQ(SimDataProtection::default_key_dir(), "/tmp/vesk-keys-here");
  unsetenv("VESK_SIM_KEY_DIR");
  setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  EXPECT_EQ(SimDataProtection::default_key_dir(), "/tmp/xdg-config/vesk-sim");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SimDataProtection::default_key_dir(), QDir::homePath() + "/.config/vesk-sim");
  // The environment belongs to the whole process, so earlier values are put back for later tests.
  // Both variables are unset by now, so an empty saved value needs no action.
  if (!saved_dir.isEmpty()) setenv("VESK_SIM_KEY_DIR", saved_dir.constData(), 1);
  if (!saved_xdg.isEmpty()) setenv("XDG_CONFIG_HOME", saved_xdg.constData(), 1);
}
