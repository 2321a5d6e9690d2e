// The real agent's state documents under a kill aimed at the rename of
// probe.json, and in a directory that cannot be written (read-only, full).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "agent_output.h"
#include "child_process.h"
#include "commons/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::Count;
using testsupport::TempDir;

constexpr char kReconnect[] = R"(,"reconnect":{"enabled":true,"maxDelay":"1s"})";

class Sim : public testsupport::SimProcess {
 public:
  explicit Sim(std::vector<std::string> args, const testsupport::ChildOptions& options = {})
      : SimProcess(CENTRAL_SIM, std::move(args), {}, options) {}
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    return SimProcess::WaitFor(text, timeout);
  }
};

// The documents stop-at-rename showed, by file name.
std::map<std::string, std::string> Documents(const std::string& shown) {
  std::map<std::string, std::string> out;
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// With a server that accepts at once, the acceptance's probe.json comes
// right after the registration's key: an agent stopped at the very rename
// of probe.json must already hold its key on disk, else the next start
// registers anew and gets a second identity.
TEST(StateSavesE2E, KillAtTheRenameOfProbeJsonFindsTheKeyStored) {
  Sim sim({"--accept-after", "0"});
  ASSERT_FALSE(sim.url().empty()) << sim.Output();
  testsupport::AgentHome home(PROBE_BIN, sim.url());
  const std::string conf = home.Dir();
  const std::regex stored_key(R"(\{"tempKey":"[0-9a-f]+"\})");
  constexpr int kStarts = 50;
  int missing = 0;
  for (int i = 0; i < kStarts; ++i) {
    std::remove((conf + "/noauthprobe.json").c_str());
    std::remove((conf + "/probe.json").c_str());
    const auto aimed =
        home.Start({}, {STOP_AT_RENAME, "--timeout", "10", conf, "probe.json", "--"});
    const auto ended = aimed->Wait(15s);
    ASSERT_TRUE(ended) << aimed->Error();
    ASSERT_EQ(Child::ExitCode(*ended), 0) << aimed->Error();
    const auto docs = Documents(aimed->Output());
    ASSERT_TRUE(docs.contains("probe.json")) << aimed->Output();
    if (!std::regex_match(docs.contains("noauthprobe.json") ? docs.at("noauthprobe.json") : "",
                          stored_key)) {
      ++missing;
      ADD_FAILURE() << "start " << i << " stopped at probe.json with: " << aimed->Output();
    }
  }
  EXPECT_EQ(missing, 0) << "of " << kStarts << " starts";
}

// `name` as found along PATH; "" when it is not there.
std::string Tool(const std::string& name) {
  return commons::LookPath(name, commons::SearchPath()).value_or("");
}

// A configuration directory on a tmpfs of `size` in a mount namespace of its
// own, kept alive by a holder process; the agent and the test's commands run
// inside it through nsenter. Needs root; `usable` says whether it was made.
class ConfinedHome {
 public:
  ConfinedHome(const std::string& url, const std::string& central_extra, const std::string& size)
      : home_(PROBE_BIN, url, central_extra) {
    if (::geteuid() != 0) return;
    unshare_ = Tool("unshare");
    nsenter_ = Tool("nsenter");
    if (unshare_.empty() || nsenter_.empty()) return;
    conf_ = home_.Dir();
    // The tmpfs hides conf/: config.json is copied onto it.
    holder_ = std::make_unique<Child>(std::vector<std::string>{
        unshare_, "--mount", "--propagation", "private", "sh", "-c",
        R"(set -e; cp "$1/config.json" "$1.json"; mount -t tmpfs -o "size=$2,mode=0755" )"
        R"(nimbrel-test "$1"; cp "$1.json" "$1/config.json"; echo ready; exec sleep 600)",
        "sh", conf_, size});
    usable_ = holder_->WaitForOutput("ready\n", 5s);
  }
  ~ConfinedHome() {
    if (agent_) agent_->Signal(SIGKILL);
  }

  bool usable() const { return usable_; }
  std::string Why() { return holder_ ? holder_->Error() : "not root, or no unshare and nsenter"; }
  const std::string& conf() const { return conf_; }

  // Runs `argv` in the namespace; its exit status.
  int Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {nsenter_, Namespace(), "--"});
    Child run(argv);
    const auto ended = run.Wait(10s);
    EXPECT_TRUE(ended) << argv[3];
    return ended ? Child::ExitCode(*ended) : -1;
  }
  void Remount(const char* how) {
    ASSERT_EQ(Run({"mount", "-o", std::string("remount,") + how, conf_}), 0);
  }
  // Fills the tmpfs up to its last page, or empties it again.
  void Fill() {
    Run({"sh", "-c", "dd if=/dev/zero of=\"$0/.fill\" bs=4096 2>/dev/null; true", conf_});
    ASSERT_NE(Run({"sh", "-c", "echo x > \"$0/.probe\"", conf_}), 0) << "the tmpfs is not full";
  }
  void Free() { ASSERT_EQ(Run({"rm", "-f", conf_ + "/.fill"}), 0); }
  void Write(const std::string& name, const std::string& content) {
    ASSERT_EQ(Run({"sh", "-c", "printf %s \"$1\" > \"$0/$2\"", conf_, content, name}), 0);
  }
  // A document as the namespace sees it; "" when it is absent.
  std::string Read(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(holder_->pid()) + "/root" + conf_ + "/" + name);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  Child& Start() {
    agent_ = home_.Start({}, {nsenter_, Namespace(), "--wd=" + home_.dir().path(), "--"});
    return *agent_;
  }
  Child& agent() { return *agent_; }
  int Stop() {
    const int code = testsupport::StopAgent(*agent_, 5s);
    agent_.reset();
    return code;
  }

 private:
  std::string Namespace() const {
    return "--mount=/proc/" + std::to_string(holder_->pid()) + "/ns/mnt";
  }

  testsupport::AgentHome home_;
  std::string unshare_, nsenter_;
  std::string conf_;
  std::unique_ptr<Child> holder_;
  bool usable_ = false;
  std::unique_ptr<Child> agent_;
};

#define SKIP_UNLESS_USABLE(home) \
  if (!(home).usable()) GTEST_SKIP() << "needs root and unshare --mount: " << (home).Why()

// The directory turns read-only after the key was stored and before the
// operator accepts: probe.json cannot be written. With reconnection on, the
// identifier reaches this round's probe connections all the same; off, the
// agent does what it always did: it reports the save and that probe.json is
// missing, and idles.
TEST(StateSavesE2E, ReadOnlyDirectoryAtTheAcceptance) {
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "reconnect on" : "reconnect off");
    TempDir state;
    // The operator accepts when the test says so.
    Sim sim({"--state", state / "sim.json", "--accept-known"}, {.stdin_pipe = true});
    ConfinedHome home(sim.url(), reconnect ? kReconnect : "", "64k");
    SKIP_UNLESS_USABLE(home);
    auto& agent = home.Start();
    ASSERT_TRUE(sim.WaitFor("admission opened ")) << sim.Output() << agent.Error();
    const std::string key = sim.Word("registered ");
    for (int i = 0; i < 200 && home.Read("noauthprobe.json").find(key) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");
    ASSERT_NO_FATAL_FAILURE(home.Remount("ro"));
    sim.child().WriteStdin("accept " + key + "\n");
    ASSERT_TRUE(sim.WaitFor("accepted " + key)) << sim.Output();
    const std::string id = sim.Word("accepted ", 1);
    const std::string unsaved =
        "ERROR\tAuth: Saving of Probe config file[" + home.conf() + "/probe.json] failed error[";
    ASSERT_TRUE(agent.WaitForError(unsaved, 5s)) << agent.Error();
    EXPECT_NE(agent.Error().find("Read-only file system]"), std::string::npos) << agent.Error();
    if (reconnect) {
      EXPECT_TRUE(sim.WaitFor("metrics connected " + id)) << sim.Output() << agent.Error();
    } else {
      EXPECT_TRUE(agent.WaitForError(
          "ERROR\tProbe: error: Probe: Config file[" + home.conf() + "/probe.json] is not exist",
          5s))
          << agent.Error();
      EXPECT_FALSE(sim.WaitFor("probe connected ", 1s)) << sim.Output();
    }
    EXPECT_EQ(home.Read("probe.json"), "");

    // Writable again, a new start keeps the identity: the same key, the
    // same identifier, no second registration.
    ASSERT_NO_FATAL_FAILURE(home.Remount("rw"));
    EXPECT_EQ(home.Stop(), 0);
    home.Start();
    EXPECT_TRUE(sim.WaitFor("metrics connected " + id)) << sim.Output();
    for (int i = 0; i < 200 && home.Read("probe.json").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(home.Read("probe.json"), R"({"id":")" + id + R"("})");
    EXPECT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");
    EXPECT_EQ(sim.Count("registered "), 1u) << sim.Output();
    EXPECT_EQ(home.Stop(), 0);
  }
}

// The tmpfs is full when the registration is answered: the key cannot be
// stored. With reconnection on, the agent keeps the key, retries at the
// back-off's pace without registering again, stores it once there is room
// and goes on under its one identity; off, it reports the save and idles,
// and the key is gone.
TEST(StateSavesE2E, FullDirectoryWhenTheRegistrationIsAnswered) {
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "reconnect on" : "reconnect off");
    TempDir state;
    Sim sim({"--accept-after", "0", "--state", state / "sim.json", "--accept-known"});
    ConfinedHome home(sim.url(), reconnect ? kReconnect : "", "64k");
    SKIP_UNLESS_USABLE(home);
    // The empty state is there already: the start writes nothing before the
    // registration's key.
    ASSERT_NO_FATAL_FAILURE(home.Write("noauthprobe.json", "{}"));
    ASSERT_NO_FATAL_FAILURE(home.Fill());
    auto& agent = home.Start();
    ASSERT_TRUE(sim.WaitFor("registered ")) << sim.Output() << agent.Error();
    const std::string key = sim.Word("registered ");
    const std::string unsaved = "ERROR\tProbe: Authenticator error: ";
    ASSERT_TRUE(agent.WaitForError(unsaved, 5s)) << agent.Error();
    EXPECT_NE(agent.Error().find("No space left on device"), std::string::npos) << agent.Error();
    if (reconnect) {
      // Two more rounds, each failing to store the key before it dials.
      for (int i = 0; i < 100 && Count(agent.Error(), unsaved) < 3; ++i) {
        std::this_thread::sleep_for(50ms);
        agent.WaitForError("\x01never", 1ms);
      }
      EXPECT_GE(Count(agent.Error(), unsaved), 3u) << agent.Error();
      EXPECT_GE(Count(agent.Error(), "INFO\tProbe: reconnecting in "), 2u) << agent.Error();
      EXPECT_EQ(Count(sim.Output(), "handshake /auth "), 1u) << sim.Output();
    } else {
      std::this_thread::sleep_for(1500ms);
      agent.WaitForError("\x01never", 1ms);
      EXPECT_EQ(Count(agent.Error(), unsaved), 1u) << agent.Error();
      EXPECT_EQ(Count(agent.Error(), "reconnecting in"), 0u) << agent.Error();
    }
    EXPECT_EQ(home.Read("noauthprobe.json"), "{}");

    ASSERT_NO_FATAL_FAILURE(home.Free());
    if (reconnect) {
      ASSERT_TRUE(sim.WaitFor("metrics connected ", 5s)) << sim.Output() << agent.Error();
      const std::string id = sim.Word("accepted ", 1);
      EXPECT_EQ(sim.Word("metrics connected "), id);
      EXPECT_EQ(sim.Word("reconnected "), key);
      EXPECT_EQ(home.Read("noauthprobe.json"), R"({"tempKey":")" + key + R"("})");
      EXPECT_EQ(home.Read("probe.json"), R"({"id":")" + id + R"("})");
      EXPECT_EQ(sim.Count("registered "), 1u) << sim.Output();
    } else {
      EXPECT_FALSE(sim.WaitFor("probe connected ", 1s)) << sim.Output();
      EXPECT_EQ(home.Read("noauthprobe.json"), "{}");
    }
    EXPECT_EQ(home.Stop(), 0);
  }
}

}  // namespace
