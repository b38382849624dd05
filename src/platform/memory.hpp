#pragma once
// Handing freed memory back to the system. The C library keeps what a
// burst of requests freed for the next one; after a burst of thousands that
// is tens of megabytes the agent then holds while it idles.
namespace burrow::platform {

// Returns the free memory the allocator holds to the system where it can
// (glibc); elsewhere does nothing. Costs a walk over the heap: call it
// rarely.
void ReleaseFreeMemory();

}  // namespace burrow::platform
