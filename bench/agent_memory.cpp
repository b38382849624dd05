// Peak resident memory of the real agent answering one 50 MiB response
// through the tunnel, against the same agent idle and live. Prints figures;
// asserts nothing.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "origin_double.hpp"
#include "process.hpp"
#include "relay_double.hpp"

using namespace std::chrono_literals;

namespace {

// VmHWM (peak) and VmRSS (now) of a process, in KiB.
std::pair<long, long> memoryOf(int pid) {
  // A field missing from the file, or a file that cannot be read, leaves -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long hwm = -1, rss = -1;
  for (std::string line; std::getline(in, line);) {
    // substr(6) drops the "VmHWM:" prefix; stol skips the spaces and stops before " kB".
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {hwm, rss};
}

}  // namespace

int main() {
  // 52,428,800 bytes, declared in the Content-Length below.
  constexpr std::uint64_t kBody = 50ull * 1024 * 1024;
  burrow::test::OriginDouble origin([&](const burrow::test::ReceivedRequest&) {
    burrow::test::Reply r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(kBody) + "\r\n\r\n";
    r.fillBytes = kBody;
    return r;
  });
  burrow::test::RelayDouble relay;
  burrow::test::ChildProcess agent(BURROWLINK_BINARY,
                                   {"share", "-p", std::to_string(origin.port()), "-s", "bench",
                                    "-t", "tok", "-r", relay.url()});
  auto conn = relay.waitConnection(10s);
  // The first text message is taken as the agent's REGISTER; its content is not checked.
  if (!conn || !conn->nextText(5s)) {
    std::fprintf(stderr, "agent did not register\n");
    return 1;
  }
  conn->sendText(
      R"({"type":"REGISTER_ACK","payload":{"publicUrl":"https://bench.example","expiresAt":"-","username":"b","plan":"p"}})");
  // The idle figures are read only once the agent logs that it forwards.
  if (!agent.WaitForOutput("Forwarding requests", 5s)) return 1;
  // idlePeak is the baseline the cost is measured against.
  auto [idlePeak, idleNow] = memoryOf(agent.Pid());

  conn->sendText(
      R"({"type":"HTTP_REQUEST","payload":{"requestId":"big","method":"GET","path":"/big","headers":{"accept-encoding":"identity"}}})");
  auto answer = conn->nextText(60s);
  if (!answer) {
    std::fprintf(stderr, "no answer\n");
    return 1;
  }
  // The result of this wait is ignored; memory is read either way.
  agent.WaitForOutput("[Proxy] ✓ 200 GET /big", 5s);
  // Cost is peak minus idlePeak: 10240 KiB idle and 81920 KiB after give 70.0 MiB.
  auto [peak, now] = memoryOf(agent.Pid());
  std::printf("agent idle and live: peak %.1f MiB (resident %.1f MiB)\n", idlePeak / 1024.0,
              idleNow / 1024.0);
  std::printf("after one 50 MiB answer (%zu bytes of message): peak %.1f MiB, cost %.1f MiB\n",
              answer->size(), peak / 1024.0, (peak - idlePeak) / 1024.0);
  agent.Signal(SIGTERM);
  agent.Wait(10s);
  return 0;
}
