#pragma once
// The request target sent to the local server, made from a tunnelled path.
//
// The URL is always the fixed base ("http://localhost:<port>") followed by
// the path, and the path may supply nothing but the path, the query and a
// fragment. Rather than parsing base + path as a whole URL (where "@host" or
// ":9999" would turn into userinfo or a port), the path is checked on its
// own: it must start with "/" (an empty path or one starting with "?" or "#"
// gets "/" in front), and only origin-form text comes out, so no path can
// change the host or port the request goes to. The fragment is dropped.
// Characters a URI may not hold are percent-encoded; existing escapes are
// kept as they are.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace burrow::agent {

// Returns the origin-form request target ("/a%20b?q=1"). The error text
// reads `parse "<base+path>": <reason>`.
Result<std::string> BuildRequestTarget(std::string_view baseURL, std::string_view path);

}  // namespace burrow::agent
