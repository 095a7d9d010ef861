#pragma once
// The window icon. It is not drawn here: it is the 32 px image that
// native/icons/make-icons draws for the packaging, compiled in as a GResource
// (window_icon.gresource.xml), so the window and the installed icons show one
// picture.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quiltane {

// A new reference to the icon, 32 x 32 RGBA; nullptr (with a warning logged)
// when it cannot be decoded.
GdkPixbuf* window_icon();

}  // namespace quiltane
