// The tunnel's state as windows and scripts see it, and what a connect asks
// for: all a window needs to know of the tunnel service, without the
// firewall, TUN or client modules behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace service {

enum class TunnelState { kIdle, kConnecting, kConnected, kDisconnecting, kFailed };

// "idle", "connecting", "connected", "disconnecting", "failed": the names
// the bus and scripts use.
std::string_view StateName(TunnelState state);

struct StateView {
  TunnelState state = TunnelState::kIdle;
  std::string clientAddress;  // while connecting or connected
  int64_t sinceUnix = 0;      // when the state was entered
  std::string error;          // the failure's text, while failed
  uint64_t connection = 0;    // counts the connects: a new one starts its counters from 0
};

// The three fields of the account's key record that the tunnel reads; never
// the token or the password.
struct ConnectRequest {
  std::string serverAddress;  // an IPv4 address or a host name
  int64_t port = 0;           // 1..65535
  std::string clientAddress;  // the client's IPv4 address in the tunnel
};

// The longest address a caller may send: a host name's 253 bytes. Anything
// longer is refused with a fixed text, before it is read any further.
inline constexpr size_t kMaxAddressBytes = 253;
// The most of a caller's value an error text quotes.
inline constexpr size_t kQuotedBytes = 64;

// `value` for an error text: escaped and quoted, at most its first
// kQuotedBytes bytes, with "..." after a cut.
std::string Quoted(std::string_view value);

// A request as it stands, or an Invalid error saying what is wrong with it.
[[nodiscard]] base::Status CheckRequest(const ConnectRequest& request);
// The settings tab's server address, checked as Connect's is.
[[nodiscard]] base::Status CheckServerAddress(std::string_view serverAddress);

using StateListener = std::function<void(const StateView& state)>;
using ActivityListener = std::function<void(const std::string& line)>;

}  // namespace service
