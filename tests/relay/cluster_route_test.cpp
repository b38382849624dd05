/*
 * Exercises the messages relay nodes pass to route a request: a control line with an optional
 * piece of payload, routed text made of a message and a body, and a text cut into fixed-size
 * pieces that an Assembly rebuilds. Decoding refuses what the encoder would never write, and an
 * Assembly takes pieces only in order and only up to its announced size.
 */
#include "relay/cluster_route.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrow::relay::route {
namespace {

// Every control field and the piece survive the round trip, including quotes and a line feed in
// reason and NUL or 0xff bytes in the piece.
TEST(ClusterRoute, MessagesRoundTrip) {
  Control open;
  open.op = "open";
  open.size = 52428800;
  open.name = "sub.app";
  open.client = "203.0.113.9";
  open.scheme = "https";
  open.host = "app.example.com";
  Control fail;
  fail.op = "fail";
  fail.status = 503;
  fail.reason = "busy \"now\"\nline";
  Control answer;
  answer.op = "answer";
  answer.xid = 18446744073709551ull;
  answer.kind = "timedOut";
  const std::string binary("\0\n{\xff", 4);
  for (const auto& [control, piece] : {std::pair{open, std::string("{\"type\":\"HTTP_REQUEST\"")},
                                       std::pair{fail, std::string()}, std::pair{answer, binary}}) {
    const std::string text = EncodeMessage(control, piece);
    auto m = DecodeMessage(text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->piece, piece);
    EXPECT_EQ(m->control.op, control.op);
    EXPECT_EQ(m->control.xid, control.xid);
    EXPECT_EQ(m->control.size, control.size);
    EXPECT_EQ(m->control.name, control.name);
    EXPECT_EQ(m->control.client, control.client);
    EXPECT_EQ(m->control.host, control.host);
    EXPECT_EQ(m->control.kind, control.kind);
    EXPECT_EQ(m->control.status, control.status);
    EXPECT_EQ(m->control.reason, control.reason);
  }
}

TEST(ClusterRoute, RefusesWhatItWouldNotWrite) {
  // The name alone is kMaxControlSize bytes, so the line is over the limit.
  const std::string longLine = "{\"op\":\"open\",\"name\":\"" + std::string(kMaxControlSize, 'a') + "\"}\n";
  // Refused: no closing line feed, an empty or missing op, text that is not JSON, a negative or
  // fractional seq and a status out of range.
  for (const std::string& bad : {std::string("{\"op\":\"open\"}"),  // no line feed
                                std::string("{\"op\":\"\"}\n"), std::string("{\"seq\":1}\n"),
                                std::string("not json\n"), std::string("{\"op\":\"pull\",\"seq\":-1}\n"),
                                std::string("{\"op\":\"fail\",\"status\":1000}\n"),
                                std::string("{\"op\":\"pull\",\"seq\":1.5}\n"), longLine}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
  }
}

TEST(ClusterRoute, RoutedTextSplitsAtTheMessagesEnd) {
  // The writer escapes a line feed inside a string, so the first raw one
  // ends the message whatever the body holds.
  const RoutedText text{"{\"type\":\"HTTP_RESPONSE\",\"payload\":{\"headers\":{\"x\":\"a\\nb\"}}}",
                        std::string("\n\0body\n", 7)};
  auto back = SplitRouted(JoinRouted(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, text.message);
  EXPECT_EQ(back->body, text.body);
  auto empty = SplitRouted(JoinRouted({"{}", ""}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  EXPECT_FALSE(SplitRouted("{\"type\":\"HTTP_RESPONSE\"}"));
}

// The count is the size over the piece length rounded up, but at least 1, so empty text still
// sends one piece: 10 bytes in 4s gives 3 pieces of 4, 4 and 2. A piece past the end is empty.
TEST(ClusterRoute, PiecesCoverTheTextOnce) {
  const std::string text = "abcdefghij";
  EXPECT_EQ(PieceCount(0, 4), 1u);
  EXPECT_EQ(PieceCount(8, 4), 2u);
  EXPECT_EQ(PieceCount(10, 4), 3u);
  std::string joined;
  for (std::uint64_t i = 0; i < PieceCount(text.size(), 4); ++i) joined += Piece(text, i, 4);
  EXPECT_EQ(joined, text);
  EXPECT_EQ(Piece(text, 3, 4), "");
}

// Start refuses a size above its second argument. Add takes only the next index, no empty piece
// before the end and nothing past the size: 4 + 7 = 11 exceeds 10.
TEST(ClusterRoute, AssemblyTakesPiecesInOrderUpToItsSize) {
  EXPECT_FALSE(Assembly::Start(11, 10));
  auto a = Assembly::Start(10, 10);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Add(1, "efgh"));   // out of order
  EXPECT_TRUE(a->Add(0, "abcd"));
  EXPECT_FALSE(a->Add(0, "abcd"));   // again
  EXPECT_FALSE(a->Add(1, ""));       // an empty piece before the end
  EXPECT_FALSE(a->Add(1, "efghijk")); // past the size announced
  EXPECT_TRUE(a->Add(1, "efgh"));
  EXPECT_FALSE(a->complete());
  EXPECT_TRUE(a->Add(2, "ij"));
  EXPECT_TRUE(a->complete());
  EXPECT_EQ(a->Take(), "abcdefghij");

  // A size of 0 completes on a single empty piece 0.
  auto empty = Assembly::Start(0, 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Add(0, ""));
  EXPECT_TRUE(empty->complete());
}

}  // namespace
}  // namespace burrow::relay::route
