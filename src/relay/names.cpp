/*
 * Checks names as plain strings with no lookups. IsValidDomain splits a name at its dots and runs
 * every piece through the same label check that subdomains use, so a subdomain and each label of a
 * custom domain follow one syntax. IsValidSubdomain adds the fixed reserved list on top of that
 * syntax. IsNodeName has its own wider alphabet, with upper case and underscore but no dot.
 */
#include "relay/names.hpp"

#include <algorithm>
#include <array>

namespace burrow::relay {

namespace {

constexpr std::array<std::string_view, 10> kReserved = {
    "www", "api", "admin", "relay", "tunnel", "mail", "status", "metrics", "dashboard", "inspect"};

// Lower case only: an upper-case letter fails here, which is why callers lower-case first.
bool IsLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), IsLabelChar);
}

bool IsReservedSubdomain(std::string_view name) {
  return std::find(kReserved.begin(), kReserved.end(), name) != kReserved.end();
}

bool IsValidSubdomain(std::string_view name) {
  return IsValidLabel(name) && !IsReservedSubdomain(name);
}

bool IsValidDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t labels = 0;
  std::string_view last;
  // Takes one label per pass, the last when no dot is left. "a..b" yields an empty label and fails
  // IsValidLabel, and so does a leading or trailing dot. "tunnels.example.com" gives three labels,
  // with "com" last.
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsValidLabel(label)) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const bool numericTop =
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  return labels >= 2 && !numericTop;
}

bool IsNodeName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace burrow::relay
