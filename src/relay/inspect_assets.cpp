#include "relay/inspect_assets.hpp"

#include <array>

namespace burrow::relay {

namespace inspect_embedded {
// Defined in the file embed.cmake generates from src/relay/inspect_assets/:
// the bytes of the file `name`, empty when there is none.
std::string_view File(std::string_view name);
}  // namespace inspect_embedded

namespace {

struct ServedAsset {
  std::string_view name;
  std::string_view type;
};

// Only these are served under /inspect/-/; the HTML pages are not assets.
constexpr std::array<ServedAsset, 3> kServed{{
    {"inspector.js", "text/javascript; charset=utf-8"},
    {"inspector.css", "text/css; charset=utf-8"},
    {"login.css", "text/css; charset=utf-8"},
}};

}  // namespace

std::optional<InspectAsset> FindInspectAsset(std::string_view name) {
  for (const ServedAsset& served : kServed) {
    if (served.name == name) return InspectAsset{served.type, inspect_embedded::File(served.name)};
  }
  return std::nullopt;
}

std::string_view InspectPageHtml() { return inspect_embedded::File("page.html"); }

std::string_view InspectLoginHtml(bool failed) {
  return inspect_embedded::File(failed ? "login-failed.html" : "login.html");
}

}  // namespace burrow::relay
