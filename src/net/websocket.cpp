#include "net/websocket.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/version.hpp>
#include <algorithm>
#include <optional>
#include <variant>
#include <vector>

#include "common/base64.hpp"
#include "net/byte_stream.hpp"
#include "net/proxy_dial.hpp"
#include "net/errors.hpp"
#include "net/tcp_connect.hpp"
#include "net/write_lock.hpp"
#include "tunnel/ws_frame.hpp"
#include "net/ws_handshake.hpp"
#include "net/ws_url.hpp"
#include "platform/keepalive.hpp"

namespace burrow::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::steady_clock::duration kOpeningLimit = 45s;
constexpr std::chrono::steady_clock::duration kControlAnswerLimit = 1s;

// A long message leaves in batches of frames, each built whole and written
// with one call, instead of a system call (and a random draw) per 4 KiB
// frame. The write lock is held per batch, so the reader's pong or close
// answer can still go out between two frames, never inside one; 16 frames
// (64 KiB of payload) keep the wait of such an answer short even on a slow
// link, where a batch must be taken by the socket before the lock is free.
constexpr std::size_t kFramesPerBatch = 16;
constexpr std::size_t kMaxFrameSize = ws::kMaxHeaderSize + ws::kFragmentSize;

// Reads take what the socket holds in large pieces. A data frame's payload
// is read straight into the message under assembly, in pieces up to
// kPayloadReadSize; everything else (heads, control frames, the start of a
// payload that came with its head) through the read buffer.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kPayloadReadSize = 256 * 1024;

bool RandomFill(void* out, std::size_t size) {
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1;
}

class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::unique_ptr<ByteStream> stream,
             std::string_view early)
      : executor_(executor),
        stream_(std::move(stream)),
        lock_(executor),
        // Not zeroed: only the bytes a read puts there are ever looked at,
        // and an idle connection touches no more of it than that.
        readBuffer_(new char[kReadSize]) {
    // Frames the relay sent right behind its 101 answer.
    decoder_.Feed(early);
  }

  asio::awaitable<Result<std::string>> ReadMessage() override {
    if (readError_) co_return *readError_;
    for (;;) {
      ws::Event event = decoder_.Next();
      if (std::holds_alternative<ws::NeedMore>(event)) {
        if (auto room = decoder_.PayloadRoom(kPayloadReadSize); !room.empty()) {
          auto [ec, n] = co_await stream_->ReadSome(asio::buffer(room.data(), room.size()));
          decoder_.Commit(ec ? 0 : n);
          if (ec) co_return fail(ErrorFrom(ec, Step::read, {}, closedLocally_));
          continue;
        }
        auto [ec, n] = co_await stream_->ReadSome(asio::buffer(readBuffer_.get(), kReadSize));
        if (ec) co_return fail(ErrorFrom(ec, Step::read, {}, closedLocally_));
        decoder_.Feed(std::string_view(readBuffer_.get(), n));
        continue;
      }
      if (auto* message = std::get_if<ws::DataMessage>(&event)) {
        co_return std::move(message->payload);
      }
      // The answers are built in named variables first: g++ 12 mishandles
      // temporaries made inside a co_await expression (double destruction).
      if (auto* ping = std::get_if<ws::Ping>(&event)) {
        std::string pong = std::move(ping->payload);
        co_await answer(ws::kPong, pong);
        continue;
      }
      if (std::holds_alternative<ws::Pong>(event)) continue;
      if (auto* close = std::get_if<ws::Close>(&event)) {
        // Echo the status alone; a close without status gets an empty one.
        std::string echo;
        if (close->code) echo = ws::ClosePayload(*close->code);
        Error ended = CloseFrameError(close->code.value_or(1005), close->reason);
        co_await answer(ws::kClose, echo);
        co_return fail(std::move(ended));
      }
      const auto& violation = std::get<ws::Violation>(event);
      std::string reply = ws::ViolationClosePayload(violation.text);
      Error ended = ViolationError(violation.text);
      co_await answer(ws::kClose, reply);
      co_return fail(std::move(ended));
    }
  }

  asio::awaitable<MaybeError> WriteText(std::span<const std::string_view> pieces) override {
    std::uint64_t total = 0;
    for (auto piece : pieces) total += piece.size();
    for (std::uint64_t offset = 0;;) {
      if (closeSent_) co_return ErrorFor(Errc::closeSent);
      // The lock is taken per batch, so the reader's pong or close answer
      // can go out between two batches of a long message.
      if (!co_await lock_.Lock()) co_return ErrorFrom(asio::error::operation_aborted, Step::write);
      error_code ec;
      bool fin = false;
      {
        WriteGuard guard(lock_);
        if (closeSent_) co_return ErrorFor(Errc::closeSent);
        std::size_t size = 0;
        ec = encodeBatch(pieces, total, offset, size, fin);
        if (!ec) ec = co_await stream_->WriteAll(asio::buffer(out_.data(), size));
      }
      if (ec) co_return ErrorFrom(ec, Step::write, {}, closedLocally_);
      if (fin) co_return std::nullopt;
    }
  }

  asio::awaitable<MaybeError> WriteClose(std::string_view payload) override {
    if (closeSent_) co_return ErrorFor(Errc::closeSent);
    if (payload.size() > ws::kMaxControlPayload) co_return ErrorFor(Errc::controlTooLong);
    if (!co_await lock_.Lock()) co_return ErrorFrom(asio::error::operation_aborted, Step::write);
    WriteGuard guard(lock_);
    if (closeSent_) co_return ErrorFor(Errc::closeSent);
    closeSent_ = true;
    error_code ec = co_await writeFrame(ws::kClose, payload);
    if (ec) co_return ErrorFrom(ec, Step::write, {}, closedLocally_);
    co_return std::nullopt;
  }

  void CloseSocket() override {
    closedLocally_ = true;
    stream_->Close();
  }

 private:
  Error fail(Error error) {
    readError_ = error;
    return error;
  }

  // The next frames of a text message of `total` bytes, from `offset` on,
  // into out_: up to kFramesPerBatch of them. Moves offset past them; size
  // is the bytes to write, fin tells that the last frame is in. The caller
  // holds lock_.
  error_code encodeBatch(std::span<const std::string_view> pieces, std::uint64_t total,
                         std::uint64_t& offset, std::size_t& size, bool& fin) {
    std::uint64_t framesLeft = (total - offset + ws::kFragmentSize - 1) / ws::kFragmentSize;
    std::size_t frames = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(framesLeft, 1, kFramesPerBatch));
    if (out_.size() < frames * kMaxFrameSize) out_.resize(frames * kMaxFrameSize);
    size = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      ws::Fragment fragment = ws::TextFragment(total, offset);
      ws::MaskKey key;
      if (!keys_.Next(key)) return make_error_code(Errc::randomFailed);
      size += ws::EncodeMaskedFrame(std::span<char>(out_).subspan(size), fragment.opcode,
                                    fragment.fin, pieces, fragment.offset, fragment.length, key);
      offset += fragment.length;
      fin = fragment.fin;
    }
    return {};
  }

  // One masked frame holding the whole payload; the caller holds lock_.
  asio::awaitable<error_code> writeFrame(ws::Opcode opcode, std::string_view payload) {
    ws::MaskKey key;
    if (!keys_.Next(key)) co_return make_error_code(Errc::randomFailed);
    if (out_.size() < kMaxFrameSize) out_.resize(kMaxFrameSize);
    std::string_view pieces[] = {payload};
    std::size_t size = ws::EncodeMaskedFrame(out_, opcode, true, pieces, 0, payload.size(), key);
    co_return co_await stream_->WriteAll(asio::buffer(out_.data(), size));
  }

  // An automatic pong or close answer, given up without a report when it
  // cannot be written within one second.
  //
  // Giving up is clean while the answer still waits for the write lock: the
  // wait is cancelled and nothing was sent. Once its frame is being written
  // there is no clean way back, because half a frame may be on the wire and
  // nothing can follow it that the relay would understand; the socket is
  // closed then, and the pending read ends with the failure.
  asio::awaitable<void> answer(ws::Opcode opcode, const std::string& payload) {
    if (closeSent_) co_return;  // nothing may follow our close frame
    struct Watch {
      asio::cancellation_signal giveUp;
      bool writing = false;
      bool done = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(executor_, kControlAnswerLimit);
    timer.async_wait([self = shared_from_this(), watch](error_code ec) {
      if (ec || watch->done) return;
      if (watch->writing) {
        self->CloseSocket();
      } else {
        watch->giveUp.emit(asio::cancellation_type::terminal);
      }
    });

    bool locked = co_await lock_.Lock(watch->giveUp.slot());
    if (locked) {
      WriteGuard guard(lock_);
      if (!closeSent_ && timer.expiry() > std::chrono::steady_clock::now()) {
        if (opcode == ws::kClose) closeSent_ = true;
        watch->writing = true;
        co_await writeFrame(opcode, payload);
      }
    }
    watch->done = true;
    timer.cancel();
  }

  asio::any_io_executor executor_;
  std::unique_ptr<ByteStream> stream_;
  WriteLock lock_;
  std::vector<char> out_;  // the frames of one write, heads included; grown on demand
  ws::MaskKeySource keys_;
  std::unique_ptr<char[]> readBuffer_;  // kReadSize bytes
  ws::FrameDecoder decoder_;
  std::optional<Error> readError_;  // once reading failed, it fails alike
  bool closeSent_ = false;
  bool closedLocally_ = false;
};

// Sends the upgrade request and reads the answer's head. Returns the bytes
// that came after the head: the relay may send its first frames in the
// same packet as the 101 answer.
asio::awaitable<Result<std::string>> Upgrade(ByteStream& stream, const WsUrl& url) {
  std::string rawKey(16, '\0');
  if (!RandomFill(rawKey.data(), rawKey.size())) co_return ErrorFor(Errc::randomFailed);
  std::string key = Base64Encode(rawKey);

  // The User-Agent is the HTTP library's own product token.
  std::string request = BuildUpgradeRequest(url, key, BOOST_BEAST_VERSION_STRING);
  if (error_code ec = co_await stream.WriteAll(asio::buffer(request)); ec)
    co_return ErrorFrom(ec, Step::upgrade);

  http::response_parser<http::empty_body> parser;
  beast::flat_buffer buffer;
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more) co_return ErrorFrom(ec, Step::upgrade);
      if (parser.is_header_done()) break;
    }
    auto [ec, n] = co_await stream.ReadSome(buffer.prepare(4096));
    if (ec) {
      if (ec == asio::error::eof) {
        error_code parseError;
        parser.put_eof(parseError);
        if (parseError) co_return ErrorFrom(parseError, Step::upgrade);
      }
      co_return ErrorFrom(ec, Step::upgrade);
    }
    buffer.commit(n);
  }

  const auto& head = parser.get();
  UpgradeAnswer answer;
  answer.status = static_cast<int>(head.result_int());
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::upgrade: answer.upgrade.emplace_back(field.value()); break;
      case http::field::connection: answer.connection.emplace_back(field.value()); break;
      case http::field::sec_websocket_accept: answer.accept.emplace_back(field.value()); break;
      default: break;
    }
  }
  if (!IsUpgradeAccepted(answer, key)) co_return ErrorFor(Errc::badHandshake);

  auto rest = buffer.data();
  co_return std::string(static_cast<const char*>(rest.data()), rest.size());
}

// Default-constructible, as the racing of the opening against its timer
// requires.
struct Opened {
  std::optional<Error> error;
  std::shared_ptr<WsConnection> connection;
};

// Every step reports failure as a value and never throws: the race against
// the timer waits for the first branch that ends without an exception, so a
// step that threw would leave the dial waiting for the timer. The one
// exception is cancellation by the timer itself: a cancellation that comes
// between two steps is recorded, and the next step's co_await throws it.
asio::awaitable<Opened> Open(asio::any_io_executor executor, const ProxySettings& proxies,
                             WsUrl url) {
  // Straight to the relay, or to the proxy the settings name and through
  // its tunnel; TLS and the upgrade then run over either.
  auto socket = co_await ConnectToRelay(executor, proxies, url.secure, url.host,
                                        static_cast<std::uint16_t>(std::stoul(url.port)));
  if (!socket) co_return Opened{socket.error(), nullptr};
  platform::EnableRelayKeepAlive(socket.value());  // a silent dead relay fails reads

  std::unique_ptr<ByteStream> stream;
  if (url.secure) {
    auto tls = co_await StartTls(std::move(socket.value()), url.host);
    if (!tls) co_return Opened{tls.error(), nullptr};
    stream = std::move(tls.value());
  } else {
    stream = MakePlainStream(std::move(socket.value()));
  }

  auto early = co_await Upgrade(*stream, url);
  if (!early) co_return Opened{early.error(), nullptr};
  co_return Opened{std::nullopt,
                   std::make_shared<Connection>(executor, std::move(stream), early.value())};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialWithin(
    asio::any_io_executor executor, std::string url, std::chrono::steady_clock::duration limit) {
  // The environment is read here, at the first dial of the run.
  return DialWithin(std::move(executor), std::move(url), limit, ProxySettingsFromEnvironment());
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> DialWithin(
    asio::any_io_executor executor, std::string url, std::chrono::steady_clock::duration limit,
    const ProxySettings& settings) {
  auto parsed = ParseWsUrl(url);
  if (!parsed) co_return parsed.error();

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(executor, limit);
  auto first = co_await (Open(executor, settings, std::move(parsed.value())) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return ErrorFor(Errc::openingTimeout);
  Opened opened = std::get<0>(std::move(first));
  if (opened.error) co_return *opened.error;
  co_return opened.connection;
}

asio::awaitable<Result<std::shared_ptr<WsConnection>>> Dial(asio::any_io_executor executor,
                                                            std::string url) {
  return DialWithin(std::move(executor), std::move(url), kOpeningLimit);
}

}  // namespace burrow::net
