/*
 * Checks, with no bus in play, how a control call is admitted or refused: what a polkit answer
 * turns into, which D-Bus error name each kind of error gets, and how many authorization checks
 * may wait at once. A ticket is opened with the caller's bus name, passes Check once the uid is
 * known, and ends with Answered, while Leave can cut in at any point between. Refusals from the
 * counting go through ErrorName as well, so both parts must agree on the Busy kind. Messages are
 * compared whole, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "control/bus.h"
#include "control/pending_checks.h"

namespace control {
namespace {

// Who may control the tunnel, from polkit's answer: only a yes passes; no
// answer at all is no.
TEST(Verdict, OnlyAnAuthorizedCallerPasses) {
  struct Case {
    std::string name;
    // Holds either polkit's answer or the error of a query that failed, so a row can play a
    // missing authority without any bus.
    base::Result<PolkitAnswer> answer;
    std::string refusal;  // "" when the call passes
  };
  // A flat refusal and one that would need a password both have authorized false; the challenge
  // flag alone picks the text. The last row expects the query's own error in parentheses.
  const Case cases[] = {
      {"authorized", PolkitAnswer{.authorized = true, .challenge = false}, ""},
      {"refused", PolkitAnswer{.authorized = false, .challenge = false},
       "not authorized to control the tunnel: polkit refused the action net.kivrovpn.Tarsel.control for this user"},
      {"would ask for a password", PolkitAnswer{.authorized = false, .challenge = true},
       "not authorized to control the tunnel: authentication is required and could not be asked for"},
      {"no authority", base::Fail("org.freedesktop.DBus.Error.ServiceUnknown: no polkit"),
       "not authorized to control the tunnel: the authorization could not be checked "
       "(org.freedesktop.DBus.Error.ServiceUnknown: no polkit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = Verdict(c.answer);
    // An empty refusal marks a row that must pass, and the loop moves on because there is no error
    // to read.
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict);
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), c.refusal);
    // The name is the same for each refusal, even when polkit gave no answer, so a client tells
    // the cases apart by the message only.
    EXPECT_EQ(ErrorName(verdict.error()), "net.kivrovpn.Tarsel1.Error.NotAuthorized");
  }
}

TEST(ErrorName, EachKindHasItsName) {
  EXPECT_EQ(ErrorName(base::Error("x", base::ErrorKind::Invalid)), "net.kivrovpn.Tarsel1.Error.InvalidArgument");
  EXPECT_EQ(ErrorName(base::Error("x", base::ErrorKind::Busy)), "net.kivrovpn.Tarsel1.Error.Busy");
  EXPECT_EQ(ErrorName(base::Error("x", base::ErrorKind::Denied)), "net.kivrovpn.Tarsel1.Error.NotAuthorized");
  // An error made without a kind gets the general name Failed.
  EXPECT_EQ(ErrorName(base::Error("dial: refused")), "net.kivrovpn.Tarsel1.Error.Failed");
  // Wrapping must keep the inner kind, or adding context would turn InvalidArgument into Failed.
  EXPECT_EQ(ErrorName(base::Wrap("connect", base::Error("bad", base::ErrorKind::Invalid))),
            "net.kivrovpn.Tarsel1.Error.InvalidArgument");
}

// The shares of pending checks, step by step: each row opens a ticket for a
// caller (or acts on the tickets opened before) and says whether Busy
// came back.
TEST(PendingChecks, NoCallerTakesAnothersShare) {
  // Of the 10 checks in all, 3 are kept for root, which leaves 7 for everyone else. The last row
  // fills those with 2 + 2 + 2 + 1, then lets root in three times until 10 is reached.
  const CheckLimits limits{.perName = 2, .perUser = 4, .perUserInAll = 6, .inAll = 10, .keptForRoot = 3};
  struct Step {
    std::string what;  // "ask NAME UID", "answer N", "leave NAME"
    // Read for "ask" steps only; the other verbs have fixed expectations.
    bool busy = false;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Leaving gives back the name's and the user's open shares, but the checks still count towards
  // perUserInAll until answered. In the row of the user that comes and goes, three names with two
  // asks each make 6, so the next ask is Busy although only two are open.
  const Case cases[] = {
      {"two per name, the third at once Busy",
       {{"ask :1.1 1000"}, {"ask :1.1 1000"}, {"ask :1.1 1000", true}, {"ask :1.2 1000"}}},
      {"four per user, whatever the names",
       {{"ask :1.1 1000"},
        {"ask :1.2 1000"},
        {"ask :1.3 1000"},
        {"ask :1.4 1000"},
        {"ask :1.5 1000", true},
        {"ask :1.6 1001"}}},
      {"an answer frees the share", {{"ask :1.1 1000"}, {"ask :1.1 1000"}, {"answer 0"}, {"ask :1.1 1000"}}},
      {"a caller that leaves frees its name's and its user's share",
       {{"ask :1.1 1000"},
        {"ask :1.1 1000"},
        {"ask :1.2 1000"},
        {"ask :1.2 1000"},
        {"ask :1.3 1000", true},
        {"leave :1.1"},
        {"ask :1.3 1000"},
        {"ask :1.3 1000"}}},
      {"a user that comes and goes is held to its share of all",
       {{"ask :1.1 1000"},
        {"ask :1.1 1000"},
        {"leave :1.1"},
        {"ask :1.2 1000"},
        {"ask :1.2 1000"},
        {"leave :1.2"},
        {"ask :1.3 1000"},
        {"ask :1.3 1000"},
        {"ask :1.4 1000", true},
        {"ask :1.5 1001"}}},
      {"root keeps its share of all",
       {{"ask :1.1 1"},
        {"ask :1.1 1"},
        {"ask :1.2 2"},
        {"ask :1.2 2"},
        {"ask :1.3 3"},
        {"ask :1.3 3"},
        {"ask :1.4 4"},
        {"ask :1.5 4", true},
        {"ask :1.6 5", true},
        {"ask :1.8 0"},
        {"ask :1.8 0"},
        {"ask :1.9 0"},
        {"ask :1.10 0", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingChecks checks(limits);
    std::vector<PendingChecks::Ticket> tickets;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      std::istringstream words(step.what);
      std::string verb, name;
      words >> verb;
      if (verb == "ask") {
        uid_t uid = 0;
        words >> name >> uid;
        auto ticket = checks.Open(name);
        // Check runs only on a ticket that Open granted. An error from Open is carried over into
        // the status, so the row need not say which of the two refused.
        base::Status admitted = ticket ? checks.Check(*ticket, uid) : base::Status(std::unexpected(ticket.error()));
        EXPECT_EQ(!admitted, step.busy);
        if (!admitted) {
          EXPECT_TRUE(admitted.error().Is(base::ErrorKind::Busy));
          EXPECT_EQ(ErrorName(admitted.error()), "net.kivrovpn.Tarsel1.Error.Busy");
          EXPECT_EQ(admitted.error().message(), "too many control calls are waiting for authorization; try again");
        } else {
          EXPECT_TRUE(checks.Asked(*ticket));
          tickets.push_back(*ticket);
        }
      } else if (verb == "answer") {
        // The index counts admitted asks only, since a Busy one adds no ticket to the list.
        size_t index = 0;
        words >> index;
        EXPECT_TRUE(checks.Answered(tickets.at(index)));
      } else {
        words >> name;
        for (auto ticket : checks.Leave(name)) EXPECT_FALSE(checks.Asked(ticket));
        EXPECT_EQ(checks.OfName(name), 0);
      }
    }
  }
}

// A caller that left is not answered, its check counts until polkit
// answers it, and a ticket whose uid arrives after it left goes nowhere.
TEST(PendingChecks, ALeftCallerIsNotAnswered) {
  PendingChecks checks;
  auto asked = checks.Open(":1.1");
  auto looking = checks.Open(":1.1");
  // From here one ticket has its uid checked and the other still waits for its uid, so that Leave
  // meets both stages.
  ASSERT_TRUE(asked && looking);
  ASSERT_TRUE(checks.Check(*asked, 1000));
  // Only the ticket that passed Check comes back; the other has no check under way.
  EXPECT_EQ(checks.Leave(":1.1"), std::vector<PendingChecks::Ticket>{*asked});
  EXPECT_EQ(checks.OfName(":1.1"), 0);
  EXPECT_EQ(checks.Checks(), 1);
  auto late = checks.Check(*looking, 1000);
  ASSERT_FALSE(late);
  // Must not be Busy, which would tell a caller that is gone to try again.
  EXPECT_FALSE(late.error().Is(base::ErrorKind::Busy));
  // False means there is nobody to reply to, yet the call still releases the check, as the count
  // of 0 below shows.
  EXPECT_FALSE(checks.Answered(*asked));
  EXPECT_EQ(checks.Checks(), 0);
}

}  // namespace
}  // namespace control
