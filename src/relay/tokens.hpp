#pragma once
// Tokens: the records that say who may register what, the token file that
// holds them, and the running relay's look-up.
//
// The file holds only the SHA-256 digest of each token, never the token, so
// a leaked file lets nobody register. It is a text file meant to be read and
// edited by hand: a header line with the format version, comment lines, and
// one line a token with seven fields separated by one tab each:
//
//   # burrowlink-relay tokens v1
//   <digest>  <user>  <plan>  <expires|->  <subdomain,...|*>  <domain,...|->  <created>
//
// No value can break a line: user and plan may not hold tabs, line breaks or
// other control characters, and names are a-z 0-9 - and dots only. `token
// add` refuses anything else; ParseTokenFile names the line that breaks a
// rule. Writing replaces the file whole (temporary file, fsync, rename), so a
// relay that re-reads it never sees half a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace burrow::relay {

struct TokenRecord {
  std::string digest;   // 64 lower-case hex digits of SHA-256 of the token text
  std::string user;
  std::string plan;
  std::string expires;  // RFC 3339 as given to `token add` (normalised to UTC "YYYY-MM-DDTHH:MM:SSZ"), empty = never
  bool anySubdomain = false;            // true when no --subdomain was given
  std::vector<std::string> subdomains;  // lower-case
  std::vector<std::string> domains;     // lower-case, no trailing dot
  std::string created;                  // RFC 3339 UTC
  std::string id() const;               // first 12 hex digits of digest: how list/revoke name a token
};

inline constexpr std::string_view kTokenPrefix = "blt_";
inline constexpr int kTokenFileVersion = 1;

std::string TokenDigest(std::string_view token);  // SHA-256, lower-case hex
// 32 bytes from RAND_bytes, text form "blt_" + unpadded base64url (a
// recognisable prefix for secret scanners): 47 characters.
Result<std::string> NewToken();

// A user or plan name that a token line can hold: 1–200 bytes of valid
// UTF-8 without control characters (tabs and line breaks included) and
// without blanks at either end. The error says what is wrong, without
// naming the field.
MaybeError CheckTokenText(std::string_view text);

// Parses the file's text. Blank lines and lines starting with "#" are
// skipped, except that the first line must be the header with a version this
// relay reads. Errors read "line N: ...". Checks every field (digest form,
// names, times) and refuses a digest that appears twice.
Result<std::vector<TokenRecord>> ParseTokenFile(std::string_view text);
// The header, a few comment lines that explain the fields, then one line a
// record. ParseTokenFile(FormatTokenFile(r)) gives r back.
std::string FormatTokenFile(const std::vector<TokenRecord>& records);

// To Unix seconds; accepts "T", "t" or a blank between date and time, "Z",
// "z" and ±hh:mm offsets, fractional seconds (dropped), a leap second (read
// as the next second). nullopt when invalid (a date only is invalid too).
std::optional<std::int64_t> ParseRfc3339(std::string_view text);
std::string FormatRfc3339(std::int64_t unixSeconds);  // "YYYY-MM-DDTHH:MM:SSZ"

// File side (not pure, small). Load: a missing file is an error with a clear
// text. Save: atomically (temporary file in the same folder, mode 0600,
// fsync, rename, fsync of the folder). Append: load (a missing file counts
// as empty), add, save; refuses a digest already in the file.
Result<std::vector<TokenRecord>> LoadTokenFile(const std::string& path);
MaybeError SaveTokenFile(const std::string& path, const std::vector<TokenRecord>& records);
MaybeError AppendTokenRecord(const std::string& path, const TokenRecord& record);

// The running relay's view: looked up on every REGISTER. Immutable once
// built; a reload builds a new store.
class TokenStore {
 public:
  TokenStore() = default;
  explicit TokenStore(std::vector<TokenRecord> records);
  // The record whose digest equals TokenDigest(token), compared in constant
  // time against every record (CRYPTO_memcmp over all, no early exit);
  // nullptr when none.
  const TokenRecord* Find(std::string_view token) const;
  const TokenRecord* FindByDigest(std::string_view digest) const;
  const std::vector<TokenRecord>& records() const;

 private:
  std::vector<TokenRecord> records_;
};

}  // namespace burrow::relay
