// The browser bridge against the real stand-in host and test browser: real processes, real pipes
// (Unix sockets in a private folder), the simulated data protection and named mutexes, and
// time-outs scaled down so no test waits for the link's seconds.
#include "assistant/browser_bridge.h"
#include "assistant/browser_framing.h"
#include "assistant/browser_locator.h"
#include "assistant/browser_proof.h"

#include "platform/os/named_mutex.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/named_mutex.h"
#include "platform/sim/named_pipe.h"
#include "platform/sim/process_table.h"
#include "support/browser_peer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks the link from message encoding up to a live connection, each layer on its own before the
// next relies on it. The first tests feed fixed bytes to the encoder, the frame reader and the
// origin and hello checks. The later ones share a fixture whose simulated services and locator
// path are used by both the bridge and the host it starts. There a bridge seals a locator record,
// a peer's host reads it and connects, both sides prove the key, the browser's hello makes the
// bridge ready, and requests then pass one at a time. Failures are compared by error code, turned
// into text.
extern char** environ;

namespace vesk::assistant {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::BrowserPeer;

// The letters a to p twice over, 32 in all, so it meets the form that valid_origin demands. The
// bridge and the peer both use it, which is why the host finds its origin listed in the locator.
const QString ORIGIN = QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnop/");

// Turns the outcome of a call into text that EXPECT_EQ can compare: the error's code, "cancelled",
// or an empty string when nothing was thrown. An exception of another type passes through and
// fails the test instead of being mistaken for a code.
std::string code_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const AssistantError& e) {
    return e.code().toStdString();
  } catch (const Cancelled&) {
    return "cancelled";
  }
  return "";
}

// A file that cannot be opened reads as empty, the same as an empty file, so tests that care about
// absence ask QFile::exists instead.
QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Must return void because ASSERT_TRUE leaves by a bare return. That return ends this helper
// alone; the calling test goes on, though already marked as failed. The bytes are flushed when f
// is destroyed, so the file is complete for the next reader.
void write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The pid of a process that has exited and been reaped.
std::uint32_t gone_pid() {
  // Waiting for the child matters: until it is reaped, an exited process still occupies its pid as
  // a zombie and could be looked up as if it existed. If the spawn fails the result is 0, which
  // the tests also treat as an unusable pid.
  pid_t pid = 0;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

// Polls every 5 ms for state that another thread or process changes. The last check after the
// deadline keeps a test from failing when the machine was so slow that the condition came true
// during the final sleep.
bool eventually(const std::function<bool()>& condition, double seconds = 5.0) {
  const auto until = steady_clock::now() + std::chrono::duration<double>(seconds);
  while (steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return condition();
}

// ---------------------------------------------------------------- JSON and frames

TEST(BridgeMessages, EncodeIsCompactAsciiAndCountsTheEscapedBytes) {
  // Beyond compactness this fixes the number and escape forms: 2.0 keeps its fraction, and a
  // character outside the 16-bit range becomes a surrogate pair, so the output is plain ASCII.
  EXPECT_EQ(encode(Json{{"a", 1}, {"b", Json::array({true, nullptr, 2.0})}}), QByteArray(R"({"a":1,"b":[true,null,2.0]})"));
  EXPECT_EQ(encode(Json{{"t", "caf\xc3\xa9 \xf0\x9f\x98\x80"}}), QByteArray(R"({"t":"caf\u00e9 \ud83d\ude00"})"));
  // JSON has no spelling for NaN or infinity, so encoding them must be an error and not a silent
  // null that the other side would accept.
  EXPECT_EQ(code_of([] { encode(Json{{"x", std::nan("")}}); }), "invalid_json");
  EXPECT_EQ(code_of([] { encode(Json{{"x", INFINITY}}); }), "invalid_json");

  // The bound is 131072 bytes of encoded output. With the 8 bytes of wrapping, 131064 plain
  // letters fill it exactly, and so do 21844 accented ones, since 21844 * 6 = 131064. One more
  // accented letter adds 6 bytes and goes over, although its UTF-8 text is only about 43 KB.
  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  // {"t":""} is 8 bytes; "é" is 2 bytes of UTF-8 but 6 escaped.
  const std::vector<Case> cases = {
      {"ascii at the bound", std::string(131064, 'x'), ""},
      {"ascii one over", std::string(131065, 'x'), "bridge_message_limit"},
      {"escaped at the bound", [] { std::string s; for (int i = 0; i < 21844; ++i) s += "\xc3\xa9"; return s; }(), ""},
      {"escaped one character over", [] { std::string s; for (int i = 0; i < 21845; ++i) s += "\xc3\xa9"; return s; }(),
       "bridge_message_limit"},
  };
  for (const Case& c : cases) {
    QByteArray bytes;
    EXPECT_EQ(code_of([&] { bytes = encode(Json{{"t", c.text}}); }), c.code) << c.name;
    if (c.code.empty()) {
      // A case that passes must land exactly on the bound; otherwise the pair of cases would not
      // show where the limit lies.
      EXPECT_EQ(bytes.size(), 131072) << c.name;
    }
  }
}

// Each refusal has its own code. The depth case nests 13 arrays inside the object, 14 levels in
// all; the size case is 131066 letters plus 8 bytes of wrapping, 131074, two over the bound. A
// stray 0xFF byte is not UTF-8 and counts as invalid JSON.
TEST(BridgeMessages, DecodeRefusesWhatIsNoBoundedObject) {
  struct Case {
    QByteArray bytes;
    std::string code;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,"\u00e9"]})", ""},
      {"[1,2]", "bridge_message_shape"},
      {"\"text\"", "bridge_message_shape"},
      {"{\"a\":", "invalid_json"},
      {"{\"a\":\"\xff\"}", "invalid_json"},
      {"{\"a\":" + QByteArray(13, '[') + QByteArray(13, ']') + "}", "data_depth"},
      {"{\"a\":123456789012345678901234567890}", "number_size"},
      {"{\"a\":\"" + QByteArray(131066, 'x') + "\"}", "bridge_message_limit"},
  };
  // The message shows at most 40 bytes of the input, because one case is over 128 KB long.
  for (const Case& c : cases) EXPECT_EQ(code_of([&] { decode(c.bytes); }), c.code) << c.bytes.left(40).toStdString();
  EXPECT_EQ(decode(R"({"a":[1,"\u00e9"]})").at("a")[1], "\xc3\xa9");
}

// A stream over fixed bytes that hands them out a few at a time, as a pipe may.
class ChunkStream final : public ByteStream {
 public:
  explicit ChunkStream(QByteArray in = {}) : in_(std::move(in)) {}
  qsizetype read(char* into, qsizetype size) override {
    // At most three bytes per call, and 0 once the input is used up, which is how the reader
    // learns of the end. A four-byte header therefore takes at least two reads, 3 and then 1, so a
    // reader that trusted a single read would fail here.
    const qsizetype n = std::min({size, in_.size() - at_, qsizetype(3)});
    std::memcpy(into, in_.constData() + at_, static_cast<std::size_t>(n));
    at_ += n;
    return n;
  }
  bool write(const char* from, qsizetype size) override {
    out.append(from, size);
    // Counting the calls lets a test tell one write of header and body together from two separate
    // ones.
    ++writes;
    return true;
  }
  QByteArray out;
  int writes = 0;

 private:
  QByteArray in_;
  qsizetype at_ = 0;
};

// Builds a frame by hand: a four-byte length, lowest byte first, then the body. A length of 5
// gives 05 00 00 00. The optional length replaces the true one, so that a test can send a header
// that does not match its body.
QByteArray frame(const QByteArray& body, std::optional<std::uint32_t> length = {}) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  QByteArray out;
  for (int shift = 0; shift < 32; shift += 8) out.append(static_cast<char>((n >> shift) & 0xFF));
  return out + body;
}

TEST(NativeFrames, ReadingTable) {
  struct Case {
    const char* name;
    QByteArray stream;
    std::string code;
  };
  // The cases cover the three ways a frame fails: a length outside the range, a stream that ends
  // inside a frame, and a body that is no acceptable object. The cut body has 7 bytes under a
  // header that says 9. The two-byte header passes its size explicitly, because its zero byte
  // would otherwise end the literal.
  const std::vector<Case> cases = {
      {"a length of 0", frame({}, 0), "native_message_size"},
      {"one byte over the bound", frame({}, 131073), "native_message_size"},
      {"the stream ends after two header bytes", QByteArray("\x05\x00", 2), "native_message_truncated"},
      {"the body is cut short", frame("{\"a\":1}", 9), "native_message_truncated"},
      {"an array", frame("[1]"), "native_message_json"},
      {"not JSON", frame("{oops"), "native_message_json"},
      {"not UTF-8", frame("{\"a\":\"\xc3\"}"), "native_message_json"},
      {"too deep", frame("{\"a\":" + QByteArray(20, '[') + QByteArray(20, ']') + "}"), "native_message_json"},
  };
  for (const Case& c : cases) {
    ChunkStream stream(c.stream);
    // Whatever is wrong with the body, even its depth, comes out under the one code
    // native_message_json, whereas decode called directly tells these apart.
    EXPECT_EQ(code_of([&] { read_message(stream); }), c.code) << c.name;
  }
  // Frames follow each other; the end between two frames is a clean end.
  ChunkStream two(frame(R"({"n":1})") + frame(R"({"n":"\u00e9"})"));
  // Each read must stop exactly at the end of its frame. Taking even one byte too many would shift
  // the next header and break the second read.
  EXPECT_EQ(read_message(two)->at("n"), 1);
  EXPECT_EQ(read_message(two)->at("n"), "\xc3\xa9");
  // An end before the first header byte is reported as no message rather than as an error; an end
  // after two header bytes, as in the table above, is a truncation.
  EXPECT_FALSE(read_message(two).has_value());
  ChunkStream empty;
  EXPECT_FALSE(read_message(empty).has_value());
  // The largest frame passes.
  const QByteArray largest = "{\"t\":\"" + QByteArray(131064, 'x') + "\"}";
  ChunkStream big(frame(largest));
  EXPECT_EQ(read_message(big)->at("t").get_ref<const std::string&>().size(), 131064u);
}

TEST(NativeFrames, WritingIsOneLittleEndianFrameWithinTheBound) {
  ChunkStream stream;
  write_message(stream, Json{{"t", "\xc3\xa9"}});
  // Header and body leave in one write, so no other output can come between them and the pipe
  // never carries a header alone.
  EXPECT_EQ(stream.writes, 1);
  EXPECT_EQ(stream.out, frame(R"({"t":"\u00e9"})"));
  // 131065 letters plus 8 make 131073 bytes, one over. The size error carries the framing's own
  // code here, not bridge_message_limit, while a value JSON cannot express keeps the code
  // invalid_json.
  EXPECT_EQ(code_of([&] { write_message(stream, Json{{"t", std::string(131065, 'x')}}); }), "native_message_size");
  EXPECT_EQ(code_of([&] { write_message(stream, Json{{"x", std::nan("")}}); }), "invalid_json");
  EXPECT_EQ(stream.writes, 1);  // nothing else was written
}

TEST(BridgeOrigins, OnlyAnExtensionOriginOfThirtyTwoLettersAToP) {
  EXPECT_TRUE(valid_origin(ORIGIN));
  // The refused values each differ from the good one in a single respect: 31 letters, 33 letters,
  // a q, capitals, no closing slash, another scheme, and a trailing newline. The last matters
  // because a pattern that ends in $ would still match before a final newline.
  for (const QString& bad : {QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmno/"),
                             QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnopa/"),
                             QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnoq/"),
                             QStringLiteral("chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"),
                             QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnop"),
                             QStringLiteral("https://abcdefghijklmnopabcdefghijklmnop/"),
                             QStringLiteral("chrome-extension://abcdefghijklmnopabcdefghijklmnop/\n")}) {
    EXPECT_FALSE(valid_origin(bad)) << bad.toStdString();
  }
}

TEST(BridgeHello, ExactlyTheFourKeysWithWholeNumbersAndAnIdentifier) {
  // Tab 0 is deliberate: zero is a valid identifier, so a check that treats it as missing would
  // refuse a good hello.
  const Json good{{"type", "hello"}, {"tab_id", 0}, {"window_id", 12}, {"connection_id", "c"}};
  EXPECT_TRUE(valid_hello(good));
  // Each case changes one thing in a fresh copy of the good hello. The types are strict: true is
  // not a number, and 2.0 is refused even though its value is whole, because it is written as a
  // real.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"an extra key", [](Json& h) { h["extra"] = 1; }},
      {"a missing key", [](Json& h) { h.erase("window_id"); }},
      {"another type", [](Json& h) { h["type"] = "hi"; }},
      {"a negative tab", [](Json& h) { h["tab_id"] = -1; }},
      {"a truth-valued tab", [](Json& h) { h["tab_id"] = true; }},
      {"a real window", [](Json& h) { h["window_id"] = 1.5; }},
      {"a whole real window", [](Json& h) { h["window_id"] = 2.0; }},
      {"an empty connection", [](Json& h) { h["connection_id"] = ""; }},
      {"a 161-character connection", [](Json& h) { h["connection_id"] = std::string(161, 'c'); }},
      {"a numeric connection", [](Json& h) { h["connection_id"] = 5; }},
  };
  for (const auto& [name, change] : cases) {
    Json hello = good;
    change(hello);
    EXPECT_FALSE(valid_hello(hello)) << name;
  }
  // The longest connection identifier allowed is 160 characters; the 161 in the table is the first
  // length refused.
  Json longest = good;
  longest["connection_id"] = std::string(160, 'c');
  EXPECT_TRUE(valid_hello(longest));
}

// ---------------------------------------------------------------- the bridge on real pipes

// A fresh folder per test under the build tree.
QString scratch_template() {
  // QTemporaryDir creates its own folder, replacing the X's with random characters, but not the
  // parents, so these must exist first.
  QDir().mkpath(QStringLiteral(VESK_TEST_SCRATCH));
  return QStringLiteral(VESK_TEST_SCRATCH "/bridge-XXXXXX");
}

class BridgeTest : public ::testing::Test {
 protected:
  // The services are installed before a test can build a bridge, which looks them up through the
  // os layer. The folder names "keys" and "pipes" must match those that peer() hands to the host
  // process, or the two sides would use different keys and sockets.
  BridgeTest() : scratch_(scratch_template()) {
    // Without its folder under the build tree every path below would be relative to the working folder.
    if (!scratch_.isValid()) throw std::runtime_error("no scratch folder under " VESK_TEST_SCRATCH);
    protection = sim::install_data_protection(dir("keys"));
    pipes = sim::install_named_pipes(dir("pipes"));
    mutexes = std::make_shared<sim::NamedMutexSim>(dir("mutexes"));
    os::install<os::NamedMutexes>(mutexes);
    sim::install_process_table();
    // The folder of the locator is not created here; write_file or the bridge makes it when a
    // record is first written.
    locator = dir("local") + "/Vesk/" + LOCATOR_FILE;
  }
  ~BridgeTest() override {
    // Takes the simulated services out again so that none outlives the folder it works in. Objects
    // local to a test are gone before this runs, so a bridge still has its services while it
    // closes.
    os::install<os::NamedPipes>(nullptr);
    os::install<os::NamedMutexes>(nullptr);
    os::install<os::DataProtection>(nullptr);
    os::install<os::ProcessTable>(nullptr);
  }

  QString dir(const QString& name) const { return scratch_.filePath(name); }

  // The time-out is in seconds. Returning a pointer lets a test end the bridge at a chosen moment;
  // where the result is dropped, as in the refusal tests, a bridge that was built by mistake
  // closes at once.
  std::unique_ptr<BrowserBridge> bridge(double timeout = 2.0) {
    return std::make_unique<BrowserBridge>(QStringList{ORIGIN}, locator, timeout);
  }

  // Starts a host that shares this test's locator, keys and pipes. Leaving out hello keeps the
  // peer's default one, while passing a null Json is a different thing: the peer then sends no
  // hello at all.
  std::unique_ptr<BrowserPeer> peer(QStringList host_arguments = {}, std::optional<Json> hello = std::nullopt) {
    BrowserPeer::Options options;
    options.origin = ORIGIN;
    options.locator = locator;
    options.key_dir = dir("keys");
    options.pipe_dir = dir("pipes");
    options.host_arguments = std::move(host_arguments);
    if (hello) options.hello = *hello;
    auto p = std::make_unique<BrowserPeer>(options);
    p->start();
    return p;
  }

  // The locator record as the host would read it.
  Json record() {
    QString description;
    const std::optional<QByteArray> plain = protection->unprotect(read_file(locator), &description);
    EXPECT_TRUE(plain.has_value());
    EXPECT_EQ(description, LOCATOR_DESCRIPTION);
    // When the record cannot be opened the failure is already noted above, and a null value comes
    // back in place of dereferencing nothing.
    return plain ? decode(*plain).json() : Json();
  }

  // Plants a well-formed record that no bridge stands behind. All but the owner is fixed, so the
  // owner alone decides whether a new bridge may replace it. The description must equal
  // LOCATOR_DESCRIPTION, as in a genuine record.
  void seal_record(const Json& owner) {
    Json r{{"id", std::string(32, 'f')},
           {"address", "\\\\.\\pipe\\vesk-assistant-" + std::string(32, 'f')},
           {"authkey", std::string(64, '1')},
           {"origins", Json::array({ORIGIN.toStdString()})},
           {"owner", owner}};
    write_file(locator, *protection->protect(encode(r), LOCATOR_DESCRIPTION));
  }

  // Copies the connection, tab and window from the hello, which the bridge compares with its own.
  // The bridge must have received a hello, so callers wait for ready() first. Tests that call this
  // after a close rely on the hello being kept.
  static Json request_for(const BrowserBridge& b, const std::string& operation = "inspect",
                          const std::string& id = std::string(32, 'a')) {
    const Json& hello = b.hello()->json();
    return Json{{"id", id},
                {"connection_id", hello["connection_id"]},
                {"tab_id", hello["tab_id"]},
                {"window_id", hello["window_id"]},
                {"operation", operation},
                {"revision", nullptr},
                {"args", Json::object()}};
  }

  QTemporaryDir scratch_;
  std::shared_ptr<sim::SimDataProtection> protection;
  std::shared_ptr<sim::NamedPipesSim> pipes;
  std::shared_ptr<sim::NamedMutexSim> mutexes;
  QString locator;
};

TEST_F(BridgeTest, TheLocatorRecordHoldsItsKeysInOrderSealedForTheUser) {
  auto b = bridge();
  const Json r = record();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this fails if the record passes through a JSON type
  // that sorts its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "address", "authkey", "origins", "owner"}));
  EXPECT_EQ(r["id"], b->id().toStdString());
  // The form of a random UUID without its dashes: 12 digits, the version digit 4, 3 digits, a
  // variant digit from 8 to b, and 15 more, which makes 32.
  EXPECT_TRUE(QRegularExpression("\\A[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\z").match(b->id()).hasMatch());
  EXPECT_EQ(r["address"], ("\\\\.\\pipe\\vesk-assistant-" + b->id()).toStdString());
  EXPECT_TRUE(QRegularExpression("\\A[0-9a-f]{64}\\z").match(QString::fromStdString(r["authkey"])).hasMatch());
  EXPECT_EQ(r["origins"], Json::array({ORIGIN.toStdString()}));
  EXPECT_EQ(r["owner"]["pid"], ::getpid());
  // The start time survives its trip through the record exactly.
  EXPECT_EQ(r["owner"]["started"].get<double>(), *process_started(static_cast<std::uint32_t>(::getpid())));
  // It must be stored as a real even when the time happens to be a whole number of seconds.
  EXPECT_TRUE(r["owner"]["started"].is_number_float());
  // The file holds only the sealed bytes: the key is nowhere in the clear.
  EXPECT_FALSE(read_file(locator).contains(QByteArray::fromStdString(r["authkey"])));
  // Waiting for a host is a third state, neither ready nor closed.
  EXPECT_FALSE(b->ready());
  EXPECT_FALSE(b->closed());
}

TEST_F(BridgeTest, ProcessStartTimesComeFromTheProcessTable) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(process_started(self).has_value());
  // The time counts from a fixed epoch; seconds since boot would be far below this floor.
  EXPECT_GT(*process_started(self), 1.6e9);
  // Owners are recognised by comparing start times for equality, so two readings for the same
  // process have to agree exactly.
  EXPECT_EQ(process_started(self), process_started(self));
  // The answer 0.0 says that the process does not exist, while an empty optional says that nothing
  // could be found out. Stale records are removed on the first and kept on the second, so the two
  // must not be merged.
  EXPECT_EQ(process_started(gone_pid()), 0.0);  // no such process
  EXPECT_EQ(current_owner(), (Json{{"pid", self}, {"started", *process_started(self)}}));
  os::install<os::ProcessTable>(nullptr);  // nothing can tell
  EXPECT_FALSE(process_started(self).has_value());
  EXPECT_EQ(code_of([] { current_owner(); }), "browser_owner_unavailable");
  EXPECT_EQ(code_of([&] { bridge(); }), "browser_owner_unavailable");
  // A bridge that cannot name its owner must leave no record, since nobody could later judge
  // whether it is stale.
  EXPECT_FALSE(QFile::exists(locator));
}

TEST_F(BridgeTest, ConstructionRefusesMissingOrInvalidOrigins) {
  EXPECT_EQ(code_of([&] { BrowserBridge({}, locator); }), "extension_origin_required");
  // One bad origin refuses the whole list, even beside a good one; it is not quietly dropped.
  EXPECT_EQ(code_of([&] { BrowserBridge({ORIGIN, QStringLiteral("chrome-extension://nope/")}, locator); }),
            "extension_origin_required");
  EXPECT_FALSE(QFile::exists(locator));
}

TEST_F(BridgeTest, ADeadOrReplacedOwnersRecordIsReplacedALiveOrUnjudgedOneIsKept) {
  // Gone: the process has exited.
  seal_record(Json{{"pid", gone_pid()}, {"started", 1700000000.25}});
  { auto b = bridge(); EXPECT_EQ(record()["id"], b->id().toStdString()); }
  // The bridge was destroyed at the end of the block and took its record with it, so the next case
  // starts from an empty place.
  EXPECT_FALSE(QFile::exists(locator));
  // Replaced: this process's id, but another start time.
  seal_record(Json{{"pid", ::getpid()}, {"started", 1700000000.25}});
  { auto b = bridge(); EXPECT_EQ(record()["id"], b->id().toStdString()); }

  // Alive: this very process with its start time.
  seal_record(current_owner());
  const QByteArray live = read_file(locator);
  EXPECT_EQ(code_of([&] { bridge(); }), "browser_bridge_already_registered");
  // The refused attempt must leave the live owner's record byte for byte as it was.
  EXPECT_EQ(read_file(locator), live);
  // Unjudged: the owner's start time cannot be read.
  seal_record(Json{{"pid", gone_pid()}, {"started", 1700000000.25}});
  const QByteArray unjudged = read_file(locator);
  {
    // The lock is held around the recovery so that no other bridge can register between the
    // judging of the record and its removal. The block releases it before the next case.
    LocatorLock lock(locator);
    // The lookup is replaced by one that never knows. The pid really is gone, so the default
    // lookup would have the record removed; not knowing must keep it.
    recover_stale(locator, [](std::uint32_t) -> std::optional<double> { return std::nullopt; });
  }
  EXPECT_EQ(read_file(locator), unjudged);
  // Damaged records, or owners that are no whole number or finite time, are left alone.
  for (const Json& owner : {Json{{"pid", true}, {"started", 1.5}}, Json{{"pid", 0}, {"started", 1.5}},
                            Json{{"pid", gone_pid()}, {"started", 0}}, Json{{"pid", gone_pid()}}}) {
    // Two of the owners use a pid that is gone, so it is the malformed start time, not a living
    // process, that saves the record.
    seal_record(owner);
    const QByteArray kept = read_file(locator);
    LocatorLock lock(locator);
    recover_stale(locator);
    EXPECT_EQ(read_file(locator), kept) << owner.dump();
  }
  // Bytes that cannot be unsealed might belong to anyone, so the new bridge gives way instead of
  // overwriting them.
  write_file(locator, "not sealed");
  EXPECT_EQ(code_of([&] { bridge(); }), "browser_bridge_already_registered");
  EXPECT_EQ(read_file(locator), QByteArray("not sealed"));
}

TEST_F(BridgeTest, ASecondBridgeIsRefusedAndCloseRemovesOnlyItsOwnRecord) {
  auto first = bridge();
  const QByteArray bytes = read_file(locator);
  EXPECT_EQ(code_of([&] { bridge(); }), "browser_bridge_already_registered");
  EXPECT_EQ(read_file(locator), bytes);
  EXPECT_FALSE(first->closed());
  first->close();
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(QFile::exists(locator));

  // Another bridge's record in its place stays.
  auto second = bridge();
  // Written over the open bridge's record. The planted one carries the id ffff..., not second's,
  // and close() must notice that the file is no longer its own.
  seal_record(current_owner());
  const QByteArray other = read_file(locator);
  second->close();
  EXPECT_EQ(read_file(locator), other);
}

TEST_F(BridgeTest, TheLocatorMutexIsBusyWhileAnotherHoldsItAndAnAbandonedOneIsTaken) {
  const QString name = locator_mutex_name(locator);
  EXPECT_TRUE(name.startsWith(QStringLiteral("Local\\Vesk-browser-locator-")));
  // The prefix is 27 characters and the part derived from the path is 64, so the name has a fixed
  // length of 91 however long the path is.
  EXPECT_EQ(name.size(), 27 + 64);
  // The path is resolved (a linked folder names the same file) and lower-cased.
  EXPECT_EQ(locator_mutex_name(QStringLiteral("/nowhere/Local/VESK/A.dpapi")),
            locator_mutex_name(QStringLiteral("/nowhere/local/vesk/a.dpapi")));
  // The folder has to exist before the link is made, since a link that leads nowhere could not be
  // resolved to the real path.
  QDir().mkpath(QFileInfo(locator).absolutePath());
  ASSERT_TRUE(QFile::link(QFileInfo(locator).absolutePath(), dir("linked")));
  EXPECT_EQ(locator_mutex_name(dir("linked") + "/" + LOCATOR_FILE), name);
  long error = 0;
  auto holder = mutexes->create(name, false, &error);
  ASSERT_EQ(holder->wait(0), os::wait_result::OBJECT_0);
  const auto started = steady_clock::now();
  EXPECT_EQ(code_of([&] { LocatorLock lock(locator); }), "browser_locator_busy");
  // The lock waits about a second before it gives up; the bound is 950 ms to allow for timer
  // rounding.
  EXPECT_GE(steady_clock::now() - started, milliseconds(950));
  EXPECT_EQ(code_of([&] { bridge(); }), "browser_locator_busy");
  EXPECT_FALSE(QFile::exists(locator));
  holder.reset();  // closed while owning: abandoned
  // An abandoned mutex counts as acquired. Otherwise a process that died while holding it would
  // block later bridges.
  EXPECT_EQ(code_of([&] { LocatorLock lock(locator); }), "");
}

TEST_F(BridgeTest, TheRightKeyAndAHelloMakeTheBridgeReady) {
  auto b = bridge();
  auto p = peer();
  ASSERT_TRUE(eventually([&] { return b->ready(); }));
  EXPECT_FALSE(b->closed());
  EXPECT_EQ(b->hello()->json(), (Json{{"type", "hello"}, {"tab_id", 7}, {"window_id", 3}, {"connection_id", "conn-1"}}));
  // One connection only: the pipe's name is free again and a second host finds nobody.
  auto late = peer();
  // The late host exits on its own because it has nothing to connect to, and its attempt must not
  // disturb the connection already made.
  EXPECT_TRUE(late->wait_host_exit(5));
  EXPECT_FALSE(b->closed());
  const Frozen reply = b->request(request_for(*b), CancelToken::make());
  EXPECT_EQ(reply.at("status"), "ok");
  EXPECT_EQ(reply.at("page").at("revision"), "rev-1");
  ASSERT_EQ(p->requests().size(), 1u);
  EXPECT_EQ(p->requests()[0]["operation"], "inspect");
}

TEST_F(BridgeTest, AWrongKeyOrAHostCheckingAnotherKeyClosesTheBridge) {
  // 32 bytes of 0x5a in hexadecimal give 64 digits, the same form as a genuine key, so the failure
  // comes from the proof and not from the key's shape.
  const QString other = QString::fromLatin1(QByteArray(32, '\x5a').toHex());
  // The proof runs both ways. With the first option the host answers with the wrong key and the
  // bridge notices; with the second the host judges the bridge's answer by the wrong key and is
  // the one to break off.
  for (const QString& option : {QStringLiteral("--answer-key"), QStringLiteral("--check-key")}) {
    auto b = bridge();
    auto p = peer({option, other});
    EXPECT_TRUE(eventually([&] { return b->closed(); })) << option.toStdString();
    EXPECT_FALSE(b->ready());
    EXPECT_TRUE(p->wait_host_exit(5));
    EXPECT_TRUE(p->requests().empty());
    // The next pass needs the locator's place free, so the bridge is destroyed before the file is
    // checked.
    b.reset();
    EXPECT_FALSE(QFile::exists(locator));
  }
}

TEST_F(BridgeTest, AnInvalidHelloOrSilenceClosesTheBridge) {
  for (const Json& hello : {Json{{"type", "hello"}, {"tab_id", 1}, {"window_id", 2}, {"connection_id", "c"}, {"x", 1}},
                            Json{{"type", "hello"}, {"tab_id", true}, {"window_id", 2}, {"connection_id", "c"}},
                            Json{{"type", "hello"}, {"tab_id", 1}, {"window_id", 2}, {"connection_id", std::string(161, 'c')}}}) {
    auto b = bridge();
    auto p = peer({}, hello);
    EXPECT_TRUE(eventually([&] { return b->closed(); })) << hello.dump();
    EXPECT_FALSE(b->ready());
    EXPECT_FALSE(b->hello().has_value());
  }
  // Silence after the proof: the time-out (scaled to 0.3 s) closes it.
  auto b = bridge(0.3);
  const auto started = steady_clock::now();
  auto p = peer({}, Json());
  EXPECT_TRUE(eventually([&] { return b->closed(); }));
  // The lower bound shows that the time-out ended the wait, not an earlier failure such as a host
  // that did not start.
  EXPECT_GE(steady_clock::now() - started, milliseconds(300));
  EXPECT_FALSE(b->ready());
  EXPECT_EQ(code_of([&] { b->request(Json{{"id", "x"}}, CancelToken::make()); }), "browser_disconnected");
}

TEST_F(BridgeTest, CloseWakesTheWaitingAcceptAndAHostAfterItFindsNobody) {
  auto b = bridge();
  const QString socket = pipes->socket_path(b->address());
  EXPECT_TRUE(QFileInfo::exists(socket));
  // With no host connected the state is judged first: this message lacks nearly all its fields,
  // yet the answer is browser_disconnected.
  EXPECT_EQ(code_of([&] { b->request(Json{{"id", "x"}}, CancelToken::make()); }), "browser_disconnected");
  const auto started = steady_clock::now();
  b->close();
  b.reset();  // joins the accept thread
  // The destructor joins the accept thread, so it would hang if close() did not wake that thread.
  // The short bound shows that the waiting call is interrupted.
  EXPECT_LT(steady_clock::now() - started, milliseconds(500));
  EXPECT_FALSE(QFileInfo::exists(socket));
  EXPECT_FALSE(QFile::exists(locator));
}

TEST_F(BridgeTest, AMismatchedReplyClosesTheBridgeAndTheNextRequestIsDisconnected) {
  auto b = bridge();
  auto p = peer();
  ASSERT_TRUE(eventually([&] { return b->ready(); }));
  // The request must name the hello's tab.
  Json moved = request_for(*b);
  // The hello named tab 7. A request for tab 8 is refused before it is sent, as the empty request
  // list shows, and the bridge closes because its caller and the browser no longer agree on the
  // page.
  moved["tab_id"] = 8;
  EXPECT_EQ(code_of([&] { b->request(moved, CancelToken::make()); }), "browser_binding_changed");
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(p->requests().empty());

  // The old pair goes first, as the locator has room for one bridge at a time.
  p.reset();
  b.reset();
  for (const char* key : {"id", "connection_id", "tab_id", "window_id"}) {
    auto bridge_ = bridge();
    auto peer_ = peer();
    ASSERT_TRUE(eventually([&] { return bridge_->ready(); }));
    peer_->on_request([key](const Json& request) -> std::optional<Json> {
      Json reply{{"id", request["id"]}, {"connection_id", request["connection_id"]}, {"tab_id", request["tab_id"]},
                 {"window_id", request["window_id"]}, {"status", "ok"}};
      // Spoils one field per pass and leaves the rest correct. The numeric fields get true, so the
      // type is wrong as well as the value; the text fields get another string.
      reply[key] = std::string(key) == "tab_id" || std::string(key) == "window_id" ? Json(true) : Json("other");
      return reply;
    });
    EXPECT_EQ(code_of([&] { bridge_->request(request_for(*bridge_), CancelToken::make()); }), "browser_reply_mismatch") << key;
    EXPECT_TRUE(bridge_->closed());
    EXPECT_EQ(code_of([&] { bridge_->request(request_for(*bridge_), CancelToken::make()); }), "browser_disconnected");
    EXPECT_EQ(peer_->requests().size(), 1u);  // nothing was sent twice
    EXPECT_TRUE(peer_->wait_host_exit(5));    // the host saw the pipe end
  }
}

TEST_F(BridgeTest, NoReplyInTimeIsAnUnknownEffect) {
  auto b = bridge(0.3);
  auto p = peer();
  ASSERT_TRUE(eventually([&] { return b->ready(); }));
  // A null Json tells the peer to send no reply, whereas an empty optional asks for its usual
  // answer.
  p->on_request([](const Json&) -> std::optional<Json> { return Json(); });
  const auto started = steady_clock::now();
  EXPECT_EQ(code_of([&] { b->request(request_for(*b), CancelToken::make()); }), "browser_timeout_effect_unknown");
  EXPECT_GE(steady_clock::now() - started, milliseconds(300));
  EXPECT_TRUE(b->closed());
  // The request did arrive, so the browser may have acted on it. That is why the code says the
  // effect is unknown rather than that the request failed, and why it is not repeated.
  EXPECT_EQ(p->requests().size(), 1u);
}

TEST_F(BridgeTest, ASecondRequestInFlightIsBusyAndLeavesTheBridgeOpen) {
  auto b = bridge(1.0);
  auto p = peer();
  ASSERT_TRUE(eventually([&] { return b->ready(); }));
  std::promise<void> release;
  // A shared_future can be copied into the handler's capture, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  p->on_request([released](const Json&) -> std::optional<Json> {
    released.wait();  // the extension takes its time
    return std::nullopt;
  });
  auto first = std::async(std::launch::async, [&] { return b->request(request_for(*b), CancelToken::make()); });
  // Until the peer has the first request, the second could overtake it and be sent in its place.
  ASSERT_TRUE(p->wait_requests(1, 5));
  EXPECT_EQ(code_of([&] { b->request(request_for(*b, "inspect", std::string(32, 'b')), CancelToken::make()); }),
            "browser_bridge_busy");
  EXPECT_FALSE(b->closed());
  release.set_value();
  EXPECT_EQ(first.get().at("status"), "ok");
  EXPECT_FALSE(b->closed());
  // The busy request was turned away before the pipe; the browser saw the first one alone.
  EXPECT_EQ(p->requests().size(), 1u);
  EXPECT_EQ(b->request(request_for(*b, "inspect", std::string(32, 'c')), CancelToken::make()).at("status"), "ok");
}

TEST_F(BridgeTest, CancellingAWaitingRequestEndsItWithinASliceAndClosesTheBridge) {
  // Five seconds, so that the time-out cannot be what ends the request.
  auto b = bridge(5.0);
  auto p = peer();
  ASSERT_TRUE(eventually([&] { return b->ready(); }));
  p->on_request([](const Json&) -> std::optional<Json> { return Json(); });
  const CancelTokenPtr token = CancelToken::make();
  // The end is noted in the waiting thread itself, so the time this thread needs to wake up in
  // get() does not count towards the measured delay.
  std::atomic<std::int64_t> ended_ns{0};
  auto waiting = std::async(std::launch::async, [&] {
    const std::string code = code_of([&] { b->request(request_for(*b, "fill"), token); });
    ended_ns = steady_clock::now().time_since_epoch().count();
    return code;
  });
  ASSERT_TRUE(p->wait_requests(1, 5));
  // Sent and unanswered, the request keeps waiting.
  ASSERT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout);
  const auto cancelled_at = steady_clock::now();
  token->cancel();
  EXPECT_EQ(waiting.get(), "cancelled");
  const auto took = steady_clock::time_point(steady_clock::duration(ended_ns.load())) - cancelled_at;
  EXPECT_LT(took, milliseconds(80));  // one 20 ms slice, with room for a loaded machine
  EXPECT_TRUE(b->closed());
  // The hello survives the close, so a full, matching request can still be built; it is refused
  // for the closed link alone.
  EXPECT_EQ(code_of([&] { b->request(request_for(*b, "fill"), CancelToken::make()); }), "browser_disconnected");
  EXPECT_EQ(p->requests().size(), 1u);  // never sent again
}

TEST_F(BridgeTest, AClientThatFailsTheProofOrAnOriginTheLocatorDoesNotListGetsNothing) {
  // The host serves only an origin the locator lists: it never connects.
  {
    auto b = bridge();
    BrowserPeer::Options options;
    // A well-formed origin that differs from ORIGIN, so the refusal rests on the locator's list
    // and not on the form. The peer is built by hand because peer() fixes the origin.
    options.origin = QStringLiteral("chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/");
    options.locator = locator;
    options.key_dir = dir("keys");
    options.pipe_dir = dir("pipes");
    BrowserPeer stranger(options);
    stranger.start();
    EXPECT_TRUE(stranger.wait_host_exit(5));
    EXPECT_FALSE(b->closed());
    EXPECT_FALSE(b->ready());
  }
  // A client that says nothing to the challenge, or answers it with anything, is dropped.
  for (const QByteArray& answer : {QByteArray(), QByteArray(32, '\0'), QByteArray("#VESK-CHALLENGE#") + QByteArray(32, 'x')}) {
    auto b = bridge(0.3);
    long error = 0;
    // Connects to the pipe directly, without a host process, so the test decides what is sent.
    auto client = pipes->connect(b->address(), &error);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait(2000));
    const std::optional<QByteArray> challenge = client->receive(1000);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(challenge->size(), 16 + CHALLENGE_BYTES);
    if (!answer.isEmpty()) client->send(answer);
    EXPECT_TRUE(eventually([&] { return b->closed(); })) << answer.size();
    EXPECT_FALSE(b->ready());
  }
}

TEST_F(BridgeTest, TheTestBrowserAnswersAsTheExtensionAndChangesItsPage) {
  auto b = bridge();
  auto p = peer();
  std::promise<QString> shown;
  // The handlers are set before the bridge is ready, so the first request already finds them. The
  // promise can be fulfilled once, which fits the single identify below.
  p->on_marker([&shown](const QString& marker) { shown.set_value(marker); }, milliseconds(30));
  p->on_invoke([](Json& page, const std::string& element) {
    if (element == "order") page["url"] = "https://shop.example/done";
  });
  ASSERT_TRUE(eventually([&] { return b->ready(); }));
  // Each call gets its own id and fills in the arguments that request_for leaves empty.
  const auto exchange = [&](const std::string& operation, Json args, const std::string& id) {
    Json message = request_for(*b, operation, id);
    message["args"] = std::move(args);
    return b->request(message, CancelToken::make());
  };
  const std::string marker = "VESK-" + std::string(32, 'e');
  const Frozen identified = exchange("identify", Json{{"marker", marker}}, std::string(32, '1'));
  EXPECT_EQ(identified.at("marker"), marker);
  EXPECT_EQ(identified.at("tab_id"), 7);
  EXPECT_EQ(shown.get_future().get().toStdString(), marker);
  EXPECT_EQ(exchange("connection_status", Json{{"state", "connected"}}, std::string(32, '2')).at("status"), "ok");

  const Frozen filled = exchange("fill", Json{{"element", "name"}, {"text", "Zo\xc3\xab"}}, std::string(32, '3'));
  EXPECT_EQ(filled.at("page").at("elements")[0]["value"], "Zo\xc3\xab");
  // Changes to the page advance the revision from rev-1: fill gives rev-2, select rev-3, invoke
  // rev-4 and navigate rev-5. The identify and connection_status calls before them leave it alone.
  EXPECT_EQ(filled.at("page").at("revision"), "rev-2");
  const Frozen selected = exchange("select", Json{{"element", "country"}, {"value", "de"}}, std::string(32, '4'));
  EXPECT_EQ(selected.at("page").at("elements")[1]["value"], "de");
  const Frozen invoked = exchange("invoke", Json{{"element", "order"}}, std::string(32, '5'));
  EXPECT_EQ(invoked.at("page").at("url"), "https://shop.example/done");
  const Frozen navigated = exchange("navigate", Json{{"url", "https://shop.example/cart"}}, std::string(32, '6'));
  EXPECT_EQ(navigated.at("page").at("url"), "https://shop.example/cart");
  EXPECT_EQ(navigated.at("page").at("revision"), "rev-5");
  // An unchanged page gives an equal record.
  EXPECT_EQ(exchange("inspect", Json::object(), std::string(32, '7')).at("page"), navigated.at("page"));
  // A missing element is reported in the reply's status and not thrown, since the exchange itself
  // succeeded.
  EXPECT_EQ(exchange("fill", Json{{"element", "nope"}, {"text", "x"}}, std::string(32, '8')).at("status"),
            "element_not_found");
  EXPECT_EQ(p->requests().size(), 8u);
  // Index 2 is the fill, after identify and connection_status.
  EXPECT_EQ(p->requests()[2]["args"]["text"], "Zo\xc3\xab");  // non-ASCII arrives intact through both wires
}

}  // namespace
}  // namespace vesk::assistant
