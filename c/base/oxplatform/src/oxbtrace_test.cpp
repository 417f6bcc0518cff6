#include "oxplatform/oxbtrace.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxplatform/oxhash_table.h"
#include "oxplatform/oxlog.h"

namespace {

// The lock a log sink holds while it writes.
std::mutex sink_mutex;

void LockingSink(int, const char *, int, const char *fmt, va_list ap) {
  std::lock_guard<std::mutex> lock(sink_mutex);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
}

bool OurHandlerOn(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == _ox_btrace_fault_handler;
}

TEST(BtraceTest, HashLineMatchesItsFrames) {
  char buf[8192];
  uint64_t off = 0;
  ASSERT_EQ(ox_btrace_to(buf, sizeof buf, &off), 0);
  EXPECT_EQ(off, std::string(buf).size());
  std::istringstream in(buf);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  ASSERT_EQ(line.rfind("Backtrace hash:0x", 0), 0u) << line;
  std::istringstream words(line.substr(15));
  std::string word;
  words >> word;
  auto hash = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
  std::vector<uint64_t> frames;
  while (words >> word) frames.push_back(std::stoull(word, nullptr, 16));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(hash, static_cast<uint32_t>(ox_fnv_hash(frames.data(), frames.size() * 8)));
  // One line per frame follows, numbered from 0, each with its address.
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(std::getline(in, line));
    char want[40];
    snprintf(want, sizeof want, "%2zu:0x%016llx", i, static_cast<unsigned long long>(frames[i]));
    EXPECT_EQ(line.rfind(want, 0), 0u) << line;
  }
  EXPECT_EQ(ox_btrace_to(nullptr, 10, nullptr), EINVAL);
}

TEST(BtraceTest, CaptureAndHash) {
  void *frames[8];
  uint32_t hash = 0;
  int n = ox_btrace(frames, 8, &hash);
  ASSERT_GT(n, 0);
  EXPECT_LE(n, 8);
  EXPECT_EQ(hash,
            static_cast<uint32_t>(ox_fnv_hash(frames, static_cast<uint64_t>(n) * sizeof(void *))));
  EXPECT_EQ(ox_btrace(frames, 0, nullptr), 0);
}

TEST(BtraceTest, InstalledOncePerInstallation) {
  ox_btrace_cleanup();
  ASSERT_EQ(ox_btrace_init(), 0);
  EXPECT_TRUE(OurHandlerOn(SIGSEGV));
  EXPECT_TRUE(OurHandlerOn(SIGQUIT));
  std::signal(SIGSEGV, SIG_DFL);
  ox_btrace_init();  // already installed: nothing happens
  EXPECT_FALSE(OurHandlerOn(SIGSEGV));
  ox_btrace_cleanup();
  ox_btrace_init();
  EXPECT_TRUE(OurHandlerOn(SIGSEGV));
  ox_btrace_cleanup();
  std::signal(SIGSEGV, SIG_DFL);
}

// Makes the calling thread hold `held` until the process ends: the log
// sink's lock (as a logging library's sink holds its mutex while it writes),
// or the dynamic loader's (as a thread inside dlopen does, running the new
// module's constructor).
enum class Held { nothing, sink, loader };
void Hold(Held held) {
  if (held == Held::sink) sink_mutex.lock();
  if (held != Held::loader) return;
  int running[2];
  if (pipe(running) != 0) _exit(4);
  setenv("OXBTRACE_SLOW_MODULE_FD", std::to_string(running[1]).c_str(), 1);
  std::thread([] { dlopen(OXBTRACE_SLOW_MODULE, RTLD_NOW); }).detach();
  char c = 0;
  if (read(running[0], &c, 1) != 1) _exit(5);
}

// A fatal signal reports the signal, the back-trace's hash line and its
// frames (each placed in its module) on standard error, then aborts; also
// when it stops a thread inside the log sink holding the sink's lock, and
// while another thread holds the dynamic loader's lock, since the report
// neither goes through the sink nor asks the loader: either way the handler
// would wait for ever on that lock (here until the watchdog ends the
// process, which the handler's blocked signals cannot do).
TEST(BtraceDeathTest, FaultReportsSignalHashAndFramesAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    int sig;
    const char *text;
    Held held;
  };
  for (const Row &row :
       {Row{SIGSEGV, "SIGSEGV\\(11\\)", Held::nothing}, Row{SIGQUIT, "SIGQUIT\\(3\\)", Held::sink},
        Row{SIGSEGV, "SIGSEGV\\(11\\)", Held::loader}}) {
    SCOPED_TRACE(static_cast<int>(row.held));
    EXPECT_EXIT(
        {
          std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            _exit(3);
          }).detach();
          ox_log_init_function(LockingSink);
          Hold(row.held);
          std::raise(row.sig);
        },
        testing::KilledBySignal(SIGABRT),
        std::string("Process received signal ") + row.text +
            "\n"
            "Backtrace hash:0x[0-9a-f]+ 0x[0-9a-f]{16} .*\n"
            " 0:0x[0-9a-f]{16} /.*oxplatform_test");
  }
}

}  // namespace
