#pragma once
// Collects a response body straight into its Base64 form, up to a byte
// limit, so the raw body is never held whole: each piece is encoded as it
// arrives, with at most two bytes carried over to keep Base64's 3-byte
// groups aligned. Pure; no I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace burrow::agent {

class Base64BodySink {
 public:
  explicit Base64BodySink(std::uint64_t limit) : limit_(limit) {}

  // Reserves room for the text of `expected` raw bytes (capped at the limit),
  // when the body's size is announced.
  void Reserve(std::uint64_t expected);

  // Takes bytes up to the limit. Returns false when some had to be dropped.
  bool Append(std::string_view bytes);

  bool Full() const { return size_ >= limit_; }
  std::uint64_t Size() const { return size_; }

  // The Base64 text of every byte taken; the sink is spent afterwards.
  std::string Finish();

 private:
  void grow(std::size_t extraRaw);

  std::uint64_t limit_;
  std::uint64_t size_ = 0;
  char carry_[3] = {};
  std::size_t carryLen_ = 0;
  std::string out_;
};

// Length of the padded Base64 text of n bytes.
constexpr std::uint64_t Base64Length(std::uint64_t n) { return (n + 2) / 3 * 4; }

}  // namespace burrow::agent
