/*
 * Decompresses a stream fed in arbitrary slices through a zlib inflate stream held in a
 * heap-allocated State, so zlib's types stay out of the header. Write drains inflate in 16 KiB
 * chunks into the callback and restarts inflate after each member end while input remains. It
 * leaves inMember set while a member is unfinished, and Finish reads that flag after the last
 * Write to tell a cut-off stream from a complete one.
 */
#include "agent/gzip.hpp"

#include <zlib.h>

#include <array>
#include <string>

namespace burrow::agent {

struct GzipDecoder::State {
  z_stream zs{};
  // False when inflateInit2 failed; Write then always errors and the destructor skips inflateEnd.
  bool initialised = false;
  bool inMember = false;  // inside a member: its end has not been seen yet
  std::array<unsigned char, 16 * 1024> out{};
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 15 window bits + 32: accept a zlib or gzip header, detected automatically.
  state_->initialised = inflateInit2(&state_->zs, 15 + 32) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->initialised) inflateEnd(&state_->zs);
}

MaybeError GzipDecoder::Write(std::string_view in, const std::function<bool(std::string_view)>& out) {
  State& s = *state_;
  if (!s.initialised) return Error("gzip: cannot initialise decoder");
  z_stream& zs = s.zs;
  // inflate only reads through next_in; both input fields are cleared before returning so no
  // pointer into `in` outlives the call.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    if (!s.inMember) {
      if (zs.avail_in == 0) break;
      // Bytes after a member's end start the next member.
      inflateReset(&zs);
      s.inMember = true;
    }
    zs.next_out = s.out.data();
    zs.avail_out = static_cast<uInt>(s.out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = s.out.size() - zs.avail_out;
    if (produced > 0 && !out(std::string_view(reinterpret_cast<const char*>(s.out.data()), produced))) {
      break;
    }
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      continue;
    }
    // No progress was possible with the input given; the next Write continues the member.
    if (rc == Z_BUF_ERROR) break;  // needs more input
    if (rc != Z_OK) return Error(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid data"));
    // Output space left over means inflate used all it could; a full buffer loops again to drain
    // what is pending.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  zs.next_in = nullptr;
  zs.avail_in = 0;
  return std::nullopt;
}

MaybeError GzipDecoder::Finish() const {
  if (state_->inMember) return Error("gzip: unexpected EOF");
  return std::nullopt;
}

}  // namespace burrow::agent
