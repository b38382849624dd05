/*
 * Wrap joins prefix and inner message, carrying over closeCode and code.
 */
#include "common/error.hpp"

namespace burrow {

Error Error::Wrap(std::string_view prefix, Error inner) {
  Error e(std::string(prefix) + ": " + inner.message, inner.code);
  e.closeCode = inner.closeCode;
  return e;
}

}  // namespace burrow
