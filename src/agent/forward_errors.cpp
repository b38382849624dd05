/*
 * Turns each kind of forward failure into the Error the user reads, and turns library error codes
 * from dialing and reading into the cause strings those errors embed. ForwardError reads only the
 * FailureDetail fields its kind needs, and the cause helpers return plain text that the forwarder
 * puts into a detail's cause.
 */
#include "agent/forward_errors.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "agent/http_text.hpp"
#include "common/quote.hpp"

namespace burrow::agent {
namespace {

namespace http = boost::beast::http;

// True for any code in Beast's HTTP error category, so callers must test the specific HTTP codes
// they word differently before falling back to this.
bool isParserError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

Error ForwardError(ForwardFailure kind, FailureDetail detail) {
  switch (kind) {
    case ForwardFailure::kDecodeBody:
      return Error::Wrap("decode body", std::move(detail.cause));
    case ForwardFailure::kBuildRequest:
      return Error::Wrap("build request", std::move(detail.cause));
    case ForwardFailure::kNotRunning:
      return Error("port " + std::to_string(detail.port) +
                   " is not running \xe2\x80\x94 start your local server first");
    case ForwardFailure::kTimedOut:
      return Error("local server timed out after 25s");
    case ForwardFailure::kRequestFailed:
      // Only the cause's message survives here, placed after the method and the quoted URL.
      return Error::Wrap("request failed", Error(MethodForError(detail.method) + " " + Quote(detail.url) +
                                                 ": " + detail.cause.message));
    case ForwardFailure::kReadResponse:
      return Error::Wrap("read response", std::move(detail.cause));
  }
  return std::move(detail.cause);
}

std::string InvalidPortCause(std::int64_t port) {
  return "dial tcp: address " + std::to_string(port) + ": invalid port";
}

std::string LookupCause(const boost::system::error_code& ec) {
  return "dial tcp: lookup localhost: " + ec.message();
}

std::string ConnectCause(std::int64_t port, const boost::system::error_code& ec) {
  return "dial tcp localhost:" + std::to_string(port) + ": " + ec.message();
}

std::string HeadCause(const boost::system::error_code& ec, std::uint32_t headLimit) {
  // An end_of_stream before any head means the connection closed with no answer at all, while
  // partial_message means the head was cut off midway.
  if (ec == http::error::end_of_stream) return "server closed the connection without answering";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::header_limit)
    return "response head larger than " + std::to_string(headLimit) + " bytes";
  if (isParserError(ec)) return "malformed HTTP response: " + ec.message();
  return ec.message();
}

std::string BodyCause(const boost::system::error_code& ec, std::uint32_t framingLimit) {
  if (ec == boost::beast::error::timeout) return "timed out while the body was still arriving";
  if (ec == http::error::buffer_overflow)
    return "chunk header or trailer larger than " + std::to_string(framingLimit) + " bytes";
  // In the body, either code means the stream ended before the message did.
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return "unexpected EOF";
  if (isParserError(ec)) return "malformed HTTP response: " + ec.message();
  return ec.message();
}

}  // namespace burrow::agent
