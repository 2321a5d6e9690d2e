// central-sim: a stand-in for the central server, for trying the agent and
// for its end-to-end tests. Every event is printed on standard output, one
// line each; operator commands are read from standard input.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commons/decimal.h"
#include "server.h"

namespace {

// Turns the command line into one Options value and hands it to central_sim::Run, whose result
// becomes the exit status. The arguments are read in one pass from left to right, and a value is
// either stored as it stands or goes through Seconds, Count or ParseListen first. Rules that tie
// two options together are checked after the pass, so they hold in whatever order the options
// come. Mistakes found here end in Usage, which exits with status 2, so the checkers need no error
// return.
constexpr char kUsage[] =
    "usage: central-sim [options]\n"
    "  --listen HOST:PORT       address to listen on (default 127.0.0.1:0, port 0 picks a free "
    "one)\n"
    "  --cert FILE --key FILE   serve wss:// with this PEM certificate chain and key\n"
    "  --accept-after SECONDS   accept every pending registration that long after its admission "
    "connection opens\n"
    "  --deny-after SECONDS     deny it instead\n"
    "  --close-probe-after SECONDS  send a close frame on each probe connection after that long\n"
    "  --no-key-header          register without sending Nimbrel-Set-NoAuth-ID\n"
    "  --accept-params TEXT     one more parameter after the probe identifier (repeatable)\n"
    "  --accept-without-id      send the acceptance without any parameter\n"
    "  --hold-handshake         accept connections but never answer the HTTP request\n"
    "  --flood-unknown N        send N notifications the agent must ignore before the decision\n"
    "  --state FILE             remember keys, decisions and identifiers in FILE across restarts\n"
    "  --accept-known           accept a pending registration when its agent comes back with its "
    "key\n"
    "  --handshake-rate N       complete at most N handshakes a second, refuse the rest with 503\n"
    "  --retry-after SECONDS    the Retry-After of those refusals (default 1)\n"
    "  --handshake-delay SECONDS  wait that long before answering each handshake\n"
    "  --timestamps             start every line with the monotonic clock's seconds\n"
    "commands on standard input: list, accept KEY, deny KEY, counts, quit\n"
    "at the end: one \"counts ENDPOINT\" line per endpoint and \"counts registrations=...\"\n";

// Callers rely on this not returning: Count, for one, dereferences its value right after the
// check. An empty problem, as --help passes, prints the usage text alone, also on standard error
// and with status 2.
[[noreturn]] void Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "central-sim: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

double Seconds(std::string_view name, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "0.5" passes and "5s" does not. Writing the
  // test as !(value >= 0) also refuses NaN, for which every ordering comparison is false, and the
  // upper limit stops infinity.
  if (text.empty() || end != text.c_str() + text.size() || !(value >= 0) || value > 1e6) {
    Usage(std::string(name) + " wants a number of seconds, not \"" + text + "\"");
  }
  return value;
}

// The limit each caller passes also keeps its later cast from losing bits: 65535 fits the port's
// uint16_t, for example.
unsigned long Count(std::string_view name, const std::string& text, unsigned long max) {
  const auto value = commons::ParseDecimal<unsigned long>(text);
  if (!value || *value > max) {
    Usage(std::string(name) + " wants a whole number up to " + std::to_string(max) + ", not \"" +
          text + "\"");
  }
  return *value;
}

void ParseListen(const std::string& text, central_sim::Options* options) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed to leave "::1".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) Usage("--listen wants HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Tested after the brackets are gone, so "[]:80" is refused just like ":80".
  if (host.empty()) Usage("--listen wants HOST:PORT");
  options->host = host;
  options->port = static_cast<uint16_t>(Count("--listen", text.substr(colon + 1), 65535));
}

}  // namespace

int main(int argc, char** argv) {
  central_sim::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "--accept-params=a=b" carries the value "a=b". The separate
    // has_value flag lets "--cert=" count as a given, empty value instead of taking the following
    // argument.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    // Advances the loop's own index when the value is a separate argument, so it must be called at
    // most once per option. The following argument is taken as the value even when it starts with
    // dashes.
    const auto next = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    // Returns true so that the branches below can assign it directly, while "--timestamps=no" is
    // refused instead of being read as a yes.
    const auto flag = [&] {
      if (has_value) Usage(arg + " takes no value");
      return true;
    };
    // An option given twice overwrites its earlier value, except --accept-params, which collects
    // its values in order.
    if (arg == "--listen")
      ParseListen(next(), &options);
    else if (arg == "--cert")
      options.cert_file = next();
    else if (arg == "--key")
      options.key_file = next();
    else if (arg == "--accept-after")
      options.accept_after = Seconds(arg, next());
    else if (arg == "--deny-after")
      options.deny_after = Seconds(arg, next());
    else if (arg == "--close-probe-after")
      options.close_probe_after = Seconds(arg, next());
    else if (arg == "--no-key-header")
      options.no_key_header = flag();
    else if (arg == "--accept-params")
      options.accept_params.push_back(next());
    else if (arg == "--accept-without-id")
      options.accept_without_id = flag();
    else if (arg == "--hold-handshake")
      options.hold_handshake = flag();
    else if (arg == "--flood-unknown")
      options.flood_unknown = static_cast<unsigned>(Count(arg, next(), 100000));
    else if (arg == "--state")
      options.state_file = next();
    else if (arg == "--accept-known")
      options.accept_known = flag();
    else if (arg == "--handshake-rate")
      options.handshake_rate = static_cast<unsigned>(Count(arg, next(), 1000000));
    else if (arg == "--retry-after")
      options.retry_after = static_cast<unsigned>(Count(arg, next(), 86400));
    else if (arg == "--handshake-delay")
      options.handshake_delay = Seconds(arg, next());
    else if (arg == "--timestamps")
      options.timestamps = flag();
    else if (arg == "--help" || arg == "-h")
      Usage("");
    else
      Usage("unknown option " + arg);
  }
  // Unequal presence means that exactly one of the two was given; both or neither pass.
  if (options.cert_file.has_value() != options.key_file.has_value())
    Usage("--cert and --key go together");
  if (options.accept_after && options.deny_after)
    Usage("--accept-after and --deny-after exclude each other");
  if (options.accept_without_id && !options.accept_params.empty()) {
    Usage("--accept-without-id and --accept-params exclude each other");
  }
  // Count sets only an upper limit, so zero has to be caught here. A HandshakeBudget with rate 0
  // would let its first three handshakes through and then never refill.
  if (options.handshake_rate == 0u) Usage("--handshake-rate wants at least 1");
  return central_sim::Run(options);
}
