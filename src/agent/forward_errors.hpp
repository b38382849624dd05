#pragma once
// The one place where the forwarder's failures become the texts the user
// reads (the "✗" line and the 502 body's detail). The forwarder names the
// kind of failure and hands over what the text needs; library error codes
// are turned into the cause part of a text here as well.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace burrow::agent {

enum class ForwardFailure {
  kDecodeBody,     // "decode body: <cause>"
  kBuildRequest,   // "build request: <cause>"
  kNotRunning,     // "port N is not running — start your local server first"
  kTimedOut,       // "local server timed out after 25s"
  kRequestFailed,  // "request failed: <Method> "<url>": <cause>"
  kReadResponse,   // "read response: <cause>"
};

// What a failure's text is built from; each kind reads only its own part.
struct FailureDetail {
  Error cause{};               // decode body, build request, request failed, read response
  std::int64_t port = 0;       // not running
  std::string_view method{};   // request failed: the payload's method as received
  std::string_view url{};      // request failed
};

Error ForwardError(ForwardFailure kind, FailureDetail detail = {});

// Causes of a failed attempt, for kRequestFailed.
std::string InvalidPortCause(std::int64_t port);
std::string LookupCause(const boost::system::error_code& ec);
std::string ConnectCause(std::int64_t port, const boost::system::error_code& ec);
// The request was sent (or being sent) and no complete response head came.
std::string HeadCause(const boost::system::error_code& ec, std::uint32_t headLimit);

// Cause of a failed body read, for kReadResponse. A timeout arrives as
// beast's timeout code; a chunk header or trailer section that outgrows the
// read buffer's framingLimit as beast's buffer_overflow.
std::string BodyCause(const boost::system::error_code& ec, std::uint32_t framingLimit);

}  // namespace burrow::agent
