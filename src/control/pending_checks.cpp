/*
 * Admits control calls in two steps and keeps the tallies in line with one ticket table. Open
 * counts a ticket against its bus name, Check then counts it against its uid and against everyone,
 * and Answered, Close or Leave give shares back. The name's share and the per-user share end when
 * the caller leaves or the ticket ends, whichever comes first; the in-all counts end only in
 * Answered. Nothing here locks, so calls must not overlap.
 */
#include "control/pending_checks.h"

namespace control {
namespace {

// One fixed text: the refusal names no figure a caller could tune against.
base::Error Busy() {
  return base::Error("too many control calls are waiting for authorization; try again", base::ErrorKind::Busy);
}

void Decrement(auto& counts, const auto& key) {
  auto it = counts.find(key);
  // Erasing at zero keeps the maps down to names and uids that hold something now.
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

int Count(const auto& counts, const auto& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

base::Result<PendingChecks::Ticket> PendingChecks::Open(const std::string& name) {
  if (Count(byName_, name) >= limits_.perName) return std::unexpected(Busy());
  const Ticket ticket = next_++;
  tickets_.emplace(ticket, Entry{.name = name});
  ++byName_[name];
  return ticket;
}

base::Status PendingChecks::Check(Ticket ticket, uid_t uid) {
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || it->second.left) return base::Fail("the caller left the bus");
  Entry& entry = it->second;
  // With the default limits, other users are refused once 64 - 16 = 48 checks are out, while root
  // goes on to 64 and has no per-user limit.
  const bool busy = uid == 0
                        ? checks_ >= limits_.inAll
                        : Count(byUser_, uid) >= limits_.perUser || Count(byUserInAll_, uid) >= limits_.perUserInAll ||
                              checks_ >= limits_.inAll - limits_.keptForRoot;
  // Close erases the entry, so neither it nor entry may be used after that call.
  if (busy) {
    (void)Close(ticket);
    return std::unexpected(Busy());
  }
  entry.checking = true;
  entry.uid = uid;
  ++byUser_[uid];
  ++byUserInAll_[uid];
  ++checks_;
  return {};
}

void PendingChecks::Release(Entry& entry) {
  Decrement(byName_, entry.name);
  // byUserInAll_ and checks_ stay as they are: polkit may still hold the check.
  if (entry.checking) Decrement(byUser_, entry.uid);
}

bool PendingChecks::Answered(Ticket ticket) {
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  Entry& entry = it->second;
  const bool wanted = !entry.left;
  if (entry.checking) {
    Decrement(byUserInAll_, entry.uid);
    --checks_;
  }
  // Leave already released a departed caller's shares; releasing twice would take a count
  // belonging to another ticket.
  if (!entry.left) Release(entry);
  tickets_.erase(it);
  return wanted;
}

bool PendingChecks::Close(Ticket ticket) {
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  const bool there = !it->second.left;
  if (there) Release(it->second);
  tickets_.erase(it);
  return there;
}

bool PendingChecks::Asked(Ticket ticket) const {
  auto it = tickets_.find(ticket);
  return it != tickets_.end() && it->second.checking && !it->second.left;
}

std::vector<PendingChecks::Ticket> PendingChecks::Leave(const std::string& name) {
  std::vector<Ticket> asked;
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    Entry& entry = it->second;
    if (entry.name != name || entry.left) {
      ++it;
      continue;
    }
    Release(entry);
    if (!entry.checking) {
      // Not asked yet: the uid's answer finds no ticket.
      it = tickets_.erase(it);
      continue;
    }
    // The entry stays so that Answered can still find its uid and lower the in-all counts.
    entry.left = true;
    asked.push_back(it->first);
    ++it;
  }
  return asked;
}

int PendingChecks::OfName(const std::string& name) const { return Count(byName_, name); }

}  // namespace control
