#include "common/error.hpp"

namespace burrow {

Error Error::Wrap(std::string_view prefix, Error inner) {
  Error e(std::string(prefix) + ": " + inner.message);
  e.cause = std::make_shared<const Error>(std::move(inner));
  return e;
}

}  // namespace burrow
