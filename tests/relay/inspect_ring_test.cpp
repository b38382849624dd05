// The inspector's rings: the three bounds, cut bodies and fields, owners.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "relay/inspect_ring.hpp"

namespace burrow::relay {
namespace {

// bodySize is taken from each body before the move, so the entry reports its full size. The field
// lists and strings are fixed, so the entry's Cost can be predicted.
InspectEntry makeEntry(std::string target, std::string requestBody = "", std::string responseBody = "") {
  InspectEntry e;
  e.method = "POST";
  e.target = std::move(target);
  e.host = "demo.localhost";
  e.client = "127.0.0.1";
  e.request.fields = {{"Host", "demo.localhost"}, {"Content-Type", "text/plain"}};
  e.request.bodySize = requestBody.size();
  e.request.body = std::move(requestBody);
  e.status = 200;
  e.response.fields = {{"content-length", "2"}};
  e.response.bodySize = responseBody.size();
  e.response.body = std::move(responseBody);
  return e;
}

// Collects the ids of the ring's entries with an id greater than after, in the order Since returns
// them.
std::vector<std::uint64_t> ids(const InspectStore& store, std::string_view sub, std::uint64_t after = 0) {
  std::vector<std::uint64_t> out;
  for (const InspectEntry* e : store.Since(sub, after)) out.push_back(e->id);
  return out;
}

TEST(InspectRing, CostIsStringsAndOverhead) {
  const InspectEntry e = makeEntry("/x", "abc", "hello");
  // Cost sums the lengths of the method, target, host, client and scheme (counted here as "http").
  // It adds each field's name and value in both messages, and both bodies. Here: Host plus
  // demo.localhost is 4 + 14, Content-Type plus text/plain is 12 + 10, content-length plus "2" is
  // 14 + 1, and the bodies are 3 and 5.
  const std::uint64_t strings = 4 /*POST*/ + 2 + 14 + 9 + 4 /*http*/ + (4 + 14) + (12 + 10) + 3 + (14 + 1) + 5;
  EXPECT_EQ(InspectStore::Cost(e), strings + kEntryOverhead);
}

TEST(InspectRing, DisabledKeepsNothing) {
  // A zero entry bound turns the store off. Record returns 0, the id meaning nothing was kept, and
  // no ring or byte count is created.
  InspectStore store(InspectLimits{.entriesPerTunnel = 0});
  EXPECT_FALSE(store.enabled());
  EXPECT_EQ(store.Record("demo", "o", makeEntry("/")), 0u);
  EXPECT_EQ(store.rings(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
}

TEST(InspectRing, CountBoundEvictsTheRingsOwnOldest) {
  InspectStore store(InspectLimits{.entriesPerTunnel = 3});
  // Ring b is recorded first and takes id 1, so ring a's five records get ids 2 to 6. Keeping
  // three leaves 4, 5 and 6, and id 4 is the third record of a, i.e. "/a2". The per-ring bound
  // never touches b.
  const std::uint64_t other = store.Record("b", "o", makeEntry("/b"));
  for (int i = 0; i < 5; ++i) store.Record("a", "o", makeEntry("/a" + std::to_string(i)));
  EXPECT_EQ(store.entries("a"), 3u);
  EXPECT_EQ(ids(store, "a"), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(store.Find("a", 4)->target, "/a2");
  EXPECT_EQ(ids(store, "b"), std::vector<std::uint64_t>{other});
  EXPECT_EQ(store.bytes(), store.bytes("a") + store.bytes("b"));
}

TEST(InspectRing, TunnelByteBoundEvictsTheRingsOwnOldest) {
  // Every target here has the same length, so each entry costs exactly cost. A bound of 3.5
  // entries lets a ring hold three. Ring a's ids run from 2 to 7 and it keeps 5, 6 and 7. Ring b's
  // single entry is under its own bound, so the total is 4 * cost.
  const std::uint64_t cost = InspectStore::Cost(makeEntry("/0", std::string(100, 'q')));
  InspectStore store(InspectLimits{.bytesPerTunnel = 3 * cost + cost / 2});
  store.Record("b", "o", makeEntry("/0", std::string(100, 'q')));
  for (int i = 0; i < 6; ++i) store.Record("a", "o", makeEntry("/" + std::to_string(i), std::string(100, 'q')));
  EXPECT_EQ(ids(store, "a"), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(store.bytes("a"), 3 * cost);
  EXPECT_EQ(store.entries("b"), 1u);
  EXPECT_EQ(store.bytes(), 4 * cost);
}

TEST(InspectRing, TotalByteBoundEvictsTheOldestAcrossRings) {
  // Targets "/1" to "/6" all have the same length, so every entry costs cost and the total bound
  // holds exactly four entries.
  const std::uint64_t cost = InspectStore::Cost(makeEntry("/0"));
  InspectStore store(InspectLimits{.bytesTotal = 4 * cost});
  // Ids 1..4 in rings a, b, a, c.
  store.Record("a", "o", makeEntry("/1"));
  store.Record("b", "o", makeEntry("/2"));
  store.Record("a", "o", makeEntry("/3"));
  store.Record("c", "o", makeEntry("/4"));
  EXPECT_EQ(store.bytes(), 4 * cost);

  // A fifth entry would make 5 * cost. The store drops the oldest entry in any ring, id 1 in ring
  // a, even though the new entry goes to ring c.
  store.Record("c", "o", makeEntry("/5"));  // a's first is the oldest of all
  EXPECT_EQ(ids(store, "a"), std::vector<std::uint64_t>{3});
  EXPECT_EQ(ids(store, "c"), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(store.rings(), 3u);

  // Id 2 is now the oldest. Removing it empties ring b, which is then dropped along with its
  // owner, so the rings are a, c and d.
  store.Record("d", "o", makeEntry("/6"));  // b's only entry goes, and b with it
  EXPECT_EQ(store.entries("b"), 0u);
  EXPECT_FALSE(store.Owner("b"));
  EXPECT_EQ(store.rings(), 3u);
  EXPECT_EQ(store.bytes(), 4 * cost);
  EXPECT_EQ(store.bytes(), store.bytes("a") + store.bytes("c") + store.bytes("d"));
}

// Records of many sizes into several rings; every bound and the byte
// counts must hold after each call.
TEST(InspectRing, BoundsHoldAfterEveryRecord) {
  // These bounds are small enough that bodies of up to 4999 bytes are cut to 3000, fields are cut
  // at 200 head bytes, and both byte bounds are reached often. Seed 7 makes the run repeat
  // exactly.
  const InspectLimits limits{
      .entriesPerTunnel = 7, .bodyBytes = 3000, .headBytes = 200, .bytesPerTunnel = 20000, .bytesTotal = 45000};
  InspectStore store(limits);
  std::mt19937 random(7);
  const std::string names[] = {"a", "b", "c", "d", "e"};
  std::uint64_t lastId = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string& sub = names[random() % 5];
    InspectEntry e = makeEntry("/" + std::string(random() % 50, 'p'), std::string(random() % 5000, 'r'),
                               std::string(random() % 5000, 's'));
    for (std::size_t f = random() % 30; f > 0; --f) e.request.fields.emplace_back("x-f", std::string(f, 'v'));
    // About one record in ten comes from a different owner, which empties the ring first. That
    // mixes owner changes in with the evictions.
    const std::uint64_t id = store.Record(sub, random() % 10 == 0 ? "other" : "o", std::move(e));
    // Ids rise across all rings through every eviction and owner change. A non-null Find proves
    // that each cut entry was kept.
    ASSERT_GT(id, lastId);
    lastId = id;
    ASSERT_NE(store.Find(sub, id), nullptr);

    std::uint64_t sum = 0;
    for (const std::string& name : names) {
      ASSERT_LE(store.entries(name), limits.entriesPerTunnel);
      ASSERT_LE(store.bytes(name), limits.bytesPerTunnel);
      std::uint64_t ringBytes = 0;
      for (const InspectEntry* kept : store.Since(name, 0)) {
        ASSERT_LE(kept->request.body.size(), limits.bodyBytes);
        ringBytes += InspectStore::Cost(*kept);
      }
      // The ring's byte count must equal the sum of Cost over the entries it holds. That shows the
      // store charges the cut entry, not the one passed in.
      ASSERT_EQ(store.bytes(name), ringBytes);
      // A ring with no entries has no owner, and a ring with an owner has entries, because emptied
      // rings are removed.
      ASSERT_EQ(store.entries(name) == 0, !store.Owner(name).has_value());
      sum += ringBytes;
    }
    ASSERT_LE(store.bytes(), limits.bytesTotal);
    ASSERT_EQ(store.bytes(), sum);
  }
}

// With bodyBytes = 10, a 10-byte body is kept whole and counts as not cut, while 11 bytes is cut
// to 10. bodySize always keeps the original length, and bodyCut reports whether bytes were
// dropped.
TEST(InspectRing, CutsBodiesKeepingTheirSize) {
  const struct {
    std::size_t size;
    std::size_t kept;
    bool cut;
  } cases[] = {{0, 0, false}, {9, 9, false}, {10, 10, false}, {11, 10, true}, {1000, 10, true}};
  for (const auto& c : cases) {
    InspectStore store(InspectLimits{.bodyBytes = 10});
    const std::uint64_t id = store.Record("demo", "o", makeEntry("/", std::string(c.size, 'q'), std::string(c.size, 'r')));
    const InspectEntry* e = store.Find("demo", id);
    ASSERT_NE(e, nullptr);
    for (const InspectMessage* m : {&e->request, &e->response}) {
      EXPECT_EQ(m->body.size(), c.kept) << c.size;
      EXPECT_EQ(m->bodySize, c.size) << c.size;
      EXPECT_EQ(m->bodyCut(), c.cut) << c.size;
    }
    EXPECT_EQ(e->request.body, std::string(c.kept, 'q'));
  }
  // A size the caller left out is the body's own.
  InspectMessage unsized;
  unsized.body = std::string(25, 'q');
  InspectStore::Cut(unsized, InspectLimits{.bodyBytes = 10});
  EXPECT_EQ(unsized.bodySize, 25u);
  EXPECT_TRUE(unsized.bodyCut());
}

// What is charged is the size, so what is held must be about the size too:
// a body already cut by its sender may still own its whole allocation.
TEST(InspectRing, KeepsNoAllocationBeyondWhatItCharges) {
  // Shrinking a 10 MiB string to 1024 bytes keeps its large capacity. The check below requires the
  // store to hold no more than about the charged size.
  InspectStore store(InspectLimits{.bodyBytes = 1024});
  std::string cutBySender(10u << 20, 'r');
  cutBySender.resize(1024);
  InspectEntry entry = makeEntry("/", "", std::move(cutBySender));
  // The sender reports the full 10 MiB as the size, so the entry shows as cut even though its body
  // is exactly bodyBytes long.
  entry.response.bodySize = 10u << 20;
  const std::uint64_t id = store.Record("demo", "o", std::move(entry));
  const InspectEntry* kept = store.Find("demo", id);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->response.body, std::string(1024, 'r'));
  EXPECT_LT(kept->response.body.capacity(), 2048u);
  EXPECT_TRUE(kept->response.bodyCut());
}

TEST(InspectRing, CutsFieldsToTheirPrefixThatFits) {
  // Each field counts as "name: value" and a line break.
  InspectMessage m;
  // The line break counts two bytes, so "a: 12345" costs 1 + 2 + 5 + 2 = 10. Running totals are
  // 10, 17, 23 and 28. With 22 bytes the first two fields stay. Field "d" (5 bytes) would still
  // fit, but "c" (6) does not, and the cut keeps only a prefix.
  m.fields = {{"a", "12345"}, {"bb", "1"}, {"c", "x"}, {"d", ""}};  // 10, 7, 6, 5
  const struct {
    std::size_t headBytes;
    std::size_t kept;
  } cases[] = {{100, 4}, {28, 4}, {27, 3}, {23, 3}, {22, 2}, {17, 2}, {10, 1}, {9, 0}, {0, 0}};
  for (const auto& c : cases) {
    InspectMessage cut = m;
    InspectStore::Cut(cut, InspectLimits{.headBytes = c.headBytes});
    ASSERT_EQ(cut.fields.size(), c.kept) << c.headBytes;
    // The kept fields must be an exact, unchanged prefix of the original list.
    EXPECT_TRUE(std::equal(cut.fields.begin(), cut.fields.end(), m.fields.begin())) << c.headBytes;
    // fieldsCut is set only when at least one field was dropped.
    EXPECT_EQ(cut.fieldsCut, c.kept < m.fields.size()) << c.headBytes;
  }
}

TEST(InspectRing, AnotherOwnerFindsTheRingEmptied) {
  InspectStore store;
  // Alice owns two entries in "demo" and one in "other"; each ring has its own owner and contents.
  const std::uint64_t first = store.Record("demo", "alice", makeEntry("/secret"));
  store.Record("demo", "alice", makeEntry("/secret2"));
  store.Record("other", "alice", makeEntry("/kept"));
  EXPECT_EQ(store.Owner("demo"), "alice");

  // Bob's record empties Alice's entries from "demo" before adding his own, so only his id
  // remains. Ring "other" is left as it was.
  const std::uint64_t id = store.Record("demo", "bob", makeEntry("/mine"));
  EXPECT_EQ(store.Owner("demo"), "bob");
  EXPECT_EQ(ids(store, "demo"), std::vector<std::uint64_t>{id});
  EXPECT_EQ(store.Find("demo", first), nullptr);
  EXPECT_EQ(store.entries("other"), 1u);
  EXPECT_EQ(store.bytes(), store.bytes("demo") + store.bytes("other"));

  // Forget removes the ring, its owner and its bytes from the store's totals.
  store.Forget("demo");
  EXPECT_FALSE(store.Owner("demo"));
  EXPECT_EQ(store.bytes(), store.bytes("other"));
  EXPECT_EQ(store.rings(), 1u);
}

TEST(InspectRing, SinceAndFindAfterEviction) {
  // With a bound of two, ids 1 to 3 leave 2 and 3. Find returns null for an evicted id, for an id
  // never issued, and for an unknown ring.
  InspectStore store(InspectLimits{.entriesPerTunnel = 2});
  for (int i = 1; i <= 3; ++i) store.Record("demo", "o", makeEntry("/" + std::to_string(i)));
  EXPECT_EQ(store.Find("demo", 1), nullptr);
  EXPECT_EQ(store.Find("demo", 3)->target, "/3");
  EXPECT_EQ(store.Find("demo", 4), nullptr);
  EXPECT_EQ(store.Find("nosuch", 3), nullptr);
  const struct {
    std::uint64_t after;
    std::vector<std::uint64_t> ids;
  } cases[] = {{0, {2, 3}}, {1, {2, 3}}, {2, {3}}, {3, {}}, {99, {}}};
  for (const auto& c : cases) EXPECT_EQ(ids(store, "demo", c.after), c.ids) << c.after;
  EXPECT_TRUE(store.Since("nosuch", 0).empty());
}

// An entry larger than a byte bound after cutting gives up its response
// body, then its request body, then fields, only as far as needed.
TEST(InspectRing, AnEntryLargerThanABoundIsShrunkToFit) {
  const InspectEntry bare = makeEntry("/big");
  InspectEntry withoutFields = bare;
  withoutFields.request.fields.clear();
  withoutFields.response.fields.clear();
  const std::uint64_t bareCost = InspectStore::Cost(bare);
  // Each body is 1000 bytes. At bareCost + 1500 the response loses 500 bytes; at + 1000 it loses
  // its whole body; at + 10 the request keeps 10 bytes. One byte below bareCost, the response
  // fields go too. At the cost without fields, the request fields go as well.
  const struct {
    std::uint64_t bound;
    std::size_t requestKept;   // of 1000
    std::size_t responseKept;  // of 1000
    bool responseFields;
    bool requestFields;
  } cases[] = {
      {bareCost + 2000, 1000, 1000, true, true},
      {bareCost + 1500, 1000, 500, true, true},
      {bareCost + 1000, 1000, 0, true, true},
      {bareCost + 10, 10, 0, true, true},
      {bareCost, 0, 0, true, true},
      {bareCost - 1, 0, 0, false, true},
      {InspectStore::Cost(withoutFields), 0, 0, false, false},
  };
  // The same shrinking applies whether the bound that binds is per-tunnel or total.
  for (const bool perTunnel : {true, false}) {
    for (const auto& c : cases) {
      InspectLimits limits;
      (perTunnel ? limits.bytesPerTunnel : limits.bytesTotal) = c.bound;
      InspectStore store(limits);
      const std::uint64_t id = store.Record("demo", "o", makeEntry("/big", std::string(1000, 'q'), std::string(1000, 'r')));
      const InspectEntry* e = store.Find("demo", id);
      ASSERT_NE(e, nullptr) << c.bound;
      EXPECT_EQ(e->request.body.size(), c.requestKept) << c.bound;
      EXPECT_EQ(e->response.body.size(), c.responseKept) << c.bound;
      // Whatever is dropped, bodySize stays at 1000, so the entry still reports the sent size.
      EXPECT_EQ(e->request.bodySize, 1000u);
      EXPECT_EQ(e->response.fields.empty(), !c.responseFields) << c.bound;
      EXPECT_EQ(e->response.fieldsCut, !c.responseFields) << c.bound;
      EXPECT_EQ(e->request.fields.empty(), !c.requestFields) << c.bound;
      EXPECT_LE(store.bytes(), c.bound);
    }
  }
}

TEST(InspectRing, AnEntryThatCannotFitIsNotKept) {
  // The 4000-byte target cannot be shed the way bodies and fields can, so the entry exceeds 2000
  // bytes however far it is shrunk.
  InspectEntry huge = makeEntry(std::string(4000, 'p'));
  InspectStore store(InspectLimits{.bytesPerTunnel = 2000});
  const std::uint64_t kept = store.Record("demo", "alice", makeEntry("/small"));
  // A return of 0 means nothing was kept, and the same owner's earlier entry survives.
  EXPECT_EQ(store.Record("demo", "alice", huge), 0u);
  EXPECT_NE(store.Find("demo", kept), nullptr);  // the same owner keeps its history

  // Another owner's entry empties the ring even when it is not kept.
  EXPECT_EQ(store.Record("demo", "bob", huge), 0u);
  EXPECT_EQ(store.Find("demo", kept), nullptr);
  EXPECT_EQ(store.rings(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
}

}  // namespace
}  // namespace burrow::relay
