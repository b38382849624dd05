#include "net/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace burrow::net {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "burrow.websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::malformedUrl: return "malformed ws or wss URL";
      case Errc::badHandshake: return "websocket: bad handshake";
      case Errc::closeSent: return "websocket: close sent";
      case Errc::openingTimeout: return "websocket: opening handshake timed out";
      case Errc::controlTooLong: return "websocket: invalid control frame";
      case Errc::randomFailed: return "websocket: secure random source failed";
    }
    return "websocket: unknown error";
  }
};

std::string Text(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace

const boost::system::error_category& WsCategory() {
  static const Category category;
  return category;
}

boost::system::error_code make_error_code(Errc e) {
  return {static_cast<int>(e), WsCategory()};
}

Error ErrorFor(Errc e) {
  const boost::system::error_code ec = make_error_code(e);
  return Error(ec.message(), ec);
}

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    default: return {};
  }
}

Error CloseFrameError(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = CloseCodeName(code); !name.empty()) {
    text += " (";
    text += name;
    text += ")";
  }
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  Error e(std::move(text));
  e.closeCode = code;
  return e;
}

Error ViolationError(std::string_view violation) {
  return Error("websocket: " + std::string(violation));
}

namespace {

// The text of a failure at one step; ErrorFrom adds the code.
Error textFor(const boost::system::error_code& ec, Step step, std::string_view subject,
              bool closedLocally) {
  namespace asio = boost::asio;
  if (ec.category() == WsCategory()) return Error(ec.message());

  // Our own CloseSocket aborts pending work; say so rather than showing the
  // bare "Operation canceled" or "Bad file descriptor".
  bool aborted = ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
  std::string s(subject);

  switch (step) {
    case Step::resolve:
      return Error("lookup " + s + ": " + Text(ec));
    case Step::connect:
      return Error("connect " + s + ": " + Text(ec));
    case Step::tls:
      // A refused certificate reads better with OpenSSL's reason for it
      // than with the generic "certificate verify failed".
      return Error("tls: " + (s.empty() ? Text(ec) : s));
    case Step::upgrade:
      // A malformed answer is reported with the HTTP parser's own text.
      if (ec.category() ==
              boost::beast::http::make_error_code(boost::beast::http::error::need_more).category() ||
          ec == boost::beast::http::error::end_of_stream)
        return Error(Text(ec));
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        return Error("unexpected EOF");
      return Error("upgrade: " + Text(ec));
    case Step::read:
      // The relay's side ended the stream without a close frame. Over TLS
      // a peer that drops TCP without close_notify shows as a truncated
      // stream, which is the same event for us.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        Error e("websocket: close 1006 (abnormal closure): unexpected EOF");
        e.closeCode = 1006;
        return e;
      }
      if (closedLocally && aborted) return Error("read: use of closed connection");
      return Error("read: " + Text(ec));
    case Step::write:
      if (closedLocally && aborted) return Error("write: use of closed connection");
      return Error("write: " + Text(ec));
  }
  return Error(Text(ec));
}

}  // namespace

Error ErrorFrom(const boost::system::error_code& ec, Step step, std::string_view subject,
                bool closedLocally) {
  Error e = textFor(ec, step, subject, closedLocally);
  e.code = ec;
  return e;
}

}  // namespace burrow::net
