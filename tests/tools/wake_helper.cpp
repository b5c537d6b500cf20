// A stand-in for the wake helper, speaking its pipe protocol: 16 kHz mono 16-bit audio in on standard
// input, status lines out on standard output. It takes no arguments; tests steer it through the
// environment:
//   VESK_WAKE_READY_DELAY_MS  wait this long before "ready" (default 0); VESK_WAKE_NO_READY=1: never
//   VESK_WAKE_LINES           lines to write once the first audio came in, separated by "|" (empty
//                             items allowed)
//   VESK_WAKE_VOICED_MS       write "wake" once this much voiced audio (RMS of a block >= 0.012) came in
//   VESK_WAKE_EXIT=1          exit after the lines (so after the first audio)
//   VESK_WAKE_NO_READ=1       never read the input
//   VESK_WAKE_STARTS          a file that gets one line per start
// It recognizes nothing else; the real recognizer is an outside component.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

bool env_flag(const char* name) { return env_number(name, 0) != 0; }

void say(const std::string& line) {
  std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
}

}  // namespace

int main() {
  if (const char* starts = std::getenv("VESK_WAKE_STARTS")) {
    if (FILE* f = std::fopen(starts, "a")) {
      std::fputs("start\n", f);
      std::fclose(f);
    }
  }
  if (env_flag("VESK_WAKE_NO_READY")) {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(env_number("VESK_WAKE_READY_DELAY_MS", 0)));
  say("ready");
  if (env_flag("VESK_WAKE_NO_READ")) {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  bool first = true;
  const long voiced_needed_ms = env_number("VESK_WAKE_VOICED_MS", -1);
  long voiced_samples = 0;
  bool woke = false;
  std::vector<char> buffer(3200);
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    if (first) {
      first = false;
      if (const char* lines = std::getenv("VESK_WAKE_LINES")) {
        const std::string all = lines;
        std::size_t at = 0;
        while (true) {
          const std::size_t bar = all.find('|', at);
          say(all.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
          if (bar == std::string::npos) break;
          at = bar + 1;
        }
      }
      if (env_flag("VESK_WAKE_EXIT")) return 0;
    }
    const std::size_t samples = static_cast<std::size_t>(n) / 2;
    double sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      std::int16_t v;
      std::memcpy(&v, buffer.data() + 2 * i, 2);
      sum += (v / 32768.0) * (v / 32768.0);
    }
    if (samples && std::sqrt(sum / samples) >= 0.012) voiced_samples += static_cast<long>(samples);
    if (!woke && voiced_needed_ms >= 0 && voiced_samples * 1000 / 16000 >= voiced_needed_ms) {
      woke = true;
      say("diag:recognized:wake:9");
      say("wake");
    }
  }
}
