// The arguments each event goes to the page with. The engine's call takes
// no reference of its own, so arguments handed over floating stay alive
// for good: a scan's message every scan, megabytes over a shift.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "shell/event_arguments.hpp"

namespace station::shell {
namespace {

TEST(EventArguments, AreOwnedByTheCallerSoTheirUnrefFreesThem) {
  GVariant* args = event_arguments(42, "{\"event\":\"station://scan\"}");
  ASSERT_NE(args, nullptr);
  EXPECT_FALSE(g_variant_is_floating(args)) << "floating arguments are never freed: the engine's call takes no reference";
  g_variant_unref(args);
}

TEST(EventArguments, HoldTheHandlerAsANumberAndTheMessageText) {
  const struct {
    std::uint64_t handler;
    std::string message;
  } cases[] = {
      {1, "{}"},
      {0xfffffff0u, "{\"event\":\"station://scan\",\"id\":3,\"payload\":\"01\\u001d91\"}"},
      {7, std::string(70000, 'x')},
  };
  for (const auto& c : cases) {
    GVariant* args = event_arguments(c.handler, c.message);
    double handler = 0;
    const char* message = nullptr;
    ASSERT_TRUE(g_variant_lookup(args, "handler", "d", &handler));
    ASSERT_TRUE(g_variant_lookup(args, "message", "&s", &message));
    EXPECT_EQ(handler, static_cast<double>(c.handler));
    EXPECT_EQ(std::string(message), c.message);
    g_variant_unref(args);
  }
}

}  // namespace
}  // namespace station::shell
