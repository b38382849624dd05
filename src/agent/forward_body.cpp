#include "agent/forward_body.hpp"

#include <algorithm>

#include "common/base64.hpp"

namespace burrow::agent {
namespace {
// Below this the text grows the ordinary way.
constexpr std::size_t kSmallText = 1 << 20;
}  // namespace

void Base64BodySink::Reserve(std::uint64_t expected) {
  out_.reserve(static_cast<std::size_t>(Base64Length(std::min(expected, limit_))));
}

// A body of unknown size (chunked, or decompressed) would otherwise grow by
// doubling, and the last reallocation holds the old and the new text at once
// (up to twice the final size, touched). Once the text passes 1 MiB it is
// given room for the largest body the limit allows in one step instead:
// a fresh allocation that large is mapped, not touched, so only the bytes
// actually written count against the process, and no later copy happens.
void Base64BodySink::grow(std::size_t extraRaw) {
  const std::size_t need = out_.size() + static_cast<std::size_t>(Base64Length(carryLen_ + extraRaw));
  if (need <= out_.capacity() || need <= kSmallText) return;
  out_.reserve(std::max<std::size_t>(need, static_cast<std::size_t>(Base64Length(limit_))));
}

bool Base64BodySink::Append(std::string_view bytes) {
  const std::uint64_t room = limit_ - std::min(size_, limit_);
  const bool dropped = bytes.size() > room;
  if (dropped) bytes = bytes.substr(0, static_cast<std::size_t>(room));
  if (bytes.empty()) return !dropped;
  size_ += bytes.size();
  grow(bytes.size());

  if (carryLen_ > 0) {
    const std::size_t take = std::min(3 - carryLen_, bytes.size());
    std::copy_n(bytes.data(), take, carry_ + carryLen_);
    carryLen_ += take;
    bytes.remove_prefix(take);
    if (carryLen_ < 3) return !dropped;
    Base64EncodeAppend(out_, std::string_view(carry_, 3));
    carryLen_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  Base64EncodeAppend(out_, bytes.substr(0, whole));
  bytes.remove_prefix(whole);
  std::copy(bytes.begin(), bytes.end(), carry_);
  carryLen_ = bytes.size();
  return !dropped;
}

std::string Base64BodySink::Finish() {
  if (carryLen_ > 0) Base64EncodeAppend(out_, std::string_view(carry_, carryLen_));
  carryLen_ = 0;
  return std::move(out_);
}

}  // namespace burrow::agent
