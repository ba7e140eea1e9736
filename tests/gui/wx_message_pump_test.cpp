// The toolkit in this process on a private X server (Xvfb on a free display,
// started and stopped by this test process): the window's message pump, and
// the main window's layout read back from the toolkit.
#include "gui/wx_message_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "session/relink_services.h"
#include "gui/main_window.h"
#include "util/time_text.h"

// The toolkit's font cache (fontconfig) lives as long as the process and is
// never freed; the window test builds a real window in this process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace pelorin::gui {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Starts Xvfb on a display it picks itself; empty when it cannot.
std::string StartXvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "640x480x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string display;
  if (pid > 0) {
    pollfd ready{fds[0], POLLIN, 0};
    char buffer[32];
    while (poll(&ready, 1, 10'000) > 0) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      display.append(buffer, static_cast<std::size_t>(n));
      if (display.find('\n') != std::string::npos) break;
    }
  }
  close(fds[0]);
  if (display.find('\n') == std::string::npos) return {};
  return ":" + display.substr(0, display.find('\n'));
}

// Processor time used by this process and by the X server (a loop that
// spins on round trips to the server burns its time there).
double CpuSeconds(pid_t server) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream stat("/proc/" + std::to_string(server) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name in parentheses; utime and stime are the
  // 14th and 15th fields of the line.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  return seconds + static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Before the toolkit is up (or after it is gone) there is no event loop to
// sleep on; the pump falls back to short sleeps.
TEST(WxMessagePumpFallback, PauseWithoutAnApplicationWaitsTheAskedTime) {
  if (wxTheApp != nullptr) GTEST_SKIP() << "the toolkit is already up in this process";
  WxMessagePump pump;
  platform::ScopedMessagePump installed(pump);
  const auto start = Steady::now();
  EXPECT_TRUE(Pause(120));
  const auto elapsed = Steady::now() - start;
  EXPECT_GE(elapsed, milliseconds(120));
  EXPECT_LT(elapsed, milliseconds(2000));
}

class WxMessagePumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string display = StartXvfb(xvfb_);
    if (display.empty()) return;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    static int argc = 1;
    static char name[] = "wx_message_pump_test";
    static char* argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp());
    started_ = wxEntryStart(argc, argv);
  }
  static void TearDownTestSuite() {
    if (started_) wxEntryCleanup();
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }
  void SetUp() override {
    if (!started_) GTEST_SKIP() << "no X server (Xvfb) for the toolkit";
  }

  static inline pid_t xvfb_ = 0;
  static inline bool started_ = false;
};

TEST_F(WxMessagePumpTest, PauseHandlesEventsPostedDuringTheWaitWithoutSpinning) {
  WxMessagePump pump;
  platform::ScopedMessagePump installed(pump);
  std::atomic<bool> pauseReturned{false};
  bool timerHandled = false;
  bool queuedHandled = false;
  bool handledBeforeReturn = true;

  // A toolkit timer, and an event queued from another thread.
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    timerHandled = true;
    handledBeforeReturn = handledBeforeReturn && !pauseReturned;
  });
  timer.StartOnce(50);
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(120));
    wxTheApp->CallAfter([&] {
      queuedHandled = true;
      handledBeforeReturn = handledBeforeReturn && !pauseReturned;
    });
  });

  const double cpuBefore = CpuSeconds(xvfb_);
  const auto start = Steady::now();
  const bool result = Pause(600);
  const auto elapsed = Steady::now() - start;
  const double cpu = CpuSeconds(xvfb_) - cpuBefore;
  pauseReturned = true;
  poster.join();

  EXPECT_TRUE(result);
  EXPECT_TRUE(timerHandled);
  EXPECT_TRUE(queuedHandled);
  EXPECT_TRUE(handledBeforeReturn) << "an event waited for the end of the pause";
  EXPECT_GE(elapsed, milliseconds(600));
  EXPECT_LT(elapsed, milliseconds(3000));
  // A sleeping wait uses about 5 ms here; one that spins, well over 100 ms.
  EXPECT_LT(cpu, 0.06) << "the wait spun the processor";
}

TEST_F(WxMessagePumpTest, QuitRequestedByAHandlerEndsThePause) {
  WxMessagePump pump;
  platform::ScopedMessagePump installed(pump);
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { pump.RequestQuit(); });  // as closing the window
  timer.StartOnce(50);
  const auto start = Steady::now();
  EXPECT_FALSE(Pause(10, 1));  // 10 seconds
  EXPECT_LT(Steady::now() - start, milliseconds(3000));
  EXPECT_FALSE(Pause(10)) << "the run ends at every later wait";
}

TEST_F(WxMessagePumpTest, PauseInsideTheRunningMainLoop) {
  // The relink run pauses from a button's handler, inside the main loop.
  WxMessagePump pump;
  platform::ScopedMessagePump installed(pump);
  bool timerHandled = false;
  bool result = false;
  auto elapsed = Steady::duration::zero();
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { timerHandled = true; });
  wxTimer watchdog;
  watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { wxTheApp->ExitMainLoop(); });
  watchdog.StartOnce(10'000);
  wxTheApp->CallAfter([&] {
    timer.StartOnce(50);
    const auto start = Steady::now();
    result = Pause(300);
    elapsed = Steady::now() - start;
    wxTheApp->ExitMainLoop();
  });
  wxTheApp->OnRun();
  EXPECT_TRUE(result);
  EXPECT_TRUE(timerHandled);
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(3000));
}

// The window as built: every control where the control table puts it, with
// its text, and the status bar's first part 50 pixels wide holding "状态：".
TEST_F(WxMessagePumpTest, MainWindowLayoutMatchesTheControlTable) {
  WxMessagePump pump;
  platform::FixedClock clock(0);
  auto* window = new MainWindow(Config{}, "/nonexistent", pump, clock, "start");
  window->Show();
  wxTheApp->Yield(true);

  EXPECT_EQ(window->GetTitle(), "Pelorin");
  EXPECT_EQ(window->GetPosition(), wxPoint(50, 50));
  EXPECT_EQ(window->GetSize(), wxSize(342, 262));
  const struct {
    const char* name;
    wxPoint position;
    wxSize size;
    const char* text;
  } controls[] = {
      {"编辑框1", {16, 0}, {312, 144}, "start"},
      {"按钮2", {16, 157}, {88, 36}, "清空"},
      {"按钮1", {120, 157}, {88, 36}, "获取"},
      {"按钮3", {224, 157}, {88, 36}, "复制"},
  };
  for (const auto& c : controls) {
    const wxWindow* control = wxWindow::FindWindowByName(wxString::FromUTF8(c.name), window);
    ASSERT_NE(control, nullptr) << c.name;
    EXPECT_EQ(control->GetPosition(), c.position) << c.name;
    EXPECT_EQ(control->GetSize(), c.size) << c.name;
    const auto* box = dynamic_cast<const wxTextCtrl*>(control);
    EXPECT_EQ(box ? box->GetValue() : control->GetLabel(), wxString::FromUTF8(c.text)) << c.name;
  }
  const auto* box = dynamic_cast<const wxTextCtrl*>(
      wxWindow::FindWindowByName(wxString::FromUTF8("编辑框1"), window));
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->IsMultiLine());

  const wxStatusBar* bar = window->GetStatusBar();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->GetName(), wxString::FromUTF8("状态条1"));
  ASSERT_EQ(bar->GetFieldsCount(), 2);
  EXPECT_EQ(bar->GetStatusWidth(0), 50);
  EXPECT_EQ(bar->GetStatusWidth(1), -1) << "the second part reaches to the right edge";
  EXPECT_EQ(bar->GetStatusText(0), wxString::FromUTF8("状态："));
  EXPECT_EQ(bar->GetStatusText(1), wxString());
  window->Destroy();
  wxTheApp->Yield(true);
}

}  // namespace
}  // namespace pelorin::gui
