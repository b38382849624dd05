#pragma once
// The parts of the relay's HTTP side that server.cpp and inspect_http.cpp
// share: one connection with its deadline, one request head, the body
// reader and the writing of answers. Internal to burrow_relay.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_stream.hpp"
#include "relay/error_page.hpp"
#include "relay/header_map.hpp"
#include "relay/http_syntax.hpp"
#include "relay/server.hpp"

namespace burrow::relay {

namespace server_detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr auto kNever = Clock::time_point::max();
inline constexpr std::size_t kReadChunk = 64 * 1024;
inline constexpr std::size_t kWriteSlice = 1 << 20;

inline std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string headerValue(const std::vector<Field>& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

inline std::vector<std::string> headerValues(const std::vector<Field>& fields, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields) {
    if (EqualFold(n, name)) values.push_back(v);
  }
  return values;
}

// The origin form of a request target: an absolute URI ("http://h/p?q")
// becomes its path and query, as the local server expects.
inline std::string originForm(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::string(target);
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  auto path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  std::string out(target.substr(path));
  if (out.front() == '?') out.insert(out.begin(), '/');
  return out;
}

// The path of a request target, without its query.
inline std::string targetPath(std::string_view target) {
  std::string path = originForm(target);
  path.erase(std::min(path.find('?'), path.size()));
  return path;
}

// A response head: status line, fields, the length when there is a body,
// and "connection: close" when the connection ends after it.
inline std::string responseHead(int status, const std::vector<Field>& fields,
                                std::optional<std::size_t> contentLength, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusReason(status)) + "\r\n";
  for (const auto& [name, value] : fields) text += name + ": " + value + "\r\n";
  if (contentLength) text += "content-length: " + std::to_string(*contentLength) + "\r\n";
  if (close) text += "connection: close\r\n";
  text += "\r\n";
  return text;
}

inline const Field kHtml{"content-type", "text/html; charset=utf-8"};

// What a visitor gets for a tunnel's answer: the agent's, or the relay's
// own error (title and detail set) when there was none fit to pass on.
struct TunnelAnswer {
  int status = 0;
  std::vector<Field> fields;
  std::string body;
  std::string title, detail;
  bool ours() const { return !title.empty(); }
};
TunnelAnswer AnswerOf(ExchangeResult& result, bool headRequest, std::chrono::seconds answerWithin);

// How reading a request body ended.
enum class BodyRead { ok, tooLarge, malformed, gone };

}  // namespace server_detail

// One request head as read from a connection.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;
  std::vector<Field> fields;
  std::string raw;
  bool keepAlive = true;
};

struct Server::Conn {
  using Clock = server_detail::Clock;

  std::unique_ptr<net::ByteStream> stream;
  std::string peer;  // address only
  bool admin = false;
  bool tls = false;
  bool upgraded = false;  // the 101 answer went out: the connection is a tunnel now
  Clock::time_point deadline = server_detail::kNever;
  boost::asio::steady_timer* watchdogTimer = nullptr;

  // Received bytes not yet parsed: buffer[begin, end).
  std::string buffer = std::string(server_detail::kReadChunk, '\0');
  std::size_t begin = 0;
  std::size_t end = 0;

  void setDeadline(Clock::time_point at) {
    const bool sooner = at < deadline;
    deadline = at;
    // The watchdog sleeps until the old deadline; wake it for a sooner one.
    if (sooner && watchdogTimer) watchdogTimer->cancel();
  }

  // Reads more bytes after the unparsed ones; false on end of stream or
  // error (also when the watchdog closed the socket).
  boost::asio::awaitable<bool> readMore() {
    using server_detail::kReadChunk;
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0 && buffer.size() - end < kReadChunk / 4) {
      buffer.erase(0, begin);
      end -= begin;
      begin = 0;
      buffer.resize(std::max(buffer.size(), end + kReadChunk));
    }
    if (buffer.size() - end < kReadChunk / 4) buffer.resize(end + kReadChunk);
    auto [ec, n] = co_await stream->ReadSome(boost::asio::buffer(buffer.data() + end, buffer.size() - end));
    if (ec || n == 0) co_return false;
    end += n;
    co_return true;
  }

  std::string_view unparsed() const { return std::string_view(buffer).substr(begin, end - begin); }

  // Writes head then body, moving the deadline forward with every slice so
  // that a slow reader is given time but a stalled one is not.
  boost::asio::awaitable<bool> write(std::string_view head, std::string_view body, std::chrono::seconds stall) {
    std::size_t sent = 0;
    bool first = true;
    while (first || sent < body.size()) {
      const std::size_t slice = std::min(server_detail::kWriteSlice, body.size() - sent);
      std::vector<boost::asio::const_buffer> buffers;
      if (first) buffers.emplace_back(head.data(), head.size());
      if (slice > 0) buffers.emplace_back(body.data() + sent, slice);
      setDeadline(Clock::now() + stall);
      auto ec = co_await stream->WriteGather(buffers);
      if (ec) co_return false;
      sent += slice;
      first = false;
    }
    co_return true;
  }

  // Reads the rest of the request whose head parser has read, holding it
  // to limit bytes and each pause to stall; answers "Expect: 100-continue"
  // first. The body is left in the parser.
  boost::asio::awaitable<server_detail::BodyRead> readBody(RequestParser& parser, const RequestHead& head,
                                                           std::uint64_t limit, std::chrono::seconds stall,
                                                           std::chrono::seconds writeStall) {
    namespace http = boost::beast::http;
    using server_detail::BodyRead;
    if (parser.is_done()) co_return BodyRead::ok;
    if (EqualFold(server_detail::headerValue(head.fields, "expect"), "100-continue")) {
      if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n", {}, writeStall)) co_return BodyRead::gone;
    }
    parser.body_limit(limit);
    parser.eager(true);
    while (!parser.is_done()) {
      if (begin == end) {
        setDeadline(Clock::now() + stall);
        if (!co_await readMore()) co_return BodyRead::gone;
      }
      boost::system::error_code ec;
      std::string_view data = unparsed();
      std::size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
      begin += used;
      if (ec == http::error::need_more) {
        if (used == 0) {
          setDeadline(Clock::now() + stall);
          if (!co_await readMore()) co_return BodyRead::gone;
        }
        continue;
      }
      if (ec == http::error::body_limit) co_return BodyRead::tooLarge;
      if (ec) co_return BodyRead::malformed;
    }
    co_return BodyRead::ok;
  }
};

}  // namespace burrow::relay
