#pragma once

namespace hvl::platform {

// Hands the allocator's wholly free pages back to the system. A large read
// frees many scattered pieces that would otherwise stay resident; costs about
// a millisecond or two, so call it off the UI thread after such a read.
void returnFreedMemory();

}  // namespace hvl::platform
