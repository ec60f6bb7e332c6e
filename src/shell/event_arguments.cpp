/*
 * Packs one event into the named arguments of the page's delivery function.
 */
#include "shell/event_arguments.hpp"

namespace station::shell {

GVariant* event_arguments(std::uint64_t handler, const std::string& message) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // A double holds every whole number exactly only up to 2^53.
  g_variant_builder_add(&args, "{sv}", "handler", g_variant_new_double(static_cast<double>(handler)));
  g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
  return g_variant_ref_sink(g_variant_builder_end(&args));
}

}  // namespace station::shell
