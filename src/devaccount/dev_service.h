// A stand-in account service for development, demos and tests: HTTPS, the
// two endpoints the client uses, users from its options (the program reads
// them from its flags: apps/kivrovpn-dev-account/flags.h), tokens in memory.
//
//   POST /api/login     {"username","password"} -> {"token","username"} | 401
//   GET  /api/vpn/keys  cookie session_token     -> the key record      | 401
//
// The users, sessions and answers are Accounts' (accounts.h); this adds the
// HTTPS listener and its guard against slow connections.
//
// Threads: cpp-httplib's listener thread (owned here) and its worker pool;
// handlers share only the Accounts.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "devaccount/accounts.h"

namespace devaccount {

struct Options : AccountOptions {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8443;  // 0: any free port (see Service::port)
  std::string certFile;   // PEM server certificate (chain)
  std::string keyFile;    // PEM private key
  // A connection sends its request line and headers within headerTimeout
  // (counted from its start or from the previous answer), then its body
  // within bodyTimeout, or it is cut.
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds bodyTimeout{10000};
  // Connections served at once; one more cuts the one that has waited
  // longest for its request.
  size_t maxWorkers = 32;
};

class Service {
 public:
  // Loads the certificate, binds the address and starts serving.
  [[nodiscard]] static base::Result<std::unique_ptr<Service>> Start(Options options);
  // Stops accepting, finishes running requests and joins the listener.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const;
  // "https://host:port", the base address a client uses.
  std::string baseUrl() const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devaccount
