/*
 * Trims glibc's malloc heap on request; does nothing with other C libraries.
 */
#include "platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace burrow::platform {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace burrow::platform
