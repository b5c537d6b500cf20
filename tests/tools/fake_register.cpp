// A stand-in for the browser link's registration script run through PowerShell. Its own options
// come first; every argument after them is the caller's and is written, one per line, to the record
// file, so tests can check the exact argument list:
//   --exit N       the exit code (default 0)
//   --delay-ms M   wait this long before exiting (default 0)
//   --record FILE  where the caller's arguments go (default: nowhere)
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int code = 0;
  long delay = 0;
  std::string record;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--exit") code = std::atoi(argv[i + 1]);
    else if (option == "--delay-ms") delay = std::atol(argv[i + 1]);
    else if (option == "--record") record = argv[i + 1];
    else break;
  }
  if (!record.empty()) {
    std::ofstream out(record, std::ios::trunc);
    for (int k = i; k < argc; ++k) out << argv[k] << '\n';
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return code;
}
