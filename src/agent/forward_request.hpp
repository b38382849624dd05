#pragma once
// What goes on the wire for one forwarded request, decided before any
// connection is touched: the header lines in the order they are written and
// how the body is framed. Pure, so every header rule is checked without a
// socket; a request that fails here never reaches the local server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/messages.hpp"
#include "common/error.hpp"

namespace burrow::agent {

// The agent speaks the tunnel messages by their own names.
using namespace burrow::tunnel;

struct RequestPlan {
  enum class Framing { kNone, kLength, kChunked };

  // Header lines in write order: Host, User-Agent, the payload's entries by
  // canonical name, then Accept-Encoding when it was added. Content-Length or
  // Transfer-Encoding follow from `framing`.
  std::vector<std::pair<std::string, std::string>> fields;
  Framing framing = Framing::kNone;
  std::uint64_t length = 0;     // with kLength
  bool addedGzip = false;       // we asked for gzip and must decode it
  bool expectContinue = false;  // wait for "100 Continue" before the body
  bool closeAfter = false;      // the request carries "Connection: close"
};

// `bodySize` is absent when the request has no body. The error is the cause
// part of a request-failure text (an invalid header, a declared length that
// does not match the body).
Result<RequestPlan> PlanRequest(std::string_view method, const HeaderMap& headers,
                                std::optional<std::uint64_t> bodySize, std::int64_t port,
                                std::string_view defaultUserAgent);

}  // namespace burrow::agent
