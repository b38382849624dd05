#pragma once
// Reading one answer of the local server, apart from the socket: the parser
// that keeps the head's lines and hands each piece of body on, and the
// collector that turns the body into Base64 (gunzipped first when asked),
// cut at the limit. The forwarder drives them with Beast's read calls on
// its connection; anything else can feed them with the parser's put().
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/forward_body.hpp"
#include "agent/forward_rules.hpp"
#include "agent/gzip.hpp"
#include "common/error.hpp"

namespace burrow::agent {

inline constexpr std::uint64_t kBodyLimit = 52'428'800;  // 50 MiB of response body
inline constexpr std::uint32_t kHeadLimit = 1 << 20;     // 1 MiB of response head

namespace answer_reading {

namespace beast = boost::beast;
namespace http = beast::http;

// The answer's body on its way to Base64: gunzipped first when we asked for
// gzip and got it, cut at the limit.
class BodyCollector {
 public:
  BodyCollector(bool gunzip, const boost::optional<std::uint64_t>& announced,
                std::uint64_t limit = kBodyLimit)
      : sink_(limit) {
    if (gunzip) {
      gz_.emplace();
    } else if (announced) {
      sink_.Reserve(*announced);
    }
  }

  MaybeError Take(std::string_view piece) {
    if (gz_) {
      return gz_->Write(piece, [this](std::string_view out) {
        if (sink_.Append(out)) return true;
        cut_ = true;
        return false;
      });
    }
    if (!sink_.Append(piece)) cut_ = true;
    return std::nullopt;
  }

  bool Full() const { return sink_.Full(); }
  bool Cut() const { return cut_; }
  void MarkCut() { cut_ = true; }
  // A gzip stream must end where the body ends, unless we cut it.
  MaybeError Finish() const { return gz_ && !cut_ ? gz_->Finish() : std::nullopt; }
  std::string Text() { return sink_.Finish(); }

 private:
  Base64BodySink sink_;
  std::optional<GzipDecoder> gz_;
  bool cut_ = false;
};

// Reads one response. Beast's own response parser keeps the header lines in
// its field container, whose values are limited to 64 KiB and which throws
// beyond that, and hands the body over through a body type. This one keeps
// the header lines in the connection's ResponseFields (the head as a whole
// is bounded by the parser's header limit) and passes each piece of body
// straight to a BodyCollector, which turns it into Base64 as it comes: the
// raw body is never held whole.
class ResponseReader final : public http::basic_parser<false> {
 public:
  ResponseReader(bool isHead, ResponseFields& fields) : fields_(fields) {
    fields_.Clear();
    header_limit(kHeadLimit);
    // The body is cut at our own limit by the collector; the parser's own
    // limit would fail the exchange instead.
    body_limit(boost::none);
    if (isHead) skip(true);
  }

  void consumeBodyWith(BodyCollector& c) { collector_ = &c; }
  // The collector is full: the read ended on purpose, the rest unread.
  bool stopped() const { return stopped_; }
  const MaybeError& consumerError() const { return consumerError_; }
  int status() const { return status_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {
  }
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override { status_ = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    // Trailer lines of a chunked body arrive here too; they are not headers.
    if (!headerDone_) fields_.Add(name, value);
  }
  void on_header_impl(beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t take(beast::string_view body, beast::error_code& ec) {
    if (collector_) {
      if (auto err = collector_->Take(std::string_view(body.data(), body.size()))) {
        consumerError_ = std::move(err);
        ec = http::error::body_limit;  // any error ends the read; consumerError_ tells which
        return body.size();
      }
      if (collector_->Full()) stopped_ = true;
    }
    if (stopped_) ec = http::error::body_limit;
    return body.size();
  }

  ResponseFields& fields_;
  BodyCollector* collector_ = nullptr;
  bool stopped_ = false;
  MaybeError consumerError_;
  int status_ = 0;
  bool headerDone_ = false;
};

}  // namespace answer_reading

using answer_reading::BodyCollector;
using answer_reading::ResponseReader;

}  // namespace burrow::agent
