// The command step: each word runs its service operation; anything else lets
// the agent run without touching the host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "main/daemon_handler.h"

namespace main_unit {
namespace {

using service::Variant;
using service::testing::FakeHost;
using service::testing::ReadFile;
using service::testing::WriteFile;

// The escape sequences colour the word green here and red in kFAILED, then reset the colour; the
// tests compare them byte for byte as part of the status.
const std::string kOK = "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]";
const std::string kFAILED = "\t\t\t\t\t[\x1b[31mFAILED\x1b[0m]";

// Builds the handler on the fake host's root directory and init, so the tests can check its
// effects through host.Definition() and host.init->calls.
daemonHandler NewHandler(FakeHost& host) {
  service::Platform platform{host.root(), host.init, std::string("/nonexistent")};
  auto made =
      service::Service::New(kServiceName, kServiceDescription, ServiceDependencies(), platform);
  EXPECT_TRUE(made);
  return daemonHandler(std::move(*made));
}

TEST(Manage, EachCommandWordRunsItsOperation) {
  struct Row {
    const char* word;
    // The state of the host before the command: installed puts a definition file in place, running
    // sets the fake init's flag.
    bool installed, running;
    std::string status;
    std::string error;
    // Only the final recorded call is compared. It shows where an operation gave up: "status"
    // without a definition ends at "id -g", and "stop" on a stopped service ends at the status
    // query, with no "systemctl stop" after it.
    std::string last_call;
  };
  const Row rows[] = {
      {"install", false, false, "Install Probe Service of Nimbrel:" + kOK, "",
       "systemctl enable Probe.service"},
      {"remove", true, false, "Removing Probe Service of Nimbrel:" + kOK, "",
       "systemctl disable Probe.service"},
      {"start", true, false, "Starting Probe Service of Nimbrel:" + kOK, "",
       "systemctl start Probe.service"},
      {"stop", true, true, "Stopping Probe Service of Nimbrel:" + kOK, "",
       "systemctl stop Probe.service"},
      {"status", true, true, "Service (pid  1234) is running...", "",
       "systemctl status Probe.service"},
      {"status", false, false, "Status could not defined", "Service is not installed", "id -g"},
      {"stop", true, false, "Stopping Probe Service of Nimbrel:" + kFAILED,
       "Service has already been stopped", "systemctl status Probe.service"},
  };
  for (const Row& row : rows) {
    // A new host for each row, so that neither files nor recorded calls carry over.
    FakeHost host(Variant::kSystemd);
    if (row.installed) WriteFile(host.Definition(), "");
    host.init->running = row.running;
    daemonHandler handler = NewHandler(host);
    const ManageResult got = handler.Manage(row.word, ".");
    EXPECT_FALSE(got.proceed) << row.word;
    EXPECT_EQ(got.status, row.status) << row.word;
    // A missing error is mapped to "", which lets the rows that succeed share this comparison.
    EXPECT_EQ(got.error ? got.error->message() : "", row.error) << row.word;
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(host.init->calls.empty());
    EXPECT_EQ(host.init->calls.back(), row.last_call) << row.word;
  }
}

// The words must match exactly: a capital, a trailing letter or a leading blank is enough to make
// Manage return proceed with no status, no error and no call to init.
TEST(Manage, AnythingElseLetsTheAgentRunWithoutTouchingTheHost) {
  for (const char* word :
       {"", "Install", "installs", "STATUS", " start", "restart", "-config-dir=."}) {
    FakeHost host(Variant::kSysV);
    daemonHandler handler = NewHandler(host);
    const ManageResult got = handler.Manage(word, ".");
    EXPECT_TRUE(got.proceed) << word;
    EXPECT_EQ(got.status, "") << word;
    EXPECT_FALSE(got.error) << word;
    EXPECT_TRUE(host.init->calls.empty()) << word;
  }
}

// The directory is neither resolved nor tidied: "../etc/agent/" keeps its dots and its trailing
// slash, and an empty one still yields "-config-dir=". A path with a blank in it is refused.
TEST(Manage, InstallCarriesTheConfigDirectoryAsTyped) {
  struct Row {
    std::string config_dir;
    std::string exec_line;  // "" when install must refuse it
  };
  const Row rows[] = {
      {".", "ExecStart=/usr/local/bin/probe -config-dir=.\n"},
      {"../etc/agent/", "ExecStart=/usr/local/bin/probe -config-dir=../etc/agent/\n"},
      {"", "ExecStart=/usr/local/bin/probe -config-dir=\n"},
      {"/etc/my agent", ""},
  };
  for (const Row& row : rows) {
    FakeHost host(Variant::kSystemd);
    daemonHandler handler = NewHandler(host);
    const ManageResult got = handler.Manage("install", row.config_dir);
    EXPECT_FALSE(got.proceed);
    if (row.exec_line.empty()) {
      EXPECT_EQ(got.status, "Install Probe Service of Nimbrel:" + kFAILED);
      ASSERT_TRUE(got.error);
      // A refused install must leave no definition file behind, so there is nothing to read and
      // the row ends here.
      EXPECT_FALSE(std::filesystem::exists(host.Definition()));
      continue;
    }
    // The message is streamed only when the expectation fails, that is when error holds a value,
    // so the dereference does not run on success.
    EXPECT_FALSE(got.error) << got.error->message();
    // The newlines on both sides pin the whole line. Without the closing one, the row with the
    // empty directory would also accept "-config-dir=.".
    EXPECT_NE(ReadFile(host.Definition()).find("\n" + row.exec_line), std::string::npos)
        << row.config_dir;
  }
}

}  // namespace
}  // namespace main_unit
