// The name rules: subdomains, the reserved list, custom domains.
#include <gtest/gtest.h>

#include <string>

#include "relay/names.hpp"

namespace burrow::relay {
namespace {

// Subdomain rules as the table shows them: 1 to 63 of lower-case a-z, 0-9 and hyphen, with no
// hyphen first or last, and not a reserved name. Upper case is refused rather than folded.
TEST(NamesTest, Subdomains) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"demo", true},
      {"a", true},
      {"0", true},
      {"my-app-2", true},
      {"xn--bcher-kva", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {"-demo", false},
      {"demo-", false},
      {"-", false},
      {"Demo", false},  // callers lower-case first
      {"de_mo", false},
      {"de.mo", false},
      {"de mo", false},
      {"d\xC3\xA9mo", false},
      {"www", false},
      {"api", false},
      {"inspect", false},
      {"www2", true},
  };
  // Streaming c.name labels a failure with the case that caused it.
  for (const auto& c : cases) EXPECT_EQ(IsValidSubdomain(c.name), c.valid) << c.name;
}

// Every reserved name is a well-formed label, so IsValidSubdomain refuses it only for being
// reserved.
TEST(NamesTest, ReservedList) {
  for (const char* name : {"www", "api", "admin", "relay", "tunnel", "mail", "status", "metrics",
                           "dashboard", "inspect"}) {
    EXPECT_TRUE(IsReservedSubdomain(name)) << name;
    EXPECT_TRUE(IsValidLabel(name)) << name;
    EXPECT_FALSE(IsValidSubdomain(name)) << name;
  }
  // Matching is exact: near misses, the empty string and upper-case "WWW" are not reserved.
  for (const char* name : {"demo", "wwww", "apis", "", "WWW"}) {
    EXPECT_FALSE(IsReservedSubdomain(name)) << name;
  }
}

// Domains need two or more valid labels and at most 253 characters, with no leading, trailing or
// doubled dot. The last label may not be all digits, which refuses "example.123" and a dotted IPv4
// address but allows "123a".
TEST(NamesTest, Domains) {
  const std::string label63(63, 'a');
  // Four labels of 63 plus three dots: 255 characters.
  const std::string tooLong = label63 + "." + label63 + "." + label63 + "." + label63;
  // 253 characters exactly.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // 3 × 63 + 61 + 3 dots = 253, which keeps the boundary case exactly on the limit.
  ASSERT_EQ(longest.size(), 253u);
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"www.example.com", true},
      {"a.b", true},
      {"my-site.example.co.uk", true},
      {"xn--bcher-kva.example", true},
      {"app.example.123a", true},
      {longest, true},
      {tooLong, false},
      {"localhost", false},  // one label
      {"", false},
      {"example.com.", false},  // callers strip the dot
      {".example.com", false},
      {"example..com", false},
      {"-example.com", false},
      {"example-.com", false},
      {"example.-com", false},
      {"Example.com", false},
      {"exa_mple.com", false},
      {"exa mple.com", false},
      {label63 + "a.com", false},
      {"10.0.0.1", false},  // an address, not a name
      {"example.123", false},
  };
  // Each case is labelled with its name so a failing table row can be found.
  for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace burrow::relay
