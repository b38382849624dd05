#pragma once
// LocalProxy replays one tunnelled HTTP request against the local server at
// http://localhost:<port> and returns its answer ready for the relay. It
// owns the HTTP client (its connection pool included); all request tasks
// share one LocalProxy. Beast stays behind the pimpl.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/messages.hpp"
#include "common/error.hpp"

namespace burrow::agent {

// The agent speaks the tunnel messages by their own names.
using namespace burrow::tunnel;

struct ForwardResult {
  std::int64_t status = 0;
  HeaderMap headers;                // lower-case names, hop-by-hop dropped
  std::optional<std::string> body;  // Base64; nullopt when the body is empty
  MaybeError error;                 // when set, only this counts
};

// The time limits of one exchange. The product always runs with these
// defaults; only tests pass other values, to run the slow cases quickly.
struct ForwardTimings {
  std::chrono::milliseconds exchangeLimit{25000};      // connect to end of body
  std::chrono::milliseconds expectContinueWait{1000};  // for the interim 100
};

class LocalProxy {
 public:
  LocalProxy(boost::asio::any_io_executor executor, std::int64_t port);
  // For tests: the same proxy with other time limits.
  LocalProxy(boost::asio::any_io_executor executor, std::int64_t port, ForwardTimings timings);
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  boost::asio::awaitable<ForwardResult> Forward(HTTPRequestPayload req);

  const std::string& targetURL() const { return targetURL_; }
  std::int64_t extractPort() const;

 private:
  struct Impl;
  std::string targetURL_;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<LocalProxy> NewLocalProxy(boost::asio::any_io_executor executor,
                                          std::int64_t port);

}  // namespace burrow::agent
