// The public side of the soak: a fixed number of GETs, a fixed number in
// flight, each on a keep-alive HTTP/1.1 connection of its own to the relay's
// public port, and every answer checked against the request it answers.
//
//   soak_client --port PORT --host HOST --file PATH [--file PATH ...]
//               [--requests N] [--concurrency C] [--deadline S] [--within S]
//               [--progress S]
//
// Request n asks for file n % files as "/<file name>?id=<n>"; the origin
// echoes the id in an X-Id header. An answer is right when its status is 200,
// its X-Id is the request's id and the SHA-256 of its body is that of the
// file. Every request ends as exactly one of:
//   done        a right answer;
//   mismatched  a 200 answer with another id or another body;
//   failed      no 200 answer: an error status, a broken or closed
//               connection, a malformed answer, or none within the deadline.
// A connection that broke or timed out is closed and the next request on
// that slot opens a new one. Requests never sent because --within ran out
// count as failed.
//
// Prints "name value" lines (requests, done, failed, mismatched, seconds,
// req_per_s, p50_ms, p99_ms, connects ...) and progress on stderr. Exit
// status 0 when every request got a right answer, 1 otherwise, 2 for a
// usage error. Loopback only; every wait has a deadline.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxErrorsShown = 5;
// The files are small; a larger answer is wrong anyway, and is not buffered.
constexpr std::uint64_t kBodyLimit = 4 << 20;
constexpr std::uint32_t kHeaderLimit = 16 << 10;

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

struct Expected {
  std::string path;  // "/<file name>"
  std::size_t size = 0;
  Digest digest{};
};

struct Options {
  long port = 0;
  std::string host;
  std::vector<std::string> files;
  long requests = 1'000'000;
  long concurrency = 64;
  double deadline = 40;  // above the relay's 30 s answer time-out, so its 504 is seen
  double within = 3600;
  double progress = 10;
};

struct Totals {
  std::uint64_t issued = 0, done = 0, mismatched = 0;
  std::uint64_t failedStatus = 0, failedTimeout = 0, failedConnection = 0, notSent = 0;
  std::uint64_t connects = 0, closedByRelay = 0;
  std::uint64_t bodyBytes = 0;
  std::vector<float> latencyMs;
  std::vector<std::string> firstErrors;

  std::uint64_t failed() const { return failedStatus + failedTimeout + failedConnection + notSent; }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Soak {
 public:
  Soak(asio::io_context& io, const Options& o, std::vector<Expected> expected)
      : io_(io), o_(o), expected_(std::move(expected)),
        endpoint_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port)) {
    t_.latencyMs.reserve(static_cast<std::size_t>(o.requests));
  }

  asio::awaitable<void> Run() {
    started_ = Clock::now();
    stopAt_ = started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.within));
    // The workers first: a spawn from inside the io_context may run at
    // once, and progress() ends when none is running.
    for (long i = 0; i < o_.concurrency; ++i) {
      ++running_;
      asio::co_spawn(io_, worker(), asio::detached);
    }
    asio::co_spawn(io_, progress(), asio::detached);
    co_return;
  }

  // Called when a worker ends; the last one prints the figures and stops.
  void WorkerEnded() {
    if (--running_ > 0) return;
    finished_ = Clock::now();
    io_.stop();
  }

  int Report() {
    t_.notSent = static_cast<std::uint64_t>(o_.requests) - t_.issued;
    const double wall = seconds(finished_ - started_);
    std::sort(t_.latencyMs.begin(), t_.latencyMs.end());
    for (const auto& e : t_.firstErrors) std::fprintf(stderr, "soak_client: %s\n", e.c_str());
    const std::uint64_t accounted = t_.done + t_.mismatched + t_.failed();
    std::printf("requests %ld\n", o_.requests);
    std::printf("done %llu\n", ull(t_.done));
    std::printf("failed %llu\n", ull(t_.failed()));
    std::printf("mismatched %llu\n", ull(t_.mismatched));
    std::printf("unaccounted %llu\n", ull(static_cast<std::uint64_t>(o_.requests) - accounted));
    std::printf("failed_status %llu\n", ull(t_.failedStatus));
    std::printf("failed_timeout %llu\n", ull(t_.failedTimeout));
    std::printf("failed_connection %llu\n", ull(t_.failedConnection));
    std::printf("not_sent %llu\n", ull(t_.notSent));
    std::printf("connects %llu\n", ull(t_.connects));
    std::printf("closed_by_relay %llu\n", ull(t_.closedByRelay));
    std::printf("seconds %.3f\n", wall);
    std::printf("req_per_s %.1f\n", wall > 0 ? static_cast<double>(t_.done) / wall : 0.0);
    std::printf("mib_per_s %.2f\n", wall > 0 ? static_cast<double>(t_.bodyBytes) / wall / (1 << 20) : 0.0);
    std::printf("p50_ms %.3f\n", percentile(0.50));
    std::printf("p99_ms %.3f\n", percentile(0.99));
    std::printf("max_ms %.3f\n", t_.latencyMs.empty() ? 0.0 : static_cast<double>(t_.latencyMs.back()));
    std::fflush(stdout);
    return t_.done == static_cast<std::uint64_t>(o_.requests) && accounted == static_cast<std::uint64_t>(o_.requests)
               ? 0
               : 1;
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

  double percentile(double p) const {
    if (t_.latencyMs.empty()) return 0;
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(t_.latencyMs.size()));
    return t_.latencyMs[std::min(rank, t_.latencyMs.size() - 1)];
  }

  void error(std::uint64_t id, const std::string& what) {
    if (t_.firstErrors.size() < kMaxErrorsShown) t_.firstErrors.push_back("request " + std::to_string(id) + ": " + what);
  }

  Clock::duration deadline() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.deadline));
  }

  // One slot: takes the next id until all are issued, one request at a time
  // on its own connection.
  asio::awaitable<void> worker() {
    beast::tcp_stream stream(io_.get_executor());
    beast::flat_buffer buffer;
    bool connected = false;
    std::string request;
    while (t_.issued < static_cast<std::uint64_t>(o_.requests) && Clock::now() < stopAt_) {
      const std::uint64_t id = t_.issued++;
      const Expected& want = expected_[id % expected_.size()];
      const std::string idText = std::to_string(id);
      const auto sent = Clock::now();
      stream.expires_after(deadline());
      if (!connected) {
        buffer.clear();
        ++t_.connects;
        auto [ec] = co_await stream.async_connect(endpoint_, kTuple);
        if (ec) {
          fail(id, ec, "connect");
          stream.close();
          continue;
        }
        connected = true;
      }
      request.clear();
      request.append("GET ").append(want.path).append("?id=").append(idText).append(" HTTP/1.1\r\nHost: ");
      request.append(o_.host).append("\r\nUser-Agent: soak_client\r\nAccept: */*\r\n\r\n");
      auto [wec, wrote] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
      if (wec) {
        fail(id, wec, "write");
        stream.close();
        connected = false;
        continue;
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);
      auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (rec) {
        fail(id, rec, "read");
        stream.close();
        connected = false;
        continue;
      }
      const auto& answer = parser.get();
      const auto ms = std::chrono::duration<float, std::milli>(Clock::now() - sent).count();
      if (!answer.keep_alive() || buffer.size() > 0) {
        // Bytes past the answer belong to nothing we asked for: start over.
        if (buffer.size() > 0) error(id, std::to_string(buffer.size()) + " bytes after the answer");
        ++t_.closedByRelay;
        stream.close();
        connected = false;
      }
      check(id, idText, want, answer, ms);
    }
    stream.close();
    WorkerEnded();
  }

  void check(std::uint64_t id, const std::string& idText, const Expected& want,
             const http::response<http::string_body>& answer, float ms) {
    if (answer.result_int() != 200) {
      ++t_.failedStatus;
      error(id, "status " + std::to_string(answer.result_int()));
      return;
    }
    const auto echoed = answer["X-Id"];
    if (echoed != idText) {
      ++t_.mismatched;
      error(id, "X-Id '" + std::string(echoed) + "' on the answer to id " + idText);
      return;
    }
    const std::string& body = answer.body();
    if (body.size() != want.size || sha256(body) != want.digest) {
      ++t_.mismatched;
      error(id, "body of " + std::to_string(body.size()) + " bytes does not match " + want.path + " (" +
                    std::to_string(want.size) + " bytes, by SHA-256)");
      return;
    }
    ++t_.done;
    t_.bodyBytes += body.size();
    t_.latencyMs.push_back(ms);
  }

  void fail(std::uint64_t id, const boost::system::error_code& ec, const char* during) {
    if (ec == beast::error::timeout) {
      ++t_.failedTimeout;
      error(id, std::string("no answer within the deadline (") + during + ")");
    } else {
      ++t_.failedConnection;
      error(id, std::string(during) + ": " + ec.message());
    }
  }

  asio::awaitable<void> progress() {
    asio::steady_timer tick(io_.get_executor());
    std::uint64_t last = 0;
    auto lastAt = Clock::now();
    while (running_ > 0) {
      tick.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.progress)));
      co_await tick.async_wait(kTuple);
      const auto now = Clock::now();
      std::fprintf(stderr, "soak_client: %.0f s: %llu done, %llu failed, %llu mismatched, %.0f req/s\n",
                   seconds(now - started_), ull(t_.done), ull(t_.failed()), ull(t_.mismatched),
                   static_cast<double>(t_.done - last) / seconds(now - lastAt));
      last = t_.done;
      lastAt = now;
    }
  }

  asio::io_context& io_;
  const Options& o_;
  const std::vector<Expected> expected_;
  const asio::ip::tcp::endpoint endpoint_;
  Totals t_;
  long running_ = 0;
  Clock::time_point started_, finished_, stopAt_;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "soak_client: %s\n"
               "usage: soak_client --port PORT --host HOST --file PATH [--file PATH ...] [--requests N]\n"
               "                   [--concurrency C] [--deadline S] [--within S] [--progress S]\n",
               why.c_str());
  std::exit(2);
}

double number(const char* flag, const char* text, double low, double high) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!end || end == text || *end != '\0' || !(v >= low && v <= high)) {
    usage(std::string(flag) + " wants a number from " + std::to_string(static_cast<long>(low)) + " to " +
          std::to_string(static_cast<long>(high)) + ", got " + text);
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage(std::string(flag) + " needs a value");
    const char* v = argv[i + 1];
    auto whole = [&](double low, double high) { return static_cast<long>(number(argv[i], v, low, high)); };
    if (flag == "--port") o.port = whole(1, 65535);
    else if (flag == "--host") o.host = v;
    else if (flag == "--file") o.files.emplace_back(v);
    else if (flag == "--requests") o.requests = whole(1, 100'000'000);
    else if (flag == "--concurrency") o.concurrency = whole(1, 1000);
    else if (flag == "--deadline") o.deadline = number(argv[i], v, 0.1, 600);
    else if (flag == "--within") o.within = number(argv[i], v, 1, 86400);
    else if (flag == "--progress") o.progress = number(argv[i], v, 0.1, 3600);
    else usage("unknown flag " + std::string(flag));
  }
  if (o.port == 0 || o.host.empty() || o.files.empty()) usage("--port, --host and --file are needed");
  if (o.files.size() > 100) usage("at most 100 files");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<Expected> expected;
  for (const auto& path : o.files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) usage("cannot read " + path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.size() > kBodyLimit) usage(path + " is over the 4 MiB an answer may have");
    const auto slash = path.find_last_of('/');
    expected.push_back({"/" + path.substr(slash == std::string::npos ? 0 : slash + 1), content.size(), sha256(content)});
  }
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  Soak soak(io, o, std::move(expected));
  asio::co_spawn(io, soak.Run(), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) interrupted = true;
    io.stop();
  });
  io.run();
  if (interrupted) {
    std::fprintf(stderr, "soak_client: interrupted\n");
    return 1;
  }
  return soak.Report();
}
