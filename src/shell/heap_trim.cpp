#include "shell/heap_trim.hpp"

#include <glib.h>
#include <malloc.h>

namespace station::shell {
namespace {

constexpr guint kEverySeconds = 30;
// Below this much free memory in the arenas a trim is not worth its walk.
constexpr size_t kWorthTrimmingBytes = 4u << 20;

gboolean trim(gpointer) {
  const struct mallinfo2 info = mallinfo2();
  if (info.fordblks > kWorthTrimmingBytes) malloc_trim(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void start_heap_trimming() { g_timeout_add_seconds(kEverySeconds, &trim, nullptr); }

}  // namespace station::shell
