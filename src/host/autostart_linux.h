// The settings tab's launch-on-login desktop entry, written and removed
// synchronously on the caller's thread. (The tab's kill switch is
// firewall::EnablePanelKillSwitch.)
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace host {

// Where the entry goes and what it starts; tests replace both.
struct AutoStartEnv {
  // The value of an environment variable, "" when unset.
  std::function<std::string(const char* name)> getenv;
  // The running executable's absolute path.
  std::function<base::Result<std::string>()> execPath;
};
AutoStartEnv DefaultAutoStartEnv();

// Writes ($XDG_CONFIG_HOME or $HOME/.config)/autostart/kivrovpn.desktop when
// enable is true (directories 0755, file 0644, both before the umask), removes
// it when false. Errors name the operation and the path ("remove <path>: no
// such file or directory") and are returned as they are. The folders and the
// file are reached without following a symbolic link that someone other than
// root or this user could have planted (base::Folder): run as root, $HOME
// may be a user's.
[[nodiscard]] base::Status setAutoStart(bool enable, const AutoStartEnv& env = DefaultAutoStartEnv());

// The nine-line entry for an executable path.
std::string AutoStartEntry(std::string_view execPath);
// The Exec value for a path: unchanged unless it holds a character the
// freedesktop.org desktop entry format reserves, then quoted and escaped.
std::string ExecValue(std::string_view path);
// /proc/self/exe, without the " (deleted)" the kernel adds once the file is gone.
[[nodiscard]] base::Result<std::string> ExecutablePath();

}  // namespace host
