/*
 * Sets glibc malloc thresholds and trims free heap memory on request.
 */
#include "platform/Memory.h"

#include <malloc.h>

namespace plat {

void KeepHeapSmall() {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace plat
