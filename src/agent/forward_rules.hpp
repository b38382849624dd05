#pragma once
// The decisions of one exchange with the local server, apart from any
// socket: when a failed attempt is sent again, when a connection may serve
// another request, when the answer is gunzipped, and how the answer's header
// lines become the relay's header map. The forwarder's coroutine only
// gathers the facts and follows these; each rule is tested with plain
// values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/messages.hpp"

namespace burrow::agent {

// The agent speaks the tunnel messages by their own names.
using namespace burrow::tunnel;

// The header lines of one response head as received, in order. Kept in one
// text that is cleared, not freed, between heads, so a connection reads head
// after head without allocating for each line.
class ResponseFields {
 public:
  void Clear();
  void Add(std::string_view name, std::string_view value);

  std::size_t Size() const { return spans_.size(); }
  std::string_view Name(std::size_t i) const;
  std::string_view Value(std::size_t i) const;
  // The first value under `name`, any letter case; empty when there is none.
  std::string_view First(std::string_view name) const;
  // Bytes of storage held, so a connection can let go of an unusually large head.
  std::size_t Capacity() const { return text_.capacity(); }

 private:
  struct Span {
    std::size_t nameAt, nameLen, valueAt, valueLen;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// Lower-case names, hop-by-hop headers dropped, repeated headers joined with
// ", " in the order received. A gunzipped body loses its Content-Encoding and
// Content-Length (they described the compressed bytes).
HeaderMap CollectResponseHeaders(const ResponseFields& fields, bool gunzipped);

// Methods that may be sent twice without changing anything on the server.
bool IsSafeToRepeat(std::string_view method);

// What follows an attempt that failed before a response head arrived.
enum class HeadFailureAction {
  kTimedOut,    // the exchange's time ran out
  kRetryFresh,  // send once more on a new connection
  kFail,        // the exchange fails with the attempt's cause
};

// A pooled connection can have been closed by the server just as the
// request went out; then no byte of an answer arrives. Safe methods are sent
// once more on a fresh connection in that case, nothing else is.
HeadFailureAction AfterHeadFailure(bool timedOut, bool reusedConnection, bool safeMethod,
                                   bool answerStarted);

// The gzip answer to our own Accept-Encoding is decoded; one to the
// client's own Accept-Encoding, or a body already complete with the head
// (HEAD, 204, 304), passes untouched.
bool ShouldGunzip(bool addedGzip, bool bodyDoneWithHead, std::string_view contentEncoding);

// How an exchange ended, as far as the connection's further use goes.
struct ExchangeEnd {
  int status = 0;
  bool bodyRead = false;       // the parser reached the end of the message
  bool bodyCut = false;        // the body was cut at the limit, its rest unread
  bool keepAlive = false;      // the answer allows another request
  bool requestClose = false;   // the request carried "Connection: close"
  bool bodyUnsent = false;     // a final answer came before "100 Continue"
  bool bytesLeftOver = false;  // bytes beyond the answer were received
};

// Only a connection that is exactly at the end of a complete answer, with
// both sides willing, goes back to the pool.
bool CanReuse(const ExchangeEnd& end);

}  // namespace burrow::agent
