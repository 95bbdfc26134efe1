// Any bytes as an account service answer, and as the two request texts.
// Decoding must never crash or hang; the login body must always be JSON that
// a strict reader accepts and that our own reader reads back the same way;
// the cookie must hold only bytes a cookie may carry.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "account/account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)account::DecodeLoginResponse(in);
  (void)account::DecodeVPNKeysResponse(in);

  std::string_view username = in.substr(0, size / 2);
  std::string_view password = in.substr(size / 2);
  std::string body = account::LoginBody(username, password);
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 2) std::abort();
  if (!parsed["username"].is_string() || !parsed["password"].is_string()) std::abort();
  // The body's "username" member is also a LoginResponse field.
  if (account::DecodeLoginResponse(body).Username != parsed["username"].get<std::string>()) std::abort();

  std::string cookie = account::SessionCookie(in);
  if (!cookie.starts_with("session_token=")) std::abort();
  for (char c : std::string_view(cookie).substr(14)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || b == ';' || b == '\\') std::abort();
  }
  return 0;
}
