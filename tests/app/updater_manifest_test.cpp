// What the updater accepts: signed manifests field by field, trusted addresses, versions, the
// shipped key and installers on disk.
#include "app/updater.h"
#include "updater_fixture.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace up = vesk::app::updater;
using vesk::json::Json;
using vesk::test::host;
using vesk::test::release_fields;
using vesk::test::sha256_hex;
using vesk::test::signed_manifest;
using vesk::test::SigningKey;

namespace {

// 64 hexadecimal digits, the length of a SHA-256 digest.
const QString DIGEST = QStringLiteral("ab").repeated(32);

// A manifest that passes every field rule, so a test can change one member and know which rule
// refused it. Its 5,000,000 bytes lie between the accepted limits of 1,048,576 and 209,715,200.
Json valid_fields() { return release_fields("0.3.0", 5'000'000, DIGEST); }

// The rule that refused the manifest, or "" when it was accepted.
std::string refusal(const QByteArray& manifest, const QByteArray& key) {
  // Only InvalidManifest is turned into text. Any other exception escapes and fails the test, so a
  // wrong error type cannot pass for a refusal.
  try {
    up::parse_release(manifest, key);
    return "";
  } catch (const up::InvalidManifest& e) {
    return e.what();
  }
}

}  // namespace

TEST(UpdaterManifest, AValidManifestGivesItsRelease) {
  SigningKey key;
  Json fields = valid_fields();
  // The signature covers the digest as it is sent, in capitals. Lower-casing must therefore come
  // after the canonical bytes are taken, or it must leave them alone.
  fields["sha256"] = DIGEST.toUpper().toStdString();
  fields["extra"] = {{"channel", "stable"}};  // further members are signed and otherwise ignored
  const up::Release release = up::parse_release(signed_manifest(fields, key), key.public_key());
  EXPECT_EQ(release.version, "0.3.0");
  EXPECT_EQ(release.filename, "VeskSetup-0.3.0.exe");
  EXPECT_EQ(release.url, QString::fromStdString("https://" + host() + "/downloads/VeskSetup-0.3.0.exe"));
  EXPECT_EQ(release.bytes, 5'000'000);
  EXPECT_EQ(release.sha256, DIGEST);  // lower-cased
  EXPECT_EQ(release.notes, "Faster start.");
  // Absent notes are allowed and give an empty text. The manifest is signed again because the
  // signature covers the set of members too.
  fields.erase("notes");
  EXPECT_EQ(up::parse_release(signed_manifest(fields, key), key.public_key()).notes, "");
}

// Each change is made before signing, so the signature is good in every case and a refusal can
// only come from the rule for that field.
TEST(UpdaterManifest, EachFieldRuleRefusesEvenWithAValidSignature) {
  SigningKey key;
  const std::string base = "https://" + host() + "/downloads/VeskSetup-0.3.0.exe";
  std::string upper_host = host();
  // std::toupper needs a value in the range of unsigned char; a negative char passed directly
  // would be undefined behaviour.
  for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The type of a value counts as well as its size: 1048576.0 equals the smallest accepted size
  // but is refused for being a real. 18446744073709551615 is 2^64 - 1, which would turn into -1 if
  // it were forced into a signed 64-bit integer. The refusal text also separates a wrong type,
  // such as "version is not text", from a wrong value, "version".
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string refused;  // "" accepted
  } cases[] = {
      {"bytes at the smallest size", [](Json& f) { f["bytes"] = 1'048'576; }, ""},
      {"bytes at the largest size", [](Json& f) { f["bytes"] = 209'715'200; }, ""},
      {"bytes one below", [](Json& f) { f["bytes"] = 1'048'575; }, "bytes"},
      {"bytes one above", [](Json& f) { f["bytes"] = 209'715'201; }, "bytes"},
      {"bytes as a real", [](Json& f) { f["bytes"] = 2.5e6; }, "bytes"},
      {"bytes as 1048576.0", [](Json& f) { f["bytes"] = 1048576.0; }, "bytes"},
      {"bytes as false", [](Json& f) { f["bytes"] = false; }, "bytes"},
      {"bytes as text", [](Json& f) { f["bytes"] = "5000000"; }, "bytes"},
      {"bytes negative", [](Json& f) { f["bytes"] = -5'000'000; }, "bytes"},
      {"bytes beyond 63 bits", [](Json& f) { f["bytes"] = 18446744073709551615ull; }, "bytes"},
      {"version of two numbers", [](Json& f) { f["version"] = "0.3"; f["filename"] = "VeskSetup-0.3.exe"; }, "version"},
      {"version with a suffix", [](Json& f) { f["version"] = "0.3.0-beta"; }, "version"},
      {"version as a number", [](Json& f) { f["version"] = 3; }, "version is not text"},
      {"filename of another version", [](Json& f) { f["filename"] = "VeskSetup-0.3.1.exe"; }, "filename"},
      {"url with a query", [&](Json& f) { f["url"] = base + "?x=1"; }, "url"},
      {"url with a fragment", [&](Json& f) { f["url"] = base + "#top"; }, "url"},
      {"url with user information", [&](Json& f) { f["url"] = "https://me@" + host() + "/downloads/VeskSetup-0.3.0.exe"; }, "url"},
      {"url on port 8443", [&](Json& f) { f["url"] = "https://" + host() + ":8443/downloads/VeskSetup-0.3.0.exe"; }, "url"},
      {"url over http", [&](Json& f) { f["url"] = "http://" + host() + "/downloads/VeskSetup-0.3.0.exe"; }, "url"},
      {"url with a backslash", [&](Json& f) { f["url"] = "https://" + host() + "/downloads\\VeskSetup-0.3.0.exe"; }, "url"},
      {"url of another file", [&](Json& f) { f["url"] = "https://" + host() + "/downloads/VeskSetup-0.3.1.exe"; }, "url"},
      {"url through a dot segment", [&](Json& f) { f["url"] = "https://" + host() + "/x/../downloads/VeskSetup-0.3.0.exe"; }, "url"},
      {"url on another host", [](Json& f) { f["url"] = "https://downloads.example.org/downloads/VeskSetup-0.3.0.exe"; }, "url"},
      {"url on port 443 written out", [&](Json& f) { f["url"] = "https://" + host() + ":443/downloads/VeskSetup-0.3.0.exe"; }, ""},
      {"url with the host in capitals", [&](Json& f) { f["url"] = "https://" + upper_host + "/downloads/VeskSetup-0.3.0.exe"; }, ""},
      {"sha256 too short", [](Json& f) { f["sha256"] = DIGEST.left(63).toStdString(); }, "sha256"},
      {"sha256 not hexadecimal", [](Json& f) { f["sha256"] = std::string(64, 'g'); }, "sha256"},
      {"notes of 1,000 characters beyond U+FFFF", [](Json& f) {
         std::string notes;
         // One emoji is four bytes in UTF-8 and two units in a QString, so these notes are 4,000
         // bytes and 2,000 units long. They are accepted while 1,001 plain letters are not, so the
         // limit of 1,000 counts code points.
         for (int i = 0; i < 1000; ++i) notes += "\xF0\x9F\x98\x80";
         f["notes"] = notes;
       }, ""},
      {"notes of 1,001 characters", [](Json& f) { f["notes"] = std::string(1001, 'n'); }, "notes"},
      {"notes as null", [](Json& f) { f["notes"] = nullptr; }, "notes is not text"},
      {"no sha256", [](Json& f) { f.erase("sha256"); }, "sha256 is not text"},
      {"a real that is finite elsewhere", [](Json& f) { f["ratio"] = 0.5; }, ""},
  };
  for (const auto& c : cases) {
    Json fields = valid_fields();
    c.change(fields);
    EXPECT_EQ(refusal(signed_manifest(fields, key), key.public_key()), c.refused) << c.name;
  }
}

TEST(UpdaterManifest, SizeRepeatedNamesAndTheDocumentItself) {
  SigningKey key;
  // Exactly 65,536 bytes is read; one byte more is refused before parsing.
  const auto padded = [&](qsizetype total) {
    Json fields = valid_fields();
    // The manifest is first measured with an empty pad, and the pad then fills the difference.
    // This gives the exact size because the signature is 88 characters whatever it signs, and 'p'
    // takes one byte without an escape.
    fields["pad"] = "";
    const qsizetype bare = signed_manifest(fields, key).size();
    fields["pad"] = std::string(static_cast<std::size_t>(total - bare), 'p');
    return signed_manifest(fields, key);
  };
  const QByteArray at_limit = padded(65'536);
  // Confirms that the padding hit the limit exactly; otherwise the check below would say nothing
  // about the boundary.
  ASSERT_EQ(at_limit.size(), 65'536);
  EXPECT_EQ(refusal(at_limit, key.public_key()), "");
  const QByteArray over = padded(65'537);
  ASSERT_EQ(over.size(), 65'537);
  EXPECT_EQ(refusal(over, key.public_key()), "too large");

  // A repeated name anywhere makes the manifest invalid, whatever the signature says.
  const QByteArray valid = signed_manifest(valid_fields(), key);
  QByteArray twice_notes = valid;
  // Position 1 is just after the opening brace, and the inserted text ends in a comma, so the
  // document stays well formed and the repeated name is its only fault.
  twice_notes.insert(1, R"("notes":"Other.",)");
  EXPECT_EQ(refusal(twice_notes, key.public_key()), "not JSON, or a repeated name");
  QByteArray nested = valid;
  // The repeated "a" sits in an object inside a list inside another object, so a check of the top
  // level alone would miss it.
  nested.insert(1, R"("extra":{"list":[{"a":1,"a":1}]},)");
  EXPECT_EQ(refusal(nested, key.public_key()), "not JSON, or a repeated name");

  // This is valid JSON, so it gets past the parser and is refused for its kind.
  EXPECT_EQ(refusal("[1,2]", key.public_key()), "not an object");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. Invalid UTF-8 is refused
  // with the same text as broken JSON.
  EXPECT_EQ(refusal("{\"version\":\"\xC3\x28\"}", key.public_key()), "not JSON, or a repeated name");
  EXPECT_EQ(refusal("", key.public_key()), "not JSON, or a repeated name");
}

TEST(UpdaterManifest, TheSignatureMustBeStrictBase64OfAnEd25519SignatureByTheKey) {
  SigningKey key;
  SigningKey other;
  const QByteArray valid = signed_manifest(valid_fields(), key);
  EXPECT_EQ(refusal(valid, other.public_key()), "signature does not verify");
  EXPECT_EQ(refusal(valid, QByteArray()), "signature does not verify");  // no key: nothing verifies

  // Ed25519 signatures are deterministic, so this is the same signature that the valid manifest
  // carries.
  const std::string signature = key.sign(up::canonical_manifest(valid_fields()));
  // 64 bytes in base64 make 88 characters: 21 full groups of three bytes give 84, and the last
  // byte gives two characters and "==". Cutting at 86 thus drops just the padding, and the first
  // 64 characters decode to 48 bytes, which is good base64 but no Ed25519 signature.
  ASSERT_EQ(signature.size(), 88u);
  const struct {
    const char* name;
    std::string value;
    std::string refused;
  } cases[] = {
      {"padding dropped", signature.substr(0, 86), "signature is not base64"},
      {"a character outside the alphabet", "*" + signature.substr(1), "signature is not base64"},
      {"url-safe alphabet", [&] {
         std::string s = signature;
         for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
         // A signature may happen to hold neither '+' nor '/', and the swap would then change
         // nothing. In that case the first character becomes '-', so the value has a url-safe
         // character on every run.
         return s == signature ? std::string("-") + s.substr(1) : s;
       }(), "signature is not base64"},
      {"white space inside", signature.substr(0, 40) + "\n" + signature.substr(40, 44) + "==", "signature is not base64"},
      {"a signature of 48 bytes", signature.substr(0, 64), "signature does not verify"},
      {"another member changed", "", "signature does not verify"},
  };
  for (const auto& c : cases) {
    Json fields = valid_fields();
    // An empty value marks the case that keeps the good signature and changes the notes after
    // signing instead.
    fields["signature"] = c.value.empty() ? signature : c.value;
    if (c.value.empty()) fields["notes"] = "Changed after signing.";
    EXPECT_EQ(refusal(QByteArray::fromStdString(fields.dump()), key.public_key()), c.refused) << c.name;
  }
}

TEST(UpdaterManifest, TheCanonicalBytesAreWhatTheSigningSideSigns) {
  // Written out by hand, as the signing side must produce them: sorted names, no white space,
  // lower-case escapes, a surrogate pair for the emoji and DEL escaped.
  SigningKey key;
  const std::string url = "https://" + host() + "/downloads/VeskSetup-0.3.0.exe";
  const std::string expected = R"({"bytes":5000000,"filename":"VeskSetup-0.3.0.exe","notes":"Faster \ud83d\ude80 caf\u00e9\u007f","sha256":")" +
                               DIGEST.toStdString() + R"(","url":")" + url + R"(","version":"0.3.0"})";
  // The manifest as a server might send it: spaces, other order, raw UTF-8, a raw DEL.
  const std::string manifest = "{ \"version\": \"0.3.0\", \"url\": \"" + url +
                               "\", \"notes\": \"Faster \xF0\x9F\x9A\x80 caf\xC3\xA9\x7F\", \"signature\": \"" +
                               key.sign(expected) + "\", \"sha256\": \"" + DIGEST.toStdString() +
                               "\", \"filename\": \"VeskSetup-0.3.0.exe\", \"bytes\": 5000000 }";
  // parse_unique gives no value for a repeated name or broken JSON, so the result is checked
  // before it is used.
  const auto parsed = vesk::json::parse_unique(manifest);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(up::canonical_manifest(*parsed), expected);
  // The signature was made over the handwritten text, not over the manifest as sent. It verifies
  // only if the canonical form rebuilt from the parsed members matches that text byte for byte.
  const up::Release release = up::parse_release(QByteArray::fromStdString(manifest), key.public_key());
  EXPECT_EQ(release.notes, QString::fromUtf8("Faster \xF0\x9F\x9A\x80 caf\xC3\xA9\x7F"));

  Json infinite = valid_fields();
  // JSON has no way to write infinity, so there are no canonical bytes to sign. A finite real such
  // as 0.5 is accepted in an unknown member.
  infinite["x"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(up::canonical_manifest(infinite), up::InvalidManifest);
}

TEST(UpdaterManifest, TrustedAddresses) {
  const std::string h = host();
  // The scheme may be in capitals and port 443 may be written out, but other additions are refused
  // even when they are empty: a bare "?" or an "@" with no name before it. The host must match as
  // a whole, so a longer name that begins with it, a trailing dot, or the host appearing only in
  // the path does not count.
  const struct {
    std::string address;
    bool trusted;
  } cases[] = {
      {"https://" + h + "/downloads/release.json", true},
      {"HTTPS://" + h + "/downloads/release.json", true},
      {"https://" + h + ":443/downloads/release.json", true},
      {"https://" + h, true},
      {"https://" + h + ":8443/downloads/release.json", false},
      {"https://" + h + ":80/downloads/release.json", false},
      {"http://" + h + "/downloads/release.json", false},
      {"https://user@" + h + "/downloads/release.json", false},
      {"https://user:secret@" + h + "/downloads/release.json", false},
      {"https://@" + h + "/downloads/release.json", false},
      {"https://" + h + "/downloads/release.json?", false},
      {"https://" + h + "/downloads/release.json?v=1", false},
      {"https://" + h + "/downloads/release.json#x", false},
      {"https://" + h + "\\downloads/release.json", false},
      {"https://" + h + ".evil.example/downloads/release.json", false},
      {"https://evil.example/" + h + "/downloads/release.json", false},
      {"https://" + h + "./downloads/release.json", false},
      {"//" + h + "/downloads/release.json", false},
      {"https:// " + h + "/x", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(up::trusted_url(QString::fromStdString(c.address)), c.trusted) << c.address;
  }
  // An empty second argument refuses an address even on the download host.
  EXPECT_FALSE(up::trusted_url(QString::fromStdString("https://" + h + "/x"), QString()));
}

TEST(UpdaterManifest, IsNewerComparesThreeNumbersFirstToLast) {
  // Parts compare as numbers, so 0.10.0 is newer than 0.9.9 although it sorts lower as text.
  // Suffixes after "-" or "+" are ignored, which makes 0.2.11 no newer than 0.2.11-dev. A
  // malformed version on either side gives false. The 30-digit parts do not fit in 64 bits, so the
  // comparison must not depend on a machine integer, and leading zeros must not make a number look
  // longer: 00010 is 10.
  const struct {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.2.12", "0.2.11", true},   {"0.10.0", "0.9.9", true},      {"0.2.11", "0.2.11", false},
      {"0.2.10", "0.2.11", false},  {"1.0.0", "0.99.99", true},     {"0.3.0-beta", "0.2.11", true},
      {"0.3.0+build.7", "0.2.11", true}, {"0.2.11", "0.2.11-dev", false}, {"0.3", "0.2.11", false},
      {"0.3.0", "0.2", false},      {"0.3.0.1", "0.2.11", false},   {"v0.3.0", "0.2.11", false},
      {"0.3.0 ", "0.2.11", false},  {"", "0.2.11", false},         {"00010.0.0", "9.0.0", true},
      {"123456789012345678901234567890.0.0", "123456789012345678901234567889.9.9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(up::is_newer(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
}

TEST(UpdaterManifest, ThePublicKeyFile) {
  vesk::test::TempDataDir dir;
  const auto key_file = [&](const QByteArray& text) {
    // Every call overwrites the same file, so each result belongs to the text just written.
    vesk::test::write_bytes(dir.file("key.json"), text);
    return up::read_public_key(dir.file("key.json"));
  };
  // 64 digits for the 32 bytes of an Ed25519 public key; either case of the digits is read.
  const QByteArray hex = QByteArray("0f").repeated(32);
  EXPECT_EQ(key_file("{\"public_key\": \"" + hex + "\"}"), QByteArray::fromHex(hex));
  EXPECT_EQ(key_file("{\"public_key\": \"" + hex.toUpper() + "\"}"), QByteArray::fromHex(hex));
  // 62 digits are only 31 bytes. Each kind of bad file gives an empty key instead of an exception,
  // and no signature verifies against an empty key.
  EXPECT_TRUE(key_file("{\"public_key\": \"" + hex.left(62) + "\"}").isEmpty());
  EXPECT_TRUE(key_file("{\"public_key\": \"" + hex.left(63) + "z\"}").isEmpty());
  EXPECT_TRUE(key_file("{\"key\": \"" + hex + "\"}").isEmpty());
  EXPECT_TRUE(key_file("not json").isEmpty());
  EXPECT_TRUE(up::read_public_key(dir.file("missing.json")).isEmpty());
  // The shipped file holds a usable public key and nothing private.
  EXPECT_EQ(up::public_key().size(), 32);
  const auto shipped = vesk::json::read_file(QStringLiteral(VESK_TEST_SOURCE_DIR "/assets/update-key.json"));
  ASSERT_TRUE(shipped);
  // A single member leaves no room for anything beside the public key.
  EXPECT_EQ(shipped->size(), 1u);
}

TEST(UpdaterManifest, AnInstallerOnDiskIsCheckedBySizeDigestAndKind) {
  vesk::test::TempDataDir dir;
  // An odd length, so a reader that works in blocks of an even size has to handle a short last
  // block.
  const QByteArray bytes = vesk::test::installer_bytes(1'048'576 + 3);
  up::Release release;
  release.bytes = bytes.size();
  release.sha256 = sha256_hex(bytes);
  const QString path = dir.file("VeskSetup-0.3.0.exe");
  vesk::test::write_bytes(path, bytes);
  EXPECT_TRUE(up::verify_installer(path, release));
  const QString link = dir.file("link.exe");
  // The link points to the installer that has just passed, so the refusal can only be due to its
  // being a link.
  ASSERT_EQ(::symlink(path.toUtf8().constData(), link.toUtf8().constData()), 0);
  EXPECT_FALSE(up::verify_installer(link, release));
  EXPECT_FALSE(up::verify_installer(dir.file("missing.exe"), release));
  up::Release longer = release;
  // The digest still matches here; one byte of difference in the stated size is enough to refuse.
  longer.bytes += 1;
  EXPECT_FALSE(up::verify_installer(path, longer));
  QByteArray changed = bytes;
  // Flipping one bit keeps the length, so only the digest can tell the files apart.
  changed[500] = static_cast<char>(changed[500] ^ 1);
  vesk::test::write_bytes(path, changed);
  EXPECT_FALSE(up::verify_installer(path, release));

  // The copy that starts is a new private file, made through one descriptor while hashing.
  vesk::test::write_bytes(path, bytes);
  const auto copy = up::copy_verified_installer(path, release);
  ASSERT_TRUE(copy);
  // The copy takes over the name of the file it was made from, so the path stays the same while
  // the file behind it is new.
  EXPECT_EQ(*copy, path);
  EXPECT_EQ(vesk::test::read_bytes(*copy), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(copy->toUtf8().constData(), &st), 0);
  // The mask 0077 selects the permission bits of group and others; all of them must be off.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // A changed file never gets a copy, and nothing is left under its name.
  vesk::test::write_bytes(path, changed);
  EXPECT_FALSE(up::copy_verified_installer(path, release));
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_FALSE(up::copy_verified_installer(link, release));  // a link is never followed

  EXPECT_TRUE(up::is_installer_name("VeskSetup-0.3.0.exe"));
  EXPECT_FALSE(up::is_installer_name("VeskSetup-0.3.0.exe.part"));
  // The second argument also admits the ".part" ending, and nothing else: the name still needs
  // three numbers, exact case and no other ending.
  EXPECT_TRUE(up::is_installer_name("VeskSetup-0.3.0.exe.part", true));
  EXPECT_FALSE(up::is_installer_name("VeskSetup-0.3.exe", true));
  EXPECT_FALSE(up::is_installer_name("veskSetup-0.3.0.exe", true));
  EXPECT_FALSE(up::is_installer_name("VeskSetup-0.3.0.exe.old", true));
}
