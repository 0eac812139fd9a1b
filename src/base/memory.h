// Memory the allocator holds on to after a burst of large buffers.
#pragma once

namespace vostrel::base {

// Asks the allocator to serve every thread from one pool, before the first
// thread starts. glibc otherwise gives each thread a pool of its own, and the
// free space at the end of those pools is never handed back: a few worker
// threads that each carried one large answer would keep tens of megabytes.
// With one pool, what one thread freed is what the next one reuses.
void UseOneAllocatorPool();

// Hands the allocator's free memory back to the system (glibc keeps freed
// large blocks for reuse, and a few large answers in a row leave tens of
// megabytes resident). Costs page faults the next time that much is needed,
// so it suits a moment when nothing large is under way.
void ReleaseFreeMemory();

}  // namespace vostrel::base
