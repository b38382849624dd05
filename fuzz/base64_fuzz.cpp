// Base64: whatever decodes encodes back to a text of the same length once
// line breaks are dropped (the last symbol's unused bits may differ), and
// encoding any bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto decoded = burrow::Base64Decode(input);
  if (decoded) {
    std::string text;
    for (char c : input) {
      if (c != '\r' && c != '\n') text += c;
    }
    const std::string again = burrow::Base64Encode(*decoded);
    FUZZ_CHECK(again.size() == text.size());
    auto twice = burrow::Base64Decode(again);
    FUZZ_CHECK(twice && *twice == *decoded);
  }

  auto back = burrow::Base64Decode(burrow::Base64Encode(input));
  FUZZ_CHECK(back && *back == input);

  // Chunked encoding, 3 bytes at a time but for the last piece, gives the
  // same text as one call.
  std::string pieces;
  const std::size_t cut = size / 3 * 3 / 2 / 3 * 3;
  burrow::Base64EncodeAppend(pieces, input.substr(0, cut));
  burrow::Base64EncodeAppend(pieces, input.substr(cut));
  FUZZ_CHECK(pieces == burrow::Base64Encode(input));
  return 0;
}
