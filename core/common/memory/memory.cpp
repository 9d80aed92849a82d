#include "core/common/memory/memory.h"

#include <malloc.h>

// Defined when the program links mimalloc: its pages are not glibc's, so
// malloc_trim would hand none of them back.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace veltrane::memory {

void ReleaseFree() {
  if (mi_collect != nullptr) {
    mi_collect(true);
    return;
  }
  ::malloc_trim(0);
}

}  // namespace veltrane::memory
