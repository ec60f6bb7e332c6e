#include "shell/app_icon.hpp"

#include "station_icon_128.hpp"

namespace station::shell {

GdkPixbuf* app_icon_128() {
  static_assert(sizeof(kStationIcon128) == 128 * 128 * 4, "the icon is 128x128 RGBA");
  GBytes* bytes = g_bytes_new_static(kStationIcon128, sizeof kStationIcon128);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 128, 128, 128 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace station::shell
