// The agent's user: the user database (files below a root, the system's
// name service on "/"), the service unit's User=, Group= and command line,
// and the choice between --user, the unit and the directory's owner.
#include "probectl/agent_user.h"

#include <dirent.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "commons/decimal.h"
#include "commons/path.h"
#include "probectl/agents.h"

namespace probectl {
namespace {

constexpr std::string_view kUnitName = "Probe.service";
// Where systemd looks, the first one winning.
constexpr std::string_view kUnitDirs[] = {"/etc/systemd/system", "/lib/systemd/system"};

// Goes through the one strict parser for every id and gives nothing for text that is no 32-bit
// decimal, which lets the callers use it to tell a number from a name.
std::optional<uint32_t> Number(std::string_view text) {
  return commons::ParseDecimal<uint32_t>(text);
}

// The fields between separators, empty ones kept, so that a field's index is its column:
// "adm:x:4:syslog,probe" gives four fields and f[3] holds the members. An empty line gives no
// field at all.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  // std::getline yields nothing after a closing separator, so the last, empty field is added by
  // hand. Without it "ssl:x:101:" would give three fields and fall below the size check in
  // GroupsOf.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One entry of the passwd file: name, uid, gid.
struct PasswdEntry {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// Looks by uid when one is given, and then ignores `name`; otherwise by name. The first matching
// line wins, and the file is read before the name service is asked.
std::optional<PasswdEntry> FindPasswd(const std::string& root, const std::string& name,
                                      std::optional<uid_t> uid) {
  for (const std::string& line : FileLines(commons::JoinPath(root, "etc/passwd"))) {
    const auto f = Split(line, ':');
    if (f.size() < 4) continue;
    const auto u = Number(f[2]), g = Number(f[3]);
    if (!u || !g) continue;
    if (uid ? *u == *uid : f[0] == name) return PasswdEntry{f[0], *u, *g};
  }
  // A root other than "/" stands for another file tree, and this host's name service would answer
  // for the wrong users.
  if (root != "/") return std::nullopt;
  // The name service knows more than the files: LDAP, sssd and the like.
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (uid) {
    ::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found);
  } else {
    ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  }
  if (found == nullptr) return std::nullopt;
  // The strings of `found` point into `buf`, so the name must be copied into the entry before the
  // buffer goes.
  return PasswdEntry{found->pw_name, found->pw_uid, found->pw_gid};
}

// The groups that list `name` as a member, and `primary`.
std::vector<gid_t> GroupsOf(const std::string& root, const std::string& name, gid_t primary) {
  // The primary group goes in first and `add` puts others behind it without repeats, so the order
  // that AgentUser promises holds even when the group file lists the user in the primary group
  // too.
  std::vector<gid_t> groups = {primary};
  const auto add = [&](gid_t g) {
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  };
  for (const std::string& line : FileLines(commons::JoinPath(root, "etc/group"))) {
    const auto f = Split(line, ':');
    if (f.size() < 4) continue;
    const auto g = Number(f[2]);
    if (!g) continue;
    const auto members = Split(f[3], ',');
    if (std::find(members.begin(), members.end(), name) != members.end()) add(*g);
  }
  if (root == "/" && !name.empty()) {
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // A negative result means the list was too short and `n` now holds the count needed: with 64
    // places and 90 groups, `n` becomes 90, the list grows to 90 and the second call fills it.
    if (::getgrouplist(name.c_str(), primary, list.data(), &n) < 0) {
      list.resize(static_cast<size_t>(n));
      ::getgrouplist(name.c_str(), primary, list.data(), &n);
    }
    // Bounded by the list as well as by `n`, since `n` can exceed the list again if groups were
    // added between the two calls.
    for (int i = 0; i < n && i < static_cast<int>(list.size()); ++i)
      add(list[static_cast<size_t>(i)]);
  }
  return groups;
}

// A decimal name is taken as the group id itself without looking it up; otherwise the file comes
// first and, on "/", the name service after it.
std::optional<gid_t> FindGroup(const std::string& root, const std::string& name) {
  if (auto n = Number(name)) return *n;
  for (const std::string& line : FileLines(commons::JoinPath(root, "etc/group"))) {
    const auto f = Split(line, ':');
    if (f.size() >= 3 && f[0] == name) {
      if (auto g = Number(f[2])) return *g;
    }
  }
  if (root != "/") return std::nullopt;
  std::vector<char> buf(16384);
  group gr{}, *found = nullptr;
  ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

AgentUser FromEntry(const std::string& root, const PasswdEntry& e) {
  AgentUser user;
  user.name = e.name;
  user.uid = e.uid;
  user.gid = e.gid;
  user.groups = GroupsOf(root, e.name, e.gid);
  return user;
}

std::string Trim(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(start, end - start + 1));
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The [Service] settings of one unit file or drop-in, in order; an empty
// value resets what came before, as systemd reads it.
void ReadUnitFile(const std::string& path, std::map<std::string, std::string>& settings,
                  std::vector<std::string>& supplementary) {
  std::string section, pending;
  for (std::string line : FileLines(path)) {
    // A line that ends in a backslash is held in `pending` and joined to the next with a space:
    // "ExecStart=/usr/bin/probe \" followed by "--config-dir /srv/p" is read as one setting.
    if (!pending.empty()) line = pending.append(" ").append(line);
    pending.clear();
    if (!line.empty() && line.back() == '\\') {
      pending = line.substr(0, line.size() - 1);
      continue;
    }
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      section = text;
      continue;
    }
    if (section != "[Service]") continue;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(text.substr(0, eq));
    const std::string value = Trim(text.substr(eq + 1));
    // A list that grows over lines and drop-ins; an empty assignment empties it, after which later
    // lines start afresh. Other keys hold one value, the last one.
    if (key == "SupplementaryGroups") {
      if (value.empty()) supplementary.clear();
      for (const auto& w : Words(value)) supplementary.push_back(w);
    } else if (key == "ExecStart" && value.empty()) {
      settings.erase(key);
    } else {
      settings[key] = value;
    }
  }
}

// The configuration directory of a unit's command line, as the agent would
// resolve it in the unit's working directory.
std::optional<std::string> UnitConfigDir(const std::map<std::string, std::string>& settings) {
  auto exec = settings.find("ExecStart");
  std::vector<std::string> argv =
      exec == settings.end() ? std::vector<std::string>{} : Words(exec->second);
  if (!argv.empty()) argv[0].erase(0, argv[0].find_first_not_of("-@:+!"));
  const std::string option = ConfigDirOption(argv);
  // systemd expands a variable from an environment this code does not read, so the directory stays
  // unknown; ChooseAgentUser then lets the unit count for whatever directory is checked.
  if (option.starts_with("$")) return std::nullopt;
  if (option.starts_with("/")) return commons::CleanPath(option);
  std::string workdir = "/";
  if (auto w = settings.find("WorkingDirectory"); w != settings.end() && !w->second.empty()) {
    workdir = w->second;
    if (workdir.starts_with("-")) workdir.erase(0, 1);
    if (workdir.starts_with("~")) return std::nullopt;  // the user's home
  }
  return commons::CleanPath(commons::JoinPath(workdir, option));
}

}  // namespace

bool AgentUser::InGroup(gid_t g) const {
  return std::find(groups.begin(), groups.end(), g) != groups.end();
}

std::string AgentUser::Label() const {
  return name.empty() ? fmt::format("uid {}", uid) : fmt::format("{} (uid {})", name, uid);
}

std::string HostRoot() {
  const char* root = std::getenv("HOST_ROOT");
  return root && *root ? std::string(root) : std::string("/");
}

commons::Result<AgentUser> LookUpUser(const std::string& root, const std::string& name) {
  // The name is tried before the number, so an account whose name is all digits wins over the uid
  // of the same value.
  auto entry = FindPasswd(root, name, std::nullopt);
  if (!entry) {
    if (auto uid = Number(name)) {
      entry = FindPasswd(root, "", *uid);
      // A number the database does not know is still a user the kernel runs.
      if (!entry) return AgentUser{"", *uid, *uid, {*uid}, ""};
    }
  }
  if (!entry) return commons::Fail(fmt::format("no user {} in /etc/passwd", name));
  return FromEntry(root, *entry);
}

std::optional<UnitRun> ReadServiceUnit(const std::string& root) {
  std::optional<std::string> main;
  for (std::string_view dir : kUnitDirs) {
    const std::string host = commons::JoinPath(dir, kUnitName);
    if (::access(commons::JoinPath(root, host).c_str(), F_OK) == 0) {
      // Kept without `root`, since it is shown to the user as a path on the host; `root` is joined
      // again for reading.
      main = host;
      break;
    }
  }
  if (!main) return std::nullopt;
  std::map<std::string, std::string> settings;
  std::vector<std::string> supplementary;
  ReadUnitFile(commons::JoinPath(root, *main), settings, supplementary);
  // Drop-ins by file name; one in /etc hides one of the same name in /lib.
  std::map<std::string, std::string> dropins;
  // Walked from the last directory to the first, so an /etc entry overwrites the /lib one in the
  // map: with 10-user.conf in both, the one in /etc is read. The map also sorts by name, which
  // sets the order in which settings override each other.
  for (auto dir = std::rbegin(kUnitDirs); dir != std::rend(kUnitDirs); ++dir) {
    const std::string d =
        commons::JoinPath(root, std::string(*dir) + "/" + std::string(kUnitName) + ".d");
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(d.c_str()), &::closedir);
    if (!listing) continue;
    while (const dirent* e = ::readdir(listing.get())) {
      const std::string name = e->d_name;
      if (name.size() > 5 && name.ends_with(".conf")) dropins[name] = commons::JoinPath(d, name);
    }
  }
  for (const auto& [name, path] : dropins) ReadUnitFile(path, settings, supplementary);

  UnitRun run;
  run.path = *main;
  // An empty value reads as not set, so "User=" in a drop-in takes back the User= of the main
  // file.
  const auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = settings.find(key);
    if (it == settings.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  run.user = value("User");
  run.group = value("Group");
  run.supplementary_groups = std::move(supplementary);
  run.config_dir = UnitConfigDir(settings);
  return run;
}

commons::Result<AgentUser> ChooseAgentUser(const std::optional<std::string>& named,
                                           const std::string& config_dir) {
  const std::string root = HostRoot();
  if (named) {
    auto user = LookUpUser(root, *named);
    if (!user) return commons::Fail(fmt::format("--user {}: {}", *named, user.error().message()));
    user->source = "given with --user";
    return user;
  }
  // The unit applies when its directory and the checked one are the same after links are resolved,
  // or when the unit's is unknown. A unit for another directory is left aside and the owner
  // decides.
  if (auto unit = ReadServiceUnit(root);
      unit && (!unit->config_dir || RealOrSame(*unit->config_dir) == RealOrSame(config_dir))) {
    const std::string name = unit->user.value_or("root");
    auto user = LookUpUser(root, name);
    if (!user) {
      return commons::Fail(fmt::format("{}: User={}: {}; the service does not start", unit->path,
                                       name, user.error().message()));
    }
    if (unit->group) {
      const auto gid = FindGroup(root, *unit->group);
      if (!gid) {
        return commons::Fail(
            fmt::format("{}: Group={}: no such group in /etc/group; the service "
                        "does not start",
                        unit->path, *unit->group));
      }
      // As initgroups(3) with that group: it, and those that list the user.
      user->gid = *gid;
      // The groups are built anew for this primary group, so the passwd entry's own primary group
      // drops out unless the group database lists the user in it.
      user->groups = GroupsOf(root, user->name, *gid);
    }
    for (const std::string& g : unit->supplementary_groups) {
      if (auto gid = FindGroup(root, g)) user->groups.push_back(*gid);
    }
    user->source = unit->user ? fmt::format("the User= of {}", unit->path)
                              : fmt::format("{} sets no User=, so root", unit->path);
    return user;
  }
  struct stat st {};
  // Without a stat there is no owner to go by, so the user running probectl stands in, with the
  // bare ids when the database does not know it.
  if (::stat(config_dir.c_str(), &st) != 0) {
    auto self = FindPasswd(root, "", ::geteuid());
    AgentUser user =
        self ? FromEntry(root, *self) : AgentUser{"", ::geteuid(), ::getegid(), {::getegid()}, ""};
    user.source = "probectl's own, since the directory cannot be looked at";
    return user;
  }
  auto entry = FindPasswd(root, "", st.st_uid);
  AgentUser user = entry ? FromEntry(root, *entry) : AgentUser{"", st.st_uid, st.st_gid, {}, ""};
  user.source = fmt::format("the owner of {}", config_dir);
  return user;
}

}  // namespace probectl
