/*
 * Stores a response head's lines compactly and applies the rules for each answer: which headers
 * the relay sees, whether a failed attempt is resent, whether the body is gunzipped and whether
 * the connection goes back to the pool. ResponseFields is filled by Add during one read, then read
 * back by index or name.
 */
#include "agent/forward_rules.hpp"

#include <algorithm>
#include <array>

#include "agent/http_text.hpp"

namespace burrow::agent {
namespace {

constexpr std::array<std::string_view, 4> kHopByHop = {"connection", "keep-alive", "transfer-encoding",
                                                       "upgrade"};

}  // namespace

void ResponseFields::Clear() {
  text_.clear();
  spans_.clear();
}

void ResponseFields::Add(std::string_view name, std::string_view value) {
  // Offsets rather than views are kept, since appending can move text_; for example, Add("Host",
  // "a") on an empty store records {0, 4, 4, 1} over the text "Hosta".
  spans_.push_back({text_.size(), name.size(), text_.size() + name.size(), value.size()});
  text_.append(name);
  text_.append(value);
}

std::string_view ResponseFields::Name(std::size_t i) const {
  return std::string_view(text_).substr(spans_[i].nameAt, spans_[i].nameLen);
}

std::string_view ResponseFields::Value(std::size_t i) const {
  return std::string_view(text_).substr(spans_[i].valueAt, spans_[i].valueLen);
}

std::string_view ResponseFields::First(std::string_view name) const {
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (EqualFold(Name(i), name)) return Value(i);
  }
  return {};
}

HeaderMap CollectResponseHeaders(const ResponseFields& fields, bool gunzipped) {
  HeaderMap out;
  for (std::size_t i = 0; i < fields.Size(); ++i) {
    std::string name = LowerAscii(fields.Name(i));
    if (std::find(kHopByHop.begin(), kHopByHop.end(), name) != kHopByHop.end()) continue;
    if (gunzipped && (name == "content-encoding" || name == "content-length")) continue;
    const std::string_view value = fields.Value(i);
    // A later line under the same lower-cased name is joined on, so "Vary: a" then "vary: b" gives
    // "vary" = "a, b".
    auto [it, fresh] = out.try_emplace(std::move(name), value);
    if (!fresh) {
      it->second += ", ";
      it->second += value;
    }
  }
  return out;
}

bool IsSafeToRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

HeadFailureAction AfterHeadFailure(bool timedOut, bool reusedConnection, bool safeMethod,
                                   bool answerStarted) {
  // A timeout wins even on a reused connection with a safe method, so it is never retried.
  if (timedOut) return HeadFailureAction::kTimedOut;
  if (reusedConnection && safeMethod && !answerStarted) return HeadFailureAction::kRetryFresh;
  return HeadFailureAction::kFail;
}

bool ShouldGunzip(bool addedGzip, bool bodyDoneWithHead, std::string_view contentEncoding) {
  return addedGzip && !bodyDoneWithHead && EqualFold(contentEncoding, "gzip");
}

bool CanReuse(const ExchangeEnd& end) {
  return end.bodyRead && !end.bodyCut && end.keepAlive && !end.requestClose && !end.bodyUnsent &&
         !end.bytesLeftOver && end.status != 101;
}

}  // namespace burrow::agent
