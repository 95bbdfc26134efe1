// Small file-system helpers. Errors name the operation and the path, then the
// system's reason ("mkdir /a/b: permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lexical cleaning: repeated separators collapse, "." goes, ".." removes the
// element before it, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// dir + "/" + name, cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// mkdir -p: each missing element is created with mode (before the umask);
// existing directories are accepted.
[[nodiscard]] Status MakeDirs(const std::string& path, mode_t mode);
// Creates path with mode (before the umask) or truncates it, then writes content.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// "<op> <path>: <reason of errnum>".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
