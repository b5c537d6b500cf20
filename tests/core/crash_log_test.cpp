#include "core/crash_log.h"
#include "core/log.h"
#include "core/threads.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QRegularExpression>

#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cl = vesk::crash_log;
namespace vlog = vesk::log;

namespace {

struct Record {
  vlog::Level level;
  QString message;
};

// Collects the log records made while it lives.
class LogCapture {
 public:
  LogCapture() {
    id_ = vlog::add_observer([this](vlog::Level level, const QString& message) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, message});
    });
  }
  ~LogCapture() { vlog::remove_observer(id_); }
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<Record> records_;
};

// Removes a listener when the test ends, whatever happens.
struct ScopedListener {
  explicit ScopedListener(cl::Listener l) : id(cl::add_listener(std::move(l))) {}
  ~ScopedListener() { cl::remove_listener(id); }
  int id;
};

__attribute__((noinline)) void raise_boom() {
  throw std::runtime_error("boom");  // the throw site the frames must point at
}

__attribute__((noinline)) void call_raise_boom() { raise_boom(); }

// Distinct bodies, so an optimised build cannot fold them into one function.
template <int N>
__attribute__((noinline)) void raise_numbered() {
  throw std::runtime_error("numbered " + std::to_string(N));
}

// Throws and catches a failure of its own while another one unwinds through it.
struct CatchesInItsDestructor {
  ~CatchesInItsDestructor() {
    try {
      raise_numbered<90>();
    } catch (...) {
    }
  }
};
__attribute__((noinline)) void raise_while_cleaning_up() {
  CatchesInItsDestructor cleanup;
  throw std::logic_error("outer");
}

// Whether a frame's function is `name` itself or a qualified `...::name`; names without "(" match any
// function whose name contains them.
bool matches(const QString& function, const QString& name) {
  if (!name.contains('(')) return function.contains(name);
  return function == name || function.endsWith("::" + name);
}

int index_of(const cl::Stack& stack, const QString& name) {
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (matches(stack[i].function, name)) return static_cast<int>(i);
  }
  return -1;
}

bool has_frame(const cl::Stack& stack, const QString& name) { return index_of(stack, name) >= 0; }

}  // namespace

TEST(CrashLogDescribe, MessageIsCutAtTheLimitCountingCodePoints) {
  const QString emoji = QString::fromUtf8("😀");
  struct Case {
    const char* name;
    QString message;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"exactly 300 kept whole", QString(300, 'a'), QString(300, 'a')},
      {"301 cut to 300 and an ellipsis", QString(301, 'a'), QString(300, 'a') + QChar(0x2026)},
      {"code points, not UTF-16 units", emoji.repeated(300), emoji.repeated(300)},
      {"301 code points of astral text", emoji.repeated(301), emoji.repeated(300) + QChar(0x2026)},
      {"no message", QString(), QString()},
  };
  const cl::Stack stack = {{"/src/a.cpp", 12, "outer()", "outer_call();", true},
                           {"libQt6Core.so.6", 0, "QObject::event(QEvent*)", "", false}};
  const QString frames = "  File \"/src/a.cpp\", line 12, in outer()\n    outer_call();\n"
                         "  File \"libQt6Core.so.6\", line ?, in QObject::event(QEvent*)";
  for (const Case& c : cases) {
    EXPECT_EQ(cl::describe("std::runtime_error", c.message, stack), "std::runtime_error: " + c.expected + "\n" + frames)
        << c.name;
  }
  // With no frames only the first line remains, still followed by the new line.
  EXPECT_EQ(cl::describe("Boom", "x", {}), "Boom: x\n");
  // Trailing white space of the last frame is removed.
  EXPECT_EQ(cl::format_stack({{"f.cpp", 3, "f()", "", true}, {"g.cpp", 4, "g()  ", "", true}}),
            "  File \"f.cpp\", line 3, in f()\n  File \"g.cpp\", line 4, in g()");
}

TEST(CrashLogFrames, ThrowSiteIsRecordedOutermostFirstWithFileLineAndSource) {
  cl::Stack stack;
  QString text;
  try {
    call_raise_boom();
  } catch (...) {
    stack = cl::stack_of(std::current_exception());
    text = cl::describe(std::current_exception());
  }
  const int thrower = index_of(stack, "raise_boom()");
  const int caller = index_of(stack, "call_raise_boom()");
  const int test_body = index_of(stack, "ThrowSiteIsRecorded");
  ASSERT_GE(thrower, 0) << text.toStdString();
  ASSERT_GE(caller, 0);
  ASSERT_GE(test_body, 0);
  EXPECT_LT(test_body, caller);
  EXPECT_LT(caller, thrower);
  EXPECT_EQ(thrower, static_cast<int>(stack.size()) - 1) << "the throw site is the innermost frame";
  const cl::Frame& site = stack[thrower];
  EXPECT_TRUE(site.file.endsWith("tests/core/crash_log_test.cpp")) << site.file.toStdString();
  EXPECT_GT(site.line, 0);
  EXPECT_EQ(site.source, "throw std::runtime_error(\"boom\");  // the throw site the frames must point at");
  // None of the capture's own frames is shown.
  EXPECT_FALSE(has_frame(stack, "__cxa_throw"));
  EXPECT_FALSE(has_frame(stack, "remember_throw"));

  EXPECT_TRUE(text.startsWith("std::runtime_error: boom\n  File \"")) << text.toStdString();
  EXPECT_TRUE(text.contains(QString("line %1, in (anonymous namespace)::raise_boom()\n    throw std::runtime_error").arg(site.line)));
}

TEST(CrashLogFrames, FailuresRaisedInsideTheRuntimeAndUnthrownOnes) {
  // Raised by the standard library: the innermost frames of our own code still lead to it.
  cl::Stack stack;
  try {
    std::vector<int> empty;
    (void)empty.at(3);
  } catch (...) {
    stack = cl::stack_of(std::current_exception());
  }
  EXPECT_TRUE(has_frame(stack, "_M_range_check")) << cl::format_stack(stack).toStdString();
  EXPECT_TRUE(has_frame(stack, "FailuresRaisedInsideTheRuntime"));

  // Made without a throw (and possibly at the address of an earlier, freed one): the present stack.
  std::exception_ptr made = std::make_exception_ptr(std::logic_error("made"));
  const cl::Stack present = cl::stack_of(made);
  EXPECT_FALSE(has_frame(present, "_M_range_check"));
  ASSERT_FALSE(present.empty());
  EXPECT_TRUE(matches(present.back().function, "FailuresRaisedInsideTheRuntime")) << cl::format_stack(present).toStdString();
}

TEST(CrashLogFrames, EveryFailureKeepsItsOwnThrowSite) {
  // Rethrown with `throw;`, then carried to another thread and rethrown there: still the first site.
  std::exception_ptr kept;
  try {
    try {
      raise_numbered<1>();
    } catch (...) {
      throw;
    }
  } catch (...) {
    kept = std::current_exception();
  }
  EXPECT_TRUE(has_frame(cl::stack_of(kept), "raise_numbered<1>()"));
  cl::Stack elsewhere;
  std::thread([&] {
    try {
      std::rethrow_exception(kept);
    } catch (...) {
      elsewhere = cl::stack_of(std::current_exception());
    }
  }).join();
  EXPECT_TRUE(has_frame(elsewhere, "raise_numbered<1>()")) << cl::format_stack(elsewhere).toStdString();

  // A failure thrown and caught while another unwinds leaves the unwinding one's site in place.
  try {
    raise_while_cleaning_up();
  } catch (...) {
    const cl::Stack stack = cl::stack_of(std::current_exception());
    EXPECT_TRUE(has_frame(stack, "raise_while_cleaning_up()"));
    EXPECT_FALSE(has_frame(stack, "raise_numbered<90>()"));
  }

  // Many later throws: a failure kept past them is never described with their frames.
  for (int i = 0; i < 100; ++i) {
    try {
      raise_numbered<2>();
    } catch (...) {
    }
  }
  const cl::Stack late = cl::stack_of(kept);
  EXPECT_FALSE(has_frame(late, "raise_numbered<2>()")) << cl::format_stack(late).toStdString();
  EXPECT_TRUE(has_frame(late, "EveryFailureKeepsItsOwnThrowSite"));

  // Threads throwing at once: each catch sees its own thrower and never another thread's.
  constexpr int ROUNDS = 50;
  std::atomic<int> own{0}, foreign{0};
  const auto body = [&](auto raise, const char* mine, std::vector<const char*> others) {
    for (int i = 0; i < ROUNDS; ++i) {
      try {
        raise();
      } catch (...) {
        const cl::Stack stack = cl::stack_of(std::current_exception());
        if (has_frame(stack, mine)) ++own;
        for (const char* other : others) {
          if (has_frame(stack, other)) ++foreign;
        }
      }
    }
  };
  const char* a = "raise_numbered<11>()";
  const char* b = "raise_numbered<12>()";
  const char* c = "raise_numbered<13>()";
  std::vector<std::thread> threads;
  threads.emplace_back([&] { body(raise_numbered<11>, a, {b, c}); });
  threads.emplace_back([&] { body(raise_numbered<12>, b, {a, c}); });
  threads.emplace_back([&] { body(raise_numbered<13>, c, {a, b}); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(foreign.load(), 0);
  // A record can only be crowded out by many throws elsewhere between a throw and its catch.
  EXPECT_GT(own.load(), 3 * ROUNDS / 2);
}

// The resident set of this process, in KiB.
long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The end, in the program's file, of what the dynamic loader maps of it; the debug sections lie after.
unsigned long loaded_end() {
  unsigned long end = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && *info->dlpi_name != '\0') return 0;  // the program comes first, unnamed
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& h = info->dlpi_phdr[i];
          if (h.p_type == PT_LOAD) {
            auto& e = *static_cast<unsigned long*>(data);
            e = std::max<unsigned long>(e, h.p_offset + h.p_filesz);
          }
        }
        return 1;
      },
      &end);
  return end;
}

// Mappings of the program's own file that reach past its loaded part: views of its debug sections.
std::vector<std::string> debug_views() {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {"cannot read /proc/self/exe"};
  const std::string program(exe, static_cast<std::size_t>(n));
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  const unsigned long end = (loaded_end() + page - 1) / page * page;
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    if (path != program) continue;
    const auto dash = range.find('-');
    const unsigned long from = std::stoul(range.substr(0, dash), nullptr, 16);
    const unsigned long to = std::stoul(range.substr(dash + 1), nullptr, 16);
    if (std::stoul(offset, nullptr, 16) + (to - from) > end) out.push_back(line);
  }
  return out;
}

TEST(CrashLogFrames, ResolvingKeepsNoSymbolTablesMappedAndLeavesNoHelperBehind) {
  // Frames of a few different failures and present stacks: file, line and function are all there,
  // nothing of the debug information stays mapped, the resident set grows by no more than a few MiB
  // and the helper that read them has been waited for.
  const long before = resident_kib();
  for (int round = 0; round < 3; ++round) {
    const char* wanted = round == 0 ? "raise_boom()" : round == 1 ? "raise_numbered<21>()" : "raise_numbered<22>()";
    try {
      if (round == 0) call_raise_boom();
      if (round == 1) raise_numbered<21>();
      raise_numbered<22>();
    } catch (...) {
      const cl::Stack stack = cl::stack_of(std::current_exception());
      const int thrower = index_of(stack, wanted);
      ASSERT_GE(thrower, 0) << cl::format_stack(stack).toStdString();
      EXPECT_TRUE(stack[thrower].has_source_file);
      EXPECT_TRUE(stack[thrower].file.endsWith("crash_log_test.cpp")) << stack[thrower].file.toStdString();
      EXPECT_GT(stack[thrower].line, 0);
    }
    EXPECT_TRUE(has_frame(cl::current_stack(), "ResolvingKeepsNoSymbolTables"));
  }
  const long grown = resident_kib() - before;
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's own allocator and shadow grow the resident set by far more than the resolving
  // does, so the bound is checked in builds without it (scripts/test runs this program in one).
  EXPECT_LT(grown, 8 * 1024) << "KiB";
#else
  (void)grown;
#endif
  const std::vector<std::string> views = debug_views();
  EXPECT_TRUE(views.empty()) << views.front();
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// ---- A helper that fails or stalls ---------------------------------------------------------------

namespace {

namespace seams = cl::for_tests;

// A trace from a call site of its own, so no earlier trace has left its innermost address cached.
// `noipa` keeps every instance a function of its own: an optimized build would otherwise fold the
// identical bodies into one, and every site would be named by whichever instance was kept.
template <int N>
__attribute__((noipa)) cl::Stack trace_from_site() {
  cl::Stack stack = cl::current_stack();
  asm volatile("");  // keeps the call from becoming a tail call, so this frame stays on the stack
  return stack;
}

// A lock that another thread of the test holds while a helper is forked: the helper's copy stays
// locked for good, as when the program forks while one of its threads holds a lock.
std::mutex held_at_the_fork;

void lock_what_another_thread_held() {
  std::lock_guard lock(held_at_the_fork);
}
void crash_at_once() { std::abort(); }
void end_without_answering() { ::_exit(0); }

// Holds `held_at_the_fork` on a thread of its own from construction until destruction.
class LockHolder {
 public:
  LockHolder() {
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    thread_ = std::thread([this, &holding] {
      std::unique_lock lock(held_at_the_fork);
      holding.set_value();
      std::unique_lock wait(mutex_);
      released_cv_.wait(wait, [this] { return released_; });
    });
    held.wait();
  }
  ~LockHolder() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::thread thread_;
};

// The program's own executable, by base name, as frames without debug information name it.
QString program_module() {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const QString path = QString::fromUtf8(exe, n > 0 ? static_cast<int>(n) : 0);
  return path.mid(path.lastIndexOf('/') + 1);
}

// Whether the process has no child at all: none running and none ended but not yet reaped.
bool no_child_left() {
  int status = 0;
  errno = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Every case starts from the program's own helper settings and leaves them so for later tests.
class CrashLogHelper : public ::testing::Test {
 protected:
  void SetUp() override { seams::reset_helpers(); }
  void TearDown() override { seams::reset_helpers(); }
};

constexpr auto SHORT_BOUND = std::chrono::milliseconds(300);

}  // namespace

TEST_F(CrashLogHelper, AHealthyHelperNamesFileAndLineAndStaysInUse) {
  seams::set_helper_bound(std::chrono::seconds(10));
  const int started = seams::helpers_started();
  const cl::Stack stack = trace_from_site<1>();
  ASSERT_FALSE(stack.empty());
  EXPECT_TRUE(matches(stack.back().function, "trace_from_site<1>()")) << cl::format_stack(stack).toStdString();
  EXPECT_TRUE(stack.back().has_source_file);
  EXPECT_GT(stack.back().line, 0);
  EXPECT_EQ(seams::helpers_started(), started + 1);
  const int status = seams::last_helper_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(seams::helpers_enabled());
  EXPECT_TRUE(no_child_left());
}

TEST_F(CrashLogHelper, AFailedHelperIsReapedAndFramesAreNamedByModuleFromThenOn) {
  struct Case {
    const char* name;
    void (*first_step)();
    cl::Stack (*trace)();
    cl::Stack (*next_trace)();
    int ended_by_signal;  // 0: it exited with status 0
  };
  const std::vector<Case> cases = {
      {"crashes", crash_at_once, trace_from_site<10>, trace_from_site<11>, SIGABRT},
      {"ends without answering", end_without_answering, trace_from_site<12>, trace_from_site<13>, 0},
  };
  const QString module = program_module();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seams::reset_helpers();
    seams::set_helper_bound(SHORT_BOUND);
    seams::set_helper_first_step(c.first_step);
    const int started = seams::helpers_started();

    const cl::Stack stack = c.trace();
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(seams::helpers_started(), started + 1);
    const int status = seams::last_helper_status();
    if (c.ended_by_signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by_signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(no_child_left());
    EXPECT_FALSE(seams::helpers_enabled());
    // The frame the helper did not answer is named by its module, without file or line.
    EXPECT_EQ(stack.back().file, module) << cl::format_stack(stack).toStdString();
    EXPECT_FALSE(stack.back().has_source_file);
    EXPECT_EQ(stack.back().line, 0);

    // The next trace starts no helper, even with a healthy one to hand.
    seams::set_helper_first_step(nullptr);
    const cl::Stack next = c.next_trace();
    EXPECT_EQ(seams::helpers_started(), started + 1);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().file, module);
    EXPECT_FALSE(next.back().has_source_file);
  }
}

TEST_F(CrashLogHelper, AStalledHelperIsKilledAtTheBoundAndNoOtherIsStarted) {
  seams::set_helper_bound(SHORT_BOUND);
  seams::set_helper_first_step(lock_what_another_thread_held);
  const int started = seams::helpers_started();
  const QString module = program_module();

  cl::Stack stack, waiter_stack;
  std::chrono::steady_clock::duration took{};
  bool helper_seen = false;
  {
    LockHolder holder;
    std::thread tracer([&] {
      const auto from = std::chrono::steady_clock::now();
      stack = trace_from_site<20>();
      took = std::chrono::steady_clock::now() - from;
    });
    // A second thread asks for a trace while the stalled helper runs: it waits for that one and then
    // falls back too, without a helper of its own.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seams::helpers_started() == started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    helper_seen = seams::helpers_started() == started + 1;
    std::thread waiter([&] { waiter_stack = trace_from_site<21>(); });
    tracer.join();
    waiter.join();
  }
  ASSERT_TRUE(helper_seen) << "the helper was started";

  // The parent gave up at the bound, well before the helper's own alarm would have ended it.
  EXPECT_GE(took, SHORT_BOUND);
  EXPECT_LT(took, std::chrono::seconds(5));
  const int status = seams::last_helper_status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(no_child_left()) << "no helper running and none left unreaped";
  EXPECT_FALSE(seams::helpers_enabled());
  EXPECT_EQ(seams::helpers_started(), started + 1) << "the waiting trace started no helper";

  for (const cl::Stack* s : {&stack, &waiter_stack}) {
    ASSERT_FALSE(s->empty());
    EXPECT_EQ(s->back().file, module) << cl::format_stack(*s).toStdString();
    EXPECT_FALSE(s->back().has_source_file);
  }
  // Later traces fall back at once, whatever the bound: no helper, and frames in a library named by
  // its module and exported symbol (here Qt's, which calls the slot while the object is destroyed).
  seams::set_helper_first_step(nullptr);
  seams::set_helper_bound(std::chrono::seconds(10));
  cl::Stack later;
  {
    QObject object;
    QObject::connect(&object, &QObject::destroyed, [&] { later = trace_from_site<22>(); });
  }
  EXPECT_EQ(seams::helpers_started(), started + 1);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back().file, module);
  EXPECT_FALSE(later.back().has_source_file);
  const int in_qt = index_of(later, "QObject::~QObject()");
  ASSERT_GE(in_qt, 0) << cl::format_stack(later).toStdString();
  EXPECT_TRUE(later[in_qt].file.startsWith("libQt6Core.so")) << later[in_qt].file.toStdString();
  EXPECT_FALSE(later[in_qt].has_source_file);
  EXPECT_EQ(later[in_qt].line, 0);
}

TEST(CrashLogHandlers, WorkerThreadFailureIsLoggedNamedAndHeard) {
  cl::install();
  LogCapture capture;
  std::mutex mutex;
  std::vector<cl::Stack> heard;
  ScopedListener listener([&](const cl::Stack& stack) {
    std::lock_guard lock(mutex);
    heard.push_back(stack);
  });

  std::thread worker = vesk::spawn_thread("Vesk worker", [] { call_raise_boom(); });
  worker.join();  // the failing thread ends; this one goes on

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vlog::Level::Error);
  EXPECT_TRUE(records[0].message.startsWith("uncaught in thread Vesk worker std::runtime_error: boom\n  File \""))
      << records[0].message.toStdString();
  EXPECT_TRUE(records[0].message.contains("in (anonymous namespace)::raise_boom()\n    throw"));
  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(has_frame(heard[0], "raise_boom()"));
}

TEST(CrashLogHandlers, ProcessFailureAndUnnamedThread) {
  cl::install();
  LogCapture capture;
  int heard = 0;
  ScopedListener listener([&](const cl::Stack&) { ++heard; });

  try {
    throw std::invalid_argument(std::string(400, 'x'));
  } catch (...) {
    cl::handle_uncaught(std::current_exception());
  }
  std::thread unnamed([] { vesk::boundary([] { throw 7; }); });
  unnamed.join();

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, vlog::Level::Error);
  EXPECT_TRUE(records[0].message.startsWith("uncaught exception std::invalid_argument: " + QString(300, 'x') +
                                            QChar(0x2026) + "\n"));
  EXPECT_EQ(records[1].level, vlog::Level::Error);
  // A failure without a message: the type, a colon and a space, a new line, then the frames.
  EXPECT_TRUE(records[1].message.startsWith("uncaught in thread ? int: \n  File ")) << records[1].message.toStdString();
  EXPECT_EQ(heard, 2);
}

TEST(CrashLogListeners, FailingAndSelfRemovingListenersDoNotStopTheOthers) {
  LogCapture capture;
  std::vector<QString> calls;
  int self_id = 0;
  ScopedListener first([&](const cl::Stack&) {
    calls.push_back("first");
    throw std::runtime_error("listener broke");
  });
  self_id = cl::add_listener([&](const cl::Stack&) {
    calls.push_back("self");
    cl::remove_listener(self_id);
  });
  ScopedListener last([&](const cl::Stack&) { calls.push_back("last"); });

  cl::notify({});
  cl::notify({});

  EXPECT_EQ(calls, (std::vector<QString>{"first", "self", "last", "first", "last"}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, vlog::Level::Warning);
  EXPECT_TRUE(records[0].message.startsWith("crash_log: listener failed\nstd::runtime_error: listener broke\n  File "))
      << records[0].message.toStdString();
}
