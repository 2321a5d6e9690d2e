// The systemd unit, System V script and upstart job texts, and the check that
// no value written into them can change what root's init system runs.
#include "main/service/internal/definitions.h"

#include <fmt/format.h>

#include <string_view>

namespace main_unit::service::internal {
namespace {

// Adds no quotes, so the words can be told apart again only if none is empty or holds a blank.
// CheckWord guarantees that for the lists joined here.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ' ';
    out += words[i];
  }
  return out;
}

// Takes an unsigned char because bytes from 0x80 up would be negative in a signed char and count
// as below 0x20. As it is, UTF-8 text passes.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that a unit's command line or an unquoted shell word would
// act upon: quoting, expansion (systemd's %, the shell's $ ` * ? [ ~),
// command separators, redirections, grouping and comments.
constexpr std::string_view kWordUnsafe = " '\"\\$`;&|<>%*?[]()#~";
// Inside a double-quoted shell string, an upstart quoted value or a unit's
// Description=, only these act.
constexpr std::string_view kTextUnsafe = "\"\\$`%";

// Keeps a refusal on one line: a value of "a", a line feed and "b" shows as a\x0ab.
std::string Printable(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (IsControl(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Blanks, tabs and line breaks get words because they would be invisible between quotes. They must
// be matched before IsControl, which would claim the tab and the breaks.
std::string NameOf(unsigned char c) {
  switch (c) {
    case ' ':
      return "a blank";
    case '\t':
      return "a tab";
    case '\n':
    case '\r':
      return "a line break";
    default:
      break;
  }
  if (IsControl(c)) return fmt::format("the control character \\x{:02x}", c);
  return fmt::format("the character '{}'", static_cast<char>(c));
}

// The result is always a failure, so callers can return it directly. The value passes through
// Printable because it may hold the very control character being refused.
commons::Status Refuse(std::string_view field, std::string_view value, std::string_view why) {
  return commons::Fail(fmt::format(
      "Refusing to write {}[{}] into the service definition: it holds {}, which the init system "
      "would interpret",
      field, Printable(value), why));
}

// Stops at the first character that offends and names it. Control characters are refused whatever
// `unsafe` lists, since a line break would let a value start a directive or shell line of its own.
commons::Status CheckChars(std::string_view field, std::string_view value,
                           std::string_view unsafe) {
  for (unsigned char c : value) {
    if (IsControl(c) || unsafe.find(static_cast<char>(c)) != std::string_view::npos) {
      return Refuse(field, value, NameOf(c));
    }
  }
  return {};
}

// For values written without quotes: "--level=2" passes, "a b" is refused for a blank and "50%"
// for its percent sign.
commons::Status CheckWord(std::string_view field, std::string_view value) {
  // An empty word would vanish once the words are joined with blanks.
  if (value.empty()) return Refuse(field, value, "nothing (an empty word)");
  return CheckChars(field, value, kWordUnsafe);
}

}  // namespace

// The three text builders below insert the fields as they stand, with no check or escape, so a
// caller must have a good result from here first. The first field that fails decides the message.
commons::Status CheckDefinitionFields(const DefinitionFields& f) {
  if (auto s = CheckWord("service name", f.name); !s) return s;
  // The name becomes part of file names such as /var/run/NAME.pid, where a slash would lead to
  // another directory. Dots within a longer name are fine.
  if (f.name.find('/') != std::string::npos || f.name == "." || f.name == "..") {
    return Refuse("service name", f.name, "a path step");
  }
  // The description stands in quotes or runs to the end of its line, so blanks, semicolons and
  // apostrophes may stay, and it may be empty.
  if (auto s = CheckChars("service description", f.description, kTextUnsafe); !s) return s;
  for (const auto& d : f.dependencies) {
    if (auto s = CheckWord("dependency", d); !s) return s;
  }
  if (auto s = CheckWord("program path", f.path); !s) return s;
  for (const auto& a : f.arguments) {
    if (auto s = CheckWord("argument", a); !s) return s;
  }
  if (auto s = CheckWord("working directory", f.working_directory); !s) return s;
  // front() needs a string that is not empty, which CheckWord has just ensured.
  if (f.working_directory.front() != '/') {
    return commons::Fail(fmt::format(
        "Refusing to write working directory[{}] into the service definition: it is not an "
        "absolute path",
        Printable(f.working_directory)));
  }
  return {};
}

// The dependencies fill two lines because Requires= alone pulls units in without ordering them;
// After= makes this one wait for them. Restart=on-failure leaves the service down after a clean
// exit. The numbers in braces are argument positions, so a new field belongs at the end of the
// list or the others shift.
std::string SystemdUnit(const DefinitionFields& f) {
  const std::string deps = Join(f.dependencies);
  return fmt::format(
      "[Unit]\n"
      "Description={1}\n"
      "Requires={2}\n"
      "After={2}\n"
      "\n"
      "[Service]\n"
      "PIDFile=/var/run/{0}.pid\n"
      "ExecStartPre=/bin/rm -f /var/run/{0}.pid\n"
      "WorkingDirectory={5}\n"
      "ExecStart={3} {4}\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      f.name, f.description, deps, f.path, Join(f.arguments), f.working_directory);
}

// The exec line holds redirections, so upstart passes it to a shell. Path and arguments stand
// there unquoted, which is why CheckWord refuses what a shell would act upon. The description
// needs only the looser check, as it stands in quotes and in a comment. The dependencies are not
// written here.
std::string UpstartJob(const DefinitionFields& f) {
  return fmt::format(
      "# {0} {1}\n"
      "\n"
      "description     \"{1}\"\n"
      "\n"
      "start on runlevel [2345]\n"
      "stop on runlevel [016]\n"
      "\n"
      "respawn\n"
      "#kill timeout 5\n"
      "\n"
      "chdir {4}\n"
      "exec {2} {3} >> /var/log/{0}.log 2>> /var/log/{0}.err\n",
      f.name, f.description, f.path, Join(f.arguments), f.working_directory);
}

// {3} stands unquoted so that the shell splits the arguments into words again, while path,
// description and directory are quoted. A brace added to the shell text must be doubled, or fmt
// reads it as a field. The plain status and killproc take the pid file from $2 because they are
// called with -p first, like the library's. The sysconfig file is read after the variables are
// set, so it can override them. start exits 5 without an executable program, 6 without its
// directory, 7 when the pid file remains, and 1 when the program ends within the second.
std::string SysVScript(const DefinitionFields& f) {
  // {{ and }} are literal braces of the shell text.
  return fmt::format(
      R"SH(#! /bin/sh
#
#       /etc/rc.d/init.d/{0}
#
#       Starts {0} as a daemon
#
# chkconfig: 2345 87 17
# description: Starts and stops a single {0} instance on this system

### BEGIN INIT INFO
# Provides: {0} 
# Required-Start: $network $named
# Required-Stop: $network $named
# Default-Start: 2 3 4 5
# Default-Stop: 0 1 6
# Short-Description: This service manages the {1}.
# Description: {1}
### END INIT INFO

# The init function library supplies success, killproc and status where
# the host has one; plain stand-ins serve elsewhere.
if [ -f /etc/rc.d/init.d/functions ]; then
    # shellcheck source=/dev/null
    . /etc/rc.d/init.d/functions
else
    success() {{
        return 0
    }}
    failure() {{
        return 1
    }}
    status() {{
        [ -f "$2" ] || return 3
        pid=$(cat "$2")
        if [ -z "$pid" ] || [ ! -d "/proc/$pid" ]; then
            return 1
        fi
        echo "$3 (pid  $pid) is running..."
    }}
    killproc() {{
        [ -f "$2" ] || return 1
        pid=$(cat "$2")
        if [ -z "$pid" ] || ! kill "$pid"; then
            return 1
        fi
        rm -f "$2"
    }}
fi

exec="{2}"
servname="{1}"
workdir="{4}"

proc="{0}"
pidfile="/var/run/$proc.pid"
lockfile="/var/lock/subsys/$proc"
stdoutlog="/var/log/$proc.log"
stderrlog="/var/log/$proc.err"

[ -d "${{lockfile%/*}}" ] || mkdir -p "${{lockfile%/*}}"

# Local overrides of the values above.
if [ -f "/etc/sysconfig/$proc" ]; then
    # shellcheck source=/dev/null
    . "/etc/sysconfig/$proc"
fi

# Alive while /proc has it and it is no zombie waiting for its parent.
alive() {{
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) ||
        return 1
    [ -n "$state" ] && [ "$state" != Z ]
}}

start() {{
    [ -x "$exec" ] || exit 5
    # The program finds its documents relative to where it was installed.
    cd "$workdir" || exit 6

    # A pid file whose process is gone is stale.
    if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        if [ -z "$pid" ] || [ ! -d "/proc/$pid" ]; then
            rm -f "$pidfile"
            if [ -f "$lockfile" ]; then
                rm -f "$lockfile"
            fi
        fi
    fi

    if [ ! -f "$pidfile" ]; then
        printf 'Starting %s:\t' "$servname"
        date >> "$stdoutlog"
        "$exec" {3} >> "$stdoutlog" 2>> "$stderrlog" &
        pid=$!
        echo "$pid" > "$pidfile"
        touch "$lockfile"
        # A program that ends at once (a document it cannot read, say) has
        # not started: give it a moment, and do not report success for it.
        sleep 1
        if ! alive "$pid"; then
            rm -f "$pidfile" "$lockfile"
            failure
            echo
            printf '%s ended at once; see %s\n' "$exec" "$stderrlog"
            exit 1
        fi
        success
        echo
    else
        echo
        printf '%s still exists...\n' "$pidfile"
        exit 7
    fi
}}

stop() {{
    printf 'Stopping %s: ' "$servname"
    killproc -p "$pidfile" "$proc"
    retval=$?
    echo
    [ $retval -eq 0 ] && rm -f "$lockfile"
    return $retval
}}

restart() {{
    stop
    start
}}

rh_status() {{
    status -p "$pidfile" "$proc"
}}

rh_status_q() {{
    rh_status >/dev/null 2>&1
}}

case "$1" in
    start)
        rh_status_q && exit 0
        start
        ;;
    stop)
        rh_status_q || exit 0
        stop
        ;;
    restart)
        restart
        ;;
    status)
        rh_status
        ;;
    *)
        echo "Usage: $0 {{start|stop|status|restart}}"
        exit 2
        ;;
esac

exit $?
)SH",
      f.name, f.description, f.path, Join(f.arguments), f.working_directory);
}

}  // namespace main_unit::service::internal
