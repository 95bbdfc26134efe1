/*
 * Turns launch on login on or off by writing or removing a desktop entry in the autostart folder.
 * setAutoStart finds the folder from the environment, then either removes the entry or asks for
 * the executable's path, which AutoStartEntry puts into the text after ExecValue has quoted it.
 * The environment and the path both come through AutoStartEnv, so a caller can substitute its own.
 */
#include "host/autostart_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace host {
namespace {

constexpr std::string_view kEntryName = "kivrovpn.desktop";

}  // namespace

// Works in two passes, quoting for the Exec line and then escaping for the file format. The path
// /opt/a$b first becomes "/opt/a\$b" with its quotes, then "/opt/a\\$b". A percent sign alone
// forces no quotes: /opt/50% becomes /opt/50%%.
std::string ExecValue(std::string_view path) {
  // Characters that force quoting of an Exec argument.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string value;
  if (path.find_first_of(reserved) == std::string_view::npos) {
    value = path;
  } else {
    value = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') value += '\\';
      value += c;
    }
    value += '"';
  }
  // Readers undo the string escapes before they unquote, so those are applied
  // last: a literal backslash inside quotes ends up as four. "%" would start a
  // field code.
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string AutoStartEntry(std::string_view execPath) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KivroVPN Tarsel\n"
      "Exec={}\n"
      "Hidden=false\n"
      "NoDisplay=false\n"
      "X-GNOME-Autostart-enabled=true\n"
      "Name[en_US]=KivroVPN\n"
      "Comment[en_US]=Start KivroVPN on login\n",
      ExecValue(execPath));
}

base::Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
    // readlink() neither ends the text with a null nor reports that it was cut. A completely
    // filled buffer may hold a shortened path, so only a count below the size is accepted;
    // otherwise 256 grows to 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

AutoStartEnv DefaultAutoStartEnv() {
  return AutoStartEnv{
      .getenv =
          [](const char* name) {
            const char* v = std::getenv(name);
            // A std::string must not be built from a null pointer. Unset and empty variables look
            // the same from here on.
            return std::string(v != nullptr ? v : "");
          },
      .execPath = &ExecutablePath,
  };
}

base::Status setAutoStart(bool enable, const AutoStartEnv& env) {
  std::string configDir = env.getenv("XDG_CONFIG_HOME");
  if (configDir.empty()) {
    std::string home = env.getenv("HOME");
    if (home.empty()) return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    configDir = home + "/.config";
  }
  const std::string autostartDir = base::JoinPath(configDir, "autostart");
  const std::string filePath = base::JoinPath(autostartDir, kEntryName);

  // Walked without following links that someone else planted: as root
  // (su or sudo keeping a user's $HOME) these folders may be the user's.
  if (!enable) {
    // Opened, not made, so that switching off creates no folders.
    base::Result<base::Folder> folder = base::Folder::Open(autostartDir);
    if (!folder) {
      // Without the folder there is no entry either, so the error names the file, as if its
      // removal had been tried. Switching off what was never on is therefore an error, not a
      // success.
      if (folder.error().errnum() == ENOENT) return base::Fail(base::PathError("remove", filePath, ENOENT));
      return base::Fail(folder.error());
    }
    return folder->Remove(kEntryName);
  }
  base::Result<base::Folder> folder = base::Folder::Make(autostartDir, 0755);
  if (!folder) return base::Fail(folder.error());
  // The folder already exists by now, so a failure here leaves it behind without an entry.
  base::Result<std::string> execPath = env.execPath();
  if (!execPath) return base::Fail(execPath.error());
  return folder->WriteFile(kEntryName, AutoStartEntry(*execPath), 0644);
}

}  // namespace host
