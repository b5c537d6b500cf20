// Whole-process figures of the built program on the simulated default desktop, beside a bare Qt
// Widgets program of its shape (bare_qt.cpp). Reported, not asserted.
//
//   vesk_start_bench [--program PATH] [--bare PATH] [--runs N]
//                                    start each program N times with a fresh data folder and N times
//                                    with the folder of an earlier run, the event script quitting at
//                                    0 ms: medians of the time to the ready file and to the exit,
//                                    their ratio to the bare program's, and the peak resident memory
//   vesk_start_bench --idle [SECONDS] start the program in the tray, signed out, and leave it: the CPU
//                                    ticks of each of its threads from SECONDS (30) to 2 × SECONDS
//                                    after start, and its resident memory at 2 × SECONDS
//
//   vesk_start_bench --memory        start the program with its window open, show every rail page, open
//                                    Help & feedback and its report dialog: its resident memory once
//                                    started, after the pages and after the dialogs, and the log lines
//                                    of the window watch and of the event script
//
// --program and --bare name other builds of the two programs (another checkout's, to compare).
// Runs write only under the benchmark's own build folder.
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_program = VESK_BINARY;
std::string g_bare = VESK_BARE_BINARY;

struct Run {
  double ready_ms = -1;  // until the ready file holds its line
  double exit_ms = 0;    // until the process has ended
  long peak_kib = 0;     // its peak resident set
  int status = 0;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool has_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  return static_cast<bool>(std::getline(in, line)) && !line.empty();
}

// Starts `program` with `arguments` and the given variables added to the environment, and waits for it.
Run run(const std::string& program, const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& variables, const fs::path& ready) {
  fs::remove(ready);
  const auto start = Clock::now();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  Run out;
  int status = 0;
  rusage usage{};
  while (true) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (out.ready_ms < 0 && has_line(ready)) out.ready_ms = ms;
    if (done == pid) {
      out.exit_ms = ms;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (out.ready_ms < 0 && has_line(ready)) out.ready_ms = out.exit_ms;
  out.peak_kib = usage.ru_maxrss;
  out.status = status;
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
  double ready = 0, exit = 0, peak_mib = 0;
  int failures = 0;
};

Summary summarize(const std::vector<Run>& runs) {
  std::vector<double> ready, exit, peak;
  Summary s;
  for (const Run& r : runs) {
    ready.push_back(r.ready_ms);
    exit.push_back(r.exit_ms);
    peak.push_back(r.peak_kib / 1024.0);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) ++s.failures;
  }
  s.ready = median(ready);
  s.exit = median(exit);
  s.peak_mib = median(peak);
  return s;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

std::map<std::string, std::string> program_variables(const fs::path& data, const fs::path& events, const fs::path& ready) {
  return {{"QT_QPA_PLATFORM", "offscreen"},
          {"VESK_DATA_DIR", data.string()},
          {"VESK_SIM_EVENTS", events.string()},
          {"VESK_TEST_READY_FILE", ready.string()}};
}

int start_figures(int runs) {
  const fs::path work = fs::path(VESK_BENCH_DIR) / "start_bench_runs";
  fs::remove_all(work);
  const fs::path events = work / "quit.json";
  write_file(events, R"({"events": [{"at": 0, "quit": true}]})");
  const fs::path ready = work / "ready";
  std::printf("program: %s\nload average at start: %.2f on %u cores\n", g_program.c_str(), load_average(),
              std::thread::hardware_concurrency());

  std::vector<Run> fresh, existing, bare;
  const fs::path kept = work / "kept-data";
  for (int i = 0; i < runs; ++i) {
    // A fresh data folder, then the folder an earlier run left, then the bare program.
    const fs::path data = work / ("fresh-" + std::to_string(i));
    fresh.push_back(run(g_program, {"--tray"}, program_variables(data, events, ready), ready));
    if (i == 0) fs::rename(data, kept);
    else fs::remove_all(data);
    existing.push_back(run(g_program, {"--tray"}, program_variables(kept, events, ready), ready));
    bare.push_back(run(g_bare, {}, {{"QT_QPA_PLATFORM", "offscreen"}, {"VESK_TEST_READY_FILE", ready.string()}},
                       ready));
  }
  std::printf("load average at end: %.2f\n", load_average());
  const Summary b = summarize(bare);
  std::printf("%-26s %12s %12s %12s %10s %9s\n", "medians of runs", "ready (ms)", "exit (ms)", "exit / bare",
              "peak MiB", "failed");
  const auto line = [&](const char* name, const Summary& s) {
    std::printf("%-26s %12.1f %12.1f %12.2f %10.1f %9d\n", name, s.ready, s.exit, b.exit > 0 ? s.exit / b.exit : 0,
                s.peak_mib, s.failures);
  };
  line("program, fresh data", summarize(fresh));
  line("program, existing data", summarize(existing));
  line("bare Qt program", b);
  std::printf("(%d runs each; the ready file is written once the event loop runs)\n", runs);
  return 0;
}

struct ThreadTicks {
  std::string name;
  long ticks = 0;
  long long run_ns = 0;  // time on a CPU, from the scheduler's own account (nanoseconds)
};

// utime + stime of every thread of `pid`, by thread id.
std::map<int, ThreadTicks> thread_ticks(pid_t pid) {
  std::map<int, ThreadTicks> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(tasks, error)) {
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // After the name: state is field 3 of stat; utime and stime are fields 14 and 15.
    long long run_ns = 0;
    std::ifstream(entry.path() / "schedstat") >> run_ns;
    out[std::stoi(entry.path().filename().string())] =
        ThreadTicks{text.substr(open + 1, close - open - 1), std::stol(fields[11]) + std::stol(fields[12]), run_ns};
  }
  return out;
}

long resident_kib(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int idle_figures(int seconds) {
  // Its own folder, so runs side by side do not share a data folder (nor its instance lock).
  const fs::path work = fs::path(VESK_BENCH_DIR) / ("idle_bench_run-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("program: %s\nload average at start: %.2f on %u cores\n", g_program.c_str(), load_average(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("VESK_DATA_DIR", (work / "data").c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(g_program.c_str(), g_program.c_str(), "--tray", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto first = thread_ticks(pid);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto second = thread_ticks(pid);
  const double span = std::chrono::duration<double>(Clock::now() - from).count();
  const long rss = resident_kib(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);

  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The ticks charge a whole tick to whoever runs when it falls; the scheduler's run time is exact.
  std::printf("CPU of each thread from %d s to %d s after start (ticks of 1/%.0f s, and the scheduler's run time):\n",
              seconds, 2 * seconds, hz);
  long total = 0;
  long long total_ns = 0;
  for (const auto& [tid, t] : second) {
    const auto before = first.find(tid);
    const long used = t.ticks - (before == first.end() ? 0 : before->second.ticks);
    const long long ran = t.run_ns - (before == first.end() ? 0 : before->second.run_ns);
    total += used;
    total_ns += ran;
    std::printf("  %-20s %6ld ticks  %6.3f %% of a core   run %8.1f ms  %6.3f %% of a core\n", t.name.c_str(), used,
                100.0 * used / hz / span, ran / 1e6, 100.0 * ran / 1e9 / span);
  }
  std::printf("  %-20s %6ld ticks  %6.3f %% of a core   run %8.1f ms  %6.3f %% of a core\n", "all threads", total,
              100.0 * total / hz / span, total_ns / 1e6, 100.0 * total_ns / 1e9 / span);
  std::printf("resident memory at %d s: %.1f MiB\n", 2 * seconds, rss / 1024.0);
  std::printf("load average at end: %.2f\n", load_average());
  fs::remove_all(work);
  return 0;
}

// A started program and, once it has been reaped, how it ended.
struct Child {
  pid_t pid = -1;
  bool ended = false;
  int status = 0;  // its wait status, once ended
};

// Reaps `child` if it has ended (without waiting); answers whether it has. A WNOHANG wait that answers
// 0 means it still runs.
bool has_ended(Child& child) {
  if (child.ended) return true;
  int status = 0;
  pid_t done = 0;
  do {
    done = waitpid(child.pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == child.pid) {
    child.ended = true;
    child.status = status;
  }
  return child.ended;
}

// Waits until `marker` exists (the event script's report writes it) or the process ends.
bool wait_for_marker(Child& child, const fs::path& marker, int bound_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(bound_ms);
  while (Clock::now() < until) {
    if (fs::exists(marker)) return true;
    if (has_ended(child)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// How a reaped program ended, for the report.
std::string ending(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "ended by signal " + std::to_string(WTERMSIG(status)) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

int memory_figures() {
  const fs::path work = fs::path(VESK_BENCH_DIR) / ("memory_bench_run-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string main_window = "Vesk \u2014 live dictation";
  // The rail of the shipped build (the assistant's page has no rail button without the assistant).
  const std::vector<std::string> pages = {"General", "Dictation", "Words", "Screen reader", "Appearance",
                                          "Insights", "History", "Privacy & usage"};
  const fs::path started = work / "started.json", shown = work / "pages.json", dialogs = work / "dialogs.json";
  // Each step leaves the event loop time to lay out and paint what it showed before the next one.
  std::ostringstream script;
  int at = 1500;
  script << "{\"events\": [\n  {\"at\": " << at << ", \"report\": \"" << started.string() << "\"}";
  for (const std::string& page : pages) {
    script << ",\n  {\"at\": " << (at += 400) << ", \"click\": \"" << page << "\", \"window\": \"" << main_window
           << "\"}";
  }
  script << ",\n  {\"at\": " << (at += 1000) << ", \"report\": \"" << shown.string() << "\"}";
  script << ",\n  {\"at\": " << (at += 200) << ", \"click\": \"Help and feedback\", \"window\": \"" << main_window << "\"}";
  script << ",\n  {\"at\": " << (at += 800) << ", \"click\": \"Report a problem\", \"window\": \"Help & feedback\"}";
  script << ",\n  {\"at\": " << (at += 1500) << ", \"report\": \"" << dialogs.string() << "\"}";
  script << ",\n  {\"at\": " << (at += 3000) << ", \"quit\": true}\n]}\n";
  const fs::path events = work / "memory.json";
  write_file(events, script.str());
  const fs::path data = work / "data", ready = work / "ready";

  std::printf("program: %s\nload average at start: %.2f on %u cores\n", g_program.c_str(), load_average(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    for (const auto& [name, value] : program_variables(data, events, ready)) setenv(name.c_str(), value.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(g_program.c_str(), g_program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child.pid < 0) {
    std::perror("fork");
    return 1;
  }
  const int bound_ms = at + 60000;
  long figures[3] = {0, 0, 0};
  const fs::path markers[3] = {started, shown, dialogs};
  const char* names[3] = {"once started (window open)", "after every rail page", "after Help and report"};
  bool complete = true;
  for (int i = 0; i < 3; ++i) {
    if (!wait_for_marker(child, markers[i], bound_ms)) {
      complete = false;
      break;
    }
    figures[i] = resident_kib(child.pid);
  }
  // The event script quits it; one that is still running 30 s later is killed.
  bool killed = false;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!has_ended(child) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!child.ended) {
    kill(child.pid, SIGKILL);
    killed = true;
    int status = 0;
    pid_t done = 0;
    do {
      done = waitpid(child.pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    child.ended = done == child.pid;
    child.status = status;
  }
  std::printf("resident memory:\n");
  for (int i = 0; i < 3; ++i) {
    std::printf("  %-30s %8.1f MiB", names[i], figures[i] / 1024.0);
    if (i > 0 && figures[0] > 0) std::printf("  (%+.1f %% of once started)", 100.0 * (figures[i] - figures[0]) / figures[0]);
    std::printf("\n");
  }
  if (!complete) std::printf("the run ended before every step was reached\n");
  std::printf("its log (the window watch and the event script):\n");
  std::ifstream log(data / "vesk.log");
  std::string line;
  while (std::getline(log, line)) {
    if (line.find("decorated window shown") != std::string::npos || line.find("events: ") != std::string::npos)
      std::printf("  %s\n", line.c_str());
  }
  if (killed) std::printf("it was still running 30 s after the last step and was killed\n");
  std::printf("%s\nload average at end: %.2f\n", child.ended ? ending(child.status).c_str() : "not reaped",
              load_average());
  fs::remove_all(work);
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) g_program = argv[++i];
    if (std::strcmp(argv[i], "--bare") == 0 && i + 1 < argc) g_bare = argv[++i];
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0) return memory_figures();
    if (std::strcmp(argv[i], "--idle") == 0) return idle_figures(i + 1 < argc ? std::atoi(argv[i + 1]) : 30);
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  return start_figures(runs);
}
