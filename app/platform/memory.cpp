/*
 * Has glibc's malloc release unused heap memory, keeping no extra padding.
 */
#include "app/platform/memory.h"

#include <malloc.h>

namespace hvl::platform {

void returnFreedMemory() { malloc_trim(0); }

}  // namespace hvl::platform
