// The host's resolver file (/etc/resolv.conf) pointed at the tunnel's DNS
// server while the tunnel is up, on hosts without systemd-resolved, and given
// back byte for byte when it goes down. Its bytes are kept first in a root-only
// record beside the filter tables' ("<folder>/<namespace id>-resolv.conf"),
// so a run that was killed is undone by the next one. The file is rewritten
// in place: a symbolic link stays a link (to NetworkManager's or
// resolvconf's file), and owner and mode stay as they were.
#pragma once

#include <string>

#include "base/error.h"
#include "firewall/killswitch_linux.h"

namespace firewall {

struct ResolverFile {
  std::string path = "/etc/resolv.conf";
  std::string recordFolder = kSaveFolder;
};

// What the file holds while the tunnel is up.
std::string TunnelResolverText(const std::string& dns);

// Gives back a record left by a killed run, keeps the file's bytes and
// writes TunnelResolverText(dns) over them. "failed to set DNS in %s: %w";
// on a failure the file is as it was.
[[nodiscard]] base::Status PointResolverAt(const ResolverFile& file, const std::string& dns);
// Writes the kept bytes back and removes the record; no record: nothing to
// do. "failed to restore %s: %w"; the record stays when the file could not
// be written, for a later try.
[[nodiscard]] base::Status RestoreResolver(const ResolverFile& file);
// Whether a record is kept for the calling thread's namespace.
bool ResolverRecordKept(const ResolverFile& file);

}  // namespace firewall
