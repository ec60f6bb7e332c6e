#pragma once
// The program's freed heap memory, given back to the system now and then.
// A big answer (a shift's accepted codes, a large read) is built and freed
// on the database worker; glibc keeps the freed pages in that thread's
// arena for reuse, some 30 MB after a shift of 100 000 codes is opened,
// until it is asked to let them go.

namespace station::shell {

// From the main loop, every half minute: when the arenas hold more than a
// few megabytes free, returns their free pages to the system. Call once,
// before the main loop runs.
void start_heap_trimming();

}  // namespace station::shell
