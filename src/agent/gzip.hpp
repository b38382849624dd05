#pragma once
// Streaming gzip decoding of a response body (zlib with automatic gzip
// header detection). Several gzip members in a row decode as one stream, as
// a gzip file may hold them. zlib stays inside gzip.cpp.
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace burrow::agent {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next compressed bytes and hands each piece of output to
  // `out`. When `out` returns false decoding stops there (the caller wants
  // no more) and Write returns without error.
  MaybeError Write(std::string_view in, const std::function<bool(std::string_view)>& out);

  // At the end of the compressed input: fails when it ended inside a member.
  MaybeError Finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace burrow::agent
