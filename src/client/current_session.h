// The session the data path seals with: its ID, its cipher and the numbers
// of its packets change together when a re-handshake switches sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "crypto/manager.h"
#include "datapath/datapath.h"

namespace client {

struct Session {
  Session(uint32_t id, std::shared_ptr<const crypto::Cipher> cipher) : id(id), cipher(std::move(cipher)) {}
  const uint32_t id;
  const std::shared_ptr<const crypto::Cipher> cipher;
  datapath::Numbering numbering;
};

class CurrentSession {
 public:
  // Runs fn with the current session (nullptr before the first) held: a
  // Replace waits until fn has returned, so a batch sealed in fn never mixes
  // two sessions and none of it leaves under a session already replaced.
  template <typename Fn>
  void With(Fn&& fn) {
    std::shared_lock lock(mu_);
    fn(current_.get());
  }
  // The session at this moment, for the receive side, which opens by the ID
  // in each header.
  std::shared_ptr<Session> Get() const {
    std::shared_lock lock(mu_);
    return current_;
  }
  // Makes next current once every With in progress has returned.
  void Replace(std::shared_ptr<Session> next) {
    std::unique_lock lock(mu_);
    current_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mu_;  // guards current_
  std::shared_ptr<Session> current_;
};

}  // namespace client
