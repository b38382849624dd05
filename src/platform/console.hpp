#pragma once
// Console output. Each text goes out whole, in order, and never mixed with
// another task's text; nothing is left in a buffer for longer than a turn of
// the event loop, so a line is never left waiting when output is a pipe.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <string_view>

namespace burrow::console {

void Out(std::string_view text);
// Writes what Out gathered first, so the two streams keep their order.
void Err(std::string_view text);

// While one lives, the texts of Out are gathered and written together once
// the executor's loop has run the handlers that were ready: one system call
// per turn of the loop rather than one per line, which matters for a busy
// agent printing a line or two per request. The flush is a handler posted
// behind the ready ones when the first text of a turn comes, so nothing is
// held back once the loop would wait. Without one (the relay, command line
// errors, tests) every text is written at once. Its end writes what is
// gathered: the process may end right after the loop stopped, with the
// posted flush never run. One at a time.
class Batching {
 public:
  explicit Batching(boost::asio::any_io_executor executor);
  ~Batching();
  Batching(const Batching&) = delete;
  Batching& operator=(const Batching&) = delete;
};

// Writes what Out gathered, now.
void Flush();

// Tests capture output by installing sinks; empty functions restore the
// real streams. A sink sees one call per write.
using Sink = std::function<void(std::string_view)>;
void SetSinksForTesting(Sink out, Sink err);

}  // namespace burrow::console
