// The account service: sign-in and the key record, over HTTPS with JSON.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace account {

struct LoginResponse {
  std::string Token;     // "token"
  std::string Username;  // "username"
  std::string Error;     // "error": non-empty when the service refused
};

struct VPNKeysResponse {
  std::string Username;  // "username"
  struct {
    std::string PrivateKey;  // "private_key"
    std::string PublicKey;   // "public_key"
    std::string ClientIP;    // "client_ip"
  } WireGuard;               // "wireguard"
  struct {
    std::string Key;       // "key"
    std::string ClientIP;  // "client_ip"
  } KivroVPN;              // "kivrovpn"
  struct {
    std::string Address;        // "address"
    int64_t WireGuardPort = 0;  // "wireguard_port"
    int64_t OpenVPNPort = 0;    // "openvpn_port"
    int64_t KivroVPNPort = 0;   // "kivrovpn_port"
  } Server;                     // "server"
};

// Where the service is and how long a request may take. The defaults are the
// build settings KIVRO_ACCOUNT_URL and KIVRO_ACCOUNT_CA_FILE (empty: the
// system's trust roots).
struct Settings {
  std::string baseUrl;
  std::string caFile;
  long connectTimeoutMs = 10'000;
  long requestTimeoutMs = 30'000;
};
Settings DefaultSettings();

// POST /api/login. An error only for a transport failure (no connection,
// name resolution, TLS, time limit); any answer decodes into a record, its
// status code not consulted: Error is non-empty when the service refused.
// A stop requested on stop ends a request under way early, as a transport failure.
[[nodiscard]] base::Result<LoginResponse> Login(const Settings& settings, std::string_view username,
                                                std::string_view password, std::stop_token stop = {});
LoginResponse DecodeLoginResponse(std::string_view body);

// GET /api/vpn/keys with the cookie session_token. An error only for a
// transport failure; any answer decodes into a record, possibly empty.
[[nodiscard]] base::Result<VPNKeysResponse> fetchVPNKeys(const Settings& settings, std::string_view token);
VPNKeysResponse DecodeVPNKeysResponse(std::string_view body);

// {"password":"...","username":"..."} with the escaping the service expects.
std::string LoginBody(std::string_view username, std::string_view password);
// The cookie header value "session_token=<cleaned token>".
std::string SessionCookie(std::string_view token);

}  // namespace account
