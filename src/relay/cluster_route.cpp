/*
 * Builds and reads the messages that relay nodes exchange to route a request, and cuts a text into
 * numbered pieces and puts it back together. EncodeMessage writes one JSON control line, a line
 * feed, then the raw piece. DecodeMessage reverses this, and the piece it returns points into the
 * decoded message. JoinRouted and SplitRouted join a message and its body with one line feed.
 * PieceCount and Piece split a text, and Assembly takes the pieces back only in order and never
 * past the announced size.
 */
#include "relay/cluster_route.hpp"

#include "tunnel/json_reader.hpp"
#include "tunnel/json_writer.hpp"

namespace burrow::relay::route {

namespace {

// DecodeMessage's switch works by index into this list, so the order must not change; index 10,
// reason, is its default case.
constexpr std::string_view kKeys[] = {"op", "xid", "seq", "size", "name", "client",
                                      "scheme", "host", "kind", "status", "reason"};

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // An empty value is left out, and the decoder's default gives it back empty, so leaving it out
  // and sending it read the same.
  if (value.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  tunnel::json::appendString(out, value);
}

void appendMember(std::string& out, std::string_view key, std::uint64_t value) {
  if (value == 0) return;
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

std::string EncodeMessage(const Control& c, std::string_view piece) {
  std::string out;
  out.reserve(128 + c.name.size() + c.client.size() + c.host.size() + c.reason.size() + piece.size());
  out += "{\"op\":";
  tunnel::json::appendString(out, c.op);
  appendMember(out, "xid", c.xid);
  appendMember(out, "seq", c.seq);
  appendMember(out, "size", c.size);
  appendMember(out, "name", c.name);
  appendMember(out, "client", c.client);
  appendMember(out, "scheme", c.scheme);
  appendMember(out, "host", c.host);
  appendMember(out, "kind", c.kind);
  if (c.status != 0) appendMember(out, "status", static_cast<std::uint64_t>(c.status));
  appendMember(out, "reason", c.reason);
  out += "}\n";
  out += piece;
  return out;
}

std::optional<Message> DecodeMessage(std::string_view message) {
  // Only the first kMaxControlSize + 1 bytes are searched, so a line feed at index 2048 is
  // accepted and a longer control line is refused.
  const auto newline = message.substr(0, kMaxControlSize + 1).find('\n');
  if (newline == std::string_view::npos || newline > kMaxControlSize) return std::nullopt;
  Message m;
  // The numbers are read signed so that negative values can be caught and refused below.
  std::int64_t numbers[4] = {};  // xid, seq, size, status
  tunnel::json::Reader r(message.substr(0, newline));
  r.readDocument(kKeys, [&](int f) {
    switch (f) {
      case 0: return r.readText(m.control.op);
      case 1: return r.readInt(numbers[0]);
      case 2: return r.readInt(numbers[1]);
      case 3: return r.readInt(numbers[2]);
      case 4: return r.readText(m.control.name);
      case 5: return r.readText(m.control.client);
      case 6: return r.readText(m.control.scheme);
      case 7: return r.readText(m.control.host);
      case 8: return r.readText(m.control.kind);
      case 9: return r.readInt(numbers[3]);
      default: return r.readText(m.control.reason);
    }
  });
  if (!r.ok() || m.control.op.empty()) return std::nullopt;
  for (std::int64_t n : numbers) {
    if (n < 0) return std::nullopt;
  }
  if (numbers[3] > 999) return std::nullopt;
  m.control.xid = static_cast<std::uint64_t>(numbers[0]);
  m.control.seq = static_cast<std::uint64_t>(numbers[1]);
  m.control.size = static_cast<std::uint64_t>(numbers[2]);
  m.control.status = static_cast<int>(numbers[3]);
  // The piece is a view into message, so the caller must keep message alive while using it.
  m.piece = message.substr(newline + 1);
  return m;
}

std::string JoinRouted(const RoutedText& text) {
  std::string out;
  out.reserve(text.message.size() + 1 + text.body.size());
  out += text.message;
  out += '\n';
  out += text.body;
  return out;
}

std::optional<RoutedText> SplitRouted(std::string text) {
  // The first line feed ends the message, so the body may hold line feeds of its own.
  const auto newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  RoutedText out;
  out.message = text.substr(0, newline);
  text.erase(0, newline + 1);
  out.body = std::move(text);
  return out;
}

std::uint64_t PieceCount(std::uint64_t size, std::size_t pieceSize) {
  // For example, size 10 with pieceSize 4 gives 3 pieces, and size 0 gives 1.
  return size == 0 ? 1 : (size + pieceSize - 1) / pieceSize;
}

std::string_view Piece(std::string_view text, std::uint64_t seq, std::size_t pieceSize) {
  const std::uint64_t from = seq * pieceSize;
  // A seq past the end gives an empty view, which is the one piece of an empty text.
  if (from >= text.size()) return {};
  return text.substr(static_cast<std::size_t>(from), pieceSize);
}

std::optional<Assembly> Assembly::Start(std::uint64_t size, std::uint64_t limit) {
  // The size is checked before reserve, so an announced size over limit allocates nothing.
  if (size > limit) return std::nullopt;
  Assembly a;
  a.size_ = size;
  a.text_.reserve(static_cast<std::size_t>(size));
  return a;
}

bool Assembly::Add(std::uint64_t seq, std::string_view piece) {
  // text_ never grows past size_, so size_ - text_.size() cannot underflow, and a piece that is
  // too long is refused before it is appended.
  if (seq != nextSeq_ || piece.size() > size_ - text_.size()) return false;
  // Only the last piece may be short or empty, so a text cannot stall on
  // empty pieces.
  if (piece.empty() && size_ != 0) return false;
  text_.append(piece);
  ++nextSeq_;
  return true;
}

}  // namespace burrow::relay::route
