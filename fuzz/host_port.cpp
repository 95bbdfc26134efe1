// A server address as the account service hands it over, with a port: taking
// it apart either fails with one of its three texts or gives a host and a
// port that, written back in the usual form, take apart the same way.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto split = base::SplitHostPort(in);
  if (!split) {
    std::string_view text = split.error().message();
    if (!text.starts_with("address ") ||
        !(text.ends_with(": missing port in address") || text.ends_with(": too many colons in address") ||
          text.ends_with(": invalid port"))) {
      std::abort();
    }
    return 0;
  }
  // The host is part of the input, and the port its last digits.
  if (split->host.data() < in.data() || split->host.data() + split->host.size() > in.data() + in.size()) std::abort();
  const std::string host(split->host);
  const bool bracketed = host.find(':') != std::string::npos || host.starts_with('[');
  const std::string again = (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(split->port);
  auto back = base::SplitHostPort(again);
  if (!back || back->host != split->host || back->port != split->port) std::abort();
  return 0;
}
