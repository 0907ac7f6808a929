#pragma once

// What the heap hands out right now, for the tests that check what a client keeps.

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime, which replaces malloc (and so mallinfo2's figures).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavrin::fake {

// Bytes in use, small blocks and mapped ones.
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace tavrin::fake
