#pragma once
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace station::shell {

// The 128 by 128 RGBA application icon compiled into the program; the
// caller owns the answer (null if the image could not be built).
GdkPixbuf* app_icon_128();

// The 32 by 32 RGBA default window icon, likewise compiled in.
GdkPixbuf* app_icon_32();

}  // namespace station::shell
