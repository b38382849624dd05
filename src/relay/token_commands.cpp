/*
 * Runs the token add, list and revoke commands against a TokenShelf, whose load, add and remove
 * callbacks hide where the records live; FileShelf binds them to one token file. RunTokenAdd
 * builds a checked record and a fresh token with MakeToken, has the shelf store only the record,
 * then prints a summary and the token. RunTokenList loads every record and prints a padded table.
 * RunTokenRevoke resolves a hex id prefix to exactly one record before asking the shelf to remove
 * it. Each failure comes back as an error value before anything is printed.
 */
#include "relay/token_commands.hpp"

#include <algorithm>
#include <utility>

#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "relay/http_syntax.hpp"
#include "relay/names.hpp"

namespace burrow::relay {

namespace {

// A separator goes in only once out is non-empty, so {"a","b"} gives "a,b" with no blanks, the
// same form the file's list fields take.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// Characters, not bytes, so that a table with UTF-8 user names stays
// aligned (characters of double width aside).
std::size_t Width(std::string_view s) {
  // Counts one per decoded code point, so "José" is 5 bytes but width 4. Where DecodeUtf8 gives 0
  // the loop still steps one byte and counts it, so it always ends.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t c = 0;
    const std::size_t len = DecodeUtf8(s, i, c);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string SubdomainsText(const TokenRecord& r) {
  // anySubdomain wins over the list, so a record marked "any" never shows its names.
  if (r.anySubdomain) return "(any)";
  return r.subdomains.empty() ? "(none)" : Join(r.subdomains);
}

std::string DomainsText(const TokenRecord& r) {
  return r.domains.empty() ? "(none)" : Join(r.domains);
}

std::string ExpiresText(const TokenRecord& r, std::int64_t nowUnix) {
  if (r.expires.empty()) return "never";
  const auto t = ParseRfc3339(r.expires);
  // A time that does not parse is shown as expired, and so is one equal to now, since the test is
  // t <= nowUnix.
  return !t || *t <= nowUnix ? r.expires + " (expired)" : r.expires;
}

bool IsHex(std::string_view s) {
  // Only lower-case digits pass; RunTokenRevoke lower-cases its input first. An empty string
  // passes, so callers check the length too.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Checks run in order and the first failure is returned with the flag and the value as given. A
// token is drawn only after every check has passed.
Result<NewTokenResult> MakeToken(const TokenAddOptions& options, std::int64_t nowUnix) {
  NewTokenResult out;
  TokenRecord& r = out.record;
  if (auto err = CheckTokenText(options.user)) {
    return Error("--user " + Quote(options.user) + ": " + err->message);
  }
  if (auto err = CheckTokenText(options.plan)) {
    return Error("--plan " + Quote(options.plan) + ": " + err->message);
  }
  r.user = options.user;
  r.plan = options.plan;

  // No subdomains given means any; naming even one limits the token to the names listed.
  r.anySubdomain = options.subdomains.empty();
  for (const auto& given : options.subdomains) {
    // Lower-cased before the checks and the duplicate test, so "App" and "app" are kept once,
    // while the message quotes the spelling given.
    const std::string name = LowerAscii(given);
    if (IsReservedSubdomain(name)) {
      return Error("--subdomain " + Quote(given) +
                   ": the name is reserved for the relay's own use");
    }
    if (!IsValidSubdomain(name)) {
      return Error("--subdomain " + Quote(given) +
                   ": use 1 to 63 of a-z, 0-9 and -, with no - at either end");
    }
    if (std::find(r.subdomains.begin(), r.subdomains.end(), name) == r.subdomains.end()) {
      r.subdomains.push_back(name);
    }
  }
  for (const auto& given : options.domains) {
    std::string name = LowerAscii(given);
    // Only one trailing dot is removed, so "example.com." is stored as "example.com".
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!IsValidDomain(name)) {
      return Error("--domain " + Quote(given) +
                   ": not a domain name (labels of a-z, 0-9 and -, at least two, such as "
                   "\"www.example.com\")");
    }
    if (std::find(r.domains.begin(), r.domains.end(), name) == r.domains.end()) {
      r.domains.push_back(std::move(name));
    }
  }
  if (!options.expires.empty()) {
    const auto t = ParseRfc3339(options.expires);
    if (!t) {
      return Error("--expires " + Quote(options.expires) +
                   ": not an RFC 3339 time (such as \"2030-01-31T00:00:00Z\")");
    }
    if (*t <= nowUnix) {
      return Error("--expires " + Quote(options.expires) + ": the time has passed");
    }
    // Stored in normalised UTC form, so "2030-01-31T02:00:00+02:00" becomes
    // "2030-01-31T00:00:00Z".
    r.expires = FormatRfc3339(*t);
  }
  r.created = FormatRfc3339(nowUnix);

  auto token = NewToken();
  if (!token) return token.error();
  out.token = std::move(*token);
  // The record keeps only the digest; the plain token travels back in out.token so that it can be
  // printed once.
  r.digest = TokenDigest(out.token);
  return out;
}

// Each callback captures its own copy of path, so the shelf stays usable after the argument is
// gone.
TokenShelf FileShelf(std::string path) {
  TokenShelf shelf;
  shelf.name = path;
  shelf.load = [path] { return LoadTokenFile(path); };
  shelf.add = [path](const TokenRecord& r) { return AppendTokenRecord(path, r); };
  // Removal rereads the whole file, erases every record with the same digest and saves the list
  // again. The header and the fixed comments are written anew.
  shelf.remove = [path](const TokenRecord& r) -> MaybeError {
    auto records = LoadTokenFile(path);
    if (!records) return records.error();
    std::erase_if(*records, [&](const TokenRecord& x) { return x.digest == r.digest; });
    return SaveTokenFile(path, *records);
  };
  shelf.afterRevoke = "A running relay closes its tunnels when it reads the file again.";
  return shelf;
}

MaybeError RunTokenAdd(const TokenAddOptions& options, const TokenShelf& shelf, const cli::Streams& streams,
                       std::int64_t nowUnix) {
  auto made = MakeToken(options, nowUnix);
  if (!made) return made.error();
  const TokenRecord& r = made->record;
  // The record is stored before anything is printed, so a failing add prints nothing and the new
  // token is dropped.
  if (auto err = shelf.add(r)) return err;

  std::string text = "Added token " + r.id() + " to " + shelf.name + "\n";
  text += "  User       : " + r.user + "\n";
  text += "  Plan       : " + r.plan + "\n";
  text += "  Subdomains : " + SubdomainsText(r) + "\n";
  text += "  Domains    : " + DomainsText(r) + "\n";
  text += "  Expires    : " + ExpiresText(r, nowUnix) + "\n";
  text += "The token is shown only this once (the file keeps its digest):\n";
  streams.out(text);
  // Printed by itself after the summary, so the token is always the last line of the output.
  streams.out(made->token + "\n");
  return std::nullopt;
}

MaybeError RunTokenList(const TokenShelf& shelf, const cli::Streams& streams, std::int64_t nowUnix) {
  auto records = shelf.load();
  if (!records) return records.error();
  if (records->empty()) {
    streams.out("No tokens in " + shelf.name + ".\n");
    return std::nullopt;
  }
  std::vector<std::vector<std::string>> rows;
  // The header row counts toward the column widths like any other row.
  rows.push_back({"ID", "USER", "PLAN", "EXPIRES", "SUBDOMAINS", "DOMAINS", "CREATED"});
  for (const auto& r : *records) {
    rows.push_back({r.id(), r.user, r.plan, ExpiresText(r, nowUnix), SubdomainsText(r),
                    DomainsText(r), r.created});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    // Each column's width is the widest cell in it, measured in characters by Width.
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads every column but the last to its width plus two spaces, so lines carry no trailing
      // blanks. Example: a column 12 wide holding "ID" (width 2) gets 12 spaces after it.
      if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  streams.out(text);
  return std::nullopt;
}

MaybeError RunTokenRevoke(const TokenShelf& shelf, std::string_view id, const cli::Streams& streams) {
  const std::string prefix = LowerAscii(id);
  // Lower-casing lets upper-case hex through. The length runs from 6 up to the 64 digits of a
  // whole digest.
  if (prefix.size() < 6 || prefix.size() > 64 || !IsHex(prefix)) {
    return Error("token id " + Quote(id) +
                 " is not valid: give the id that `token list` shows (at least 6 of its hex "
                 "digits)");
  }
  auto records = shelf.load();
  if (!records) return records.error();
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < records->size(); ++i) {
    // Prefix match against the full digest, so the 12-digit id from `token list` and any longer or
    // shorter prefix of at least 6 digits all work.
    if ((*records)[i].digest.starts_with(prefix)) matches.push_back(i);
  }
  if (matches.empty()) return Error("no token with id " + Quote(id) + " in " + shelf.name);
  // Several matches are refused and their ids listed, so that no token is removed by a guess.
  if (matches.size() > 1) {
    std::string ids;
    for (std::size_t i : matches) ids += (ids.empty() ? "" : ", ") + (*records)[i].id();
    return Error("token id " + Quote(id) + " matches " + std::to_string(matches.size()) +
                 " tokens (" + ids + "); give more of its digits");
  }
  const TokenRecord revoked = (*records)[matches.front()];
  // The shelf removes by digest, so this deletes every record carrying the matched digest.
  if (auto err = shelf.remove(revoked)) return err;
  streams.out("Revoked token " + revoked.id() + " (user " + revoked.user + ", plan " +
              revoked.plan + ") in " + shelf.name + ".\n" + shelf.afterRevoke + "\n");
  return std::nullopt;
}

}  // namespace burrow::relay
