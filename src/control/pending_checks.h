// The polkit checks the service waits on, counted per caller, so that no
// caller can starve another. Every control call costs the service one
// outstanding call to polkit until it answers, and the bus lets a
// connection have only so many (max_replies_per_connection, 128 on a stock
// system bus); beyond that every call the service makes fails, root's
// included. polkit may keep a check open as long as an authentication agent
// the caller registered itself does not answer, so a caller can hold them.
//
// A call is first tied to its bus name (a ticket), then, once the bus has
// said whose the name is, to its uid; each step may be refused with Busy.
// A caller that leaves the bus frees its share at once; its checks still
// count in all until polkit answers (it is asked to cancel them).
//
// Plain data, no bus: the adaptor keeps one on its thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace control {

struct CheckLimits {
  int perName = 2;  // tickets of one bus name, from its call to polkit's answer
  int perUser = 4;  // checks of one uid's callers still on the bus
  // Checks of one uid, those of callers that left included: a uid that
  // comes and goes cannot take the whole share of the others.
  int perUserInAll = 16;
  // Checks of everyone, well under the bus's 128 pending replies: the
  // service keeps the rest for its own calls.
  int inAll = 64;
  int keptForRoot = 16;  // of inAll, only root's (uid 0) may use these
};

class PendingChecks {
 public:
  using Ticket = uint64_t;

  explicit PendingChecks(CheckLimits limits = {}) : limits_(limits) {}

  // A call from `name`: its ticket, or Busy when the name has its share.
  [[nodiscard]] base::Result<Ticket> Open(const std::string& name);
  // The bus said the ticket's caller is `uid`: Busy (the ticket closed)
  // when that uid or everyone has their share; otherwise polkit may be
  // asked. Fails too for a ticket whose caller has left.
  [[nodiscard]] base::Status Check(Ticket ticket, uid_t uid);
  // polkit answered (or could not be asked): true when the caller is still
  // there to be answered.
  bool Answered(Ticket ticket);
  // The ticket ends before polkit was asked (the uid could not be learnt):
  // true when its caller is still there to be answered.
  bool Close(Ticket ticket);
  // Whether polkit has the ticket's question and its caller is there.
  bool Asked(Ticket ticket) const;
  // `name` left the bus: its tickets end now. Returns those whose checks
  // polkit still has, to be cancelled; their answers are not wanted.
  std::vector<Ticket> Leave(const std::string& name);

  // Tickets of `name` still open (the adaptor watches a name while it has
  // any).
  int OfName(const std::string& name) const;
  int Checks() const { return checks_; }

 private:
  struct Entry {
    std::string name;
    bool checking = false;  // polkit was asked
    bool left = false;      // the caller left the bus
    uid_t uid = 0;
  };
  void Release(Entry& entry);  // frees the name's and the user's share

  CheckLimits limits_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> tickets_;
  std::map<std::string, int> byName_;  // open tickets of each caller on the bus
  std::map<uid_t, int> byUser_;        // checks of each uid's callers on the bus
  std::map<uid_t, int> byUserInAll_;   // checks of each uid, left callers' included
  int checks_ = 0;                     // checks polkit has
};

}  // namespace control
