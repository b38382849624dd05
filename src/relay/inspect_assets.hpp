#pragma once
// The inspector's page, its login page, script and style sheets, built into
// the relay from src/relay/inspect_assets/ (see embed.cmake there). All of
// them are fixed texts: nothing captured or typed by a user is ever put
// into them; the page fetches what it shows as JSON.
#include <optional>
#include <string_view>

namespace burrow::relay {

struct InspectAsset {
  std::string_view type;  // the content-type to serve it with
  std::string_view body;
};

// "inspector.js", "inspector.css", "login.css"; nullopt for any other name.
std::optional<InspectAsset> FindInspectAsset(std::string_view name);

// The page served at /inspect/<subdomain>/ (text/html).
std::string_view InspectPageHtml();

// The login form; with failed, the same form with its error line shown.
std::string_view InspectLoginHtml(bool failed);

}  // namespace burrow::relay
