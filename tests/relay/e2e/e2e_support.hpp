#pragma once
// What the relay's end-to-end tests share: a scratch folder, token files
// made with the real `token add`, curl as the visitor, the real agent as a
// child process, and an agent double built on the agent's own WebSocket
// client for what the real agent never does (register, then stay silent).
//
// Everything talks to loopback only, and every wait has a bound: a helper
// that gives up returns what it has (an empty optional, a status of 0)
// and the test's assertion says what was missing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "relay_process.hpp"
#include "tunnel/messages.hpp"

namespace burrow::test {

inline const std::string kAgentBinary = AGENT_BINARY;
inline const std::string kRelayBinary = RELAY_BINARY;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

// A token made by `burrowlink-relay token add --tokens FILE --user U
// --plan P` followed by `extra` (--subdomain, --domain, --expires).
struct NewToken {
  std::string token;
  std::string id;  // as `token list` and `token revoke` know it
};
NewToken AddToken(const std::string& tokensFile, const std::string& user,
                  const std::vector<std::string>& extra = {});
// The same, with `where` naming the place: {"--tokens", FILE} or
// {"--cluster", URL}.
NewToken AddTokenTo(const std::vector<std::string>& where, const std::string& user,
                    const std::vector<std::string>& extra = {});

// Sets a past expiry on the token with this id, as an operator editing the
// file could (`token add` refuses a time that has passed).
void ExpireToken(const std::string& tokensFile, const std::string& id);

// The real relay on free loopback ports with base domain localhost and
// this token file; `extra` follows. ready() tells whether it started.
std::unique_ptr<RelayProcess> StartRelay(const std::string& tokensFile,
                                         const std::vector<std::string>& extra = {});

// "http://SUB.localhost:PORT" followed by path.
std::string TunnelUrl(std::uint16_t port, const std::string& subdomain, const std::string& path);

// The value of one series ("name" or "name{labels}") in Prometheus text; -1
// when the series is missing.
double MetricValue(const std::string& metrics, const std::string& series);

// One curl run: -sS, a time limit, the head and the body kept apart.
struct CurlResult {
  int exit = -1;    // curl's own exit status
  int status = 0;   // the HTTP status of the last answer, 0 when none came
  std::string head;  // the answer's head as curl wrote it (-D)
  std::string body;
  std::string err;  // curl's error line, if any
};
CurlResult Curl(const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(60));

// Values of one header in a head (names compared without case), in order.
std::vector<std::string> HeaderValues(const std::string& head, const std::string& name);

// Polls ready() until it holds; false when it did not within limit.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

// How many times text occurs in what the process wrote to standard output.
std::size_t CountInOutput(const ChildProcess& process, const std::string& text);
// Waits until text occurs at least n times; false when it did not in time.
bool WaitForCount(const ChildProcess& process, const std::string& text, std::size_t n,
                  std::chrono::milliseconds limit);

// The line the agent prints once its tunnel is live.
inline const std::string kAgentLive = "Forwarding requests... (Ctrl+C to stop)\n";

// The real agent: `burrowlink share -p PORT -s SUB -t TOKEN -r URL`, with
// `extra` arguments and environment entries added.
std::unique_ptr<ChildProcess> StartAgent(const std::string& relayUrl, const std::string& token,
                                         const std::string& subdomain, int localPort,
                                         const std::vector<std::string>& extra = {},
                                         const std::map<std::string, std::string>& env = {});

// A stand-in agent on the agent's WebSocket client, run on a thread of its
// own: it dials, sends REGISTER and then does only what the test asks. It
// answers PING with PONG by itself and keeps every other message.
// A REGISTER's payload.
tunnel::RegisterPayload Registration(const std::string& subdomain, const std::string& token,
                                     const std::string& domain = "");

class AgentDouble {
 public:
  AgentDouble(const std::string& relayUrl, tunnel::RegisterPayload registration);
  ~AgentDouble();
  AgentDouble(const AgentDouble&) = delete;
  AgentDouble& operator=(const AgentDouble&) = delete;

  // The next message other than PING, as received.
  std::optional<std::string> NextMessage(std::chrono::milliseconds limit);
  // The next message, read as an HTTP_REQUEST.
  std::optional<tunnel::HTTPRequestPayload> NextRequest(std::chrono::milliseconds limit);
  // Sends an HTTP_RESPONSE.
  void Answer(const tunnel::HTTPResponsePayload& response);

  // Once the relay has ended the connection: the status of its close frame
  // (1006 when it sent none) and the whole error text.
  struct Ended {
    int closeCode = 0;
    std::string text;
  };
  std::optional<Ended> WaitEnded(std::chrono::milliseconds limit);

  // Why the dial failed, or "" when it did not.
  std::string dialError() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// Sends head, then a chunked body of bodyBytes generated bytes, reading
// the answer all the while: a server may answer and close before the body
// is through. Returns every byte read until the server closed the
// connection or limit passed.
std::string UploadChunked(std::uint16_t port, const std::string& head, std::uint64_t bodyBytes,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// The status of a raw HTTP answer ("HTTP/1.1 413 ..."), 0 when there is none.
int StatusOf(const std::string& rawAnswer);

// SHA-256 in hex.
std::string Sha256Hex(const std::string& bytes);

}  // namespace burrow::test
