/*
 * Helpers for driving LocalProxy::Forward in tests. RunForward spawns the Forward coroutine on the
 * caller's io_context and runs it one handler at a time until a result arrives or the time bound
 * passes. Request builds a payload with a fixed request ID and a Base64 body, and Decoded reverses
 * that encoding so responses can be checked. GzipOf makes the gzip bytes a local server might
 * send.
 */
#pragma once
#include <zlib.h>
// Runs one Forward to completion on a test's io_context, bounded in time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "common/base64.hpp"
#include "agent/forward.hpp"

namespace burrow::agent::testing {

inline ForwardResult RunForward(boost::asio::io_context& io, LocalProxy& proxy, HTTPRequestPayload req,
                                std::chrono::seconds bound = std::chrono::seconds(20)) {
  std::optional<ForwardResult> out;
  // The result is stored only when Forward finishes without an exception; an exception leaves out
  // empty, so the loop below waits out the bound and the test fails.
  boost::asio::co_spawn(io, proxy.Forward(std::move(req)), [&](std::exception_ptr e, ForwardResult r) {
    if (!e) out = std::move(r);
  });
  const auto end = std::chrono::steady_clock::now() + bound;
  // A context that earlier ran out of work stays stopped, and run_one_for would then return at
  // once without running anything.
  io.restart();
  while (!out && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(50));
  if (!out) {
    ADD_FAILURE() << "Forward did not finish within " << bound.count() << " s";
    // A result carrying an error is returned on timeout so callers can go on checking without
    // crashing.
    ForwardResult r;
    r.error = Error("test: no result");
    return r;
  }
  return std::move(*out);
}

inline HTTPRequestPayload Request(std::string method, std::string path, HeaderMap headers = {},
                                  std::optional<std::string> rawBody = std::nullopt) {
  HTTPRequestPayload p;
  p.RequestID = "req-1";
  p.Method = std::move(method);
  p.Path = std::move(path);
  p.Headers = std::move(headers);
  // Body stays nullopt when no raw body is given, which is kept apart from an empty body.
  if (rawBody) p.Body = Base64Encode(*rawBody);
  return p;
}

inline std::string Decoded(const std::optional<std::string>& body) {
  if (!body) return {};
  auto d = Base64Decode(*body);
  // A decode failure yields a visible marker, so a mismatch shows up in the assertion output.
  return d.ok() ? *d : std::string("<bad base64>");
}

// The gzip form of data, as a local server would send it.
inline std::string GzipOf(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 plus 16 select the gzip wrapper instead of a raw zlib stream.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sizing by deflateBound plus a margin lets the single Z_FINISH call complete; the string is
  // then cut to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace burrow::agent::testing
