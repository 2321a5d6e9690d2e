// What a registration payload costs on this machine, and how much of it is
// child processes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "auth/host_info.h"
#include "auth/interfaces.h"
#include "auth/registration.h"
#include "central/api/module/module.h"
#include "shared/util/net/gateway/command.h"
#include "shared/util/net/gateway/gateway.h"

namespace {

namespace gw = shared::util::net::gateway;

// Times the whole payload, child processes included. Set against the BM_Tool runs and
// BM_PayloadWithoutChildren, it shows how the cost divides between the tools and the in-process
// work.
void BM_GetRegistHeader(benchmark::State& state) {
  for (auto _ : state) {
    auto header = auth::getRegistHeader("");
    if (!header) state.SkipWithError(header.error().message().c_str());
    benchmark::DoNotOptimize(header);
  }
}
// Real time is needed because the CPU time of this thread leaves out what child processes use
// while it waits for them.
BENCHMARK(BM_GetRegistHeader)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Each BENCHMARK_CAPTURE below binds one command to this body, so every tool gets a figure of its
// own.
void BM_Tool(benchmark::State& state, gw::Command command) {
  for (auto _ : state) {
    auto out = gw::RunCommand(command);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_Tool, route, gw::Command{.program = "route", .args = {"-n"}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_Tool, sysctl,
                  gw::Command{.program = "/sbin/sysctl",
                              .args = {"-n", "kernel.random.boot_id"},
                              .env = {{"LC_ALL", "C"}},
                              .combine_stderr = false})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_Tool, lsb_release,
                  gw::Command{.program = "/usr/bin/lsb_release",
                              .timeout = std::chrono::seconds(3)})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// Everything getRegistHeader does except starting programs: this host's
// own files, with product_uuid and lsb-release supplied so that no tool is
// needed, the route tool's output parsed from memory, the real interface
// list, both JSON encodings and base64.
void BM_PayloadWithoutChildren(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / "nimbrel-host-bench";
  std::filesystem::create_directories(root / "sys/class/dmi/id");
  std::filesystem::create_directories(root / "etc");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // getHost runs.
  std::ofstream(root / "sys/class/dmi/id/product_uuid") << "4C4C4544-0042-3510-8052-B4C04F4E4D32\n";
  std::ofstream(root / "etc/lsb-release") << "DISTRIB_ID=Debian\nDISTRIB_RELEASE=12\n";
  // The folder name is fixed, so a copy from an earlier run may still be there; without
  // overwrite_existing copy_file would throw on it.
  std::filesystem::copy_file("/etc/debian_version", root / "etc/debian_version",
                             std::filesystem::copy_options::overwrite_existing);
  ::setenv("HOST_SYS", (root / "sys").c_str(), 1);
  ::setenv("HOST_ETC", (root / "etc").c_str(), 1);
  // Run once, before the timed loop, so that starting the tool stays out of the figure while
  // parsing its output stays in.
  const auto route_output = gw::RunCommand({.program = "route", .args = {"-n"}});
  if (!route_output) {
    state.SkipWithError(route_output.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // Made anew in each iteration because Network.Address is appended to; a reused one would grow
    // and make later iterations dearer.
    central::api::module::NoAuthProbeDescription d;
    (void)auth::getHost(d);
    auto gateway = gw::parseLinuxRoute(*route_output);
    auto list = auth::SystemInterfaces().Interfaces();
    if (gateway && list) {
      for (const auto& i : *list) {
        // Only the interface that the route output names is described, and the search ends at the
        // first match.
        if (i.name != gateway->interface_name) continue;
        auto addresses = auth::SystemInterfaces().Addresses(i);
        d.Network.Name = i.name;
        d.Network.Gateway = gateway->address.String();
        if (addresses) {
          for (const auto& a : *addresses)
            d.Network.Address += a.ip.String() + "/" + std::to_string(a.prefix_length) + "|";
        }
        break;
      }
    }
    central::api::module::NoAuthProbe probe;
    // The description goes in as JSON text, so the second encoding has to escape its quotes.
    probe.Description = central::api::module::ToJSON(d);
    const std::string text = central::api::module::ToJSON(probe);
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // adds a NUL: 100 bytes need 4 * 34 + 1 = 137.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  ::unsetenv("HOST_SYS");
  ::unsetenv("HOST_ETC");
  std::filesystem::remove_all(root);
}
// Reported in microseconds, unlike the millisecond figures above.
BENCHMARK(BM_PayloadWithoutChildren)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
