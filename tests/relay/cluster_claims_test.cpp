// Claims shared by relay nodes: bucket keys, entry values, the claim
// decision, two nodes racing for one name through a store with conditional
// writes, the watched view and the refresh schedule.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "relay/cluster_claims.hpp"
#include "relay/tokens.hpp"

namespace burrow::relay::claims {
namespace {

using Kind = ClaimName::Kind;

// Sub and Dom build a ClaimName of each kind from its text, so the cases below read as plain
// names.
ClaimName Sub(const std::string& n) { return {Kind::Subdomain, n}; }
ClaimName Dom(const std::string& n) { return {Kind::Domain, n}; }

// The record holds TokenDigest of the token, never the token itself, so records with the same
// token compare equal by digest; the time defaults to one fixed value.
ClaimRecord Rec(const std::string& node, const std::string& token,
                std::optional<std::uint64_t> tunnel = std::nullopt, std::int64_t at = 1714564800000) {
  return {node, TokenDigest(token), tunnel, at};
}

// Each valid name maps to "sub." or "dom." followed by the name unchanged, and ParseClaimKey gives
// back an equal ClaimName.
TEST(ClaimKeyTest, NamesRoundTripThroughKeys) {
  struct Case {
    ClaimName name;
    std::string key;
  };
  const Case cases[] = {
      {Sub("app"), "sub.app"},
      {Sub("a-1"), "sub.a-1"},
      {Sub("www"), "sub.www"},  // reserved names are refused at REGISTER, not here
      {Dom("app.example.com"), "dom.app.example.com"},
      {Dom("x.io"), "dom.x.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = ClaimKey(c.name);
    // ASSERT rather than EXPECT so a missing key stops the case before it is dereferenced.
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, c.key);
    auto back = ParseClaimKey(*key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.name);
  }
}

// Names ClaimKey refuses: empty, upper case, a leading hyphen, a dot or "*" in a subdomain, 64
// characters, a single-label domain, empty labels, a leading or trailing dot, an address and an
// underscore.
TEST(ClaimKeyTest, RefusesNamesAndKeysItDoesNotMake) {
  const ClaimName badNames[] = {
      Sub(""), Sub("App"), Sub("-a"), Sub("a.b"), Sub(std::string(64, 'a')), Sub("a*"),
      Dom("localhost"), Dom("a..b"), Dom(".a.b"), Dom("a.b."), Dom("10.0.0.1"), Dom("A.com"), Dom("a_b.com"),
  };
  for (const auto& n : badNames) {
    SCOPED_TRACE(n.name);
    EXPECT_FALSE(ClaimKey(n));
  }
  // Keys ParseClaimKey refuses: no prefix or an unknown one, an empty name, a prefix in the wrong
  // case, a name that breaks the name rules, stray dots and a slash in place of the dot.
  const std::string badKeys[] = {
      "", "app", "sub.", "dom.", "sub.a.b", "dom.localhost", "Sub.app", "sub.APP", "x.app", "sub..app",
      "dom.a..b", "sub.app.", ".sub.app", "sub/app",
  };
  for (const auto& k : badKeys) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(ParseClaimKey(k));
  }
}

// The extremes (a 64-character node, UINT64_MAX tunnel, INT64_MAX time) still encode within
// kMaxClaimValueSize and decode to an equal record.
TEST(ClaimValueTest, RoundTrips) {
  const ClaimRecord cases[] = {
      Rec("node-a", "t1", 7),
      Rec("node.B_2", "t2", std::nullopt, 0),
      Rec(std::string(64, 'n'), "t3", UINT64_MAX, INT64_MAX),
  };
  for (const auto& rec : cases) {
    SCOPED_TRACE(rec.node);
    const std::string text = EncodeClaim(rec);
    EXPECT_LE(text.size(), kMaxClaimValueSize);
    auto back = DecodeClaim(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, rec);
  }
}

// Unknown fields, any field order, blanks around the object and a null tunnelId are all accepted,
// with null read as no tunnel.
TEST(ClaimValueTest, ReadsWhatAnotherWriterMayAdd) {
  const std::string digest = TokenDigest("t");
  auto rec = DecodeClaim(R"( {"extra":[1,{"a":2}],"claimed":5,"tunnelId":null,"node":"n","tokenDigest":")" +
                         digest + R"("} )");
  ASSERT_TRUE(rec) << rec.error().message;
  EXPECT_EQ(*rec, (ClaimRecord{"n", digest, std::nullopt, 5}));
}

TEST(ClaimValueTest, RefusesBadValues) {
  const std::string d = TokenDigest("t");
  // Builds an object with node and tokenDigest, then appends tail just before the closing brace,
  // so each case changes one thing.
  auto with = [&](const std::string& node, const std::string& digest, const std::string& tail) {
    return R"({"node":")" + node + R"(","tokenDigest":")" + digest + "\"" + tail + "}";
  };
  // The base every case below breaks is itself read.
  ASSERT_TRUE(DecodeClaim(with("n", d, R"(,"claimed":1,"tunnelId":1)")));
  // The 2^64 tunnelId overflows uint64, and the last case is refused because its padding alone is
  // kMaxClaimValueSize bytes.
  const std::string cases[] = {
      "",
      "null",
      "[]",
      "\"x\"",
      with("n", d, R"(,"claimed":1)") + "x",                     // trailing bytes
      with("n", d, R"(,"claimed":1)").substr(0, 40),             // cut short
      with("n", d, ""),                                          // no time
      R"({"tokenDigest":")" + d + R"(","claimed":1})",           // no node
      R"({"node":"n","claimed":1})",                             // no digest
      with("", d, R"(,"claimed":1)"),                            // empty node
      with("a b", d, R"(,"claimed":1)"),                         // node with a blank
      with(std::string(65, 'n'), d, R"(,"claimed":1)"),          // node too long
      with("n", d.substr(1), R"(,"claimed":1)"),                 // digest too short
      with("n", TokenDigest("t").replace(0, 1, "A"), R"(,"claimed":1)"),  // upper-case hex
      with("n", d, R"(,"claimed":-1)"),
      with("n", d, R"(,"claimed":1.5)"),
      with("n", d, R"(,"claimed":"1")"),
      with("n", d, R"(,"claimed":1,"tunnelId":-1)"),
      with("n", d, R"(,"claimed":1,"tunnelId":1.0)"),
      with("n", d, R"(,"claimed":1,"tunnelId":"1")"),
      with("n", d, R"(,"claimed":1,"tunnelId":18446744073709551616)"),  // 2^64
      with("n", d, R"(,"claimed":1,"pad":")" + std::string(kMaxClaimValueSize, 'p') + "\""),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 120));
    auto rec = DecodeClaim(text);
    EXPECT_FALSE(rec);
  }
}

// No entry gives Create at revision 0; a matching digest gives Update at the entry's revision
// whichever node holds it; another digest is refused even on this node, with a code chosen by the
// name's kind.
TEST(PlanClaimTest, DecidesByHolderToken) {
  const ClaimRecord wanted = Rec("node-a", "mine", 3);
  struct Case {
    const char* what;
    ClaimName name;
    std::optional<ClaimEntry> existing;
    ClaimAction action;
    std::uint64_t revision;
    std::string code;
  };
  const Case cases[] = {
      {"free subdomain", Sub("app"), std::nullopt, ClaimAction::Create, 0, ""},
      {"free domain", Dom("app.example.com"), std::nullopt, ClaimAction::Create, 0, ""},
      {"same token, other node", Sub("app"), ClaimEntry{Rec("node-b", "mine", 9), 41}, ClaimAction::Update,
       41, ""},
      {"same token, this node", Dom("app.example.com"), ClaimEntry{Rec("node-a", "mine", 1), 7},
       ClaimAction::Update, 7, ""},
      {"other token, other node", Sub("app"), ClaimEntry{Rec("node-b", "theirs"), 5}, ClaimAction::Refuse,
       0, "SUBDOMAIN_TAKEN"},
      {"other token, this node", Sub("app"), ClaimEntry{Rec("node-a", "theirs"), 5}, ClaimAction::Refuse, 0,
       "SUBDOMAIN_TAKEN"},
      {"domain of other token", Dom("app.example.com"), ClaimEntry{Rec("node-b", "theirs"), 5},
       ClaimAction::Refuse, 0, "DOMAIN_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ClaimPlan plan = PlanClaim(c.name, c.existing, wanted);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.revision, c.revision);
    EXPECT_EQ(plan.code, c.code);
  }
}

// A conflict is re-read while attempt is below kMaxClaimAttempts and given up on at the last; a
// failed write is given up on at once.
TEST(AfterWriteTest, RetriesConflictsOnlyWhileAttemptsLast) {
  struct Case {
    WriteOutcome outcome;
    int attempt;
    RetryStep step;
  };
  const Case cases[] = {
      {WriteOutcome::Written, 1, RetryStep::Done},
      {WriteOutcome::Written, kMaxClaimAttempts, RetryStep::Done},
      {WriteOutcome::Conflict, 1, RetryStep::Reread},
      {WriteOutcome::Conflict, kMaxClaimAttempts - 1, RetryStep::Reread},
      {WriteOutcome::Conflict, kMaxClaimAttempts, RetryStep::GiveUp},
      {WriteOutcome::Failed, 1, RetryStep::GiveUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(AfterWrite(c.outcome, c.attempt), c.step);
  }
}

// A bucket with the store's conditional writes: create fails when the key
// exists, update fails unless the key's last revision is the one named.
// Revisions count up across the bucket, as a stream's sequence does.
class FakeBucket {
 public:
  // A stored value that does not decode fails the test through EXPECT_TRUE.
  std::optional<ClaimEntry> Read(const std::string& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    auto rec = DecodeClaim(it->second.value);
    EXPECT_TRUE(rec);
    return ClaimEntry{*rec, it->second.revision};
  }
  // Refuse plans never reach Write from Claim, so only Create and Update are checked here.
  WriteOutcome Write(const std::string& key, const ClaimPlan& plan, const ClaimRecord& rec) {
    auto it = entries_.find(key);
    if (plan.action == ClaimAction::Create && it != entries_.end()) return WriteOutcome::Conflict;
    if (plan.action == ClaimAction::Update && (it == entries_.end() || it->second.revision != plan.revision))
      return WriteOutcome::Conflict;
    // Revisions come from one bucket-wide counter, so the first write gets 1 and one key can jump
    // from 1 to 3 if another key is written between.
    entries_[key] = {EncodeClaim(rec), ++last_};
    return WriteOutcome::Written;
  }

 private:
  struct Stored {
    std::string value;
    std::uint64_t revision;
  };
  std::map<std::string, Stored> entries_;
  std::uint64_t last_ = 0;
};

// One node's claim, driven to its end: the plan it settled on and whether
// it wrote.
struct ClaimRun {
  ClaimPlan plan;
  bool written = false;
  // Number of the last attempt made, counting from 1.
  int attempts = 0;
};

// Plans from the read it holds, writes, and on a conflict re-reads the key and plans again;
// firstRead lets a test hand in a read taken before another node wrote, which is how races are
// staged.
ClaimRun Claim(FakeBucket& bucket, const ClaimName& name, const ClaimRecord& wanted,
               std::optional<ClaimEntry> firstRead) {
  // Dereferenced without a check, so name must be one ClaimKey accepts.
  const std::string key = *ClaimKey(name);
  ClaimRun run;
  std::optional<ClaimEntry> read = std::move(firstRead);
  for (int attempt = 1; attempt <= kMaxClaimAttempts; ++attempt) {
    run.attempts = attempt;
    run.plan = PlanClaim(name, read, wanted);
    if (run.plan.action == ClaimAction::Refuse) return run;
    const RetryStep step = AfterWrite(bucket.Write(key, run.plan, wanted), attempt);
    // Only Done counts as written; GiveUp leaves the last plan with written false.
    run.written = step == RetryStep::Done;
    if (step != RetryStep::Reread) return run;
    // The fresh read carries the current revision, which the next Update plan names.
    read = bucket.Read(key);
  }
  return run;
}

// Trace: A creates at revision 1; B's Create conflicts, the re-read finds A's entry, and on
// attempt 2 B is refused for another token or updates at revision 1 for the same token, leaving
// node-b as holder.
TEST(ClaimRaceTest, TwoNodesForOneFreeNameExactlyOneWins) {
  struct Case {
    const char* what;
    std::string tokenB;
    ClaimAction loserAction;
    bool loserWrote;
    std::string loserCode;
    std::string finalNode;
  };
  const Case cases[] = {
      {"other token is refused", "token-b", ClaimAction::Refuse, false, "SUBDOMAIN_TAKEN",
       "node-a"},
      {"same token takes over", "token-a", ClaimAction::Update, true, "", "node-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBucket bucket;
    const ClaimName name = Sub("app");
    // Both read the name as free before either writes.
    const auto readA = bucket.Read("sub.app");
    const auto readB = bucket.Read("sub.app");
    ASSERT_FALSE(readA);
    ASSERT_FALSE(readB);
    const ClaimRun a = Claim(bucket, name, Rec("node-a", "token-a", 1), readA);
    const ClaimRun b = Claim(bucket, name, Rec("node-b", c.tokenB, 2), readB);

    EXPECT_EQ(a.plan.action, ClaimAction::Create);
    EXPECT_TRUE(a.written);
    EXPECT_EQ(a.attempts, 1);
    EXPECT_EQ(b.attempts, 2);  // its create conflicted, the re-read decided
    EXPECT_EQ(b.plan.action, c.loserAction);
    EXPECT_EQ(b.written, c.loserWrote);
    EXPECT_EQ(b.plan.code, c.loserCode);
    const auto final = bucket.Read("sub.app");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->record.node, c.finalNode);
  }
}

// Trace: A creates revision 1 and that read goes stale; B updates at 1, making 2; C's Update at 1
// conflicts, its re-read gives 2, and it writes revision 3.
TEST(ClaimRaceTest, UpdateAtAnOldRevisionConflictsAndReplans) {
  FakeBucket bucket;
  const ClaimName name = Dom("app.example.com");
  const std::string key = *ClaimKey(name);
  ASSERT_TRUE(Claim(bucket, name, Rec("node-a", "tok", 1), std::nullopt).written);
  const auto stale = bucket.Read(key);
  // Another node of the same token writes in between.
  ASSERT_TRUE(Claim(bucket, name, Rec("node-b", "tok", 2), stale).written);
  const ClaimRun c = Claim(bucket, name, Rec("node-c", "tok", 3), stale);
  EXPECT_TRUE(c.written);
  EXPECT_EQ(c.attempts, 2);
  EXPECT_EQ(c.plan.action, ClaimAction::Update);
  EXPECT_EQ(c.plan.revision, 2u);
  EXPECT_EQ(bucket.Read(key)->record.node, "node-c");
}

WatchEvent Put(const std::string& key, std::uint64_t rev, const ClaimRecord& rec) {
  return {WatchEvent::Kind::Put, key, rev, EncodeClaim(rec)};
}
// A delete carries no value, only the key and its revision.
WatchEvent Del(const std::string& key, std::uint64_t rev) { return {WatchEvent::Kind::Delete, key, rev, {}}; }

// The view keeps the highest revision seen per key: an event at or below it is Stale, a delete
// still records its revision so older puts stay out, and a value that does not decode is applied
// but leaves no holder.
TEST(ClaimViewTest, AppliesEventsInRevisionOrderPerKey) {
  const ClaimRecord a = Rec("node-a", "ta"), b = Rec("node-b", "tb");
  using A = ClaimView::Applied;
  struct Step {
    WatchEvent event;
    A applied;
    std::optional<std::string> holderOfApp;  // node holding sub.app after the step
  };
  const Step steps[] = {
      {Put("sub.app", 5, a), A::Yes, "node-a"},
      {Put("sub.app", 3, b), A::Stale, "node-a"},  // older than what is held
      {Put("sub.app", 5, b), A::Stale, "node-a"},  // same revision again
      {Put("sub.app", 8, b), A::Yes, "node-b"},
      {Del("sub.app", 7), A::Stale, "node-b"},     // a delete from before the put
      {Del("sub.app", 9), A::Yes, std::nullopt},
      {Put("sub.app", 6, a), A::Stale, std::nullopt},  // cannot bring back an old holder
      {Put("dom.app.example.com", 2, a), A::Yes, std::nullopt},  // other keys keep their own order
      {Put("sub.app", 10, a), A::Yes, "node-a"},
      {{WatchEvent::Kind::Put, "sub.app", 11, "{not json"}, A::Yes, std::nullopt},
      {Put("sub.app", 12, b), A::Yes, "node-b"},
      {Put("app", 13, a), A::BadKey, "node-b"},
      {Put("sub.APP", 14, a), A::BadKey, "node-b"},
  };
  ClaimView view;
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(view.Apply(s.event), s.applied);
    auto holder = view.Holder(Sub("app"));
    EXPECT_EQ(holder ? std::optional<std::string>(holder->node) : std::nullopt, s.holderOfApp);
  }
  // Two keys remain: sub.app and the domain.
  EXPECT_EQ(view.size(), 2u);
  auto entry = view.Entry(Sub("app"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->revision, 12u);
  EXPECT_EQ(entry->record, b);
  EXPECT_EQ(view.Holder(Dom("app.example.com")), a);
  EXPECT_FALSE(view.Holder(Sub("other")));
}

// Forgetting drops the revision too, so an older put applies again; forgetting an unknown key
// changes nothing.
TEST(ClaimViewTest, ForgetDropsAKeyAndItsRevision) {
  ClaimView view;
  view.Apply(Put("sub.app", 5, Rec("node-a", "ta")));
  view.Apply(Put("sub.other", 6, Rec("node-a", "ta")));
  view.Forget("sub.app");
  view.Forget("sub.never-seen");
  EXPECT_FALSE(view.Holder(Sub("app")));
  EXPECT_EQ(view.size(), 1u);
  // Nothing is left to call an older revision stale.
  EXPECT_EQ(view.Apply(Put("sub.app", 2, Rec("node-b", "tb"))), ClaimView::Applied::Yes);
  EXPECT_EQ(view.size(), 2u);
}

// Entry supplies the revision an Update must name, here 17.
TEST(ClaimViewTest, FeedsPlanClaimWithTheRevisionToUpdate) {
  ClaimView view;
  view.Apply(Put("sub.app", 17, Rec("node-b", "tok")));
  const ClaimPlan plan = PlanClaim(Sub("app"), view.Entry(Sub("app")), Rec("node-a", "tok"));
  EXPECT_EQ(plan.action, ClaimAction::Update);
  EXPECT_EQ(plan.revision, 17u);
}

// The interval is the TTL over 3: 30000 gives 10000. A key is due once its last write plus the
// interval is at or before now, so sub.a is due at 11000, dom.c at 12000 and sub.b at 14000; Due
// does not clear a key, and its lists come in key order.
TEST(RefreshPlanTest, RewritesEachClaimOnceAThirdOfTheTtlHasPassed) {
  RefreshPlan plan(30000);
  EXPECT_EQ(plan.interval(), 10000);
  // With nothing written there is no next time and nothing is ever due.
  EXPECT_FALSE(plan.NextDue());
  EXPECT_TRUE(plan.Due(1'000'000).empty());

  plan.Written("sub.a", 1000);
  plan.Written("sub.b", 4000);
  plan.Written("dom.c.example.com", 2000);
  struct Case {
    std::int64_t now;
    std::vector<std::string> due;
  };
  const Case cases[] = {
      {1000, {}},
      {10999, {}},
      {11000, {"sub.a"}},
      {12000, {"dom.c.example.com", "sub.a"}},
      {14000, {"dom.c.example.com", "sub.a", "sub.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(plan.Due(c.now), c.due);
  }
  EXPECT_EQ(plan.NextDue(), 11000);

  // Rewriting sub.a moves it to 21000 and forgetting dom.c removes it, so the earliest left is
  // sub.b at 14000.
  plan.Written("sub.a", 11000);  // refreshed
  plan.Forget("dom.c.example.com");
  EXPECT_EQ(plan.NextDue(), 14000);
  EXPECT_EQ(plan.Due(14000), std::vector<std::string>{"sub.b"});
  EXPECT_EQ(plan.Due(21000), (std::vector<std::string>{"sub.a", "sub.b"}));
}

// 2 / 3 is 0 in integer division and is raised to 1, as is a TTL of 0.
TEST(RefreshPlanTest, TinyTtlStillHasAPositiveInterval) {
  EXPECT_EQ(RefreshPlan(2).interval(), 1);
  EXPECT_EQ(RefreshPlan(0).interval(), 1);
}

}  // namespace
}  // namespace burrow::relay::claims
