// Shared by the account tests: a throw-away CA made with scripts/dev-ca, and a
// TLS server on 127.0.0.1 whose answers each test writes itself.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "account/account.h"
#include "base/command.h"

namespace account::testing_support {

struct Certs {
  std::string dir;
  std::string caFile;    // trusted by the tests' settings
  std::string certFile;  // server certificate for 127.0.0.1, from caFile's CA
  std::string keyFile;
  std::string otherCaFile;  // an unrelated CA
};

// Generated once per test program; removed when it exits.
inline const Certs& TestCerts() {
  struct Holder {
    Certs certs;
    Holder() {
      char tmpl[] = "/tmp/kivro-account-test-XXXXXX";
      const char* dir = mkdtemp(tmpl);
      if (dir == nullptr) return;
      certs.dir = dir;
      for (auto [sub, host] : {std::pair{"main", "127.0.0.1"}, std::pair{"other", "127.0.0.1"}}) {
        auto r = base::RunCommand({KIVRO_DEV_CA, certs.dir + "/" + sub, host}, base::Output::Capture);
        if (!r.status) ADD_FAILURE() << "scripts/dev-ca failed: " << r.status.error().message() << "\n" << r.output;
      }
      certs.caFile = certs.dir + "/main/ca.pem";
      certs.certFile = certs.dir + "/main/server.pem";
      certs.keyFile = certs.dir + "/main/server.key";
      certs.otherCaFile = certs.dir + "/other/ca.pem";
    }
    ~Holder() {
      std::error_code ec;
      if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
    }
  };
  static Holder holder;
  return holder.certs;
}

// Short limits keep failing cases quick; the trusted CA is the test CA.
inline Settings TestSettings(int port) {
  Settings s;
  s.baseUrl = "https://127.0.0.1:" + std::to_string(port);
  s.caFile = TestCerts().caFile;
  s.connectTimeoutMs = 5'000;
  s.requestTimeoutMs = 10'000;
  return s;
}

class TlsServer {
 public:
  TlsServer() : server_(TestCerts().certFile.c_str(), TestCerts().keyFile.c_str()) {
    server_.set_keep_alive_timeout(1);
  }
  ~TlsServer() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  httplib::SSLServer& server() { return server_; }

  // Call after the handlers are registered.
  void Start() {
    ASSERT_TRUE(server_.is_valid());
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(server_.is_running());
  }

  int port() const { return port_; }
  Settings settings() const { return TestSettings(port_); }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace account::testing_support
