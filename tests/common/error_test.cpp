// What a wrapping error keeps of the error it wraps.
#include <gtest/gtest.h>

#include <system_error>

#include "common/error.hpp"

namespace burrow {
namespace {

TEST(ErrorTest, WrapKeepsTheInnerCodes) {
  Error inner("read: connection reset", std::make_error_code(std::errc::connection_reset));
  inner.closeCode = 1006;
  const Error outer = Error::Wrap("dial failed", Error::Wrap("register failed", inner));
  EXPECT_EQ(outer.message, "dial failed: register failed: read: connection reset");
  EXPECT_EQ(outer.code, std::errc::connection_reset);
  EXPECT_EQ(outer.closeCode, 1006);
}

}  // namespace
}  // namespace burrow
