#pragma once

namespace veltrane::memory {

// Hands the allocator's free pages back to the system. Under mimalloc (the
// engine's allocator) those of the calling thread and of threads that have
// ended; under glibc's those of every arena (malloc_trim).
void ReleaseFree();

}  // namespace veltrane::memory
