/*
 * Wraps the pixel arrays compiled into the program as GdkPixbufs that read them in place, without
 * a copy.
 */
#include "shell/app_icon.hpp"

#include "station_icon_128.hpp"
#include "station_icon_32.hpp"

namespace station::shell {

GdkPixbuf* app_icon_128() {
  static_assert(sizeof(kStationIcon128) == 128 * 128 * 4, "the icon is 128x128 RGBA");
  GBytes* bytes = g_bytes_new_static(kStationIcon128, sizeof kStationIcon128);
  // Rows are packed without padding: 128 * 4 = 512 bytes each.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 128, 128, 128 * 4);
  // The pixbuf holds its own reference to the bytes, so ours can go.
  g_bytes_unref(bytes);
  return pixbuf;
}

GdkPixbuf* app_icon_32() {
  static_assert(sizeof(kStationIcon32) == 32 * 32 * 4, "the default icon is 32x32 RGBA, 4096 bytes");
  GBytes* bytes = g_bytes_new_static(kStationIcon32, sizeof kStationIcon32);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace station::shell
