// A stand-in for the browser helper's registration script, run where PowerShell would be:
//   fake_register <record file> <exit code> <delay in milliseconds> [the caller's arguments...]
// It writes the caller's arguments to the record file, one a line, waits the delay and exits with
// the code, so a test can script success, failure and a run that hangs.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  {
    std::ofstream record(argv[1], std::ios::trunc);
    for (int i = 4; i < argc; ++i) record << argv[i] << '\n';
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[3])));
  return std::atoi(argv[2]);
}
