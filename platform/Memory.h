#pragma once
// The process heap: large blocks go back to the system when they are freed, so
// that a burst of big requests does not leave the server large.

namespace plat {

// Blocks from 256 KiB on are mapped singly and unmapped when freed, instead of
// a limit that grows with the largest block seen. Process-wide; call once.
void KeepHeapSmall();
// Hands memory that is free in the heap back to the system.
void ReturnFreedMemory();

}  // namespace plat
