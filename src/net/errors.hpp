#pragma once
// The one place where failures of the WebSocket layer become the texts the
// user reads. Library failures arrive as error codes and are mapped here by
// the step that failed; the layer's own conditions have codes of their own
// (Errc) so they travel the same way. A close frame or a protocol violation
// carries data rather than a code and has its own builder.
#include <boost/system/error_code.hpp>
#include <string_view>

#include "common/error.hpp"

namespace burrow::net {

enum class Errc {
  malformedUrl = 1,  // "malformed ws or wss URL"
  badHandshake,      // "websocket: bad handshake"
  closeSent,         // "websocket: close sent"
  openingTimeout,    // the 45-second limit on the opening ran out
  controlTooLong,    // a close payload over 125 bytes was asked for
  randomFailed,      // the secure random source gave no bytes
};

const boost::system::error_category& WsCategory();
boost::system::error_code make_error_code(Errc e);

// The step that failed, which decides how a library error reads.
enum class Step {
  resolve,    // name lookup of the relay host
  connect,    // TCP connect to one address
  tls,        // TLS handshake
  upgrade,    // writing the upgrade request or reading its answer
  read,       // reading frames after the upgrade
  write,      // writing frames after the upgrade
};

// Maps an error code to the user-facing error. `subject` names what the
// step worked on (a host, an address) or, for a TLS failure, the reason the
// certificate was refused; `closedLocally` tells that CloseSocket ran, so an
// aborted read or write reads as such.
Error ErrorFrom(const boost::system::error_code& ec, Step step, std::string_view subject = {},
                bool closedLocally = false);

// The layer's own conditions.
Error ErrorFor(Errc e);

// "websocket: close N (name): reason", with closeCode set to N.
Error CloseFrameError(int code, std::string_view reason);

// "websocket: " followed by the violation text.
Error ViolationError(std::string_view violation);

// The name of a close code in error texts ("normal", ...), empty when the
// code has none.
std::string_view CloseCodeName(int code);

}  // namespace burrow::net

namespace boost::system {
template <>
struct is_error_code_enum<burrow::net::Errc> : std::true_type {};
}  // namespace boost::system
