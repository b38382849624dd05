// The agent alone at wire speed: a load relay on loopback that starts the
// real agent binary, takes its tunnel, and keeps a fixed number of
// HTTP_REQUEST messages in flight, checking every answer (the id is one
// that waits, status 200, the Base64 body decodes to the expected bytes).
// Prints figures as "name value" lines; asserts nothing beyond the answers.
//
//   agent_load --agent BIN --port ORIGIN_PORT --path /1k.bin --expect-file FILE
//              [--method GET|POST] [--body-size BYTES] [--in-flight N]
//              [--seconds S | --count N] [--warmup S] [--agent-log FILE]
//   agent_load --agent BIN --slow-burst N [--slow-delay-ms MS] [--slow-body BYTES]
//              [--agent-log FILE]
//
// The load mode measures requests/s, MiB/s of answer bodies, p50/p99
// latency and the CPU time per request of the agent (/proc/<pid>/stat) and
// of this load relay (getrusage), after a warm-up that is not counted. The
// load relay's busy share and ceiling (requests per second of its own CPU)
// tell when it, rather than the agent, is the limit.
//
// The slow-burst mode points the agent at a local server of its own that
// answers each request after a delay, sends N requests at once, and reports
// the agent's resident memory idle, at the peak, per request in flight, and
// a few seconds after the burst.
//
// Exit status 0 when every request was answered and every answer was right,
// 1 otherwise, 2 for a usage error. Loopback only; every wait is bounded.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_process.hpp"
#include "common/base64.hpp"
#include "load_tunnel.hpp"
#include "slow_origin.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/ws_frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace burrow;
using bench::LoadTunnel;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kConnectWithin = std::chrono::seconds(15);
constexpr auto kRegisterWithin = std::chrono::seconds(15);
// Answers still awaited when a load stops issuing get this long.
constexpr auto kDrainWithin = std::chrono::seconds(60);
constexpr int kMaxErrorsShown = 5;

struct Options {
  std::string agent;
  std::string agentLog;
  long port = 0;  // the origin the agent shares
  std::string method = "GET";
  std::string path;
  long bodySize = 0;
  long inFlight = 1;
  double seconds = 0;
  long count = 0;
  double warmup = 1;
  std::string expectFile;
  long slowBurst = 0;
  long slowDelayMs = 2000;
  long slowBody = 1024;
};

// One load: the requests to send and the answer each must get.
struct LoadPlan {
  std::string method;
  std::string path;
  std::string bodyBase64;  // the same for every request; empty: no body
  long inFlight = 1;
  Clock::duration duration{};  // zero: until count
  long count = 0;              // zero: until duration
  std::string expected;
  std::string expectedBase64;
};

struct LoadResult {
  std::uint64_t done = 0;    // answered and right
  std::uint64_t errors = 0;  // wrong answers, unknown ids, unanswered requests
  std::uint64_t nonCanonical = 0;  // right bytes, other Base64 text than ours
  std::vector<double> latencyMs;
  Clock::time_point started, finished;
  std::vector<std::string> firstErrors;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps plan.inFlight requests in flight until the duration or the count is
// reached, then waits for the answers still out.
class LoadPhase {
 public:
  LoadPhase(LoadTunnel& tunnel, const LoadPlan& plan, std::uint64_t& nextId)
      : tunnel_(tunnel), plan_(plan), nextId_(nextId), done_(tunnel.executor()) {}

  asio::awaitable<LoadResult> Run() {
    result_.started = Clock::now();
    stopAt_ = plan_.duration.count() > 0 ? result_.started + plan_.duration : Clock::time_point::max();
    for (long i = 0; i < plan_.inFlight && issuing(); ++i) sendOne();
    auto drainUntil = Clock::time_point::max();
    while (!pending_.empty() || issuing()) {
      if (tunnel_.ended()) {
        error("the tunnel ended: " + tunnel_.endReason());
        break;
      }
      if (issuing()) {
        done_.expires_at(stopAt_);
      } else {
        if (drainUntil == Clock::time_point::max()) drainUntil = Clock::now() + kDrainWithin;
        if (Clock::now() >= drainUntil) break;
        done_.expires_at(drainUntil);
      }
      co_await done_.async_wait(kTuple);
      if (Clock::now() >= stopAt_) stopped_ = true;
    }
    for (const auto& [id, sent] : pending_) error("no answer for " + id);
    pending_.clear();
    if (result_.finished == Clock::time_point{}) result_.finished = Clock::now();
    co_return std::move(result_);
  }

  void OnAnswer(const tunnel::HTTPResponseMessage& answer, bool readWhole) {
    const auto now = Clock::now();
    auto it = pending_.find(answer.Payload.RequestID);
    if (it == pending_.end()) {
      error("an answer for an id that does not wait: \"" + answer.Payload.RequestID + "\"");
      return;
    }
    const Clock::time_point sent = it->second;
    pending_.erase(it);
    if (check(answer, readWhole)) {
      ++result_.done;
      result_.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
    }
    result_.finished = now;
    if (issuing()) {
      sendOne();
    } else {
      // Run() sets the drain deadline, or ends once nothing is pending.
      done_.cancel();
    }
  }

  void OnTunnelEnd() { done_.cancel(); }

 private:
  bool issuing() const {
    if (stopped_) return false;
    if (plan_.count > 0 && sent_ >= static_cast<std::uint64_t>(plan_.count)) return false;
    return plan_.duration.count() == 0 || Clock::now() < stopAt_;
  }

  void sendOne() {
    tunnel::HTTPRequestMessage m;
    m.Type = std::string(tunnel::kHTTPRequest);
    m.Payload.RequestID = "load-" + std::to_string(++nextId_);
    m.Payload.Method = plan_.method;
    m.Payload.Path = plan_.path;
    pending_.emplace(m.Payload.RequestID, Clock::now());
    ++sent_;
    if (plan_.bodyBase64.empty()) {
      std::string text = tunnel::Serialize(m);
      tunnel_.Send(ws::ServerFrameHead(ws::kText, true, text.size()) + text);
      return;
    }
    m.Payload.Headers.emplace("content-type", "application/octet-stream");
    tunnel::SplitMessage split = tunnel::SerializeHTTPRequestAroundBody(m);
    const std::uint64_t total = split.head.size() + plan_.bodyBase64.size() + split.tail.size();
    tunnel_.Send(ws::ServerFrameHead(ws::kText, true, total) + split.head, plan_.bodyBase64,
                 std::move(split.tail));
  }

  // True when the answer is right; otherwise records why not.
  bool check(const tunnel::HTTPResponseMessage& answer, bool readWhole) {
    const auto& p = answer.Payload;
    if (!readWhole) return error("an HTTP_RESPONSE that does not read (id " + p.RequestID + ")");
    const std::string_view body = p.Body ? std::string_view(*p.Body) : std::string_view();
    if (p.Status != 200) {
      auto text = Base64Decode(body);
      return error("status " + std::to_string(p.Status) + " for " + p.RequestID + ": " +
                   (text ? text.value().substr(0, 200) : std::string("(body not Base64)")));
    }
    // Our own encoding of the expected bytes is the canonical one: the same
    // text means the same bytes without decoding. Any other text is decoded
    // and compared, so a different but valid encoding still passes.
    if (body == plan_.expectedBase64) return true;
    auto decoded = Base64Decode(body);
    if (!decoded) return error("the body of " + p.RequestID + " is not Base64: " + decoded.error().message);
    const std::string& got = decoded.value();
    if (got != plan_.expected) {
      const auto diff = std::mismatch(got.begin(), got.end(), plan_.expected.begin(), plan_.expected.end());
      return error("the body of " + p.RequestID + " differs: " + std::to_string(got.size()) + " bytes, expected " +
                   std::to_string(plan_.expected.size()) + ", first difference at byte " +
                   std::to_string(diff.first - got.begin()));
    }
    ++result_.nonCanonical;
    return true;
  }

  bool error(std::string what) {
    ++result_.errors;
    if (result_.firstErrors.size() < kMaxErrorsShown) result_.firstErrors.push_back(std::move(what));
    return false;
  }

  LoadTunnel& tunnel_;
  const LoadPlan& plan_;
  std::uint64_t& nextId_;
  asio::steady_timer done_;  // woken when the last answer is in
  std::unordered_map<std::string, Clock::time_point> pending_;
  std::uint64_t sent_ = 0;
  bool stopped_ = false;
  Clock::time_point stopAt_;
  LoadResult result_;
};

// Bytes that differ from one position to the next, for bodies made here.
std::string patternBytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)];
}

void printErrors(const LoadResult& r, const char* phase) {
  for (const auto& e : r.firstErrors) std::fprintf(stderr, "agent_load: %s: %s\n", phase, e.c_str());
  if (r.errors > r.firstErrors.size()) {
    std::fprintf(stderr, "agent_load: %s: ... %llu errors in all\n", phase, static_cast<unsigned long long>(r.errors));
  }
}

class Session {
 public:
  Session(const Options& o, asio::ip::tcp::acceptor& acceptor, bench::AgentProcess& agent)
      : o_(o), acceptor_(acceptor), agent_(agent), wait_(acceptor.get_executor()) {}

  // Takes the agent's tunnel and runs the load; the exit status.
  asio::awaitable<int> Run() {
    asio::steady_timer timer(acceptor_.get_executor(), kConnectWithin);
    auto accepted = co_await (acceptor_.async_accept(kTuple) || timer.async_wait(kTuple));
    if (accepted.index() == 1) co_return fail("the agent did not connect within 15 s");
    auto [ec, socket] = std::get<0>(std::move(accepted));
    if (ec) co_return fail("accept: " + ec.message());
    tunnel_ = std::make_unique<LoadTunnel>(std::move(socket));
    if (std::string err = co_await tunnel_->Upgrade(kConnectWithin); !err.empty()) co_return fail(err);
    const auto ex = acceptor_.get_executor();
    asio::co_spawn(ex, tunnel_->RunWriter(), asio::detached);
    asio::co_spawn(ex, reader(), asio::detached);

    wait_.expires_after(kRegisterWithin);
    co_await wait_.async_wait(kTuple);
    if (!registered_) co_return fail("no REGISTER within 15 s" + endedBecause());
    const int status = o_.slowBurst > 0 ? co_await burst() : co_await load();
    // The agent first, so that it stops rather than sees the tunnel drop
    // and dials again.
    agent_.Stop();
    tunnel_->Close();
    co_return status;
  }

 private:
  asio::awaitable<void> reader() {
    while (const std::string* message = co_await tunnel_->ReadMessage()) route(*message);
    if (phase_) phase_->OnTunnelEnd();
    wait_.cancel();
  }

  void route(const std::string& message) {
    tunnel::HTTPResponseMessage answer;
    const bool readWhole = tunnel::ReadHTTPResponse(message, answer);
    if (answer.Type == tunnel::kHTTPResponse) {
      if (phase_) phase_->OnAnswer(answer, readWhole);
      return;
    }
    tunnel::IncomingMessage envelope;
    if (!tunnel::ReadIncoming(message, envelope) || envelope.Type != tunnel::kRegister || registered_) return;
    tunnel::RegisterMessage reg;
    tunnel::ReadRegister(message, reg);
    const std::string sub = reg.Payload.Subdomain.empty() ? "bench" : reg.Payload.Subdomain;
    tunnel::RegisterAckMessage ack{std::string(tunnel::kRegisterAck),
                                   {sub, "http://" + sub + ".localhost", "never", "bench", "bench"}};
    tunnel_->Send(ws::ServerFrame(ws::kText, tunnel::Serialize(ack)));
    registered_ = true;
    wait_.cancel();
  }

  asio::awaitable<LoadResult> runPhase(const LoadPlan& plan) {
    LoadPhase phase(*tunnel_, plan, nextId_);
    phase_ = &phase;
    LoadResult r = co_await phase.Run();
    phase_ = nullptr;
    co_return r;
  }

  asio::awaitable<int> load() {
    LoadPlan plan;
    plan.method = o_.method;
    plan.path = o_.path;
    if (o_.bodySize > 0) plan.bodyBase64 = Base64Encode(patternBytes(static_cast<std::size_t>(o_.bodySize)));
    plan.inFlight = o_.inFlight;
    plan.duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
    plan.count = o_.count;
    std::ifstream file(o_.expectFile, std::ios::binary);
    if (!file) co_return fail("cannot read " + o_.expectFile);
    plan.expected.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    plan.expectedBase64 = Base64Encode(plan.expected);
    tunnel_->ExpectMessages(plan.expectedBase64.size() + 4096);

    std::uint64_t errors = 0;
    if (o_.warmup > 0) {
      LoadPlan warm = plan;
      warm.count = 0;
      warm.duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.warmup));
      LoadResult w = co_await runPhase(warm);
      printErrors(w, "warm-up");
      errors += w.errors;
    }
    const double agent0 = agent_.CpuSeconds(), own0 = bench::OwnCpuSeconds();
    LoadResult r = co_await runPhase(plan);
    const double agent1 = agent_.CpuSeconds(), own1 = bench::OwnCpuSeconds();
    printErrors(r, "load");
    errors += r.errors;

    const double wall = seconds(r.finished - r.started);
    const double done = static_cast<double>(r.done);
    const double perRequest = done > 0 ? 1e6 / done : 0;
    std::sort(r.latencyMs.begin(), r.latencyMs.end());
    std::printf("# %s %s%s, %ld in flight, answers of %zu bytes checked byte for byte\n", plan.method.c_str(),
                plan.path.c_str(), o_.bodySize > 0 ? (" with a " + std::to_string(o_.bodySize) + "-byte body").c_str() : "",
                plan.inFlight, plan.expected.size());
    std::printf("requests %llu\n", static_cast<unsigned long long>(r.done));
    std::printf("errors %llu\n", static_cast<unsigned long long>(errors));
    std::printf("non_canonical_base64 %llu\n", static_cast<unsigned long long>(r.nonCanonical));
    std::printf("seconds %.3f\n", wall);
    std::printf("req_per_s %.1f\n", wall > 0 ? done / wall : 0);
    std::printf("mib_per_s %.1f\n", wall > 0 ? done * static_cast<double>(plan.expected.size()) / wall / (1 << 20) : 0);
    std::printf("p50_ms %.3f\n", percentile(r.latencyMs, 0.50));
    std::printf("p99_ms %.3f\n", percentile(r.latencyMs, 0.99));
    std::printf("agent_cpu_s %.2f\n", agent1 - agent0);
    std::printf("agent_cpu_us_per_req %.1f\n", (agent1 - agent0) * perRequest);
    std::printf("relay_cpu_s %.2f\n", own1 - own0);
    std::printf("relay_cpu_us_per_req %.1f\n", (own1 - own0) * perRequest);
    std::printf("relay_busy_pct %.0f\n", wall > 0 ? 100 * (own1 - own0) / wall : 0);
    std::printf("relay_ceiling_req_per_s %.1f\n", own1 > own0 ? done / (own1 - own0) : 0);
    co_return errors == 0 && r.done > 0 ? 0 : 1;
  }

  asio::awaitable<int> burst() {
    asio::steady_timer timer(acceptor_.get_executor());
    // The agent has just registered: let it settle before the idle figure.
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(kTuple);
    const long idle = agent_.StatusKiB("VmRSS");

    LoadPlan plan;
    plan.method = "GET";
    plan.path = "/slow";
    plan.inFlight = o_.slowBurst;
    plan.count = o_.slowBurst;
    plan.expected = patternBytes(static_cast<std::size_t>(o_.slowBody));
    plan.expectedBase64 = Base64Encode(plan.expected);
    tunnel_->ExpectMessages(plan.expectedBase64.size() + 4096);

    bool sampling = true;
    long sampled = idle;
    asio::co_spawn(
        acceptor_.get_executor(),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(acceptor_.get_executor());
          while (sampling) {
            sampled = std::max(sampled, agent_.StatusKiB("VmRSS"));
            tick.expires_after(std::chrono::milliseconds(20));
            co_await tick.async_wait(kTuple);
          }
        },
        asio::detached);
    LoadResult r = co_await runPhase(plan);
    sampling = false;
    const long hwm = agent_.StatusKiB("VmHWM");
    const long peak = std::max(hwm, sampled);
    printErrors(r, "burst");

    timer.expires_after(std::chrono::seconds(4));
    co_await timer.async_wait(kTuple);
    const long after = agent_.StatusKiB("VmRSS");

    std::printf("# %ld requests at once to a local server that answers each after %ld ms with %ld bytes\n",
                o_.slowBurst, o_.slowDelayMs, o_.slowBody);
    std::printf("requests %llu\n", static_cast<unsigned long long>(r.done));
    std::printf("errors %llu\n", static_cast<unsigned long long>(r.errors));
    std::printf("burst_seconds %.2f\n", seconds(r.finished - r.started));
    std::sort(r.latencyMs.begin(), r.latencyMs.end());
    std::printf("p50_ms %.1f\n", percentile(r.latencyMs, 0.5));
    std::printf("p99_ms %.1f\n", percentile(r.latencyMs, 0.99));
    std::printf("rss_idle_kib %ld\n", idle);
    std::printf("rss_peak_kib %ld\n", peak);
    std::printf("rss_hwm_kib %ld\n", hwm);
    std::printf("rss_peak_sampled_kib %ld\n", sampled);
    std::printf("kib_per_request %.2f\n", static_cast<double>(peak - idle) / static_cast<double>(o_.slowBurst));
    std::printf("rss_after_4s_kib %ld\n", after);
    co_return r.errors == 0 && r.done == static_cast<std::uint64_t>(o_.slowBurst) ? 0 : 1;
  }

  std::string endedBecause() const {
    return tunnel_ && tunnel_->ended() && !tunnel_->endReason().empty() ? " (" + tunnel_->endReason() + ")" : "";
  }

  int fail(const std::string& why) {
    std::fprintf(stderr, "agent_load: %s\n", why.c_str());
    return 1;
  }

  const Options& o_;
  asio::ip::tcp::acceptor& acceptor_;
  bench::AgentProcess& agent_;
  std::unique_ptr<LoadTunnel> tunnel_;
  asio::steady_timer wait_;  // woken by the registration or the tunnel's end
  bool registered_ = false;
  LoadPhase* phase_ = nullptr;
  std::uint64_t nextId_ = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "agent_load: %s\n"
               "usage: agent_load --agent BIN --port PORT --path PATH --expect-file FILE [--method GET|POST]\n"
               "                  [--body-size BYTES] [--in-flight N] [--seconds S | --count N] [--warmup S]\n"
               "                  [--agent-log FILE]\n"
               "       agent_load --agent BIN --slow-burst N [--slow-delay-ms MS] [--slow-body BYTES]\n"
               "                  [--agent-log FILE]\n",
               why);
  std::exit(2);
}

double number(const char* flag, const char* text, double low, double high) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (!end || *end != '\0' || !(v >= low && v <= high)) {
    usage((std::string(flag) + " wants a number from " + std::to_string(static_cast<long>(low)) + " to " +
           std::to_string(static_cast<long>(high)) + ", got " + text)
              .c_str());
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage((std::string(flag) + " needs a value").c_str());
    const char* v = argv[i + 1];
    auto whole = [&](double low, double high) { return static_cast<long>(number(argv[i], v, low, high)); };
    if (flag == "--agent") o.agent = v;
    else if (flag == "--agent-log") o.agentLog = v;
    else if (flag == "--port") o.port = whole(1, 65535);
    else if (flag == "--method") o.method = v;
    else if (flag == "--path") o.path = v;
    else if (flag == "--body-size") o.bodySize = whole(0, 50 << 20);
    else if (flag == "--in-flight") o.inFlight = whole(1, 10000);
    else if (flag == "--seconds") o.seconds = number(argv[i], v, 0.1, 600);
    else if (flag == "--count") o.count = whole(1, 10000000);
    else if (flag == "--warmup") o.warmup = number(argv[i], v, 0, 60);
    else if (flag == "--expect-file") o.expectFile = v;
    else if (flag == "--slow-burst") o.slowBurst = whole(1, 10000);
    else if (flag == "--slow-delay-ms") o.slowDelayMs = whole(0, 20000);
    else if (flag == "--slow-body") o.slowBody = whole(0, 1 << 20);
    else usage(("unknown flag " + std::string(flag)).c_str());
  }
  if (o.agent.empty()) usage("--agent is needed");
  if (o.slowBurst == 0) {
    if (o.port == 0 || o.path.empty() || o.expectFile.empty()) usage("--port, --path and --expect-file are needed");
    if ((o.seconds > 0) == (o.count > 0)) usage("give one of --seconds and --count");
    if (o.method != "GET" && o.method != "POST") usage("--method is GET or POST");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // A burst holds thousands of sockets here and in the agent, which
  // inherits the limit.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Every answer's body is a fresh string of up to 13 MiB. By default each
  // comes from its own mapping (or from heap memory trimmed back after each
  // free), and its first touch costs a page fault per 4 KiB; kept in the
  // heap, the memory of one answer is reused for the next.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  asio::io_context io(1);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  asio::ip::tcp::acceptor acceptor(io, loopback);
  std::optional<bench::SlowOrigin> slow;
  if (o.slowBurst > 0) {
    slow.emplace(io.get_executor(), std::chrono::milliseconds(o.slowDelayMs),
                 patternBytes(static_cast<std::size_t>(o.slowBody)));
    asio::co_spawn(io, slow->Run(), asio::detached);
  }
  const long originPort = slow ? slow->port() : o.port;
  bench::AgentProcess agent(o.agent,
                            {"share", "-p", std::to_string(originPort), "-s", "bench", "-t", "bench", "-r",
                             "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/tunnel"},
                            o.agentLog);
  if (agent.pid() <= 0) {
    std::fprintf(stderr, "agent_load: cannot start %s\n", o.agent.c_str());
    return 1;
  }

  Session session(o, acceptor, agent);
  int status = 1;
  asio::co_spawn(io, session.Run(), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "agent_load: %s\n", x.what());
      }
    } else {
      status = s;
    }
    io.stop();
  });
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) io.stop();
  });
  io.run();
  std::fflush(stdout);
  agent.Stop();
  return status;
}
