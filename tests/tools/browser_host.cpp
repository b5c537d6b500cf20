// A stand-in for the browser link's native host, speaking both of its wires with the bridge's own
// code: native-messaging frames with the browser on standard input and output, and the
// authenticated pipe to the running program. The browser starts it with the extension's origin as
// the first argument. It reads the locator through data protection (no file, or one it cannot open,
// means no program waits), serves only an origin the locator lists, connects to the locator's pipe
// and runs the key proof, then relays the browser's first frame as the hello and every frame and
// pipe message after it, unchanged, until either side ends.
//
// Options after the origin (tests steer it with them; it logs nothing):
//   --locator PATH      the locator file (default: the user's locator path)
//   --key-dir DIR       the data protection key folder
//   --pipe-dir DIR      the pipe folder
//   --answer-key HEX    answer the program's challenge with this key instead of the locator's
//   --check-key HEX     check the program's answer against this key instead of the locator's
// Exit codes: 0 the link ended, 2 no locator, 3 origin not served, 4 connection or proof failed,
// 5 a frame or message that could not be relayed, 64 bad arguments.
#include "assistant/browser_framing.h"
#include "assistant/browser_locator.h"
#include "assistant/browser_proof.h"
#include "platform/sim/data_protection.h"
#include "platform/sim/named_pipe.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace {

using namespace vesk;
using namespace vesk::assistant;

class FdStream final : public ByteStream {
 public:
  FdStream(int in, int out, const std::atomic<bool>& stop) : in_(in), out_(out), stop_(stop) {}
  // Reading ends (as at the end of the stream) once the program's side has ended.
  qsizetype read(char* into, qsizetype size) override {
    while (true) {
      if (stop_.load()) return 0;
      pollfd p{in_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready < 0 && errno != EINTR) return 0;
      if (ready <= 0) continue;
      const ssize_t n = ::read(in_, into, static_cast<size_t>(size));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : n;
    }
  }
  bool write(const char* from, qsizetype size) override {
    while (size > 0) {
      const ssize_t n = ::write(out_, from, static_cast<size_t>(size));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      from += n;
      size -= n;
    }
    return true;
  }

 private:
  int in_;
  int out_;
  const std::atomic<bool>& stop_;
};

QByteArray key_from_hex(const QString& hex) {
  const QByteArray key = QByteArray::fromHex(hex.toLatin1());
  return key.size() == LINK_KEY_BYTES ? key : QByteArray();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 64;
  const QString origin = QString::fromUtf8(argv[1]);
  QString locator;
  QString key_dir;
  QString pipe_dir;
  QString answer_hex;
  QString check_hex;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const QString value = QString::fromUtf8(argv[i + 1]);
    if (option == "--locator") locator = value;
    else if (option == "--key-dir") key_dir = value;
    else if (option == "--pipe-dir") pipe_dir = value;
    else if (option == "--answer-key") answer_hex = value;
    else if (option == "--check-key") check_hex = value;
    else return 64;
  }
  if (locator.isEmpty()) locator = locator_path();
  const auto protection = sim::install_data_protection(key_dir);
  const auto pipes = sim::install_named_pipes(pipe_dir);

  // The locator: sealed for this user; its key stays in memory only.
  QFile file(locator);
  if (!file.open(QIODevice::ReadOnly)) return 2;
  std::optional<QByteArray> plain = protection->unprotect(file.read(4 * MAX_MESSAGE));
  if (!plain) return 2;
  std::string address;
  QByteArray key;
  bool served = false;
  try {
    const Frozen record = decode(*plain);
    plain->fill('\0');
    if (!record.at("address").is_string() || !record.at("authkey").is_string() || !record.at("origins").is_array()) return 2;
    address = record.at("address").get<std::string>();
    key = QByteArray::fromHex(QByteArray::fromStdString(record.at("authkey").get<std::string>()));
    for (const Json& allowed : record.at("origins")) served = served || (allowed.is_string() && allowed == origin.toStdString());
  } catch (const AssistantError&) {
    return 2;
  }
  if (key.size() != LINK_KEY_BYTES) return 2;
  if (!served) return 3;
  const QByteArray answer_key = answer_hex.isEmpty() ? key : key_from_hex(answer_hex);
  const QByteArray check_key = check_hex.isEmpty() ? key : key_from_hex(check_hex);

  long error = 0;
  std::shared_ptr<os::PipeConnection> pipe = pipes->connect(QString::fromStdString(address), &error);
  if (!pipe) return 4;
  const ProofLimits limits{std::chrono::steady_clock::now() + std::chrono::seconds(5), {}};
  if (!prove_as_client(*pipe, answer_key, check_key, limits)) return 4;
  key.fill('\0');

  std::atomic<bool> program_ended{false};
  FdStream browser(STDIN_FILENO, STDOUT_FILENO, program_ended);
  std::atomic<int> outcome{0};
  // The program's requests go to the browser as frames, as they came.
  std::thread to_browser([&] {
    while (true) {
      const std::optional<QByteArray> message = pipe->receive(MAX_MESSAGE + 1);
      if (!message) break;
      try {
        write_message(browser, decode(*message).json());
      } catch (const AssistantError&) {
        outcome = 5;
        break;
      }
    }
    program_ended = true;
  });
  // The browser's frames go to the program, the first one as the hello.
  while (true) {
    std::optional<Frozen> frame;
    try {
      frame = read_message(browser);
    } catch (const AssistantError&) {
      outcome = 5;
      break;
    }
    if (!frame) break;
    QByteArray bytes;
    try {
      bytes = encode(frame->json());
    } catch (const AssistantError&) {
      outcome = 5;
      break;
    }
    if (!pipe->send(bytes)) break;
  }
  pipe->close();
  to_browser.join();
  return outcome.load();
}
