// The sample service run as a process, directly under the test's notify
// socket and under tools/service_runner.py.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/service/test_support.h"

namespace {

using namespace std::chrono_literals;
using win32_test::Child;
using win32_test::Notify_Socket;

// std::nullopt is given for NOTIFY_SOCKET here, where the other tests pass a socket name. The
// child exits with status 1 without writing anything.
TEST(ServiceProcessTest, OutsideTheServiceManagerItEndsAtOnce) {
  Child child({SAMPLE_SERVICE}, {{"NOTIFY_SOCKET", std::nullopt}});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Output(), "");
}

TEST(ServiceProcessTest, ReportsRunningInterrogationAndStop) {
  Notify_Socket socket;
  ASSERT_TRUE(socket.Valid());
  Child child({SAMPLE_SERVICE}, {{"NOTIFY_SOCKET", socket.Name()}});
  // Main sets running before this first report, so an interrogation sent right after it already
  // finds running true.
  EXPECT_EQ(socket.Receive(), "READY=1\nSTATUS=RUNNING");
  // SIGUSR1 is expected to bring a second, identical report: Interrogate reports Run_State while
  // running is true.
  child.Signal(SIGUSR1);
  EXPECT_EQ(socket.Receive(), "READY=1\nSTATUS=RUNNING");
  // SIGTERM is expected to reach Stop, which wakes Main. Its 2-second Set_Pending becomes
  // EXTEND_TIMEOUT_USEC=2000000.
  child.Signal(SIGTERM);
  EXPECT_EQ(socket.Receive(),
            "STOPPING=1\nSTATUS=STOP_PENDING\nEXTEND_TIMEOUT_USEC=2000000");
  // The stop is announced once.
  EXPECT_EQ(socket.Receive(), "STATUS=STOPPED");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Output(), "");
}

TEST(ServiceProcessTest, StoppedReportCarriesTheExitCode) {
  Notify_Socket socket;
  ASSERT_TRUE(socket.Valid());
  Child child({SAMPLE_SERVICE, "fail"}, {{"NOTIFY_SOCKET", socket.Name()}});
  // No pending stop came before, so the stopped report carries STOPPING=1 itself. Exit status 3 is
  // the service-specific code that fail mode passes.
  EXPECT_EQ(socket.Receive(), "STOPPING=1\nSTATUS=STOPPED");
  EXPECT_EQ(child.Wait(), 3);
  // The service body does not report the stop a second time.
  EXPECT_EQ(socket.Pending(), std::vector<std::string>{});
}

TEST(ServiceProcessTest, AFailedStopTellsItsReasonInTheLastStatus) {
  // The line break of the file name cannot start a field of its own.
  constexpr char kReason[] =
      "the sample could not start: \"./a MAINPID=1\": No such file or "
      "directory";
  Notify_Socket socket;
  ASSERT_TRUE(socket.Valid());
  Child child({SAMPLE_SERVICE, "explain"}, {{"NOTIFY_SOCKET", socket.Name()}});
  // The sample's reason has a line break in the file name; the expected STATUS value has a space
  // in its place.
  EXPECT_EQ(socket.Receive(), std::string("STOPPING=1\nSTATUS=") + kReason);
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_EQ(socket.Pending(), std::vector<std::string>{});

  // The runner is expected to print each datagram after "notify:" with its line breaks turned into
  // spaces, and to exit with the service's status.
  Child runner({"/usr/bin/python3", SERVICE_RUNNER, SAMPLE_SERVICE, "explain"},
               {});
  EXPECT_EQ(runner.Wait(), 3);
  EXPECT_NE(runner.Output().find(std::string("notify: STOPPING=1 STATUS=") +
                                 kReason + "\n"),
            std::string::npos)
      << runner.Output();
  EXPECT_NE(runner.Output().find(
                " exited with status 3: " + std::string(kReason) + "\n"),
            std::string::npos)
      << runner.Output();
}

TEST(ServiceProcessTest, RunnerPlaysTheServiceManager) {
  // Ctrl-C at the terminal, a stop, the terminal closing.
  for (int stop_signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(stop_signal);
    Child runner({"/usr/bin/python3", SERVICE_RUNNER, SAMPLE_SERVICE}, {});
    // Signalling only after the RUNNING line ensures the stop arrives once the service is up.
    ASSERT_TRUE(runner.Wait_For_Output("notify: READY=1 STATUS=RUNNING\n"))
        << runner.Output();
    runner.Signal(stop_signal);
    EXPECT_EQ(runner.Wait(), 0);
    const std::string& output = runner.Output();
    // This concatenation compiles only if SAMPLE_SERVICE expands to a string literal.
    EXPECT_NE(output.find("service_runner: started " SAMPLE_SERVICE " (pid "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("service_runner: stop requested\n"
                          "notify: STOPPING=1 STATUS=STOP_PENDING "
                          "EXTEND_TIMEOUT_USEC=2000000\n"
                          "notify: STATUS=STOPPED\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("service_runner: " SAMPLE_SERVICE
                          " exited with status 0\n"),
              std::string::npos)
        << output;
  }
}

TEST(ServiceProcessTest, RunnerPassesTheExitStatusOn) {
  Child runner({"/usr/bin/python3", SERVICE_RUNNER, SAMPLE_SERVICE, "fail"},
               {});
  EXPECT_EQ(runner.Wait(), 3);
  EXPECT_NE(runner.Output().find("exited with status 3"), std::string::npos)
      << runner.Output();
}

}  // namespace
