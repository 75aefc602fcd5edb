#pragma once

namespace cmd {

// Sets glibc's allocator up for this service before any thread starts, unless the operator
// chose its settings through MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_ or GLIBC_TUNABLES.
//
// Its defaults suit a program with a few long-lived threads: up to eight arenas per CPU, and a
// threshold for mapping a block on its own that rises to the largest block freed so far. Here
// a hundred short-lived threads (HTTP workers, loads, gRPC's pools) briefly hold result parts and
// response buffers of a few hundred KiB: each thread then fragments an arena of its own with
// them, and the process keeps tens of MiB it cannot give back (on 15 CPUs, 2.9 MiB in use held
// 42 MiB resident after a soak). A few arenas and a fixed threshold keep those buffers in
// mappings of their own, returned when freed.
void TuneAllocator();

}  // namespace cmd
