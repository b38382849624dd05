/*
 * Defines the token file format and the token primitives. A token is kTokenPrefix plus 43
 * base64url characters from 32 random bytes, and only its SHA-256 in lower-case hex is stored. The
 * file is a version header followed by tab-separated records: ParseTokenFile checks and normalises
 * each line through ParseRecord, and FormatTokenFile writes the records back with a fixed comment
 * block. LoadTokenFile, AppendTokenRecord and SaveTokenFile read the whole file and replace it
 * through a temporary file and a rename. Times pass through ParseRfc3339 and FormatRfc3339 as Unix
 * seconds, and TokenStore finds records by token or by digest.
 */
#include "relay/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "relay/names.hpp"

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ascii.hpp"
#endif

namespace burrow::relay {

namespace {

// The version number follows directly after this text on the first line.
constexpr std::string_view kHeaderStart = "# burrowlink-relay tokens v";
// digest, user, plan, expires, subdomains, domains and created, in that order.
constexpr std::size_t kFields = 7;
// The limit is in bytes, not characters, for user and plan.
constexpr std::size_t kMaxTextBytes = 200;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }


// Empty pieces are kept: "a,,b" gives three pieces and "" gives one empty piece. A trailing
// separator therefore adds one more field.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

bool IsLowerHexDigest(std::string_view s) {
  // Exactly 64 lower-case hex digits; ParseRecord lower-cases the field before this test.
  return s.size() == 64 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
}

// Unpadded: each 3 bytes give 4 characters, a leftover byte gives 2 and two leftover bytes give 3.
// For 32 bytes that is 10 groups (40 characters) plus 3, so 43, which is what the reserve
// computes: (128 + 2) / 3.
std::string Base64Url(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string OpenSslErrorText() {
  // Takes only the oldest queued error code, and gives "unknown error" when the queue is empty.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// ---- dates (proleptic Gregorian, days since 1970-01-01) ----

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of a year. era is a 400-year block
  // of 146097 days. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. The final (m <= 2) undoes the March-based year for January and
// February.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year and 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at s[at].
bool Digits(std::string_view s, std::size_t at, std::size_t width, unsigned& out) {
  // The bounds test comes first, so no character past the end is read; a non-digit anywhere fails
  // the whole read.
  if (at + width > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!IsDigit(s[i])) return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// ---- one line of the file ----

Result<std::vector<std::string>> ParseNameList(std::string_view field, bool domains) {
  // Names are lower-cased, domains lose one trailing dot, and duplicates are dropped keeping the
  // first. The first invalid item fails the list and is quoted as written.
  std::vector<std::string> out;
  for (std::string_view item : Split(field, ',')) {
    std::string name = LowerAscii(item);
    if (domains && !name.empty() && name.back() == '.') name.pop_back();
    const bool valid = domains ? IsValidDomain(name) : IsValidLabel(name);
    if (!valid) {
      return Error(Quote(item) + " is not a valid " + (domains ? "domain" : "subdomain"));
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

Result<TokenRecord> ParseRecord(std::string_view line) {
  const std::vector<std::string_view> fields = Split(line, '\t');
  // The count must be exact, so a stray trailing tab (eight fields) is refused too.
  if (fields.size() != kFields) {
    return Error("want " + std::to_string(kFields) + " fields separated by tabs, found " +
                 std::to_string(fields.size()));
  }
  TokenRecord r;
  // Lower-cased first, so upper-case hex in a hand-edited file is accepted and stored lower.
  r.digest = LowerAscii(fields[0]);
  if (!IsLowerHexDigest(r.digest)) {
    return Error("digest: want 64 hex digits (the SHA-256 of the token), found " +
                 Quote(fields[0]));
  }
  if (auto err = CheckTokenText(fields[1])) return Error::Wrap("user", *err);
  r.user = fields[1];
  if (auto err = CheckTokenText(fields[2])) return Error::Wrap("plan", *err);
  r.plan = fields[2];
  // "-" means never; any other value must parse and is stored rewritten in UTC "Z" form.
  if (fields[3] != "-") {
    const auto t = ParseRfc3339(fields[3]);
    if (!t) return Error("expires: " + Quote(fields[3]) + " is not an RFC 3339 time or \"-\"");
    r.expires = FormatRfc3339(*t);
  }
  // "*" means any subdomain and "-" none; anything else is read as a list, so an empty field is a
  // list of one empty name.
  if (fields[4] == "*") {
    r.anySubdomain = true;
  } else if (fields[4] != "-") {
    auto names = ParseNameList(fields[4], false);
    if (!names) return Error::Wrap("subdomains", names.error());
    r.subdomains = std::move(*names);
  }
  if (fields[5] != "-") {
    auto names = ParseNameList(fields[5], true);
    if (!names) return Error::Wrap("domains", names.error());
    r.domains = std::move(*names);
  }
  // created has no "-" form: every record needs a valid time here.
  const auto created = ParseRfc3339(fields[6]);
  if (!created) return Error("created: " + Quote(fields[6]) + " is not an RFC 3339 time");
  r.created = FormatRfc3339(*created);
  return r;
}

// The inverse of ParseRecord. CheckTokenText refuses tabs and line breaks in user and plan, so
// each written line splits back into seven fields.
std::string FormatRecord(const TokenRecord& r) {
  std::string line = r.digest;
  line += '\t';
  line += r.user;
  line += '\t';
  line += r.plan;
  line += '\t';
  line += r.expires.empty() ? "-" : r.expires;
  line += '\t';
  // anySubdomain is written as "*" even when a list is also set, so that list is not kept.
  line += r.anySubdomain ? "*" : r.subdomains.empty() ? "-" : Join(r.subdomains, ",");
  line += '\t';
  line += r.domains.empty() ? "-" : Join(r.domains, ",");
  line += '\t';
  line += r.created;
  line += '\n';
  return line;
}

// ---- files ----

struct FileText {
  // Tells an absent file apart from an empty one, which callers treat differently.
  bool missing = false;
  std::string text;
};

Result<FileText> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int e = errno;
    // Only ENOENT counts as missing; any other open failure is an error with its system message.
    if (e == ENOENT) return FileText{true, {}};
    return Error("open " + Quote(path) + ": " + std::strerror(e));
  }
  FileText out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may change it.
  const int e = errno;
  std::fclose(f);
  if (failed) return Error("read " + Quote(path) + ": " + std::strerror(e));
  return out;
}

Result<std::vector<TokenRecord>> ParseFileText(const std::string& path, std::string_view text) {
  auto records = ParseTokenFile(text);
  // Adds the file path in front of the parser's "line N: ..." message.
  if (!records) return Error::Wrap("token file " + Quote(path), records.error());
  return records;
}

#ifndef _WIN32
std::string SysError(std::string_view what, const std::string& path) {
  // Reads errno when called, so it must follow the failing call with nothing in between.
  return std::string(what) + " " + Quote(path) + ": " + std::strerror(errno);
}
#endif

}  // namespace

// The id is the first 12 hex digits of the digest.
std::string TokenRecord::id() const { return digest.substr(0, 12); }

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, written as 64 hex digits with the high nibble of each byte first.
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  // Any result other than 1 from RAND_bytes is returned as an error rather than a weaker token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Error("secure random source failed: " + OpenSslErrorText());
  }
  std::string token = std::string(kTokenPrefix) + Base64Url(bytes, sizeof bytes);
  // The raw bytes are wiped once encoded; the returned string still holds the token.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

MaybeError CheckTokenText(std::string_view text) {
  // Checks in order: not empty, at most 200 bytes, no space at either end, valid UTF-8, no control
  // characters. Only a plain space is tested at the ends; other end characters fall to the later
  // checks.
  if (text.empty()) return Error("must not be empty");
  if (text.size() > kMaxTextBytes) {
    return Error("longer than " + std::to_string(kMaxTextBytes) + " bytes");
  }
  if (text.front() == ' ' || text.back() == ' ') return Error("starts or ends with a blank");
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = DecodeUtf8(text, i, c);
    if (n == 0) return Error("is not valid UTF-8");
    // C0 (tab and line breaks among them), DEL, C1, and the Unicode line and
    // paragraph separators, which some editors break lines at.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
      return Error("holds a control character (tabs and line breaks included)");
    }
    i += n;
  }
  return std::nullopt;
}

// Returns Unix seconds. A fraction is accepted and dropped, "t" or a space may stand for "T", and
// second 60 is allowed, so "...T23:59:60Z" counts as the next day's 00:00:00.
std::optional<std::int64_t> ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  unsigned year, month, day, hour, minute, second;
  // The shortest valid form, "YYYY-MM-DDTHH:MM:SSZ", has 20 characters, so with size at least 20
  // every index up to 19 exists.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && IsDigit(s[at])) ++at;
    // A dot must be followed by at least one digit.
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh, om;
    // The offset must be exactly sign, two digits, colon, two digits, with hours up to 23 and
    // minutes up to 59.
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (at != s.size()) return std::nullopt;
  // Field ranges are checked only after the syntax; DaysInMonth uses the year, so February 29
  // passes only in leap years.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = DaysFromCivil(year, month, day);
  // The offset is subtracted: "02:00:00+02:00" is 00:00:00 in UTC.
  return days * 86400 + static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second - offset;
}

std::string FormatRfc3339(std::int64_t unixSeconds) {
  // Division truncates toward zero, so a negative remainder is moved up by a day: -1 becomes day
  // -1 with 86399 seconds, giving 1969-12-31T23:59:59Z.
  std::int64_t days = unixSeconds / 86400;
  std::int64_t rem = unixSeconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y), m,
                d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60));
  return buf;
}

Result<std::vector<TokenRecord>> ParseTokenFile(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a BOM from a Windows editor
  std::vector<TokenRecord> records;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  std::vector<std::size_t> recordLines;
  // A last line without a newline is still read. lineNo counts every line, blank and comment lines
  // included, so messages point to the real line.
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // edited on Windows
    auto fail = [&](const std::string& what) {
      return Error("line " + std::to_string(lineNo) + ": " + what);
    };
    // The first line must be the header; trailing spaces and tabs on it are ignored.
    if (lineNo == 1) {
      std::string_view header = line;
      while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) {
        header.remove_suffix(1);
      }
      if (!header.starts_with(kHeaderStart)) {
        return fail("not a burrowlink-relay token file: the first line must be \"" +
                    std::string(kHeaderStart) + std::to_string(kTokenFileVersion) + "\"");
      }
      const std::string_view version = header.substr(kHeaderStart.size());
      // The version must match exactly; another number is refused, not read as best it can be.
      if (version != std::to_string(kTokenFileVersion)) {
        return fail("token file format version " + Quote(version) +
                    " is not supported (this relay reads version " +
                    std::to_string(kTokenFileVersion) + ")");
      }
      continue;
    }
    // Blank lines, lines of only spaces and tabs, and lines starting with "#" are skipped; a "#"
    // after leading blanks is not a comment and goes to ParseRecord.
    if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
    auto record = ParseRecord(line);
    if (!record) return fail(record.error().message);
    // Each digest is compared with all earlier ones, and the error names the line that came first.
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].digest == record->digest) {
        return fail("the same token as line " + std::to_string(recordLines[i]));
      }
    }
    records.push_back(std::move(*record));
    recordLines.push_back(lineNo);
  }
  return records;
}

std::string FormatTokenFile(const std::vector<TokenRecord>& records) {
  std::string out = std::string(kHeaderStart) + std::to_string(kTokenFileVersion) + "\n";
  // The comment block is fixed text, so any comment a user added is gone after a save.
  out +=
      "# One token a line, seven fields separated by one tab each:\n"
      "#   digest: SHA-256 of the token in hex (the token itself is never stored)\n"
      "#   user, plan: names shown to the agent\n"
      "#   expires: RFC 3339 time, or - for never\n"
      "#   subdomains: comma-separated, or * for any, or - for none\n"
      "#   domains: custom domains, comma-separated, or - for none\n"
      "#   created: RFC 3339 time\n"
      "# Managed with `burrowlink-relay token add|list|revoke`; comments are not kept.\n";
  for (const auto& r : records) out += FormatRecord(r);
  return out;
}

Result<std::vector<TokenRecord>> LoadTokenFile(const std::string& path) {
  auto file = ReadWholeFile(path);
  if (!file) return file.error();
  // Unlike AppendTokenRecord, which starts from an empty list, loading treats a missing file as an
  // error and suggests the command that creates it.
  if (file->missing) {
    return Error("token file " + Quote(path) +
                 " does not exist (create it with `burrowlink-relay token add --tokens " + path +
                 " --user NAME --plan NAME`)");
  }
  return ParseFileText(path, file->text);
}

// Reads, parses and rewrites the whole file. A file that fails to parse is left untouched, and a
// digest already there is refused.
MaybeError AppendTokenRecord(const std::string& path, const TokenRecord& record) {
  auto file = ReadWholeFile(path);
  if (!file) return file.error();
  std::vector<TokenRecord> records;
  if (!file->missing) {
    auto parsed = ParseFileText(path, file->text);
    if (!parsed) return parsed.error();
    records = std::move(*parsed);
  }
  for (const auto& r : records) {
    if (r.digest == record.digest) {
      return Error("token file " + Quote(path) + " already holds token " + record.id());
    }
  }
  records.push_back(record);
  return SaveTokenFile(path, records);
}

// Writes the text to a temporary file beside the target, sets mode 0600, syncs it, renames it over
// the target, then syncs the folder.
MaybeError SaveTokenFile(const std::string& path, const std::vector<TokenRecord>& records) {
  const std::string text = FormatTokenFile(records);
  const std::filesystem::path target(path);
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A hidden name beside the file, so that the rename stays in one file
  // system and a watcher of the folder can tell it from the real file.
  const std::string temp = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
#ifdef _WIN32
  // The relay runs on POSIX systems; this path only keeps the Windows build
  // whole: no fsync, and the rename replaces the file.
  {
    // The last six characters, the mkstemp pattern, are replaced with "win" to form a fixed name.
    const std::string tmp = temp.substr(0, temp.size() - 6) + "win";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return Error("write " + Quote(tmp) + " failed");
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
      std::filesystem::remove(tmp, ec);
      return Error("rename to " + Quote(path) + " failed");
    }
  }
  return std::nullopt;
#else
  // mkstemp needs a writable, NUL-terminated buffer whose name ends in XXXXXX, and fills those
  // characters in place.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Error(SysError("create a temporary file beside", path));
  const std::string tempPath = name.data();
  // Each failure after mkstemp closes the descriptor and removes the temporary file.
  auto fail = [&](std::string message) -> MaybeError {
    ::close(fd);
    ::unlink(tempPath.c_str());
    return Error(std::move(message));
  };
  // rename keeps the temporary file's mode, so the saved file ends at 0600 even when it replaces a
  // file with another mode.
  if (::fchmod(fd, 0600) != 0) return fail(SysError("chmod", tempPath));
  // write may write fewer bytes than asked, so the loop continues from done, and an interrupted
  // call is retried.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SysError("write", tempPath));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches disk before the rename, so the new name never points at an unwritten file.
  if (::fsync(fd) != 0) return fail(SysError("fsync", tempPath));
  // Handled on its own rather than through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const std::string message = SysError("close", tempPath);
    ::unlink(tempPath.c_str());
    return Error(message);
  }
  // The rename replaces the file in one step, so a reader sees either the old whole file or the
  // new one.
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const std::string message = SysError("rename to", path);
    ::unlink(tempPath.c_str());
    return Error(message);
  }
  // The rename itself is durable once the folder is synced.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The folder sync is attempted only when the folder opens, and its result is not checked.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return std::nullopt;
#endif
}

// ---- TokenStore ----

TokenStore::TokenStore(std::vector<TokenRecord> records) : records_(std::move(records)) {}

const TokenRecord* TokenStore::Find(std::string_view token) const {
  // The token is digested and compared with the stored digests; the token itself is never
  // compared.
  const std::string digest = TokenDigest(token);
  const TokenRecord* found = nullptr;
  // Every record is compared, whatever matched before: the time taken says
  // nothing about which record, if any, is near the token.
  for (const auto& r : records_) {
    const bool same = r.digest.size() == digest.size() &&
                      CRYPTO_memcmp(r.digest.data(), digest.data(), digest.size()) == 0;
    // The first match is kept, and the loop still runs to the end.
    if (same && found == nullptr) found = &r;
  }
  return found;
}

const TokenRecord* TokenStore::FindByDigest(std::string_view digest) const {
  for (const auto& r : records_) {
    // A plain comparison returning the first record whose digest equals the argument exactly,
    // including its letter case.
    if (r.digest == digest) return &r;
  }
  return nullptr;
}

const std::vector<TokenRecord>& TokenStore::records() const { return records_; }

}  // namespace burrow::relay
