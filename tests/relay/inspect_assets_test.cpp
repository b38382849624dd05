/*
 * Checks the inspector's embedded files against the sources on disk under
 * BURROW_INSPECT_ASSET_DIR. It also checks that a lookup by name finds only the script and the two
 * style sheets, and that the failed-login page differs from the plain one only in its error
 * paragraph. Every page must carry no inline script, style, event handler or remote URL. The
 * scanners HasInlineScript and HasEventHandler read text that Lower has already folded to lower
 * case. The last test feeds them pages that break the rules, so a scanner that never fires would
 * still be caught.
 */
#include "relay/inspect_assets.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>

namespace burrow::relay {
namespace {

std::string SourceFile(const std::string& name) {
  // Binary mode keeps line endings untranslated, so the comparison is exact byte for byte. If the
  // file is missing, the EXPECT fails and the read yields an empty string, so the equality checks
  // below fail as well.
  std::ifstream in(std::string(BURROW_INSPECT_ASSET_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InspectAssets, ServesTheFilesByteForByteWithTheirTypes) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"inspector.js", "text/javascript; charset=utf-8"},
      {"inspector.css", "text/css; charset=utf-8"},
      {"login.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto asset = FindInspectAsset(c.name);
    ASSERT_TRUE(asset) << c.name;
    EXPECT_EQ(asset->type, c.type);
    EXPECT_EQ(asset->body, SourceFile(c.name)) << c.name;
  }
  EXPECT_EQ(InspectPageHtml(), SourceFile("page.html"));
  EXPECT_EQ(InspectLoginHtml(false), SourceFile("login.html"));
}

TEST(InspectAssets, OnlyTheScriptAndStyleSheetsAreAssets) {
  // The HTML pages are served through their own functions, never as assets. An empty name, a name
  // that climbs out with "..", and an upper-case name must all miss, so the lookup is exact and
  // case-sensitive.
  for (const char* name : {"page.html", "login.html", "login-failed.html", "embed.cmake", "", "../page.html",
                           "INSPECTOR.JS"}) {
    EXPECT_FALSE(FindInspectAsset(name)) << name;
  }
}

TEST(InspectAssets, FailedLoginDiffersOnlyByTheShownErrorLine) {
  const std::string plain(InspectLoginHtml(false));
  const std::string failed(InspectLoginHtml(true));
  const std::string hidden = R"(<p class="error" id="error" role="alert" hidden>)";
  const std::string shown = R"(<p class="error" id="error" role="alert">)";
  ASSERT_NE(plain.find(hidden), std::string::npos);
  EXPECT_EQ(failed.find(hidden), std::string::npos);
  // The expected text is the plain page with only the opening tag of the hidden paragraph swapped
  // for the shown one. Full equality then proves that nothing else in the page changed.
  std::string expected = plain;
  expected.replace(plain.find(hidden), hidden.size(), shown);
  EXPECT_EQ(failed, expected);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The char goes through unsigned char first, because std::tolower on a negative char is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A <script> tag without a src attribute.
bool HasInlineScript(const std::string& lower) {
  // Each search restarts at at + 1, so every "<script" is checked, not just the first. The tag
  // runs to its first '>'. If no '>' follows, end is npos and substr takes the rest of the text.
  for (auto at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    const auto end = lower.find('>', at);
    if (lower.substr(at, end - at).find("src=") == std::string::npos) return true;
  }
  return false;
}

// An attribute such as onclick= or onerror=: blank, "on", letters, "=".
bool HasEventHandler(const std::string& lower) {
  // The loop starts at 1 so that lower[at - 1] exists, and at + 2 < size leaves room for "on" plus
  // one more character. For " onerror=": a blank, then "on", then the letters "error", then '=',
  // so it returns true. For " on=": no letter follows "on", so i > at + 2 fails.
  for (std::size_t at = 1; at + 2 < lower.size(); ++at) {
    if (!std::isspace(static_cast<unsigned char>(lower[at - 1])) || lower.compare(at, 2, "on") != 0) continue;
    std::size_t i = at + 2;
    while (i < lower.size() && lower[i] >= 'a' && lower[i] <= 'z') ++i;
    if (i > at + 2 && i < lower.size() && lower[i] == '=') return true;
  }
  return false;
}

// The pages are served with "script-src 'self'; style-src 'self'": an
// inline script, style or event handler would be blocked in the browser.
// std::regex is avoided here: libstdc++'s draws a false warning under ASan.
TEST(InspectAssets, PagesHaveNothingInlineThePolicyWouldBlock) {
  // The failed-login variant is scanned as well, since its markup differs from the plain page.
  for (const std::string_view page : {InspectPageHtml(), InspectLoginHtml(false), InspectLoginHtml(true)}) {
    const std::string text = Lower(page);
    EXPECT_FALSE(HasInlineScript(text));
    EXPECT_EQ(text.find("<style"), std::string::npos);
    EXPECT_EQ(text.find(" style="), std::string::npos);
    EXPECT_FALSE(HasEventHandler(text));
    // A src or href that starts with "//" or "http" would load from another origin, which 'self'
    // does not allow.
    for (const char* remote : {"src=\"//", "src=\"http", "href=\"//", "href=\"http"}) {
      EXPECT_EQ(text.find(remote), std::string::npos) << remote;
    }
  }
}

// The checks above, on pages that break them.
TEST(InspectAssets, TheInlineChecksFindWhatTheyLookFor) {
  EXPECT_TRUE(HasInlineScript(Lower("<p><SCRIPT>alert(1)</script>")));
  EXPECT_FALSE(HasInlineScript(Lower("<script src=\"/inspect/-/inspector.js\"></script>")));
  EXPECT_TRUE(HasEventHandler(Lower("<img src=x onError=alert(1)>")));
  // In class="online" the "on" follows a quote, and in ">on=" it follows '>'. Neither is a blank,
  // so neither counts as a handler.
  EXPECT_FALSE(HasEventHandler(Lower("<p class=\"online\">on=</p>")));
}

}  // namespace
}  // namespace burrow::relay
