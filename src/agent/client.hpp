#pragma once
// The relay client: dials the relay, registers the subdomain, serves the
// connection (PING, HTTP_REQUEST, REGISTER_ERROR) and reconnects with
// back-off until stopped.
//
// Every task is a coroutine on the one io_context the client is given, run
// by one thread: the reconnect loop (Start), one reader per connection, one
// task per forwarded request. Stop may be called from any thread; it hops
// onto the io_context. The loop's decisions (back-off, registration
// timeout, which signals count, its console lines) are ReconnectFsm's;
// Start only performs the actions it returns.
//
// Acknowledgements and end signals belong to the connection that produced
// them: each connection gets a generation number, a reader posts only while
// its generation is the current one, and the waits ignore values of any
// other generation. So a reader that ends after its attempt already failed
// can neither end nor complete a later connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/cancellation.hpp"
#include "agent/in_flight.hpp"
#include "agent/reconnect_fsm.hpp"
#include "tunnel/messages.hpp"
#include "agent/forward.hpp"
#include "common/error.hpp"
#include "net/websocket.hpp"
#include "net/write_lock.hpp"

namespace burrow::agent {

// The agent speaks the tunnel messages by their own names.
using namespace burrow::tunnel;

struct Config {
  std::string RelayURL;
  std::string Subdomain;
  std::int64_t LocalPort = 0;
  std::string Version;
  std::string Token;
  std::string Domain;
};

// Requests in flight at once that count as a burst whose memory is handed
// back to the system when the last of them ends.
inline constexpr std::size_t kMemoryBurst = 512;

// One exchange with the local server: LocalProxy::Forward in the product;
// tests put a function of their own in its place.
using ForwardFunction =
    std::function<boost::asio::awaitable<ForwardResult>(HTTPRequestPayload)>;

class Client {
 public:
  Client(boost::asio::any_io_executor executor, Config config);
  // For tests: requests go to `forward` instead of the local server.
  Client(boost::asio::any_io_executor executor, Config config, ForwardFunction forward);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The reconnect loop; returns (with no error) once the client is cancelled.
  boost::asio::awaitable<MaybeError> Start();

  // Raises the cancellation and closes the current connection with the
  // close frame 1000 "stopping". Safe from any thread; does not wait.
  void Stop();

  // Completes when no Stop is in the middle of writing its close frame, so a
  // process that ends right after Start returns does not cut that frame off.
  boost::asio::awaitable<void> WaitStopWritten();

  // Serialises outside the lock, then writes one text message under mu.
  boost::asio::awaitable<MaybeError> sendJSON(const RegisterMessage& m);
  boost::asio::awaitable<MaybeError> sendJSON(const HTTPResponseMessage& m);
  boost::asio::awaitable<MaybeError> sendPong();

 private:
  struct Ack {
    Generation gen;
    RegisterAckPayload payload;
  };

  // The operations of the reconnect loop, each ending in the event it
  // reports to the ReconnectFsm. ws is the attempt's connection.
  boost::asio::awaitable<LoopEvent> backOff(std::chrono::seconds wait);
  boost::asio::awaitable<LoopEvent> dial(std::shared_ptr<net::WsConnection>& ws);
  boost::asio::awaitable<LoopEvent> sendRegister(std::shared_ptr<net::WsConnection> ws);
  boost::asio::awaitable<LoopEvent> awaitAck(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<LoopEvent> awaitEnd();
  boost::asio::awaitable<void> runMessageLoop(std::shared_ptr<net::WsConnection> ws,
                                              Generation gen);
  boost::asio::awaitable<void> handleMessage(const IncomingMessage& base, net::WsConnection& ws,
                                             Generation gen);
  boost::asio::awaitable<void> handleHTTPRequest(HTTPRequestPayload payload);
  boost::asio::awaitable<ForwardResult> forwardCaught(HTTPRequestPayload payload);
  boost::asio::awaitable<void> sendHTTPResponse(std::string requestID, std::int64_t status,
                                                HeaderMap headers,
                                                std::optional<std::string> body);
  boost::asio::awaitable<MaybeError> writeText(std::span<const std::string_view> pieces);
  boost::asio::awaitable<void> stop();
  void drainQueues();

  boost::asio::any_io_executor executor_;
  Config config;
  std::unique_ptr<LocalProxy> proxy;
  ForwardFunction forward_;
  std::shared_ptr<net::WsConnection> conn;
  net::WriteLock mu;  // held for each whole message write
  boost::asio::experimental::channel<void(boost::system::error_code, Ack)> registered;
  boost::asio::experimental::channel<void(boost::system::error_code, Generation)> disconnected;
  Cancellation ctx;
  InFlight inFlight_{kMemoryBurst};
  Generation currentGen_ = 0;
  int stopsWriting_ = 0;
  boost::asio::steady_timer stopWritten_;
};

std::unique_ptr<Client> NewClient(boost::asio::any_io_executor executor, Config config);

}  // namespace burrow::agent
