/*
 * Tests for the WebSocket frame layer: cutting text into fragments, encoding masked client frames,
 * masking a word at a time, mask key supply, decoding by Feed() or by reading into PayloadRoom(),
 * header and close-frame checks, close payloads, UTF-8 validation and a size cap. Bytes() and
 * ServerFrame() build the raw wire bytes that the decoder tests feed. Decoder tests feed bytes and
 * then call Next() until it returns NeedMore. Each PayloadRoom() that hands out room is followed
 * by a Commit(), even of zero bytes.
 */
#include "tunnel/ws_frame.hpp"

#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace burrow::ws {
namespace {

// Each int is narrowed to one char, so 0xFF becomes the byte 0xFF and 0 is kept as an embedded
// zero, which a string literal would end on.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// An unmasked frame as a server sends it.
std::string ServerFrame(int byte0, std::string_view payload) {
  std::string out;
  out += static_cast<char>(byte0);
  // The mask bit is never set, so the second byte is the length itself or its marker. For 300
  // bytes the head is 0x7E, 0x01, 0x2C: marker 126, then 300 as 16 bits, high byte first.
  if (payload.size() <= 125) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    // Eight length bytes, most significant first: 70000 is 0x11170, written as 00 00 00 00 00 01
    // 11 70.
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
  }
  return out + std::string(payload);
}

// Asks TextFragment() for one fragment after another, each starting where the last ended, until
// one has fin set. The loop ends only because TextFragment() sets fin on some fragment, including
// the single one for a total of 0.
std::vector<Fragment> AllFragments(std::uint64_t total) {
  std::vector<Fragment> out;
  std::uint64_t offset = 0;
  for (;;) {
    out.push_back(TextFragment(total, offset));
    if (out.back().fin) return out;
    offset += out.back().length;
  }
}

TEST(WsFrame, TextIsCutInto4096ByteFrames) {
  struct Expected {
    Opcode opcode;
    bool fin;
    std::size_t length;
  };
  // 4096 bytes still fit in one final text frame. 4097 gives a full 4096-byte text frame without
  // FIN plus a 1-byte final continuation. 8193 takes three frames.
  const std::pair<std::uint64_t, std::vector<Expected>> cases[] = {
      {0, {{kText, true, 0}}},
      {15, {{kText, true, 15}}},
      {4096, {{kText, true, 4096}}},
      {4097, {{kText, false, 4096}, {kContinuation, true, 1}}},
      {8192, {{kText, false, 4096}, {kContinuation, true, 4096}}},
      {8193, {{kText, false, 4096}, {kContinuation, false, 4096}, {kContinuation, true, 1}}},
  };
  for (const auto& [total, expected] : cases) {
    SCOPED_TRACE(total);
    auto got = AllFragments(total);
    ASSERT_EQ(got.size(), expected.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].opcode, expected[i].opcode);
      EXPECT_EQ(got[i].fin, expected[i].fin);
      EXPECT_EQ(got[i].length, expected[i].length);
      // Each fragment must start exactly where the previous one ended, so no byte is skipped or
      // sent twice.
      EXPECT_EQ(got[i].offset, offset);
      offset += got[i].length;
    }
  }
}

TEST(WsFrame, EncodesMaskedFramesWithEveryLengthForm) {
  const MaskKey key{0x01, 0x02, 0x03, 0x04};
  // 0x81 is FIN plus text. 0x82 is the mask bit plus length 2, followed by the key. Payload byte i
  // is XORed with key byte i mod 4.
  EXPECT_EQ(EncodeMaskedFrame(kText, true, "Hi", key),
            Bytes({0x81, 0x82, 0x01, 0x02, 0x03, 0x04, 'H' ^ 0x01, 'i' ^ 0x02}));
  EXPECT_EQ(EncodeMaskedFrame(kClose, true, "", key), Bytes({0x88, 0x80, 0x01, 0x02, 0x03, 0x04}));

  // 0xFD is 0x80|125. 0xFE marks a 16-bit length (0x007E = 126). 0xFF marks a 64-bit length, here
  // 0x10000 = 65536.
  const std::pair<std::size_t, std::string> lengths[] = {
      {125, Bytes({0x81, 0xFD})},
      {126, Bytes({0x81, 0xFE, 0x00, 0x7E})},
      {65535, Bytes({0x81, 0xFE, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& [size, head] : lengths) {
    std::string payload(size, 'x');
    std::string frame = EncodeMaskedFrame(kText, true, payload, key);
    EXPECT_EQ(frame.substr(0, head.size()), head) << size;
    // The frame is the head, the 4 key bytes and the payload, with nothing else.
    ASSERT_EQ(frame.size(), head.size() + 4 + size);
    // Read back the way a server does: unmasking restores the payload.
    FrameDecoder server(/*expectMasked=*/true);
    server.Feed(frame);
    auto event = server.Next();
    ASSERT_TRUE(std::holds_alternative<DataMessage>(event)) << size;
    EXPECT_EQ(std::get<DataMessage>(event).payload, payload);
  }
}

TEST(WsFrame, EncodesASliceOfSeveralPieces) {
  const MaskKey key{0xA0, 0xB1, 0xC2, 0xD3};
  std::string_view pieces[] = {"ab", "", "cdef", "g"};
  // The buffer has room for the largest head plus the 5 payload bytes. The call returns how many
  // bytes it wrote. Offset 1 and length 5 into the pieces joined as "abcdefg" select "bcdef", so
  // the slice starts inside one piece and passes over the empty one.
  std::string out(kMaxHeaderSize + 16, '\0');
  std::size_t n = EncodeMaskedFrame(out, kContinuation, false, pieces, 1, 5, key);
  out.resize(n);
  EXPECT_EQ(out, EncodeMaskedFrame(kContinuation, false, "bcdef", key));
  // Opcode 0 (continuation) with FIN clear gives a first byte of zero.
  EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0x00);  // continuation, no FIN
}

// Masking works a word at a time; byte by byte is the definition. Every
// length around the word and block sizes, every key phase, every alignment
// of source and target, copied and in place.
TEST(WsFrame, WordMaskingEqualsByteMasking) {
  const MaskKey key{0x9C, 0x01, 0xF3, 0x5A};
  std::string source(128, '\0');
  // i * 37 + 11 gives every position a different byte, so a byte taken from the wrong place shows.
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 37 + 11);
  for (std::size_t length = 0; length <= 80; ++length) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      for (std::size_t align = 0; align < 8; ++align) {
        std::string expected(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
          // The phase picks the key byte for the first payload byte. With phase 2 the bytes take
          // 0xF3, 0x5A, 0x9C, 0x01 and so on.
          expected[i] = static_cast<char>(source[align + i] ^ key[(phase + i) & 3]);
        }
        std::string target(length + 8, '\0');
        // The target starts at 7 - align while the source starts at align, so source and target
        // fall on different alignments through the loop. The 8 spare target bytes cover the
        // largest shift.
        CopyMasked(target.data() + (7 - align), source.data() + align, length, key, phase);
        EXPECT_EQ(target.substr(7 - align, length), expected) << length << " " << phase << " " << align;
        std::string inPlace = source;
        ApplyMask(std::span<char>(inPlace.data() + align, length), key, phase);
        EXPECT_EQ(inPlace.substr(align, length), expected) << length << " " << phase << " " << align;
      }
    }
  }
}

TEST(WsFrame, MaskKeysComeFreshAcrossARefillOfThePool) {
  // 4 KiB of the random source make 1024 keys: the next 1024 are new bytes,
  // not the same block handed out again.
  MaskKeySource keys;
  std::vector<MaskKey> first(1024), second(1024);
  for (auto& k : first) ASSERT_TRUE(keys.Next(k));
  for (auto& k : second) ASSERT_TRUE(keys.Next(k));
  // The second 1024 keys come after the pool has been used up once, so they must differ from the
  // first batch.
  EXPECT_NE(first, second);
  EXPECT_NE(first[0], first[1]);
}

// A payload read straight into the message through PayloadRoom() decodes as
// if it had been fed: for masked and unmasked frames, whatever part of the
// room each read fills, and with the head and the start of the payload
// coming through Feed() first.
TEST(WsFrame, PayloadReadIntoTheRoomEqualsFedPayload) {
  std::string message(20000, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 3);
  // A 12345-byte text fragment without FIN, a ping between the fragments, then a final
  // continuation with the other 7655 bytes. Each frame has its own key, so the mask phase starts
  // again at each frame.
  const std::string clientWire = EncodeMaskedFrame(kText, false, std::string_view(message).substr(0, 12345),
                                                   MaskKey{5, 6, 7, 8}) +
                                 EncodeMaskedFrame(kPing, true, "p", MaskKey{1, 1, 1, 1}) +
                                 EncodeMaskedFrame(kContinuation, true, std::string_view(message).substr(12345),
                                                   MaskKey{9, 10, 11, 12});
  // The same message unmasked, as a server sends it: 0x01 is text without FIN, 0x89 is a final
  // ping, 0x80 is a final continuation.
  const std::string serverWire = ServerFrame(0x01, std::string_view(message).substr(0, 12345)) +
                                 ServerFrame(0x89, "p") +
                                 ServerFrame(0x80, std::string_view(message).substr(12345));
  for (bool masked : {false, true}) {
    const std::string& wire = masked ? clientWire : serverWire;
    for (std::size_t fill : {1, 3, 1000, 4096}) {
      SCOPED_TRACE(std::to_string(masked) + " " + std::to_string(fill));
      FrameDecoder decoder(masked);
      std::size_t at = 0;
      std::vector<Event> events;
      // Two events are expected: the ping comes out first, because the message is complete only at
      // its final continuation.
      while (events.size() < 2) {
        Event e = decoder.Next();
        if (!std::holds_alternative<NeedMore>(e)) {
          events.push_back(std::move(e));
          continue;
        }
        ASSERT_LT(at, wire.size());
        // Empty room means the decoder is not inside a data payload. Then 20 bytes go through
        // Feed(), which can carry a head together with some payload.
        auto room = decoder.PayloadRoom(4096);
        if (room.empty()) {
          // Heads and control frames come through Feed(), with a little
          // payload behind them.
          decoder.Feed(std::string_view(wire).substr(at, 20));
          // Clamped so that the position never passes the end of the wire.
          at += std::min<std::size_t>(20, wire.size() - at);
          continue;
        }
        // n is bounded by the chosen fill, the room and what is left of the wire. Fills of 1 and 3
        // make reads end partway through the 4-byte key cycle.
        std::size_t n = std::min({fill, room.size(), wire.size() - at});
        std::memcpy(room.data(), wire.data() + at, n);
        decoder.Commit(n);
        at += n;
      }
      // The decoder must have taken exactly the whole wire, no more and no less.
      EXPECT_EQ(at, wire.size());
      ASSERT_TRUE(std::holds_alternative<Ping>(events[0]));
      EXPECT_EQ(std::get<Ping>(events[0]).payload, "p");
      ASSERT_TRUE(std::holds_alternative<DataMessage>(events[1]));
      EXPECT_EQ(std::get<DataMessage>(events[1]).payload, message);
    }
  }
}

TEST(WsFrame, NoPayloadRoomOutsideADataPayloadOrWithBytesLeftOver) {
  FrameDecoder decoder;
  EXPECT_TRUE(decoder.PayloadRoom(100).empty());  // no head yet
  // Three bytes are the full 2-byte head of the ping and one payload byte, so the frame is still
  // incomplete.
  decoder.Feed(ServerFrame(0x89, "ping").substr(0, 3));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decoder.Next()));
  EXPECT_TRUE(decoder.PayloadRoom(100).empty());  // a control frame's payload

  FrameDecoder data;
  const std::string frame = ServerFrame(0x81, std::string(300, 'd'));
  // The head of a 300-byte frame is 4 bytes (0x81, 126, 0x01, 0x2C), so 10 bytes bring 6 payload
  // bytes with it. That leaves 294 bytes of room, even though 1000 were asked for.
  data.Feed(frame.substr(0, 10));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(data.Next()));
  auto room = data.PayloadRoom(1000);
  ASSERT_EQ(room.size(), 300u - 6);  // the rest of the payload, not more
  // Committing zero bytes gives the room back unused, so the rest of the frame can still arrive
  // through Feed().
  data.Commit(0);
  data.Feed(frame.substr(10));
  EXPECT_TRUE(std::holds_alternative<DataMessage>(data.Next()));
  EXPECT_TRUE(data.PayloadRoom(100).empty());  // between messages
}

TEST(WsFrame, DecodesFragmentsAroundControlFramesFedByteByByte) {
  // "Hel" as a text fragment, a ping, "lo " as a continuation, an empty pong, then the final
  // "world". After that come a binary frame holding 0xFF 0x00 and a 70000-byte text frame with a
  // 64-bit length.
  std::string stream = ServerFrame(0x01, "Hel") + ServerFrame(0x89, "p1") +
                       ServerFrame(0x00, "lo ") + ServerFrame(0x8A, "") +
                       ServerFrame(0x80, "world") + ServerFrame(0x82, std::string("\xff\x00", 2)) +
                       ServerFrame(0x81, std::string(70000, 'z'));
  FrameDecoder decoder;
  std::vector<Event> events;
  for (char c : stream) {
    decoder.Feed(std::string_view(&c, 1));
    // A single byte can complete a frame, so every ready event is drained after each byte.
    for (auto e = decoder.Next(); !std::holds_alternative<NeedMore>(e); e = decoder.Next()) {
      events.push_back(std::move(e));
    }
  }
  // Ping, pong, the joined text, the binary frame and the big text. The control frames come out
  // before the message they arrived in the middle of.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::get<Ping>(events[0]).payload, "p1");
  EXPECT_EQ(std::get<Pong>(events[1]).payload, "");
  EXPECT_EQ(std::get<DataMessage>(events[2]).payload, "Hello world");
  EXPECT_FALSE(std::get<DataMessage>(events[2]).binary);
  // Binary data and bytes that are no UTF-8 pass unchanged.
  EXPECT_EQ(std::get<DataMessage>(events[3]).payload, std::string("\xff\x00", 2));
  EXPECT_TRUE(std::get<DataMessage>(events[3]).binary);
  EXPECT_EQ(std::get<DataMessage>(events[4]).payload, std::string(70000, 'z'));
}

TEST(WsFrame, ReportsEveryViolationOfAHeader) {
  struct Case {
    std::string before;  // frames fed first
    std::string header;
    const char* text;
  };
  const std::string textNoFin = ServerFrame(0x01, "a");
  // A default decoder expects no mask, so a set mask bit (0x80 in the second byte) is refused. In
  // 0xF9 0xFE the first byte is FIN, all three RSV bits and a ping, and the second byte is the
  // mask bit with 126. The texts join with ", " in a fixed order: RSV bits, opcode or fragment
  // order, control length, control FIN, then mask.
  const Case cases[] = {
      {"", Bytes({0x81, 0x80, 1, 2, 3, 4}), "bad MASK"},
      {"", Bytes({0xC1, 0x00}), "RSV1 set"},
      {"", Bytes({0xA1, 0x00}), "RSV2 set"},
      {"", Bytes({0x91, 0x00}), "RSV3 set"},
      {"", Bytes({0x83, 0x00}), "bad opcode 3"},
      {"", Bytes({0x8F, 0x00}), "bad opcode 15"},
      {"", Bytes({0x89, 0x7E}), "len > 125 for control"},
      {"", Bytes({0x8A, 0x7F}), "len > 125 for control"},
      {"", Bytes({0x09, 0x00}), "FIN not set on control"},
      {"", Bytes({0x80, 0x01, 'x'}), "continuation after FIN"},
      {textNoFin, Bytes({0x81, 0x01, 'x'}), "data before FIN"},
      {textNoFin, Bytes({0x02, 0x00}), "data before FIN"},
      {"", Bytes({0xF9, 0xFE}), "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, bad MASK"},
      {"", Bytes({0x78, 0xFF}),
       "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
      {textNoFin, Bytes({0x41, 0x80}), "RSV1 set, data before FIN, bad MASK"},
      {"", Bytes({0x2C, 0x80}), "RSV2 set, bad opcode 12, bad MASK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FrameDecoder decoder;
    decoder.Feed(c.before);
    // An unfinished text fragment leaves a message open without producing an event.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(decoder.Next()));
    decoder.Feed(c.header);
    auto event = decoder.Next();
    ASSERT_TRUE(std::holds_alternative<Violation>(event));
    EXPECT_EQ(std::get<Violation>(event).text, c.text);
    // The stream is not trusted any more, whatever follows.
    decoder.Feed(ServerFrame(0x81, "ok"));
    // Once a violation is reported, even a valid frame gets another violation.
    EXPECT_TRUE(std::holds_alternative<Violation>(decoder.Next()));
  }
}

TEST(WsFrame, ReadsCloseFrames) {
  struct Case {
    std::string payload;
    std::optional<int> code;  // expected status, or nullopt for none
    std::string reason;
    std::string violation;
  };
  // An empty payload and a 1-byte payload give no code and no violation here. Codes 1000, 1003,
  // 1007, 1013 and 3000 to 4999 are accepted. 999, 1004 to 1006, 1014, 2999 and 5000 are refused.
  // The reason must be UTF-8: a lone 0xFF and an encoded surrogate both fail.
  const Case cases[] = {
      {"", std::nullopt, "", ""},
      {Bytes({0x03}), std::nullopt, "", ""},
      {Bytes({0x03, 0xE8}) + "bye", 1000, "bye", ""},
      {Bytes({0x03, 0xEB}), 1003, "", ""},
      {Bytes({0x03, 0xEF}), 1007, "", ""},
      {Bytes({0x03, 0xF5}), 1013, "", ""},
      {Bytes({0x0B, 0xB8}), 3000, "", ""},
      {Bytes({0x13, 0x87}) + "\xe2\x82\xac", 4999, "\xe2\x82\xac", ""},
      {Bytes({0x03, 0xE7}), std::nullopt, "", "bad close code 999"},
      {Bytes({0x03, 0xEC}), std::nullopt, "", "bad close code 1004"},
      {Bytes({0x03, 0xED}), std::nullopt, "", "bad close code 1005"},
      {Bytes({0x03, 0xEE}), std::nullopt, "", "bad close code 1006"},
      {Bytes({0x03, 0xF6}), std::nullopt, "", "bad close code 1014"},
      {Bytes({0x0B, 0xB7}), std::nullopt, "", "bad close code 2999"},
      {Bytes({0x13, 0x88}), std::nullopt, "", "bad close code 5000"},
      {Bytes({0x03, 0xE8, 0xFF}), std::nullopt, "", "invalid utf8 payload in close frame"},
      {Bytes({0x03, 0xE8, 0xED, 0xA0, 0x80}), std::nullopt, "", "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    // The trace shows the code as its big-endian number, or -1 when the payload has fewer than 2
    // bytes.
    SCOPED_TRACE(c.payload.size() >= 2 ? (static_cast<std::uint8_t>(c.payload[0]) << 8 |
                                          static_cast<std::uint8_t>(c.payload[1]))
                                       : -1);
    FrameDecoder decoder;
    decoder.Feed(ServerFrame(0x88, c.payload));
    auto event = decoder.Next();
    if (!c.violation.empty()) {
      ASSERT_TRUE(std::holds_alternative<Violation>(event));
      EXPECT_EQ(std::get<Violation>(event).text, c.violation);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Close>(event));
    const auto& close = std::get<Close>(event);
    EXPECT_EQ(close.code ? std::optional<int>(*close.code) : std::nullopt, c.code);
    EXPECT_EQ(close.reason, c.reason);
  }
}

TEST(WsFrame, ClosePayloads) {
  EXPECT_EQ(ClosePayload(1000, "stopping"), Bytes({0x03, 0xE8}) + "stopping");
  EXPECT_EQ(ClosePayload(1000), Bytes({0x03, 0xE8}));
  // A violation closes with code 1002 (0x03EA) and the violation text as the reason.
  EXPECT_EQ(ViolationClosePayload("bad MASK"), Bytes({0x03, 0xEA}) + "bad MASK");

  std::string longText(200, 'v');
  std::string cut = ViolationClosePayload(longText);
  // The payload is cut to 125 bytes, the limit for a control frame: 2 code bytes and 123 bytes of
  // text.
  EXPECT_EQ(cut.size(), 125u);
  EXPECT_EQ(cut.substr(2), longText.substr(0, 123));
  // A cut never ends inside a UTF-8 sequence: a 3-byte character that would
  // straddle byte 125 is left out whole.
  std::string wide = std::string(122, 'v') + "\xe2\x82\xac";
  EXPECT_EQ(ViolationClosePayload(wide).substr(2), std::string(122, 'v'));
}

TEST(WsFrame, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // stray continuation
      {"\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << text.size();
}

TEST(WsFrame, ServerFramesAreUnmaskedAndReadByAClient) {
  const std::string big(70000, 'x');
  FrameDecoder client;
  client.Feed(ServerFrame(kText, "hi"));
  // ServerFrameHead() for 70000 bytes uses the 64-bit length form. Both frames are fed before the
  // first Next() and come out in order.
  client.Feed(ServerFrameHead(kText, true, big.size()) + big);
  auto first = client.Next();
  ASSERT_TRUE(std::holds_alternative<DataMessage>(first));
  EXPECT_EQ(std::get<DataMessage>(first).payload, "hi");
  auto second = client.Next();
  ASSERT_TRUE(std::holds_alternative<DataMessage>(second));
  EXPECT_EQ(std::get<DataMessage>(second).payload, big);
  // 126 bytes take the 16-bit form 0x7E 0x00 0x7E. The second byte has no 0x80 bit because server
  // frames are unmasked.
  EXPECT_EQ(ServerFrameHead(kText, true, 126).substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
}

TEST(WsFrame, ACappedDecoderRefusesALargerMessageFromItsHead) {
  const MaskKey key{1, 2, 3, 4};
  const std::string fits = EncodeMaskedFrame(kText, true, std::string(100, 'a'), key);
  const std::string over = EncodeMaskedFrame(kText, true, std::string(101, 'a'), key);
  // The cap counts the whole message, across its fragments.
  const std::string firstPart = EncodeMaskedFrame(kText, false, std::string(60, 'a'), key);
  const std::string secondPart = EncodeMaskedFrame(kContinuation, true, std::string(41, 'a'), key);

  // Capped at 100 payload bytes, so exactly 100 still passes.
  FrameDecoder a(true, 100);
  a.Feed(fits);
  Event e = a.Next();
  ASSERT_TRUE(std::holds_alternative<DataMessage>(e));
  EXPECT_EQ(std::get<DataMessage>(e).payload, std::string(100, 'a'));

  // Refused on the 6 bytes of the head, before any payload is read.
  FrameDecoder b(true, 100);
  // Six bytes are the 2-byte head and the 4-byte key. The length 101 in the head is already enough
  // to refuse.
  b.Feed(over.substr(0, 6));
  EXPECT_TRUE(std::holds_alternative<TooBig>(b.Next()));
  b.Feed(over.substr(6));
  EXPECT_TRUE(std::holds_alternative<TooBig>(b.Next()));  // the stream stays refused

  FrameDecoder c(true, 100);
  // 60 + 41 = 101 bytes over the cap of 100, so the message is refused although each frame alone
  // would fit.
  c.Feed(firstPart + secondPart);
  EXPECT_TRUE(std::holds_alternative<TooBig>(c.Next()));
}

}  // namespace
}  // namespace burrow::ws
