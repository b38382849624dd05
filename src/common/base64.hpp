#pragma once
// Standard Base64 (RFC 4648 section 4): "+" and "/", "=" padding, no line
// breaks.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace burrow {

std::string Base64Encode(std::string_view data);

// Appends the encoding of data to out. Used to encode a stream chunk by
// chunk: every chunk but the last must hold a multiple of 3 bytes.
void Base64EncodeAppend(std::string& out, std::string_view data);

// Decodes padded standard Base64; carriage returns and line feeds are
// skipped. The error names the offset of the first bad input byte
// ("illegal base64 data at input byte N").
Result<std::string> Base64Decode(std::string_view text);

}  // namespace burrow
