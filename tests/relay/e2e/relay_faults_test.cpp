// Faults between the real relay and the real agent: the relay killed and
// started again, over and over, under steady traffic; and a path to the
// agent that goes quiet or dies without a close, which only the relay's
// keep-alive can notice. Visitors get either their own answer or a clean
// error from the relay, never a wait past their limit nor someone else's
// answer, and the agent comes back on its schedule without growing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/backoff.hpp"
#include "e2e_support.hpp"
#include "fault_proxy.hpp"
#include "origin_double.hpp"

namespace burrow::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time for a dial, the REGISTER round trip and the test's own polling on
// top of a wait the agent's schedule sets; under the next step of the
// schedule (a doubling of at least 1 s), so an agent that waited a step
// too long is caught.
constexpr auto kRegisterMargin = 750ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A free loopback port below the range outgoing connections take theirs
// from, so that no visitor's connection can sit on it while the relay is
// down and keep the relay from binding it again.
std::uint16_t PortBelowOutgoingRange(std::uint16_t after = 0) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = std::max(1024, low - 8000);
  const int span = low - first;
  const int start = after ? ((after + 1 - first) % span + span) % span : static_cast<int>(::getpid() * 7919L % span);
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % span);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// One public request, with a deadline over all of it, and how it ended.
struct Visit {
  enum class End { answered, refused, broken, hung } end = End::broken;
  int status = 0;
  std::string body;
};

Visit VisitOnce(std::uint16_t port, const std::string& host, const std::string& path,
                std::chrono::milliseconds limit) {
  Visit v;
  const auto until = Clock::now() + limit;
  auto left = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    v.end = errno == ECONNREFUSED ? Visit::End::refused : Visit::End::broken;
    ::close(fd);
    return v;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, left()) != 1) {
    v.end = Visit::End::hung;
    ::close(fd);
    return v;
  }
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    v.end = err == ECONNREFUSED ? Visit::End::refused : Visit::End::broken;
    ::close(fd);
    return v;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return v;
  }
  std::string raw;
  bool closed = false;
  for (;;) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) break;
    char buffer[16 * 1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Complete when the head is through and the body is as long as it says.
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd != std::string::npos && StatusOf(raw) != 0) {
    const auto lengths = HeaderValues(raw.substr(0, headEnd), "content-length");
    const std::string body = raw.substr(headEnd + 4);
    if (lengths.size() == 1 && body.size() == std::strtoull(lengths[0].c_str(), nullptr, 10)) {
      v.end = Visit::End::answered;
      v.status = StatusOf(raw);
      v.body = body;
      return v;
    }
  }
  v.end = closed ? Visit::End::broken : Visit::End::hung;
  return v;
}

// The origin names the path it was asked for, so an answer shows whose it
// is; paths under /slow/ are answered late.
OriginDouble::Handler NamePath(std::chrono::milliseconds slowAnswer) {
  return [slowAnswer](const ReceivedRequest& request) {
    const auto from = request.head.find(' ') + 1;
    const std::string path = request.head.substr(from, request.head.find(' ', from) - from);
    const std::string body = "answer for " + path;
    Reply reply;
    if (path.rfind("/slow/", 0) == 0) reply.delay = slowAnswer;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
  };
}

// What the agent holds: open descriptors and resident memory.
struct Footprint {
  int fds = -1;
  long rssKiB = -1;
};
Footprint FootprintOf(int pid) {
  Footprint f;
  std::error_code ec;
  f.fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
  }
  return f;
}

// ---------------------------------------------------------------------------

// When the agent printed each line of interest, as seen by polling its
// output: a line is never seen before it was printed, and at most one
// polling period after.
class LineClock {
 public:
  struct Line {
    Clock::time_point seen;
    std::string text;
  };
  explicit LineClock(const ChildProcess& process) : thread_([this, &process] { watch(process); }) {}
  ~LineClock() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Line> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  void watch(const ChildProcess& process) {
    std::size_t done = 0;
    while (!stop_) {
      const std::string out = process.Stdout();
      const auto now = Clock::now();
      for (auto end = out.find('\n', done); end != std::string::npos; end = out.find('\n', done)) {
        std::string line = out.substr(done, end - done);
        done = end + 1;
        if (line.find("[Proxy]") == 0) continue;
        std::lock_guard g(m_);
        lines_.push_back({now, std::move(line)});
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<Line> lines_;
  std::thread thread_;
};

constexpr auto kSlowAnswer = 1500ms;

class RelayRestartSlow : public ::testing::Test {
 protected:
  ScratchDir dir;
  const std::string tokens = dir.file("tokens");
  OriginDouble origin{NamePath(kSlowAnswer)};
};

// The agent's attempt count runs on across live connections, so its waits
// grow with every loss up to a minute: over a hundred restarts it comes
// back to the relays its schedule lets it reach, and each of those is
// killed once it has carried traffic.
TEST_F(RelayRestartSlow, KilledAHundredTimesUnderTraffic) {
  constexpr int kRestarts = 100;
  constexpr int kVisitors = 3;
  constexpr int kWarm = 3;  // registrations before the agent's footprint is first taken
  // A relay lives this long unless the agent is back on it sooner.
  constexpr auto kLife = 1500ms;
  // Past the relay's own answer timeout: a request still open then hangs.
  constexpr auto kAnswerTimeout = 5s;
  constexpr auto kVisitLimit = kAnswerTimeout + 5s;

  const NewToken token = AddToken(tokens, "ada");
  const std::uint16_t port = PortBelowOutgoingRange();
  const std::uint16_t admin = PortBelowOutgoingRange(port);
  ASSERT_NE(port, 0);
  ASSERT_NE(admin, 0);
  const std::vector<std::string> serve{"--listen", "127.0.0.1:" + std::to_string(port),
                                       "--admin", "127.0.0.1:" + std::to_string(admin),
                                       "--answer-timeout", std::to_string(kAnswerTimeout.count())};
  auto relay = StartRelay(tokens, serve);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  auto agent = StartAgent(relay->agentUrl(), token.token, "steady", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();
  LineClock clock(*agent);

  // Whether the relay is up with the agent registered; `epoch` moves at
  // every kill, so a request that saw the same epoch at both ends and
  // started while `up` had the relay and the agent all along.
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> up{true};
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<int> busy{0};
  std::atomic<long long> nextId{0};

  struct Record {
    std::string path;
    Visit visit;
    bool steady = false;
  };
  std::mutex m;
  std::vector<Record> records;
  std::atomic<std::size_t> goodAnswers{0};

  auto visitor = [&] {
    while (!stop) {
      if (paused) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ++busy;
      if (paused) {
        --busy;
        continue;
      }
      const long long id = ++nextId;
      const std::string path = (id % 5 == 0 ? "/slow/" : "/fast/") + std::to_string(id);
      const std::uint64_t before = epoch;
      const bool wasUp = up;
      Visit v = VisitOnce(port, "steady.localhost:" + std::to_string(port), path, kVisitLimit);
      const bool steady = wasUp && epoch == before;
      if (v.end == Visit::End::answered && v.status == 200 && v.body == "answer for " + path) ++goodAnswers;
      {
        std::lock_guard g(m);
        records.push_back({path, std::move(v), steady});
      }
      --busy;
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<std::thread> visitors;
  // Joined however the test ends, before what they use goes.
  struct Joined {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joined() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joined{stop, visitors};
  for (int i = 0; i < kVisitors; ++i) visitors.emplace_back(visitor);

  // The agent's footprint while it is live and no request is in flight.
  auto quietFootprint = [&] {
    paused = true;
    WaitUntil([&] { return busy == 0; }, kVisitLimit + 5s);
    std::this_thread::sleep_for(200ms);
    const Footprint f = FootprintOf(agent->Pid());
    paused = false;
    return f;
  };

  Footprint warm, last;
  int lastTakenAt = 0;
  std::size_t registrations = 1;
  std::vector<double> backAfter;  // seconds from a relay's start to the agent's registration on it
  for (int round = 1; round <= kRestarts; ++round) {
    up = false;
    ++epoch;
    relay->process().Signal(SIGKILL);
    ASSERT_TRUE(relay->process().Wait(10s)) << "round " << round;
    // Now and then the relay stays away long enough for an attempt to fail.
    if (round % 10 == 0) std::this_thread::sleep_for(1500ms);
    relay = StartRelay(tokens, serve);
    ASSERT_TRUE(relay->ready()) << "round " << round << ": the relay could not start on its ports again\n"
                                << relay->process().Stderr();
    const auto restartedAt = Clock::now();
    if (!WaitForCount(*agent, kAgentLive, registrations + 1, kLife)) continue;
    ++registrations;
    up = true;
    backAfter.push_back(Seconds(Clock::now() - restartedAt));
    // Each relay the agent reaches carries traffic before it goes.
    const std::size_t good = goodAnswers;
    EXPECT_TRUE(WaitUntil([&] { return goodAnswers > good; }, 10s))
        << "round " << round << ": no request answered after the agent came back";
    if (registrations == kWarm) warm = quietFootprint();
    if (registrations > kWarm) {
      last = quietFootprint();
      lastTakenAt = static_cast<int>(registrations);
    }
  }
  stop = true;
  for (auto& t : visitors) t.join();

  // The agent kept to its schedule: each wait it announced is the one for
  // its attempt, the attempts count one by one, and it was live again
  // within the wait (plus a dial) of announcing it.
  const std::vector<LineClock::Line> lines = clock.lines();
  long long lastAttempt = 1;
  std::optional<LineClock::Line> announced;
  std::chrono::seconds announcedWait{0};
  std::size_t waits = 0;
  for (const auto& line : lines) {
    constexpr std::string_view kWait = "[Agent] Reconnecting in ";
    if (line.text.rfind(kWait, 0) == 0) {
      const auto at = line.text.find("(attempt ");
      const long long attempt = at == std::string::npos ? 0 : std::atoll(line.text.c_str() + at + 9);
      EXPECT_EQ(attempt, lastAttempt + 1) << line.text;
      EXPECT_EQ(line.text, std::string(kWait) + agent::DurationText(agent::Backoff(attempt)) + "... (attempt " +
                               std::to_string(attempt) + ")");
      lastAttempt = attempt;
      announced = line;
      announcedWait = agent::Backoff(attempt);
      ++waits;
    } else if (line.text + "\n" == kAgentLive && announced) {
      EXPECT_LE(line.seen - announced->seen, announcedWait + kRegisterMargin)
          << "live " << Seconds(line.seen - announced->seen) << " s after: " << announced->text;
      announced.reset();
    }
  }

  // Every request: its own answer, or an error the relay chose, or (only
  // while the relay or the agent was away) a 404 or no answer at all.
  std::size_t answered = 0, relayErrors = 0, notLive = 0, lost = 0;
  for (const Record& r : records) {
    const Visit& v = r.visit;
    ASSERT_NE(v.end, Visit::End::hung) << r.path << " had no answer within its limit";
    if (v.end == Visit::End::answered && v.status == 200) {
      ASSERT_EQ(v.body, "answer for " + r.path) << "another request's answer";
      ++answered;
    } else if (v.end == Visit::End::answered && v.status >= 502 && v.status <= 504) {
      ++relayErrors;
    } else if (v.end == Visit::End::answered && v.status == 404) {
      EXPECT_FALSE(r.steady) << r.path << ": 404 from a relay with the agent registered\n" << v.body;
      ++notLive;
    } else {
      EXPECT_NE(v.end, Visit::End::answered) << r.path << ": status " << v.status << "\n" << v.body;
      EXPECT_FALSE(r.steady) << r.path << ": no answer from a relay that was up all along";
      ++lost;
    }
  }
  double worst = 0, sum = 0;
  for (double s : backAfter) {
    worst = std::max(worst, s);
    sum += s;
  }
  std::printf("[ figures  ] %d restarts, the agent back on %zu of them (%zu waits announced, last attempt %lld); "
              "back %.3f s after the relay's start on average, %.3f s at worst\n",
              kRestarts, backAfter.size(), waits, lastAttempt,
              backAfter.empty() ? 0 : sum / static_cast<double>(backAfter.size()), worst);
  std::printf("[ figures  ] %zu requests: %zu answered, %zu relay errors (502-504), %zu 404 while the agent "
              "was away, %zu cut off with the relay\n",
              records.size(), answered, relayErrors, notLive, lost);
  std::printf("[ figures  ] agent at registration %d: %d fds, %ld KiB; at registration %d: %d fds, %ld KiB\n",
              kWarm, warm.fds, warm.rssKiB, lastTakenAt, last.fds, last.rssKiB);
  if (lastTakenAt <= kWarm) {
    // Whether the agent was still running, and what it said last, tell a
    // stuck reconnect from a crash.
    const std::string out = agent->Stdout();
    const std::optional<int> exited = agent->Wait(0ms);
    ADD_FAILURE() << "the agent was not back often enough to compare its footprint; agent "
                  << (exited ? "exited with " + std::to_string(*exited) : std::string("still running"))
                  << "\n--- last of its output ---\n"
                  << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n--- its errors ---\n"
                  << agent->Stderr();
    return;
  }
  // The pool to the origin keeps at most one idle connection per visitor.
  EXPECT_LE(std::abs(last.fds - warm.fds), kVisitors) << "descriptors went from " << warm.fds << " to " << last.fds;
  EXPECT_LE(last.rssKiB - warm.rssKiB, 4 * 1024) << "resident memory went from " << warm.rssKiB << " KiB to "
                                                 << last.rssKiB << " KiB";
}

// ---------------------------------------------------------------------------

// A request the old relay sent down the tunnel is answered only after the
// agent is back on a new relay, which numbers its requests afresh: the
// answer must not reach the new relay's request that happens to carry the
// same number.
TEST(RelayRestart, AnAnswerFromBeforeTheRestartReachesNoOneElse) {
  // Longer than the agent takes to come back after its first loss.
  const std::chrono::milliseconds kLate = agent::Backoff(2) + 1500ms;
  ScratchDir dir;
  const NewToken token = AddToken(dir.file("tokens"), "ada");
  const std::uint16_t port = PortBelowOutgoingRange();
  ASSERT_NE(port, 0);
  const std::vector<std::string> serve{"--listen", "127.0.0.1:" + std::to_string(port)};
  auto relay = StartRelay(dir.file("tokens"), serve);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  OriginDouble origin(NamePath(kLate));
  auto agent = StartAgent(relay->agentUrl(), token.token, "late", origin.port());
  ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();
  const std::string host = "late.localhost:" + std::to_string(port);

  // The old relay's first request, held by the origin while the relay dies.
  auto old = std::async(std::launch::async, [&] { return VisitOnce(port, host, "/slow/old", 20s); });
  ASSERT_TRUE(WaitUntil([&] { return origin.requests().size() == 1; }, 10s));
  relay->process().Signal(SIGKILL);
  ASSERT_TRUE(relay->process().Wait(10s));
  relay = StartRelay(dir.file("tokens"), serve);
  ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
  ASSERT_TRUE(WaitForCount(*agent, kAgentLive, 2, 10s)) << agent->Stdout();
  // The new relay's first request, waiting when the old answer comes.
  const Visit fresh = VisitOnce(port, host, "/slow/new", 20s);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "answer for /slow/new");
  EXPECT_NE(old.get().end, Visit::End::answered);
  ASSERT_EQ(origin.requests().size(), 2u);
}

// ---------------------------------------------------------------------------

// The agent reaches the relay through a middlebox that the test makes go
// quiet (stall: nothing moves, nothing closes) or die half-open (whatever
// either side sends is lost; only the relay's eventual close gets through).
// The relay's keep-alive must notice, fail what waits with its 502, and
// the agent must be back once the close reaches it.
TEST(RelayKeepAlive, NoticesAQuietPathAndTheAgentComesBack) {
  // The relay pings every interval and gives up on a tunnel silent for
  // more than two, checked at each ping: within three intervals of the
  // silence's start.
  constexpr auto kInterval = 1s;
  constexpr auto kNoticedWithin = 3 * kInterval + 1s;
  // After its close frame, the relay waits this long for the agent's answer
  // before it closes the socket.
  constexpr auto kCloseLinger = 2s;

  struct Case {
    const char* name;
    void (*fault)(FaultProxy&);
    void (*afterNotice)(FaultProxy&);  // what brings the relay's close to the agent
    Clock::duration agentBackWithin;   // from the notice
  };
  const Case cases[] = {
      {"stalled, then resumed", [](FaultProxy& p) { p.Stall(); }, [](FaultProxy& p) { p.Resume(); },
       // The held close frame arrives with the resume. The agent's first
       // loss is its attempt 2.
       agent::Backoff(2) + kRegisterMargin},
      {"half-open", [](FaultProxy& p) { p.Drop(); }, [](FaultProxy&) {},
       // The relay's FIN comes after its linger.
       kCloseLinger + agent::Backoff(2) + kRegisterMargin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const NewToken token = AddToken(dir.file("tokens"), "ada");
    auto relay = StartRelay(dir.file("tokens"), {"--ping-interval", std::to_string(kInterval.count())});
    ASSERT_TRUE(relay->ready()) << relay->process().Stderr();
    OriginDouble origin(NamePath(1500ms));
    FaultProxy path(relay->port());
    auto agent = StartAgent("ws://localhost:" + std::to_string(path.port()) + "/tunnel", token.token, "quiet",
                            origin.port());
    ASSERT_TRUE(agent->WaitForOutput(kAgentLive, 10s)) << agent->Stdout();
    const std::string host = "quiet.localhost:" + std::to_string(relay->port());
    const Visit before = VisitOnce(relay->port(), host, "/fast/before", 10s);
    ASSERT_EQ(before.status, 200) << before.body;
    ASSERT_EQ(path.connections(), 1);
    // A few rounds of pings answered, so the silence below is the fault's.
    std::this_thread::sleep_for(2 * kInterval);

    const auto faultAt = Clock::now();
    c.fault(path);
    // Sent down the quiet tunnel: only the relay can answer it.
    const Visit waiting = VisitOnce(relay->port(), host, "/fast/waiting", 20s);
    const auto noticedAt = Clock::now();
    EXPECT_EQ(waiting.status, 502) << waiting.body;
    EXPECT_NE(waiting.body.find("The tunnel ended before it answered."), std::string::npos) << waiting.body;
    // The relay's last answer may be a round older than the fault (the fault
    // swallowed the answer to a ping already out), but never two.
    EXPECT_GE(noticedAt - faultAt, kInterval - 500ms) << "dropped before a ping went unanswered";
    EXPECT_LE(noticedAt - faultAt, kNoticedWithin) << Seconds(noticedAt - faultAt) << " s";
    EXPECT_EQ(CountInOutput(*agent, kAgentLive), 1u) << "the agent saw the fault by itself";

    c.afterNotice(path);
    ASSERT_TRUE(WaitForCount(*agent, kAgentLive, 2, 30s)) << agent->Stdout();
    const auto backAt = Clock::now();
    EXPECT_LE(backAt - noticedAt, c.agentBackWithin) << Seconds(backAt - noticedAt) << " s\n" << agent->Stdout();
    EXPECT_EQ(path.connections(), 2);
    const Visit after = VisitOnce(relay->port(), host, "/fast/after", 10s);
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(after.body, "answer for /fast/after");
    const std::string metrics = Curl({"http://127.0.0.1:" + std::to_string(relay->adminPort()) + "/metrics"}).body;
    EXPECT_EQ(MetricValue(metrics, "burrowlink_relay_registrations_total{result=\"ok\"}"), 2) << metrics;
    EXPECT_EQ(MetricValue(metrics, "burrowlink_relay_tunnels_live"), 1) << metrics;
    std::printf("[ figures  ] %s: noticed after %.2f s, agent back %.2f s later\n", c.name,
                Seconds(noticedAt - faultAt), Seconds(backAt - noticedAt));
  }
}

}  // namespace
}  // namespace burrow::test
