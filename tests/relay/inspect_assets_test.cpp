#include "relay/inspect_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace burrow::relay {
namespace {

std::string SourceFile(const std::string& name) {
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
  std::string expected = plain;
  expected.replace(plain.find(hidden), hidden.size(), shown);
  EXPECT_EQ(failed, expected);
}

// The pages are served with "script-src 'self'; style-src 'self'": an
// inline script, style or event handler would be blocked in the browser.
TEST(InspectAssets, PagesHaveNothingInlineThePolicyWouldBlock) {
  const std::regex inlineScript(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
  const std::regex inlineStyle(R"(<style\b|\sstyle=)", std::regex::icase);
  const std::regex handler(R"(\son[a-z]+=)", std::regex::icase);
  const std::regex remote(R"((src|href)="(https?:)?//)", std::regex::icase);
  for (const std::string_view page : {InspectPageHtml(), InspectLoginHtml(false), InspectLoginHtml(true)}) {
    const std::string text(page);
    EXPECT_FALSE(std::regex_search(text, inlineScript));
    EXPECT_FALSE(std::regex_search(text, inlineStyle));
    EXPECT_FALSE(std::regex_search(text, handler));
    EXPECT_FALSE(std::regex_search(text, remote));
  }
}

}  // namespace
}  // namespace burrow::relay
