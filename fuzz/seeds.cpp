// Writes the raw seed inputs of the fuzz targets, one folder per target under
// the folder given, from the same cases the unit tests use: real packets and
// handshakes built by our own encoders, payloads sealed under the targets'
// keys, super-packets as the kernel hands them over, account answers.
// scripts/fuzz --seeds minimises them into fuzz/corpus/<target>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "crypto/manager.h"
#include "fuzz_keys.h"
#include "protocol/handshake.h"
#include "protocol/packet.h"
#include "support/ip_packet.h"
#include "tun/gso_header.h"
#include "tun/offload.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Keeps one folder per target under root_. Put creates the folder on first use and opens the file
// truncated, so a second seed with the same target and name replaces the first and a rerun
// overwrites the previous set.
class Writer {
 public:
  explicit Writer(fs::path root) : root_(std::move(root)) {}
  void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(root_ / target);
    std::ofstream(root_ / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Copies by the view's length, not up to a terminator, so a NUL inside the text reaches the
  // file. The account service seeds rely on this.
  void Put(const std::string& target, const std::string& name, std::string_view text) {
    Put(target, name, Bytes(text.begin(), text.end()));
  }

 private:
  fs::path root_;
};

Bytes Public(uint8_t fill) { return Bytes(32, fill); }

// The packet is taken by value, so setting the sequence touches only this copy. The builders take
// no sequence, which is why it is set here, just before encoding.
Bytes Wire(protocol::Packet p, uint32_t sequence = 0) {
  p.Sequence = sequence;
  return *p.Serialize();
}

// nonce | ciphertext | tag under `key`, with a nonce made of `nonceFill`.
Bytes Seal(const fuzzkeys::Key& key, const Bytes& plain, uint8_t nonceFill) {
  crypto::Cipher cipher(key);
  // The whole buffer starts as nonceFill. Its first NonceSize bytes stay that way and become the
  // nonce, while Seal writes ciphertext and tag over the rest. An empty plaintext still gives
  // NonceSize + TagSize bytes.
  Bytes out(crypto::NonceSize + plain.size() + crypto::TagSize, nonceFill);
  auto nonce = std::span<const uint8_t, crypto::NonceSize>(out.data(), crypto::NonceSize);
  if (!cipher.Seal(nonce, plain, out.data() + crypto::NonceSize)) std::abort();
  return out;
}

// An IPv4 TCP packet of `size` bytes, 10.9.0.2 -> 10.9.0.1.
Bytes Inner(size_t size, uint8_t fill = 0) { return testsupport::ip::Build({.payload = size - 40, .fill = fill}); }

// Packets for one session within one input need different nonceFill values unless a repeat is
// intended: the server target tells packets apart by session and nonce, not by sequence.
Bytes Data(uint32_t session, uint32_t sequence, const fuzzkeys::Key& key, const Bytes& plain, uint8_t nonceFill) {
  return Wire(protocol::NewDataPacket(session, Seal(key, plain, nonceFill)), sequence);
}

// The session ID is 0 because no session exists yet; the server target accepts a ServerHello only
// as the answer to a hello that carries 0.
Bytes ClientHello(uint8_t fill) {
  return Wire(protocol::NewHandshakePacket(0, protocol::NewClientHello(Public(fill))->Serialize()));
}

void PacketSeeds(Writer& w) {
  const std::string t = "fuzz_parse_packet";
  w.Put(t, "client_hello", ClientHello(9));
  w.Put(t, "server_hello", Wire(protocol::NewHandshakePacket(7, protocol::NewServerHello(Public(5))->Serialize())));
  w.Put(t, "client_finish", Wire(protocol::NewHandshakePacket(7, protocol::NewClientFinish()->Serialize())));
  w.Put(t, "data", Data(7, 1, fuzzkeys::Make(1), Inner(60), 3));
  w.Put(t, "keepalive", Wire(protocol::NewKeepalivePacket(7)));
  w.Put(t, "error", Wire(protocol::NewErrorPacket(7, "unknown session")));
  // Mixes what escaping has to tell apart: ESC and DEL, a control character encoded as two bytes
  // of UTF-8 (c2 9b), a valid three-byte character (e2 82 ac), and ff fe, which can't occur in
  // UTF-8.
  w.Put(t, "error_controls", Wire(protocol::NewErrorPacket(7, "bad\x1b[31m \x7f \xc2\x9b \xe2\x82\xac \xff\xfe")));
  Bytes incomplete = Wire(protocol::NewKeepalivePacket(7));
  // The length field is the last two bytes of the 16-byte header. It now claims 10 payload bytes
  // while none follow, which leads to "packet payload incomplete".
  base::PutU16(incomplete.data() + 14, 10);
  w.Put(t, "incomplete", incomplete);
  Bytes magic = Wire(protocol::NewKeepalivePacket(7));
  // Flipping every bit of the first byte guarantees a mismatch, whatever the magic number is.
  magic[0] ^= 0xFF;
  w.Put(t, "bad_magic", magic);
  // One byte less than the 16-byte header, the longest input that is still too short.
  w.Put(t, "short", Bytes(15, 0));
}

void HandshakeSeeds(Writer& w) {
  const std::string t = "fuzz_parse_handshake";
  w.Put(t, "client_hello", protocol::NewClientHello(Public(9))->Serialize());
  w.Put(t, "server_hello", protocol::NewServerHello(Public(5))->Serialize());
  w.Put(t, "client_finish", protocol::NewClientFinish()->Serialize());
  w.Put(t, "short", Bytes(3, 1));
}

void DecryptSeeds(Writer& w) {
  const std::string t = "fuzz_decrypt";
  // Size 0 is a sealed empty message, just nonce and tag, and the smallest input that can open at
  // all.
  for (size_t size : {0, 1, 60, 1400}) {
    w.Put(t, "sealed_" + std::to_string(size), Seal(fuzzkeys::DecryptKey(), Bytes(size, 0x5A), 0x21));
  }
  // Ends where the ciphertext would begin, so there is not even a tag to verify.
  w.Put(t, "nonce_only", Bytes(crypto::NonceSize, 0));
}

void OffloadSeeds(Writer& w) {
  using namespace testsupport::ip;
  using tun::testing::GsoHeader;
  const std::string t = "fuzz_tun_offload";
  // Joins header and packet in one buffer, the header first and exactly kVirtioHeaderSize long, so
  // the packet starts at that fixed offset.
  auto put = [&](const std::string& name, const tun::VirtioHeader& h, const Packet& p) {
    Bytes in(tun::kVirtioHeaderSize);
    tun::WriteVirtioHeader(h, std::span<uint8_t, tun::kVirtioHeaderSize>(in.data(), tun::kVirtioHeaderSize));
    in.insert(in.end(), p.begin(), p.end());
    w.Put(t, name, in);
  };
  // Payload and segment size together choose the split: here 3000 at 1000 divides evenly into
  // three, while 2500 at 1200 below leaves a short last segment of 100.
  Packet tcp4 = SuperPacket({.payload = 3000});
  put("tcp4_gso", GsoHeader(tcp4, tun::kGsoTcpV4, 1000), tcp4);
  Packet tcp4opt = SuperPacket({.payload = 2500, .flags = kAck | kPsh, .options = 12});
  put("tcp4_options_gso", GsoHeader(tcp4opt, tun::kGsoTcpV4 | tun::kGsoEcn, 1200), tcp4opt);
  Packet tcp6 = SuperPacket({.v6 = true, .payload = 2900});
  put("tcp6_gso", GsoHeader(tcp6, tun::kGsoTcpV6, 1400), tcp6);
  Packet udp = SuperPacket({.udp = true, .payload = 3000});
  put("udp4_gso", GsoHeader(udp, tun::kGsoUdpL4, 1200), udp);
  Packet udp6 = SuperPacket({.v6 = true, .udp = true, .payload = 1000});
  put("udp6_gso", GsoHeader(udp6, tun::kGsoUdpL4, 300), udp6);
  Packet partial = SuperPacket({.payload = 500});
  // No segmentation and a segment size of 0, so the header has only the checksum work left to
  // describe.
  tun::VirtioHeader checksumOnly = GsoHeader(partial, tun::kGsoNone, 0);
  put("checksum_only", checksumOnly, partial);
  put("plain", tun::VirtioHeader{}, Build({.payload = 100}));
}

void AccountSeeds(Writer& w) {
  const std::string t = "fuzz_account_decode";
  // Covers keys in another case or spelled with an escape, a repeated key, a second object after
  // the first, and values of the wrong type. Raw strings on consecutive lines without a comma
  // between them join into one answer.
  const std::string_view answers[] = {
      R"({"token":"t","username":"u","error":"e"})",
      R"({"Token":"abc"})",
      R"({"token":"a"}{"token":"b"})",
      R"({"\u0074oken":"t","token":null,"error":5})",
      R"({"token":{"x":[1,2]},"username":"u"})",
      R"({"error":"invalid credentials"})",
      R"({"username":"demo","kivrovpn":{"key":"k","client_ip":"10.9.0.2"},)"
      R"("server":{"address":"198.18.0.1","kivrovpn_port":"51820","openvpn_port":1194}})",
      R"({"username":"demo","wireguard":{"private_key":"","public_key":"","client_ip":""},)"
      R"("kivrovpn":{"key":"00ff","client_ip":"10.9.0.2"},"server":{"address":"127.0.0.1",)"
      R"("wireguard_port":0,"openvpn_port":0,"kivrovpn_port":51820}})",
      "demoa<b&c\x01\"\\ \xc3\xa9",
  };
  // Names come from the position in the list, so inserting an answer in the middle renames those
  // after it; append new ones at the end.
  int i = 0;
  for (std::string_view a : answers) w.Put(t, "answer_" + std::to_string(i++), a);
}

// [sender and pause][length][datagram] records for the server target.
class Records {
 public:
  // `latest`: the datagram goes to the session of the latest ServerHello.
  Records& Add(uint8_t sender, uint8_t pause, const Bytes& datagram, bool latest = false) {
    // Must match the head byte that server_receive.cpp takes apart. Sender 3, pause 16 and latest
    // give 3 | 64 | 128 = 0xC3, which it reads as A's other port, 16 * 250 ms = 4 s, and the
    // latest session's ID.
    bytes_.push_back(static_cast<uint8_t>(sender | pause << 2 | (latest ? 0x80 : 0)));
    bytes_.resize(bytes_.size() + 2);
    // The pointer is taken after the resize, since growing may move the buffer. The length has 16
    // bits, so a datagram must stay below 65536 bytes.
    base::PutU16(bytes_.data() + bytes_.size() - 2, static_cast<uint16_t>(datagram.size()));
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    return *this;
  }
  // Refers into the object. In a chain on a temporary Records it lives until the end of the full
  // statement, long enough for Put to write it.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

void ServerSeeds(Writer& w) {
  const std::string t = "fuzz_server_receive";
  // Indexes into kSenders in server_receive.cpp; the order there and here must stay the same.
  constexpr uint8_t kA = 0, kB = 1, kStranger = 2, kAOtherPort = 3;
  const uint32_t a = fuzzkeys::kSessionA, b = fuzzkeys::kSessionB;
  const Bytes fromA = Data(a, 1, fuzzkeys::ServerKeyA(), Inner(60), 1);
  const Bytes fromB = Data(b, 1, fuzzkeys::ServerKeyB(), Inner(84, 3), 2);
  w.Put(t, "data", Records().Add(kA, 0, fromA).Add(kB, 0, fromB).bytes());
  // The same bytes 250 ms later from a stranger: the nonce is already used, so the packet must not
  // come out again and A's reply address must not follow it.
  w.Put(t, "replay", Records().Add(kA, 0, fromA).Add(kStranger, 1, fromA).bytes());
  // Fresh nonces from A's other port and then from the first one give the reply address cause to
  // move and move back. The second packet holds no inner bytes, so it names no tunnel address.
  w.Put(t, "roaming",
        Records()
            .Add(kAOtherPort, 0, Data(a, 2, fuzzkeys::ServerKeyA(), Inner(60), 4))
            .Add(kA, 0, Data(a, 3, fuzzkeys::ServerKeyA(), Bytes{}, 5))
            .bytes());
  // Names session A but is sealed under B's key, so it opens to nothing and the target expects no
  // packet out.
  w.Put(t, "wrong_key", Records().Add(kA, 0, Data(a, 9, fuzzkeys::ServerKeyB(), Inner(60), 6)).bytes());
  // The pause of 12 steps is 3 s, longer than the 2 s of keepaliveAfter in the target's settings.
  w.Put(t, "keepalive_after_data",
        Records().Add(kA, 0, fromA).Add(kA, 12, Wire(protocol::NewKeepalivePacket(a))).bytes());
  w.Put(t, "unknown_session",
        Records()
            .Add(kStranger, 0, Wire(protocol::NewKeepalivePacket(77)))
            .Add(kStranger, 0, Data(77, 1, fuzzkeys::ServerKeyA(), Inner(60), 7))
            .Add(kStranger, 0, Wire(protocol::NewHandshakePacket(77, protocol::NewClientFinish()->Serialize())))
            .bytes());
  const Bytes client = Public(9);
  // The same derivation the target's Agree uses, so data sealed here opens under the session that
  // ClientHello(9) starts.
  const fuzzkeys::Key agreed = fuzzkeys::AgreedSecret(std::span<const uint8_t, 32>(client.data(), 32));
  // The session ID 1 is only a placeholder. The real ID is known once the server answers, so the
  // latest flag has the target write it over the header; the sealed payload stays as it is and
  // still opens.
  w.Put(t, "new_session",
        Records()
            .Add(kStranger, 0, ClientHello(9))
            .Add(kStranger, 0, Wire(protocol::NewHandshakePacket(1, protocol::NewClientFinish()->Serialize())), true)
            .Add(kStranger, 0, Data(1, 1, agreed, Inner(60, 9), 8), true)
            .Add(kAOtherPort, 1, Data(1, 2, agreed, Inner(60, 10), 9), true)
            .Add(kAOtherPort, 12, Data(1, 3, agreed, Inner(60, 11), 10), true)
            .bytes());
  // A new session from another port of A's address claims A's address
  // twice, 4 s apart; A's host answers the probes, so A keeps it.
  w.Put(t, "neighbour_claims",
        Records()
            .Add(kA, 0, fromA)
            .Add(kAOtherPort, 0, ClientHello(9))
            .Add(kAOtherPort, 0, Wire(protocol::NewHandshakePacket(1, protocol::NewClientFinish()->Serialize())), true)
            .Add(kAOtherPort, 16, Data(1, 1, agreed, Inner(60, 9), 11), true)
            .Add(kAOtherPort, 16, Data(1, 2, agreed, Inner(60, 10), 12), true)
            .bytes());
  // Repeats an identical hello after 1 s, then sends a finish to session A, which is already
  // established.
  w.Put(t, "hello_again_and_finish",
        Records()
            .Add(kStranger, 0, ClientHello(9))
            .Add(kStranger, 4, ClientHello(9))
            .Add(kA, 0, Wire(protocol::NewHandshakePacket(a, protocol::NewClientFinish()->Serialize())))
            .bytes());
  Records flood;
  // Eight hellos with different keys and no pause, four from each of two addresses. That exceeds
  // the target's limits of 3 hellos per address and second, 2 half-open sessions per address and 3
  // in total.
  for (uint8_t i = 0; i < 8; ++i) flood.Add(i % 2 == 0 ? kStranger : kB, 0, ClientHello(static_cast<uint8_t>(9 + i)));
  w.Put(t, "hello_flood", flood.bytes());
  w.Put(t, "hello_expires", Records().Add(kStranger, 0, ClientHello(9)).Add(kStranger, 63, ClientHello(10)).bytes());
  w.Put(t, "low_order_key", Records().Add(kStranger, 0, ClientHello(0)).bytes());
}

void NonceSeeds(Writer& w) {
  const std::string t = "fuzz_nonce_history";
  // Each record is three bytes, the code and then the value big-endian: op(repeats, 1, 2) appends
  // 01 00 02.
  auto op = [](Bytes& in, uint8_t code, uint16_t value) {
    in.push_back(code);
    in.resize(in.size() + 2);
    base::PutU16(in.data() + in.size() - 2, value);
  };
  Bytes repeats, full, recent;
  // 1 and 2 each come a second time, with other values in between.
  for (uint16_t v : {1, 2, 1, 3, 2}) op(repeats, 1, v);
  op(repeats, 0, 3);
  op(repeats, 0, 4);
  op(full, 1, 7);
  op(full, 2, 65535);
  op(full, 0, 7);  // still held: exactly kCapacity since
  op(full, 2, 1);
  op(full, 0, 7);  // forgotten now
  op(full, 1, 7);
  op(recent, 2, 300);
  // After 300 nonces, places 0 to 299 back exist; 299 is the oldest and 300 lies just past it.
  for (uint16_t back : {0, 5, 299, 300}) op(recent, 3, back);
  // Held at 512 nonces, grown to 1024 and held again: the last 512, then
  // the last 1024 exactly, the oldest going first (checked part way, as the
  // wrong order of going ends in the same set).
  Bytes held;
  op(held, 2, 300);
  op(held, 2 | 4, 2000);
  for (uint16_t back : {0, 511, 512}) op(held, 3, back);
  op(held, 2, 512);
  // Checks after 130 further nonces and again after 600 in total, so the first pass sees the
  // history with only part of the older ones gone.
  for (uint16_t filled : {130, 470}) {
    op(held, 2 | 4, filled);
    // Steps of 31 reach from 0 to 1023 (33 * 31), sampling the whole range without a record for
    // every place.
    for (uint16_t back = 0; back < 1024; back += 31) op(held, 3, back);
    op(held, 3, 1023);
  }
  w.Put(t, "held", held);
  w.Put(t, "repeats", repeats);
  w.Put(t, "full", full);
  w.Put(t, "recent", recent);
}

// Server addresses as key records carry them, and the ways they go wrong.
void HostPortSeeds(Writer& w) {
  const std::string t = "fuzz_host_port";
  // Near misses around a valid address: no host, no port, IPv6 without brackets, a port one above
  // 65535, a signed port and one with leading zeros.
  const std::string_view cases[] = {
      "198.18.0.1:51820", "vpn.example.com:443", "[::1]:51820", ":8443", "127.0.0.1", "::1:80", "h:65536", "h:+1",
      "[x]:0080"};
  int i = 0;
  for (std::string_view c : cases) w.Put(t, "address_" + std::to_string(i++), c);
}

// [mode | clock step << 2][request text] inputs for the account service
// target (see devaccount_request.cpp), from the accounts' and the HTTPS
// service's test cases.
void DevaccountSeeds(Writer& w) {
  const std::string t = "fuzz_devaccount_request";
  enum Mode : uint8_t { kLogin = 0, kKeys = 1, kLoginThenKeys = 2, kLogins = 3 };
  auto put = [&](const std::string& name, Mode mode, std::string_view text, uint8_t step = 0) {
    // The mode takes the two low bits and the clock step the six above. Mode 3 with step 19 gives
    // 3 | 76 = 79.
    w.Put(t, name, std::string(1, static_cast<char>(mode | step << 2)) + std::string(text));
  };
  const std::string good = R"({"username":"demo","password":"demo"})";
  const std::string alice = R"({"username":"alice","password":"p<&>ss:word"})";
  const std::string wrong = R"({"username":"demo","password":"wrong"})";
  const std::pair<std::string, std::string> logins[] = {
      {"good", good},
      {"alice", alice},
      {"wrong", wrong},
      {"extra", R"({"password":"demo","username":"demo","remember":true})"},
      {"escaped", R"({"username":"d\u0065mo","password":"demo"})"},
      {"case", R"({"username":"Demo","password":"demo"})"},
      {"empty_password", R"({"username":"demo","password":""})"},
      {"nobody", R"({"username":"nobody","password":"demo"})"},
      {"nul_password", R"({"username":"demo","password":"demo\u0000"})"},
      {"not_json", "not json"},
      {"empty", ""},
      {"array", R"([{"username":"demo","password":"demo"}])"},
      {"no_password", R"({"username":"demo"})"},
      {"no_username", R"({"password":"demo"})"},
      {"number_username", R"({"username":1,"password":"demo"})"},
      {"null_password", R"({"username":"demo","password":null})"},
      {"bad_utf8", "{\"username\":\"demo\",\"password\":\"\xff\"}"},
      {"trailing", good + "x"},
      {"comment", good + "// c"},
      {"string", R"("demo")"},
  };
  for (const auto& [name, body] : logins) put("login_" + name, kLogin, body);
  const std::string cookies[] = {
      "session_token=" + std::string(64, '0'),
      "session_token=\"bogus\"",
      " \tsession_token \t= \tx\t ",
      "theme=dark; session_token=abc; lang=en",
      "theme=dark\nsession_token=abc",
      "session_token; session_token=x",
      ";;;\n=x",
      "",
      "SESSION_TOKEN=x",
  };
  int i = 0;
  for (const std::string& c : cookies) put("keys_" + std::to_string(i++), kKeys, c);
  // '$' stands for the token the login hands out.
  const std::string_view framings[] = {
      "",
      "session_token=$",
      "session_token=\"$\"",
      " \tsession_token \t= \t$\t ",
      "theme=dark; session_token=$; lang=en",
      "theme=dark\nsession_token=$",
      "session_token=bogus; session_token=$",
      "session_token=\"$",
      "xsession_token=$",
      "session_token=$;",
      "session_token; session_token=$",
      "session_token=$$",
      "session_token=$\nsession_token=x",
      "SESSION_TOKEN=$",
      "session_token='$'",
  };
  i = 0;
  for (std::string_view f : framings) {
    // A NUL byte parts the login body from the cookie text. It is added as a char, since the
    // literal "\0" would append as an empty string.
    put("framing_" + std::to_string(i++), kLoginThenKeys, good + '\0' + std::string(f));
  }
  // Without a NUL there is only the login body and no cookie text of its own.
  put("framing_alice", kLoginThenKeys, alice);
  // The password is wrong, so this login yields no token to put in place of '$'.
  put("framing_refused", kLoginThenKeys, wrong + '\0' + "session_token=$");
  // One login per line, six in all: four for demo and two for alice, with the clock step at 0.
  put("logins_full", kLogins, good + '\n' + alice + '\n' + good + '\n' + alice + '\n' + good + '\n' + good);
  put("logins_expire", kLogins, good + '\n' + alice + '\n' + good + '\n' + good + '\n' + alice, 19);
  // Puts a wrong password, a line that is not JSON and an empty line between good logins, so
  // refused ones fall among those that succeed.
  put("logins_mixed", kLogins,
      good + '\n' + wrong + "\nnot json\n" + alice + '\n' + good + "\n\n" + good + '\n' + alice, 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  Writer w(argv[1]);
  // Each call writes only to its own target's folder, so their order doesn't matter.
  PacketSeeds(w);
  HandshakeSeeds(w);
  DecryptSeeds(w);
  OffloadSeeds(w);
  AccountSeeds(w);
  ServerSeeds(w);
  NonceSeeds(w);
  HostPortSeeds(w);
  DevaccountSeeds(w);
  return 0;
}
