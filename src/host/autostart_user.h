// The launch-on-login entry when the program runs as root on a user's behalf
// (through pkexec, or sudo): the entry belongs in that user's autostart
// folder, and it is written by a child process that has become the user, so
// root never follows a link or writes into a folder the user controls.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace host {

// The user an elevated program acts for: PKEXEC_UID, else SUDO_UID, read
// only when euid is 0. None when neither is set or it names root itself.
// A value that is not a user id is an error.
[[nodiscard]] base::Result<std::optional<uid_t>> ElevatingUser(
    const std::function<std::string(const char* name)>& getenv, uid_t euid);

// True when process pid runs the script at scriptPath: one of the first
// three words of its command line names that file (an interpreter's command
// line holds the script's path after the interpreter's own).
bool RunsScript(pid_t pid, const std::string& scriptPath);

// The launcher's installed path when the parent process is that launcher,
// "" otherwise (also in builds that install no launcher).
std::string StartingLauncher();

// Writes (entry given) or removes (no entry) kivrovpn.desktop in the
// autostart folder of user uid ($HOME/.config/autostart, the home from the
// password database). The file work runs in a child process with the user's
// uid, gid and groups; the entry is opened without following a symbolic
// link. Errors name the operation and the path, as the plain case does.
[[nodiscard]] base::Status SetUserAutoStart(uid_t uid, const std::optional<std::string>& entry);

}  // namespace host
