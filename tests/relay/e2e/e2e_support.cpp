/*
 * Runs the real relay binary, the real agent and curl as child processes, then reads back what
 * they print or write. Token lines, tab-separated token files, metrics text, response heads and
 * raw HTTP answers are all parsed with plain string searches. Each Curl call gets its own
 * ScratchDir for the head and body files, which goes away once they are read. AgentDouble splits
 * its work between two threads: a coroutine on one io_context thread dials, registers and reads,
 * while the test thread only waits on a mutex and condition variable or posts writes to that loop.
 * UploadChunked drives a non-blocking socket with poll so it can read the answer while it is still
 * sending.
 */
#include "e2e_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/websocket.hpp"
#include "net/write_lock.hpp"

namespace burrow::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// mkdtemp replaces the trailing XXXXXX in the buffer itself, so the filled buffer becomes the
// folder's path; a failure throws instead of leaving path_ empty.
ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "burrow-relay-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  // The whole file is read as bytes; a file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // trunc drops whatever the file held before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

NewToken AddToken(const std::string& tokensFile, const std::string& user,
                  const std::vector<std::string>& extra) {
  return AddTokenTo({"--tokens", tokensFile}, user, extra);
}

NewToken AddTokenTo(const std::vector<std::string>& where, const std::string& user,
                    const std::vector<std::string>& extra) {
  // The order is `token add`, then where, the user and the free plan, then extra, so the caller's
  // extra flags always come last.
  std::vector<std::string> args{"token", "add"};
  args.insert(args.end(), where.begin(), where.end());
  args.insert(args.end(), {"--user", user, "--plan", "free"});
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult run = RunProcess(kRelayBinary, args, 15s);
  // A failing run throws with both output streams in the message, so the test log shows why.
  if (run.status != 0) throw std::runtime_error("token add failed: " + run.out + run.err);
  // "Added token ID to ..." first, the token alone on the last line.
  NewToken made;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "Added token " is 12 characters, so the id is the word that starts right after it: "Added
    // token ab12 to tokens" gives "ab12". Every non-empty line overwrites token, so the last
    // non-empty line wins.
    if (line.rfind("Added token ", 0) == 0) made.id = line.substr(12, line.find(' ', 12) - 12);
    if (!line.empty()) made.token = line;
  }
  return made;
}

void ExpireToken(const std::string& tokensFile, const std::string& id) {
  std::istringstream lines(ReadFile(tokensFile));
  std::string line, out;
  while (std::getline(lines, line)) {
    // Lines are matched by prefix, so the id must open the line; every matching line gets the new
    // expiry and all others are copied unchanged.
    if (line.rfind(id, 0) == 0) {
      // digest, user, plan, expires, ...: the fourth field is the expiry.
      std::size_t at = 0;
      // Each step moves just past the next tab, so after three steps at is the start of the fourth
      // field.
      for (int i = 0; i < 3; ++i) at = line.find('\t', at) + 1;
      line.replace(at, line.find('\t', at) - at, "2020-01-01T00:00:00Z");
    }
    out += line + "\n";
  }
  // The whole file is rewritten, and every line now ends with a newline.
  WriteFile(tokensFile, out);
}

std::unique_ptr<RelayProcess> StartRelay(const std::string& tokensFile,
                                         const std::vector<std::string>& extra) {
  // With --domain localhost, tunnel hosts take the form SUB.localhost, which is what TunnelUrl
  // builds.
  std::vector<std::string> args{"--domain", "localhost", "--tokens", tokensFile};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<RelayProcess>(args);
}

std::string TunnelUrl(std::uint16_t port, const std::string& subdomain, const std::string& path) {
  return "http://" + subdomain + ".localhost:" + std::to_string(port) + path;
}

double MetricValue(const std::string& metrics, const std::string& series) {
  std::istringstream lines(metrics);
  std::string line;
  while (std::getline(lines, line)) {
    // A line matches only when the series name is followed directly by a space, so "name" does not
    // match "name_total" or "name{...}". The number after the space is parsed: for example,
    // `x{a="1"} 3` gives 3.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return -1;
}

CurlResult Curl(const std::vector<std::string>& args, std::chrono::seconds limit) {
  // This per-process counter numbers the head and body files of each call.
  static std::atomic<int> serial{0};
  ScratchDir dir;
  const std::string n = std::to_string(++serial);
  // --noproxy * keeps loopback requests away from any proxy set in the environment. Because -o
  // sends the body to a file, -w %{http_code} leaves only the status on stdout.
  std::vector<std::string> all{"-sS", "--noproxy", "*", "--max-time", std::to_string(limit.count()),
                               "-o", dir.file("body" + n), "-D", dir.file("head" + n),
                               "-w", "%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  // The extra ten seconds let curl's own --max-time end the run first, so curl's exit status and
  // error line are what come back.
  RunResult run = RunProcess("/usr/bin/curl", all, limit + 10s);
  CurlResult result;
  result.exit = run.status;
  // When no answer came, curl prints 000, which atoi turns into 0.
  result.status = std::atoi(run.out.c_str());
  // Both files are read before dir goes out of scope and removes them.
  result.head = ReadFile(dir.file("head" + n));
  result.body = ReadFile(dir.file("body" + n));
  result.err = run.err;
  return result;
}

std::vector<std::string> HeaderValues(const std::string& head, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream lines(head);
  std::string line;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  while (std::getline(lines, line)) {
    // curl ends head lines with CR LF; the CR is dropped so values carry no trailing \r.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // Lines without a colon, such as the status line and the blank line that ends the head, are
    // skipped. Both names are lowered, so "Set-Cookie" matches "set-cookie".
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    std::string value = line.substr(colon + 1);
    // Leading spaces and tabs are stripped; a value made only of whitespace becomes empty.
    value.erase(0, value.find_first_not_of(" \t"));
    values.push_back(value);
  }
  return values;
}

std::size_t CountInOutput(const ChildProcess& process, const std::string& text) {
  const std::string out = process.Stdout();
  std::size_t count = 0;
  // The search resumes after the end of each match, so it counts non-overlapping occurrences:
  // "aaaa" holds "aa" twice.
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++count;
  return count;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // ready() is checked before the deadline, so a condition that already holds returns true even
  // with a zero limit; otherwise it is polled every 20 ms.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool WaitForCount(const ChildProcess& process, const std::string& text, std::size_t n,
                  std::chrono::milliseconds limit) {
  // Each poll rereads the process's whole standard output.
  return WaitUntil([&] { return CountInOutput(process, text) >= n; }, limit);
}

std::unique_ptr<ChildProcess> StartAgent(const std::string& relayUrl, const std::string& token,
                                         const std::string& subdomain, int localPort,
                                         const std::vector<std::string>& extra,
                                         const std::map<std::string, std::string>& env) {
  std::vector<std::string> args{"share", "-p", std::to_string(localPort), "-s", subdomain,
                                "-t", token, "-r", relayUrl};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(kAgentBinary, args, env);
}

// ---------------------------------------------------------------------------
// AgentDouble

tunnel::RegisterPayload Registration(const std::string& subdomain, const std::string& token,
                                     const std::string& domain) {
  tunnel::RegisterPayload payload;
  payload.Subdomain = subdomain;
  // Every registration reports the same fixed version.
  payload.Version = "1.0.0";
  payload.Token = token;
  payload.Domain = domain;
  return payload;
}

struct AgentDouble::Impl {
  // The concurrency hint of 1 matches the single thread that runs this loop.
  asio::io_context io{1};
  // The work guard keeps io.run() from returning once run() finishes, so Answer's posts and the
  // destructor's close still find a running loop; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The lock makes the PONGs written by run() and the answers posted by Answer take turns on the
  // one socket.
  net::WriteLock lock{io.get_executor()};
  std::shared_ptr<net::WsConnection> ws;  // touched on the io thread only

  std::mutex m;
  std::condition_variable cv;
  // messages, ended and dialError are shared with the test thread and are touched only while m is
  // held.
  std::deque<std::string> messages;
  std::optional<Ended> ended;
  std::string dialError;

  // If the lock is refused or there is no connection, the text is dropped; the result of the write
  // is not checked.
  asio::awaitable<void> write(std::string text) {
    if (!co_await lock.Lock()) co_return;
    net::WriteGuard guard(lock);
    if (!ws) co_return;
    std::string_view pieces[] = {text};
    (void)co_await ws->WriteText(pieces);
  }

  // Records the end for WaitEnded and wakes every waiter, including those in NextMessage, whose
  // predicate stays false.
  void finish(int code, std::string text) {
    std::lock_guard g(m);
    ended = Ended{code, std::move(text)};
    cv.notify_all();
  }

  asio::awaitable<void> run(std::string url, tunnel::RegisterPayload registration) {
    auto dialed = co_await net::DialWithin(io.get_executor(), url, 10s);
    // A failed dial is recorded twice: as dialError and as an end with code 0, so WaitEnded does
    // not sit out its whole limit.
    if (!dialed) {
      {
        std::lock_guard g(m);
        dialError = dialed.error().message;
      }
      finish(0, dialed.error().message);
      co_return;
    }
    // ws is assigned only here, on the io thread, which is why write checks it instead of assuming
    // a connection.
    ws = dialed.value();
    // Built before the co_await: g++ 12 mishandles temporaries inside one.
    tunnel::RegisterMessage reg;
    reg.Type = std::string(tunnel::kRegister);
    reg.Payload = std::move(registration);
    std::string text = tunnel::Serialize(reg);
    // REGISTER is written before the first read, so it is the first thing the relay receives.
    co_await write(std::move(text));
    for (;;) {
      auto message = co_await ws->ReadMessage();
      // Any read error ends the loop and keeps the close code and message for WaitEnded.
      if (!message) {
        finish(message.error().closeCode, message.error().message);
        co_return;
      }
      tunnel::IncomingMessage envelope;
      tunnel::ReadIncoming(message.value(), envelope);
      // PINGs are answered and never queued, which is why NextMessage sees only other messages.
      if (envelope.Type == tunnel::kPing) {
        std::string pong = tunnel::SerializePong();
        co_await write(std::move(pong));
        continue;
      }
      // The guard lives only until the end of this loop turn, so m is not held across the next
      // co_await.
      std::lock_guard g(m);
      messages.push_back(std::move(message.value()));
      cv.notify_all();
    }
  }
};

AgentDouble::AgentDouble(const std::string& relayUrl, tunnel::RegisterPayload registration)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The coroutine is spawned before the thread starts, so the loop has work from the start. The
  // thread holds a raw Impl pointer, which stays valid because the destructor joins the thread
  // before impl_ is destroyed.
  asio::co_spawn(impl->io, impl->run(relayUrl, std::move(registration)), asio::detached);
  thread_ = std::thread([impl] { impl->io.run(); });
}

AgentDouble::~AgentDouble() {
  Impl* impl = impl_.get();
  // Closing and stopping are posted so ws is touched only on the io thread. stop() makes io.run()
  // return even while a read is pending, so join can finish.
  asio::post(impl->io, [impl] {
    if (impl->ws) impl->ws->CloseSocket();
    impl->work.reset();
    impl->io.stop();
  });
  thread_.join();
}

std::optional<std::string> AgentDouble::NextMessage(std::chrono::milliseconds limit) {
  std::unique_lock g(impl_->m);
  // With the predicate, a message that arrives early ends the wait at once; a queue still empty at
  // the limit gives nullopt.
  if (!impl_->cv.wait_for(g, limit, [&] { return !impl_->messages.empty(); })) return std::nullopt;
  std::string message = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return message;
}

std::optional<tunnel::HTTPRequestPayload> AgentDouble::NextRequest(std::chrono::milliseconds limit) {
  // The message is removed from the queue either way, so a message that is not an HTTP_REQUEST is
  // not seen by later calls.
  auto message = NextMessage(limit);
  if (!message) return std::nullopt;
  tunnel::HTTPRequestMessage request;
  if (!tunnel::ReadHTTPRequest(*message, request) || request.Type != tunnel::kHTTPRequest) {
    return std::nullopt;
  }
  return request.Payload;
}

void AgentDouble::Answer(const tunnel::HTTPResponsePayload& response) {
  Impl* impl = impl_.get();
  // Serializing on the caller's thread means only the finished text crosses to the io thread.
  std::string text =
      tunnel::Serialize(tunnel::HTTPResponseMessage{std::string(tunnel::kHTTPResponse), response});
  // The co_spawn runs on the io thread, and write takes the write lock, so answers never
  // interleave with PONGs. Answer returns before the bytes are sent.
  asio::post(impl->io, [impl, text = std::move(text)]() mutable {
    asio::co_spawn(impl->io, impl->write(std::move(text)), asio::detached);
  });
}

std::optional<AgentDouble::Ended> AgentDouble::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock g(impl_->m);
  // ended is never cleared, so once it is set every later call returns it at once.
  if (!impl_->cv.wait_for(g, limit, [&] { return impl_->ended.has_value(); })) return std::nullopt;
  return impl_->ended;
}

std::string AgentDouble::dialError() const {
  std::lock_guard g(impl_->m);
  return impl_->dialError;
}

// ---------------------------------------------------------------------------

std::string UploadChunked(std::uint16_t port, const std::string& head, std::uint64_t bodyBytes,
                          std::chrono::milliseconds limit) {
  const int fd = ConnectLoopback(port);
  // If the connection cannot be made, the result is an empty answer.
  if (fd < 0) return {};
  std::string answer;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  // What is still to send: the head, then chunks made as they are needed.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string pending = head;
  std::size_t offset = 0;
  std::uint64_t bodyLeft = bodyBytes;
  bool lastChunkQueued = false;
  bool sending = true;
  // refill builds the next piece only after the current one is fully sent. Each piece is a chunk
  // of up to 64 KiB with its size in hex: 65536 bytes gives "10000\r\n" and a remainder of 100
  // gives "64\r\n". After the last chunk comes the terminating zero chunk, and after that sending
  // stops.
  auto refill = [&] {
    if (offset < pending.size()) return;
    pending.clear();
    offset = 0;
    if (bodyLeft > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bodyLeft));
      std::ostringstream size;
      size << std::hex << n;
      pending = size.str() + "\r\n" + std::string(n, 'x') + "\r\n";
      bodyLeft -= n;
    } else if (!lastChunkQueued) {
      pending = "0\r\n\r\n";
      lastChunkQueued = true;
    } else {
      sending = false;
    }
  };

  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[64 * 1024];
  for (;;) {
    // The time left is recomputed on every turn and passed to poll as its timeout, so the whole
    // exchange stays within limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (sending) refill();
    // POLLIN is always requested so an early answer is read mid-upload; POLLOUT is requested only
    // while something is left to send.
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // A timeout or a poll error ends the exchange with whatever has been read so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        // After a read the loop starts over, so incoming data is drained before more is sent.
        continue;
      }
      // A return of zero means the server closed; any error other than would-block also ends the
      // exchange.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE in the test process.
      const ssize_t n = ::send(fd, pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        sending = false;  // the server stopped reading; what it answered is still to come
      }
    }
  }
  ::close(fd);
  return answer;
}

int StatusOf(const std::string& rawAnswer) {
  // The answer needs the "HTTP/1." prefix and at least 12 bytes. From "HTTP/1.1 413 Payload Too
  // Large", the three characters at offset 9 give 413.
  if (rawAnswer.rfind("HTTP/1.", 0) != 0 || rawAnswer.size() < 12) return 0;
  return std::atoi(rawAnswer.substr(9, 3).c_str());
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // For SHA-256, size receives 32, so the result is 64 hex characters.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lowercase hex digits, high nibble first: 0xAB becomes "ab".
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace burrow::test
