// The agent's reading of the local server's answer: the forwarder's parser
// and body collector, driven by Beast's read calls as the forwarder drives
// them, on a stream that hands out the answer in pieces. The same answer
// read whole and read cut at other points (one byte at a time among them)
// gives the same status, headers, body and failure text.
//
// Input: a flags byte (bit 0: the request was HEAD; bit 1: the agent added
// its own Accept-Encoding: gzip; bit 2: a small body limit, so the cut at
// the limit is reached), a byte choosing the cut points (0: one byte at a
// time), then the answer as the local server sends it.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/forward_errors.hpp"
#include "agent/forward_reader.hpp"
#include "agent/forward_rules.hpp"
#include "common/base64.hpp"
#include "fuzz_check.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace burrow::agent;

// The forwarder's read sizes: a small room for the head, a large one for a
// body still to come.
constexpr std::size_t kHeadReadSize = 4 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::uint64_t kSmallBodyLimit = 100;

// A byte stream that gives out `data` in pieces: each read returns at most
// the rest of the current piece. `seed` 0 makes every piece one byte; other
// seeds give lengths from a small generator, so pieces end anywhere; with
// `whole` there is one piece.
class PieceStream {
 public:
  PieceStream(std::string_view data, bool whole, std::uint8_t seed)
      : data_(data), whole_(whole), seed_(seed), state_(seed * 2654435761u + 1) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (at_ == data_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    if (pieceLeft_ == 0) pieceLeft_ = nextPiece();
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(data_.substr(at_, pieceLeft_)));
    at_ += n;
    pieceLeft_ -= n;
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 std::size_t at() const { return at_; }

 private:
  std::size_t nextPiece() {
    const std::size_t left = data_.size() - at_;
    if (whole_) return left;
    if (seed_ == 0) return 1;
    state_ = state_ * 1103515245u + 12345u;
    // Mostly short pieces, now and then a long one.
    const std::uint32_t r = state_ >> 16;
    const std::size_t n = (r & 7) == 0 ? 1 + r % 512 : 1 + r % 9;
    return std::min(n, left);
  }

  std::string_view data_;
  bool whole_;
  std::uint8_t seed_;
  std::uint32_t state_;
  std::size_t at_ = 0;
  std::size_t pieceLeft_ = 0;
};

struct Outcome {
  std::size_t headAt = 0;  // where the last head read starts in the answer
  std::string error;  // the failure text; empty when the answer was read
  int status = 0;
  HeaderMap headers;
  std::string body;  // Base64, as it goes to the relay
  bool cut = false;
  bool done = false;
  bool keepAlive = false;

  bool operator==(const Outcome&) const = default;
};

// As the forwarder's readHead and readBody, on a PieceStream.
Outcome readAnswer(PieceStream& stream, bool isHead, bool addedGzip, std::uint64_t limit) {
  Outcome out;
  ResponseFields fields;
  beast::flat_buffer buffer{kHeadLimit};  // the forwarder's ceiling on framing
  buffer.reserve(kHeadReadSize);
  std::optional<ResponseReader> reader;
  for (;;) {
    reader.emplace(isHead, fields);
    out.headAt = stream.at() - buffer.size();
    boost::system::error_code ec;
    http::read_header(stream, buffer, *reader, ec);
    if (ec) {
      out.error = "head: " + HeadCause(ec, kHeadLimit);
      return out;
    }
    const int status = reader->status();
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }
  ResponseReader& p = *reader;
  out.status = p.status();
  const bool gunzip = ShouldGunzip(addedGzip, p.is_done(), fields.First("content-encoding"));
  out.headers = CollectResponseHeaders(fields, gunzip);

  BodyCollector collected(gunzip, p.content_length(), limit);
  p.consumeBodyWith(collected);
  if (!p.is_done()) {
    const auto announced = p.content_length();
    if (!announced || *announced > buffer.size()) buffer.reserve(kReadSize);
    boost::system::error_code ec;
    http::read(stream, buffer, p, ec);
    if (p.consumerError()) {
      out.error = "body: " + p.consumerError()->message;
      return out;
    }
    if (ec && !p.stopped()) {
      out.error = "body: " + BodyCause(ec, kHeadLimit);
      return out;
    }
    if (p.stopped()) collected.MarkCut();
  }
  if (auto failed = collected.Finish()) {
    out.error = "body: " + failed->message;
    return out;
  }
  out.cut = collected.Cut();
  out.done = p.is_done();
  out.keepAlive = p.keep_alive();
  out.body = collected.Text();
  return out;
}

void print(const char* label, const Outcome& o) {
  std::fprintf(stderr, "%s: error=\"%s\" status=%d headers=%zu body=%zu cut=%d done=%d keepAlive=%d\n",
               label, o.error.c_str(), o.status, o.headers.size(), o.body.size(), o.cut, o.done,
               o.keepAlive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::uint8_t seed = data[1];
  const std::string_view answer(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool isHead = flags & 1;
  const bool addedGzip = flags & 2;
  const std::uint64_t limit = flags & 4 ? kSmallBodyLimit : kBodyLimit;

  PieceStream wholeStream(answer, true, 0);
  const Outcome whole = readAnswer(wholeStream, isHead, addedGzip, limit);
  PieceStream cutStream(answer, false, seed);
  const Outcome cut = readAnswer(cutStream, isHead, addedGzip, limit);
  // Beast judges a head's lines as soon as it has them only in the first
  // piece it is given; after that it waits for the head's empty line, and
  // a start line too short to judge can make it step past that line and
  // wait for the end of the stream. So a head can fail as malformed when
  // it comes whole and at the end of the stream (or the head limit) when
  // it comes cut. A head that fails, fails both ways, and one read either
  // way is the same.
  const bool bothHeadsFailed = whole.headAt == cut.headAt && whole.error.starts_with("head: ") &&
                               cut.error.starts_with("head: ");
  const bool same = whole == cut || bothHeadsFailed;
  if (!same) {
    print("whole", whole);
    print("cut", cut);
  }
  FUZZ_CHECK(same);

  if (whole.error.empty()) {
    // What goes to the relay is Base64 of at most the limit.
    auto raw = burrow::Base64Decode(whole.body);
    FUZZ_CHECK(raw.ok());
    FUZZ_CHECK(raw->size() <= limit);
  }
  return 0;
}
