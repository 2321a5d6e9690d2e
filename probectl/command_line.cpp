// Parsing probectl's word and flags, and its usage texts.
#include "probectl/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "commons/duration.h"

namespace probectl {
namespace {

// Turns the argument list into an Options and renders the usage text, both from one static table
// that maps a word to the flags it accepts and to its help. ParseCommandLine settles the word from
// the first argument, looks up its entry and checks later flags against that entry's list, so a
// flag good for one word is refused for another. Usage reads the same entries but takes their
// order from Words(), since the map sorts by key. A word must therefore stand in both places: one
// listed in Words() alone would make Usage("") throw.
struct WordInfo {
  std::vector<std::string> flags;  // the flags it takes besides -h
  std::string synopsis;
  std::string text;
};

// Built on the first call and kept until the program ends, so the references into it that
// ParseCommandLine and Usage hold stay valid.
const std::map<std::string, WordInfo>& Infos() {
  static const std::map<std::string, WordInfo> infos = {
      {"check",
       {{"config-dir", "user", "dial", "dial-limit"},
        "probectl check [-config-dir DIR] [--user NAME] [--dial [--dial-limit DURATION]]",
        "    Loads config.json and logging.json as the agent would from the working\n"
        "    directory, with the environment's overrides, checks the state documents,\n"
        "    the directory and the network a registration describes, as the user the\n"
        "    agent runs as (NAME, else the User= of the installed Probe.service that\n"
        "    runs it in DIR, else DIR's owner), and prints every problem on a line of\n"
        "    its own, as file:line:column: message where a position exists. --dial\n"
        "    also goes through TCP, TLS for wss, and the WebSocket handshake with the\n"
        "    server (without registering), within DURATION (default 10s). Exit\n"
        "    status 0 without errors (warnings allowed), 1 with errors.\n"}},
      {"state",
       {{"config-dir", "json"},
        "probectl state [-config-dir DIR] [--json]",
        "    Reads noauthprobe.json and probe.json and tells whether the agent was\n"
        "    never registered, waits for a verdict, is accepted or denied, or has a\n"
        "    key the server refuses; --json prints one object with stable keys. Exit\n"
        "    status 0 accepted, 1 waiting, 2 denied, 3 never registered, unknown or\n"
        "    unreadable, 4 rejected.\n"}},
      {"undeny",
       {{"config-dir", "force"},
        "probectl undeny [-config-dir DIR] [--force]",
        "    Removes the deny date from noauthprobe.json and keeps the temporary key,\n"
        "    so that the next start asks the server again. Refuses while an agent\n"
        "    runs with that directory, unless --force is given.\n"}},
      {"reset",
       {{"config-dir", "force"},
        "probectl reset [-config-dir DIR] [--force]",
        "    Forgets the temporary key in noauthprobe.json (a deny date stays), so\n"
        "    that the next start registers anew. Refuses while an agent runs with\n"
        "    that directory, unless --force is given.\n"}},
      {"version",
       {{},
        "probectl version",
        "    Prints the version, the versions of the libraries linked in and the\n"
        "    compiler.\n"}},
      {"help", {{}, "probectl help [WORD]", "    Prints the usage of WORD, or of every word.\n"}},
  };
  return infos;
}

// These flags take a value only after an equals sign. In "--json false" the "false" is left over
// and fails as an unexpected argument. A new boolean flag has to be named here and in the
// assignment in ParseCommandLine.
bool IsBoolFlag(const std::string& name) {
  return name == "dial" || name == "json" || name == "force";
}

// Exact, case-sensitive match: "TRUE" fails, and so does the empty value of "-json=".
commons::Result<bool> BoolValue(const std::string& flag, const std::string& text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return commons::Fail(
      fmt::format("invalid boolean value \"{}\" for flag -{}: want true or false", text, flag));
}

}  // namespace

const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = {"check", "state",   "undeny",
                                                 "reset", "version", "help"};
  return words;
}

commons::Result<Options> ParseCommandLine(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  if (args.empty()) return commons::Fail("no word given");
  const std::string& first = args[0];
  // A leading help flag stands in for the word, so "-h check" parses like "help check" and ends
  // with help_topic "check".
  if (first == "-h" || first == "-help" || first == "--help") {
    o.word = "help";
    o.help = true;
    i = 1;
  } else if (first == "-version" || first == "--version") {
    o.word = "version";
    i = 1;
  } else if (first.starts_with("-")) {
    return commons::Fail(fmt::format("a word comes first, not the flag {}", first));
  } else if (!Infos().contains(first)) {
    return commons::Fail(fmt::format("unknown word \"{}\"", first));
  } else {
    o.word = first;
    o.help = first == "help";
    i = 1;
  }
  // at() cannot throw here: the word is "help" or "version", both keys of the table, or has passed
  // the contains() test above.
  const WordInfo& info = Infos().at(o.word);
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as plain arguments, not flags. The size test also
    // keeps the read of arg[1] below within the text.
    if (arg.size() < 2 || arg[0] != '-') {
      if (o.word == "help" && o.help_topic.empty() && Infos().contains(arg)) {
        o.help_topic = arg;
        continue;
      }
      if (o.word == "help") return commons::Fail(fmt::format("unknown word \"{}\"", arg));
      return commons::Fail(fmt::format("unexpected argument \"{}\"", arg));
    }
    // One or two dashes are stripped and mean the same. What is left must start a name: "--"
    // leaves nothing, "---x" leaves "-x" and "-=x" leaves "=x", and all three are refused.
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return commons::Fail("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Splits at the first equals sign, so "-config-dir=a=b" gives the value "a=b". The value is
    // copied before the name is cut. "-config-dir=" yields an empty value, which differs from
    // having none and does not consume the next argument.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Handled before the lookup because no entry lists the help flags. Parsing goes on afterwards,
    // so a bad flag later on the line is still an error.
    if (name == "h" || name == "help") {
      o.help = true;
      if (o.help_topic.empty() && o.word != "help") o.help_topic = o.word;
      continue;
    }
    if (std::find(info.flags.begin(), info.flags.end(), name) == info.flags.end()) {
      return commons::Fail("flag provided but not defined: -" + name);
    }
    if (IsBoolFlag(name)) {
      // A bare flag means true. When a flag is repeated, the last one wins: "--json -json=false"
      // ends with false.
      bool on = true;
      if (value) {
        auto parsed = BoolValue(name, *value);
        if (!parsed) return std::unexpected(parsed.error());
        on = *parsed;
      }
      (name == "dial" ? o.dial : name == "json" ? o.json : o.force) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return commons::Fail("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like, so "-config-dir -x" names a directory
      // "-x". Advancing i keeps the loop from parsing it again.
      value = args[++i];
    }
    if (name == "user") {
      if (value->empty()) return commons::Fail("flag -user wants a user's name or uid");
      o.user = *value;
    } else if (name == "dial-limit") {
      auto limit = commons::ParseDuration(*value);
      // Zero and negative durations are refused along with unparsable ones, so a parsed dial_limit
      // is always positive.
      if (!limit || *limit <= std::chrono::nanoseconds::zero()) {
        return commons::Fail(fmt::format(
            "invalid value \"{}\" for flag -dial-limit: want a duration such as 10s or 1m",
            *value));
      }
      o.dial_limit = *limit;
    } else {
      // Only config-dir is left at this point. A new flag with a value needs its own branch above,
      // or it would overwrite the directory.
      o.config_dir = *value;
    }
  }
  return o;
}

// A non-empty word must be a key of the table, because at() throws std::out_of_range for others.
std::string Usage(const std::string& word) {
  std::string out;
  if (word.empty()) {
    out += "usage: probectl WORD [flags]\n\n";
    for (const std::string& w : Words()) {
      const WordInfo& info = Infos().at(w);
      out += "  " + info.synopsis + "\n" + info.text;
    }
  } else {
    const WordInfo& info = Infos().at(word);
    out += "usage: " + info.synopsis + "\n" + info.text;
  }
  // The two arms differ in kind, a temporary and a stored list, so the result is a new vector
  // whose life the reference extends to the end of the function. The overall usage is treated as
  // if it took config-dir alone, which prints that flag's description once after all the words.
  const auto& flags =
      word.empty() ? std::vector<std::string>{"config-dir"} : Infos().at(word).flags;
  if (std::find(flags.begin(), flags.end(), "config-dir") != flags.end()) {
    out +=
        "\n  -config-dir DIR  the agent's configuration directory, as given to the agent\n"
        "                   (default \".\")\n";
  }
  out += "  -h               this text\n";
  if (word.empty()) out += "\nA usage error exits with status 2. See probectl(8).\n";
  return out;
}

}  // namespace probectl
