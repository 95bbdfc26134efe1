// The two answer records and the request texts.
#include <array>

#include "account/account.h"
#include "account/json.h"

namespace account {
namespace {

using json::IntegerField;
using json::ObjectField;
using json::StringField;

// Each entry ties a JSON key to the member it fills. The element count is deduced, so a new field
// needs just its own line here.
constexpr std::array kLoginFields{
    StringField<&LoginResponse::Token>("token"),
    StringField<&LoginResponse::Username>("username"),
    StringField<&LoginResponse::Error>("error"),
};
constexpr json::Schema kLoginSchema{kLoginFields};

using WireGuardRecord = decltype(VPNKeysResponse::WireGuard);
using KivroVPNRecord = decltype(VPNKeysResponse::KivroVPN);
using ServerRecord = decltype(VPNKeysResponse::Server);

constexpr std::array kWireGuardFields{
    StringField<&WireGuardRecord::PrivateKey>("private_key"),
    StringField<&WireGuardRecord::PublicKey>("public_key"),
    StringField<&WireGuardRecord::ClientIP>("client_ip"),
};
constexpr json::Schema kWireGuardSchema{kWireGuardFields};

constexpr std::array kKivroVPNFields{
    StringField<&KivroVPNRecord::Key>("key"),
    StringField<&KivroVPNRecord::ClientIP>("client_ip"),
};
constexpr json::Schema kKivroVPNSchema{kKivroVPNFields};

constexpr std::array kServerFields{
    StringField<&ServerRecord::Address>("address"),
    IntegerField<&ServerRecord::WireGuardPort>("wireguard_port"),
    IntegerField<&ServerRecord::OpenVPNPort>("openvpn_port"),
    IntegerField<&ServerRecord::KivroVPNPort>("kivrovpn_port"),
};
constexpr json::Schema kServerSchema{kServerFields};

// The nested schemas are named by these entries, so they have to be defined above this table.
// std::array deduction also needs one common type, so the string, integer and object entries all
// share it.
constexpr std::array kVPNKeysFields{
    StringField<&VPNKeysResponse::Username>("username"),
    ObjectField<&VPNKeysResponse::WireGuard>("wireguard", kWireGuardSchema),
    ObjectField<&VPNKeysResponse::KivroVPN>("kivrovpn", kKivroVPNSchema),
    ObjectField<&VPNKeysResponse::Server>("server", kServerSchema),
};
constexpr json::Schema kVPNKeysSchema{kVPNKeysFields};

// A malformed body leaves the whole record empty, even when some members
// before the fault were fine.
template <typename Record>
Record DecodeRecord(std::string_view body, const json::Schema& schema) {
  Record record;
  if (!json::Decode(body, schema, &record)) return Record{};
  return record;
}

// Accepts 0x20 to 0x7E except the double quote, semicolon and backslash. Blank and comma pass
// here; SessionCookie handles them by quoting.
bool ValidCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\'; }

}  // namespace

// A body that fails to decode comes back as a value-initialized record, not as an error, so
// callers have to look at the fields.
LoginResponse DecodeLoginResponse(std::string_view body) { return DecodeRecord<LoginResponse>(body, kLoginSchema); }

VPNKeysResponse DecodeVPNKeysResponse(std::string_view body) {
  return DecodeRecord<VPNKeysResponse>(body, kVPNKeysSchema);
}

std::string LoginBody(std::string_view username, std::string_view password) {
  std::string body;
  // The fixed text takes 25 bytes and the four quotes 4 more, so 32 leaves 3 spare; longer escapes
  // just make the string grow.
  body.reserve(32 + username.size() + password.size());
  body += "{\"password\":";
  json::AppendQuoted(body, password);
  body += ",\"username\":";
  json::AppendQuoted(body, username);
  body += '}';
  return body;
}

// Bytes that may not stand in a cookie value are dropped, not refused, and the quoting test looks
// at what is left. The token a;b c becomes ab c and yields session_token="ab c". Since inner
// quotes are already gone, the added pair cannot be closed early.
std::string SessionCookie(std::string_view token) {
  std::string value;
  value.reserve(token.size());
  for (char c : token) {
    if (ValidCookieValueByte(static_cast<unsigned char>(c))) value.push_back(c);
  }
  // A blank or a comma would end the value for some readers.
  if (value.find_first_of(" ,") != std::string::npos) value = '"' + value + '"';
  return "session_token=" + value;
}

}  // namespace account
