#pragma once
// The messages relay nodes exchange to answer a public request whose tunnel
// lives on another node, without the wire.
//
// The node that took the request (the entry) sends the request to the node
// that holds the tunnel (the holder) as the HTTP_REQUEST text it would have
// written down a tunnel of its own; the holder answers with the
// HTTP_RESPONSE text its tunnel gave. Either text can pass the messaging
// server's size limit, so each travels in pieces, one at a time: every
// piece is a request and the next one goes only after its reply, which is
// the flow control. The entry drives every step:
//
//   entry                                holder
//   open  {name, size, client...} + piece 0  →  more {xid, seq 1} | answer | fail
//   body  {xid, seq n} + piece n             →  more {seq n+1} | answer | fail
//   pull  {xid, seq n}                       →  part {seq n} + piece n | fail
//   done  {xid}                              (no reply: the holder forgets it)
//
// "answer" carries the result's kind, the text's size and its first piece.
// Each message is one line of JSON, a line feed, then the piece's bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace burrow::relay::route {

struct Control {
  std::string op;           // open, body, pull, done, more, answer, part, fail
  std::uint64_t xid = 0;    // the holder's id of the exchange (0 in open)
  std::uint64_t seq = 0;    // the piece's number, from 0
  std::uint64_t size = 0;   // the whole text's size (open, answer)
  std::string name;         // open: the claim key of the tunnel's name
  std::string client;       // open: the visitor's address, scheme and Host,
  std::string scheme;       //       for the holder's inspector
  std::string host;
  std::string kind;         // answer: answered, busy, ended, timedOut
  int status = 0;           // fail: the status the entry answers with
  std::string reason;       // fail
};

// A control line is at most this long; the name, client and host bound it.
inline constexpr std::size_t kMaxControlSize = 2048;

std::string EncodeMessage(const Control& control, std::string_view piece);

struct Message {
  Control control;
  std::string_view piece;  // into the decoded text
};
// nullopt for anything EncodeMessage would not write: no line feed within
// kMaxControlSize, bad JSON, no op, a number out of range.
std::optional<Message> DecodeMessage(std::string_view message);

// The pieces of a text of `size` bytes, each at most pieceSize (> 0): at
// least one, the empty text being one empty piece.
std::uint64_t PieceCount(std::uint64_t size, std::size_t pieceSize);
std::string_view Piece(std::string_view text, std::uint64_t seq, std::size_t pieceSize);

// A routed request or answer: the HTTP_REQUEST or HTTP_RESPONSE message
// without its body, and the body's bytes as they are. Over the wire the two
// travel as one text, the message, a line feed, then the body: a message
// as the JSON writer makes it holds no raw line feed. The body is kept out
// of the JSON because escaping and reading tens of MiB of Base64 inside a
// JSON string costs more than the rest of the hop.
struct RoutedText {
  std::string message;
  std::string body;
};
std::string JoinRouted(const RoutedText& text);
std::optional<RoutedText> SplitRouted(std::string text);

// A text that arrives piece by piece, in order, never growing past the size
// announced, and the size no larger than `limit`.
class Assembly {
 public:
  // nullopt when size passes limit.
  static std::optional<Assembly> Start(std::uint64_t size, std::uint64_t limit);
  // False (and nothing kept) for a piece out of order or past the size.
  bool Add(std::uint64_t seq, std::string_view piece);
  bool complete() const { return text_.size() == size_; }
  std::uint64_t nextSeq() const { return nextSeq_; }
  std::string Take() { return std::move(text_); }

 private:
  std::uint64_t size_ = 0;
  std::uint64_t nextSeq_ = 0;
  std::string text_;
};

}  // namespace burrow::relay::route
