// Reading and writing tunnel messages that carry large Base64 bodies, and
// the Base64 coding itself. Sizes are those of real traffic: bodies up to
// the 50 MiB that the forwarder passes on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/base64.hpp"
#include "tunnel/messages.hpp"

namespace {

using namespace burrow;
using namespace burrow::tunnel;

// Same bytes on every call for a given n, from a fixed seed: each step multiplies and adds on a
// 32-bit state that wraps on overflow, and the state's top eight bits become the next byte. n = 0
// gives an empty string.
std::string rawBody(std::size_t n) {
  std::string raw(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : raw) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return raw;
}

// The JSON is about 4/3 of rawSize plus a short fixed head; for 50 MiB (52428800 raw bytes) the
// Base64 body alone is 17476267 groups of 4, that is 69905068 characters.
std::string requestText(std::size_t rawSize) {
  return R"({"type":"HTTP_REQUEST","payload":{"requestId":"3f1c","method":"POST","path":"/upload",)"
         R"("headers":{"Content-Type":"application/octet-stream","User-Agent":"bench"},"body":")" +
         Base64Encode(rawBody(rawSize)) + R"("}})";
}

HTTPResponseMessage responseMessage(std::size_t rawSize) {
  return {"HTTP_RESPONSE",
          {"3f1c", 200, {{"content-type", "application/octet-stream"}, {"date", "Thu, 01 Jan 2026 00:00:00 GMT"}},
           Base64Encode(rawBody(rawSize))}};
}

// The text is built once before the loop, so only parsing is timed; the byte rate counts JSON
// text, not raw body bytes.
void ReadIncomingLargeBody(benchmark::State& state) {
  const std::string text = requestText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    IncomingMessage m;
    benchmark::DoNotOptimize(ReadIncoming(text, m));
    // Touching the payload keeps the parse from being optimised away.
    benchmark::DoNotOptimize(m.Payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A fresh message is filled on each pass, so every iteration pays for its own allocations.
void ReadHTTPRequestLargeBody(benchmark::State& state) {
  const std::string text = requestText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    HTTPRequestMessage m;
    benchmark::DoNotOptimize(ReadHTTPRequest(text, m));
    benchmark::DoNotOptimize(m.Payload.Body->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SerializeHTTPResponseLargeBody(benchmark::State& state) {
  const HTTPResponseMessage m = responseMessage(static_cast<std::size_t>(state.range(0)));
  // All serialisations of the constant message have one size, so the last one stands for every
  // iteration in the byte rate.
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = Serialize(m);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Reports time per split only, with no byte rate, and runs at the 50 MiB size alone.
void SerializeAroundLargeBody(benchmark::State& state) {
  const HTTPResponseMessage m = responseMessage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const SplitMessage split = SerializeHTTPResponseAroundBody(m);
    benchmark::DoNotOptimize(split.head.data());
  }
}

void Base64EncodeChunked(benchmark::State& state) {
  const std::string raw = rawBody(static_cast<std::size_t>(state.range(0)));
  // 32766 is 3 × 10922, so every chunk but the last encodes to whole groups of four with no
  // padding, and the appended pieces equal one Base64Encode of the whole input.
  constexpr std::size_t kChunk = 32 * 1024 - 2;  // a multiple of 3
  for (auto _ : state) {
    std::string out;
    // substr clamps at the end, so the last chunk may be shorter than kChunk.
    for (std::size_t off = 0; off < raw.size(); off += kChunk) {
      Base64EncodeAppend(out, std::string_view(raw).substr(off, kChunk));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void Base64EncodeWhole(benchmark::State& state) {
  const std::string raw = rawBody(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::string out = Base64Encode(raw);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void Base64DecodeBody(benchmark::State& state) {
  // Encoded once outside the loop; the byte rate counts Base64 text, which is about 4/3 of the raw
  // size.
  const std::string text = Base64Encode(rawBody(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto decoded = Base64Decode(text);
    benchmark::DoNotOptimize(decoded.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A small fixed message that shows the per-message cost with no body to parse.
void ReadIncomingPing(benchmark::State& state) {
  const std::string text = R"({"type":"PING","payload":{"timestamp":1765929600}})";
  for (auto _ : state) {
    IncomingMessage m;
    benchmark::DoNotOptimize(ReadIncoming(text, m));
  }
}

// Arguments are raw body sizes, before Base64.
constexpr std::int64_t kMiB = 1024 * 1024;

// Each of these three runs once at 4 MiB and once at 50 MiB of raw body.
BENCHMARK(ReadIncomingLargeBody)->Arg(4 * kMiB)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadHTTPRequestLargeBody)->Arg(4 * kMiB)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(SerializeHTTPResponseLargeBody)->Arg(4 * kMiB)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(SerializeAroundLargeBody)->Arg(50 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64EncodeWhole)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64EncodeChunked)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64DecodeBody)->Arg(50 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadIncomingPing);

}  // namespace
