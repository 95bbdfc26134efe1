// Per-packet costs of the wire format and the session cipher.
//
// SealAndFrame is what both ends do for every packet they send: the IP packet
// already sits in a reused slot after room for header and nonce, it is
// sealed in place and the header is written in front (datapath). BareSeal is
// the same seal straight through one reused EVP context with a fixed nonce:
// the ceiling the data path can approach, since it adds only the nonce and
// the header.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "crypto/manager.h"
#include "datapath/datapath.h"
#include "protocol/packet.h"
#include "server/sessions.h"
#include "tun/offload.h"

namespace {

constexpr uint32_t kSession = 0x5E55107D;
const std::array<uint8_t, crypto::KeySize> kKey = [] {
  std::array<uint8_t, crypto::KeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 31 + 7);
  return key;
}();

std::vector<uint8_t> Plaintext(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

crypto::Manager& Keys() {
  static crypto::Manager* keys = [] {
    auto* m = new crypto::Manager;
    if (!m->SetSessionKey(kSession, kKey)) std::abort();
    return m;
  }();
  return *keys;
}

void SizeArgs(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(512)->Arg(1420); }

void ParsePacket(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto wire = protocol::NewDataPacket(kSession, Plaintext(n + crypto::SealOverhead)).Serialize();
  if (!wire) std::abort();
  for (auto _ : state) {
    auto packet = protocol::ParsePacket(*wire);
    benchmark::DoNotOptimize(packet);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire->size()));
}
BENCHMARK(ParsePacket)->Apply(SizeArgs);

void Serialize(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  protocol::Packet packet = protocol::NewDataPacket(kSession, Plaintext(n + crypto::SealOverhead));
  for (auto _ : state) {
    auto wire = packet.Serialize();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n + crypto::SealOverhead + protocol::HeaderSize));
}
BENCHMARK(Serialize)->Apply(SizeArgs);

void Encrypt(benchmark::State& state) {
  const auto plain = Plaintext(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = Keys().Encrypt(plain, kSession);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Encrypt)->Apply(SizeArgs);

void Decrypt(benchmark::State& state) {
  auto sealed = Keys().Encrypt(Plaintext(static_cast<size_t>(state.range(0))), kSession);
  if (!sealed) std::abort();
  for (auto _ : state) {
    auto plain = Keys().Decrypt(*sealed, kSession);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Decrypt)->Apply(SizeArgs);

// The data path: seal in place and frame, in a reused slot (what both ends
// do for every packet they send).
void SealAndFrame(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto plain = Plaintext(n);
  crypto::Cipher cipher(kKey);
  datapath::Numbering numbering;
  datapath::SendSlots slots(1, 2048);
  for (auto _ : state) {
    slots.Clear();
    std::copy(plain.begin(), plain.end(), slots.Room().begin());
    slots.Add(n);
    auto sealed = slots.Seal(0, cipher, kSession, numbering);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(SealAndFrame)->Apply(SizeArgs);

// One batch end to end: 64 packets copied in as a device read would, sealed
// and framed, then each datagram parsed and opened in place as the other end
// does. Bytes are the IP packets' once.
void BatchEndToEnd(benchmark::State& state) {
  constexpr size_t kPackets = 64;
  const size_t n = static_cast<size_t>(state.range(0));
  const auto plain = Plaintext(n);
  crypto::Cipher cipher(kKey);
  datapath::Numbering numbering;
  datapath::SendSlots slots(kPackets, 2048);
  std::vector<std::vector<uint8_t>> wire(kPackets, std::vector<uint8_t>(2048 + 64));
  for (auto _ : state) {
    slots.Clear();
    while (!slots.full()) {
      std::copy(plain.begin(), plain.end(), slots.Room().begin());
      slots.Add(n);
    }
    for (size_t i = 0; i < kPackets; ++i) {
      auto sealed = slots.Seal(i, cipher, kSession, numbering);
      if (!sealed) state.SkipWithError("seal failed");
      std::copy(sealed->begin(), sealed->end(), wire[i].begin());  // the socket's copy
      std::span<uint8_t> datagram(wire[i].data(), sealed->size());
      auto view = protocol::ParseView(datagram);
      if (!view) state.SkipWithError("parse failed");
      auto inner = datapath::OpenInPlace(&cipher, datagram.subspan(protocol::HeaderSize, view->Payload.size()));
      if (!inner) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(inner->data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPackets * n));
}
BENCHMARK(BatchEndToEnd)->Arg(64)->Arg(1420);

// The ceiling: the cipher alone, one context keyed once, a fixed nonce given
// per packet, no store.
void BareSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buffer(2048);
  const auto plain = Plaintext(n);
  std::copy(plain.begin(), plain.end(), buffer.begin());
  const std::array<uint8_t, crypto::NonceSize> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, kKey.data(), nullptr) != 1) std::abort();
  for (auto _ : state) {
    int len = 0, tail = 0;
    bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, buffer.data(), &len, buffer.data(), static_cast<int>(n)) == 1 &&
              EVP_EncryptFinal_ex(ctx, buffer.data() + len, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::TagSize, buffer.data() + n) == 1;
    if (!ok) state.SkipWithError("EVP seal failed");
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BareSeal)->Apply(SizeArgs);

// Per-packet cipher set-up: one seal (or open) of a small packet, where what
// is done per packet besides the cipher itself is most of the figure; at 1420
// bytes the cipher dominates. rekey:0 is a session's Cipher (contexts keyed
// once, a nonce per packet); rekey:1 is the same work on one context given
// the key and the nonce for every packet, as the data path did before.
void PerPacketCipherSetUp(benchmark::State& state) {
  const bool rekey = state.range(0) == 1;
  const bool open = state.range(1) == 1;
  const size_t n = static_cast<size_t>(state.range(2));
  crypto::Cipher cipher(kKey);
  const std::array<uint8_t, crypto::NonceSize> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto plain = Plaintext(n);
  std::vector<uint8_t> sealed(n + crypto::TagSize), out(n + crypto::TagSize);
  if (!cipher.Seal(nonce, plain, sealed.data())) std::abort();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, open ? 0 : 1) != 1) std::abort();
  auto rekeyed = [&] {
    int len = 0, tail = 0;
    if (!open) {
      return EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce.data()) == 1 &&
             EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(n)) == 1 &&
             EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::TagSize, out.data() + n) == 1;
    }
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce.data()) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, crypto::TagSize, sealed.data() + n) == 1 &&
           EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  };
  for (auto _ : state) {
    bool ok = rekey
                  ? rekeyed()
                  : (open ? cipher.Open(nonce, sealed, out.data()) : cipher.Seal(nonce, plain, out.data())).has_value();
    if (!ok) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(PerPacketCipherSetUp)->ArgNames({"rekey", "open", "bytes"})->ArgsProduct({{0, 1}, {0, 1}, {16, 1420}});

// The Internet checksum over an odd-aligned buffer: an IPv6 header's worth,
// a full-size packet, and a super-packet.
void Checksum(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto data = Plaintext(n + 1);
  const std::span<const uint8_t> odd(data.data() + 1, n);
  for (auto _ : state) benchmark::DoNotOptimize(tun::ChecksumFold(tun::ChecksumAdd(odd)));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(Checksum)->Arg(40)->Arg(1420)->Arg(65535);

// A 64 000-byte TCP/IPv4 super-packet with timestamps, as the kernel hands
// over under bulk traffic: 47 segments of 1368 bytes (the last shorter).
std::vector<uint8_t> SuperPacket() {
  constexpr size_t kHeaders = 20 + 32;
  std::vector<uint8_t> p = Plaintext(kHeaders + 64000);
  const uint8_t ip[20] = {0x45, 0, 0xfa, 0x34, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1};
  std::copy(std::begin(ip), std::end(ip), p.begin());
  p[20 + 12] = 0x80;  // 32-byte TCP header
  p[20 + 13] = 0x18;  // ACK, PSH
  return p;
}

tun::VirtioHeader SuperHeader() {
  return tun::VirtioHeader{tun::kVirtioNeedsChecksum, tun::kGsoTcpV4, 52, 1368, 20, 16};
}

// Splitting a super-packet read from the TUN device: per resulting packet,
// the header copy, the payload copy and both checksums.
void SegmentTcp(benchmark::State& state) {
  const auto super = SuperPacket();
  std::vector<uint8_t> out(2048);
  size_t packets = 0;
  for (auto _ : state) {
    auto s = tun::Segmenter::Make(SuperHeader(), super);
    if (!s) state.SkipWithError("segmenter refused");
    for (size_t i = 0; i < s->Count(); ++i) benchmark::DoNotOptimize(s->Write(i, out));
    packets += s->Count();
    benchmark::ClobberMemory();
  }
  state.counters["per_packet"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SegmentTcp);

// Planning the device writes of a batch of 47 segments of one flow: one
// super-packet header built, every segment checked for joining.
void CoalesceTcp(benchmark::State& state) {
  const auto super = SuperPacket();
  auto s = tun::Segmenter::Make(SuperHeader(), super);
  if (!s) std::abort();
  std::vector<std::vector<uint8_t>> segments;
  for (size_t i = 0; i < s->Count(); ++i) {
    segments.emplace_back(s->Size(i));
    s->Write(i, segments.back());
  }
  std::vector<std::span<const uint8_t>> views(segments.begin(), segments.end());
  tun::Coalescer coalescer;
  size_t packets = 0;
  for (auto _ : state) {
    auto writes = coalescer.Plan(views);
    if (writes.size() != 1) state.SkipWithError("not coalesced");
    benchmark::DoNotOptimize(writes.data());
    packets += views.size();
  }
  state.counters["per_packet"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(CoalesceTcp);

// The server's receive path for one data packet of an established session
// that has carried traffic for a while: parse, replay check, open in place,
// routing bookkeeping. Each datagram is copied back first (it is opened in
// place); the copy is part of the figure. A datagram opens only once, so a
// batch of distinct ones is cycled; when it runs out the session starts
// afresh and, off the clock, first takes 65,536 small packets (a long-lived
// session's replay record is full, and it is measured that way).
void ServerReceive(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  constexpr size_t kWarmUp = 65536;
  const size_t batch = n <= 64 ? 65536 : 8192;
  auto seal = [](size_t size, uint32_t sequence) {
    auto inner = Plaintext(size);
    inner[0] = 0x45;  // IPv4, source 10.9.0.2
    inner[12] = 10, inner[13] = 9, inner[14] = 0, inner[15] = 2;
    auto sealed = Keys().Encrypt(inner, kSession);
    if (!sealed) std::abort();
    auto packet = protocol::NewDataPacket(kSession, *sealed);
    packet.Sequence = sequence;
    return *packet.Serialize();
  };
  std::vector<std::vector<uint8_t>> warmUp, datagrams;
  for (size_t i = 0; i < kWarmUp; ++i) warmUp.push_back(seal(40, static_cast<uint32_t>(i + 1)));
  for (size_t i = 0; i < batch; ++i) datagrams.push_back(seal(n, static_cast<uint32_t>(kWarmUp + i + 1)));
  server::SessionTable table({}, [](auto, const auto&) -> base::Status { return {}; });
  const auto endpoint = base::UdpAddr::V4(0xC6120002, 51000);
  auto now = server::Clock::now();
  std::vector<uint8_t> buffer(2048);
  auto receive = [&](const std::vector<uint8_t>& d) {
    std::copy(d.begin(), d.end(), buffer.begin());
    return table.Receive(std::span(buffer.data(), d.size()), endpoint, now);
  };
  auto restart = [&] {
    table.Clear("bench");
    if (!table.AddEstablished(kSession, kKey, endpoint, now)) std::abort();
    for (const auto& d : warmUp) (void)receive(d);
  };
  restart();
  size_t i = 0;
  for (auto _ : state) {
    if (i == batch) {
      state.PauseTiming();
      restart();
      i = 0;
      state.ResumeTiming();
    }
    auto opened = receive(datagrams[i++]);
    if (!opened) state.SkipWithError("not delivered");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(ServerReceive)->Apply(SizeArgs);

#if __has_include("server/nonce_history.h")
// A session's replay check at steady state: the record full, each packet
// looked up, then recorded in place of the oldest.
void NonceRecordFull(benchmark::State& state) {
  server::NonceHistory history;
  std::vector<std::array<uint8_t, 12>> nonces(1 << 20);
  for (size_t i = 0; i < nonces.size(); ++i) {
    for (size_t b = 0; b < 12; ++b) nonces[i][b] = static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ULL) >> (b * 5));
    nonces[i][0] = static_cast<uint8_t>(i), nonces[i][1] = static_cast<uint8_t>(i >> 8);
    nonces[i][2] = static_cast<uint8_t>(i >> 16);
  }
  size_t i = 0;
  for (; i < server::NonceHistory::kCapacity; ++i) (void)history.Insert(nonces[i]);
  for (auto _ : state) {
    const auto& n = nonces[i++ % nonces.size()];
    if (history.Contains(n)) state.SkipWithError("seen");
    benchmark::DoNotOptimize(history.Insert(n));
  }
}
BENCHMARK(NonceRecordFull);
#endif

#if __has_include("server/handshake_budget.h")
// The handshake budget's answer for one ClientHello once 65,536 addresses
// are tracked: each call a new address, so the oldest is forgotten.
void HelloBudgetFull(benchmark::State& state) {
  server::HandshakeBudget budget({.perSecond = size_t{1} << 40});
  const auto now = server::Clock::now();
  uint32_t next = 0x64400000;  // 100.64.0.0
  for (; next < 0x64400000 + 65536; ++next) (void)budget.Admit(base::UdpAddr::V4(next, 1), now);
  for (auto _ : state) benchmark::DoNotOptimize(budget.Admit(base::UdpAddr::V4(next++, 1), now));
  if (budget.TrackedAddresses() != 65536) state.SkipWithError("tracker grew");
}
BENCHMARK(HelloBudgetFull);
#endif

// One ClientHello's key work on the server: a key pair and the agreement.
void KeyAgreement(benchmark::State& state) {
  std::array<uint8_t, 32> client{};
  client[0] = 9;  // the base point: a valid public key
  for (auto _ : state) {
    auto agreed = server::X25519Agreement(client);
    if (!agreed) state.SkipWithError("agreement failed");
    benchmark::DoNotOptimize(agreed);
  }
}
BENCHMARK(KeyAgreement);

}  // namespace

// What one per-packet log line costs the pump that writes it: the format and
// the hand-over to the writer thread (which writes in batches elsewhere).
// scripts/bench sends standard error to /dev/null for this.
void PacketLogLine(benchmark::State& state) {
  size_t n = 1420;
  for (auto _ : state) {
    base::Logf("📤 Read {} bytes from TUN", n);
    benchmark::ClobberMemory();
  }
  base::FlushLog();
}
BENCHMARK(PacketLogLine)->Threads(1)->Threads(2);

namespace {

std::vector<int> Tasks() {
  std::vector<int> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
    }
    closedir(dir);
  }
  return tids;
}

// Times a thread went to sleep: each one is a wake-up later.
long VoluntarySwitches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + 24);
  }
  return 0;
}

// The log writer's thread: once a line has started it, the only thread
// besides the one running the benchmark.
int LogWriterTid() {
  base::Log("bench: log writer");
  base::FlushLog();
  auto tids = Tasks();
  std::erase(tids, static_cast<int>(gettid()));
  return tids.size() == 1 ? tids[0] : -1;
}

}  // namespace

// A pump's batch of packets, each logging a line, under one LogBatch: what
// the batch costs the pump, and how often the writer wakes for it. Between
// batches the writer is given time to fall idle, as between bursts.
// A stream of batches, 0.5 ms apart as under steady traffic: how often the
// writer is woken per batch, and what a line costs its caller.
void LogBatchOfLines(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const int writer = LogWriterTid();
  if (writer < 0) state.SkipWithError("no log writer thread found");
  base::FlushLog();
  // Every time the writer went to sleep, something had to wake it again.
  const long before = VoluntarySwitches(writer);
  for (auto _ : state) {
    {
      base::LogBatch batch;
      for (int i = 0; i < lines; ++i) base::Logf("📤 Read {} bytes from TUN", 1420 + i);
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    state.ResumeTiming();
  }
  const long wakeUps = VoluntarySwitches(writer) - before;
  base::FlushLog();
  state.counters["writer_wakeups_per_batch"] =
      static_cast<double>(wakeUps) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations() * lines),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(LogBatchOfLines)->Arg(64)->Iterations(2000);

BENCHMARK_MAIN();
