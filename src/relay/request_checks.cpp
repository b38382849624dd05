/*
 * Checks a visitor's request head for framing that could be read two ways and returns the first
 * refusal found, or a HeadCheck with status 0 when the head passes. CheckRequestHead first scans
 * the raw bytes with CheckRawLines. It then sorts the parsed fields into Content-Length,
 * Transfer-Encoding, Host and Upgrade, and applies the refusals in a fixed order, so the status a
 * head gets depends on that order. A 501 for Upgrade, for example, is reached only by a head that
 * passed every 400 check.
 */
#include "relay/request_checks.hpp"

#include <charconv>

#include "relay/http_syntax.hpp"

namespace burrow::relay {

namespace {

// Builds the value the checks return; any status other than 0 means the head is refused.
HeadCheck Refuse(int status, std::string reason) { return HeadCheck{status, std::move(reason)}; }

// CR and LF only ever as a pair, no NUL, no folded or nameless header line.
// Fills requestLine with the first non-empty line.
HeadCheck CheckRawLines(std::string_view raw, std::string_view& requestLine) {
  if (raw.find('\0') != std::string_view::npos) return Refuse(400, "NUL byte in request head");
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A CR must be directly followed by LF, and an LF directly preceded by CR, so after this loop
    // every line ending is exactly CRLF and the split below can search for "\r\n" alone.
    if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) {
      return Refuse(400, "bare CR in request head");
    }
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) {
      return Refuse(400, "bare LF in request head");
    }
  }
  requestLine = {};
  std::size_t pos = 0;
  while (pos < raw.size()) {
    // When no CRLF remains, end is npos and substr takes the rest of the text, while pos jumps to
    // the end so the loop stops.
    const std::size_t end = raw.find("\r\n", pos);
    const std::string_view line = raw.substr(pos, end - pos);
    pos = end == std::string_view::npos ? raw.size() : end + 2;
    if (requestLine.empty()) {
      requestLine = line;  // empty lines before the request line are skipped
      continue;
    }
    if (line.empty()) break;  // end of the head
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "obsolete line folding");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(400, "malformed header line");
    }
  }
  return {};
}

// Every Content-Length value equal and all digits; the shared value, with
// leading zeros dropped, lands in length.
HeadCheck CheckContentLength(const std::vector<std::string_view>& values, std::string_view& length) {
  length = {};
  bool first = true;
  for (const std::string_view value : values) {
    std::string_view rest = value;
    while (true) {
      // Each field value may itself be a comma list, so "5, 5" passes and "5, 6" is refused as
      // conflicting.
      const std::size_t comma = rest.find(',');
      std::string_view item = TrimOws(rest.substr(0, comma));
      if (!IsDigits(item)) return Refuse(400, "malformed Content-Length");
      // Leading zeros are dropped but one digit is left: "007" becomes "7" and "000" becomes "0",
      // so values that differ only in zeros compare equal.
      item.remove_prefix(std::min(item.find_first_not_of('0'), item.size() - 1));
      if (!first && item != length) return Refuse(400, "conflicting Content-Length");
      length = item;
      first = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

bool Exceeds(std::string_view digits, std::uint64_t limit) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits counts as exceeding any limit, so a declared length of twenty
  // nines gets 413 instead of a parse failure.
  return ec == std::errc::result_out_of_range || n > limit;
}

}  // namespace

HeadCheck CheckRequestHead(std::string_view rawHead, const std::vector<Field>& fields,
                           std::uint64_t maxBody) {
  std::string_view requestLine;
  if (HeadCheck raw = CheckRawLines(rawHead, requestLine); raw.status != 0) return raw;
  // Only an exact trailing " HTTP/1.0" marks HTTP/1.0; every other version is held to the HTTP/1.1
  // rules on Host and Transfer-Encoding.
  const bool http10 = requestLine.ends_with(" HTTP/1.0");

  std::vector<std::string_view> contentLengths;
  std::vector<std::string_view> transferCodings;
  bool transferEncoding = false;
  int hosts = 0;
  bool upgrade = false;
  for (const auto& [name, value] : fields) {
    if (EqualFold(name, "content-length")) {
      contentLengths.push_back(value);
    } else if (EqualFold(name, "transfer-encoding")) {
      transferEncoding = true;
      for (const std::string_view coding : SplitList(value)) transferCodings.push_back(coding);
    } else if (EqualFold(name, "host")) {
      // A Host value that contains a comma counts as two, so one field listing two hosts is
      // refused as "more than one Host".
      hosts += value.find(',') == std::string::npos ? 1 : 2;
    } else if (EqualFold(name, "upgrade")) {
      upgrade = true;
    }
  }

  if (transferEncoding && !contentLengths.empty()) {
    return Refuse(400, "Content-Length together with Transfer-Encoding");
  }
  if (transferEncoding && http10) return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (transferEncoding && (transferCodings.size() != 1 || !EqualFold(transferCodings[0], "chunked"))) {
    return Refuse(400, "Transfer-Encoding other than chunked");
  }
  std::string_view length;
  if (HeadCheck cl = CheckContentLength(contentLengths, length); cl.status != 0) return cl;
  if (hosts > 1) return Refuse(400, "more than one Host");
  if (hosts == 0 && !http10) return Refuse(400, "no Host");
  if (upgrade) return Refuse(501, "protocol upgrades (WebSocket) cannot pass through the tunnel");
  // length stays empty when no Content-Length was sent, and then no size limit applies here; a
  // chunked body is left to the body reader.
  if (!length.empty() && Exceeds(length, maxBody)) {
    return Refuse(413, "body larger than " + std::to_string(maxBody) + " bytes");
  }
  return {};
}

}  // namespace burrow::relay
