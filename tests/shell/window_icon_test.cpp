#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "shell/window/window_icon.h"

namespace {

// The compiled-in window icon is the packaging's 32 px image, pixel for pixel:
// the window and the installed icons show one picture.
TEST(WindowIcon, IsThePackagingImage) {
  GdkPixbuf* icon = quiltane::window_icon();
  ASSERT_NE(icon, nullptr);
  GError* error = nullptr;
  GdkPixbuf* packaged = gdk_pixbuf_new_from_file(QUILTANE_WINDOW_ICON_PNG, &error);
  ASSERT_NE(packaged, nullptr) << QUILTANE_WINDOW_ICON_PNG << ": " << (error ? error->message : "");

  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  ASSERT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_width(packaged));
  ASSERT_EQ(gdk_pixbuf_get_height(icon), gdk_pixbuf_get_height(packaged));
  ASSERT_EQ(gdk_pixbuf_get_rowstride(icon), gdk_pixbuf_get_rowstride(packaged));
  const guint8* a = gdk_pixbuf_read_pixels(icon);
  const guint8* b = gdk_pixbuf_read_pixels(packaged);
  EXPECT_EQ(std::memcmp(a, b, gdk_pixbuf_get_byte_length(icon)), 0);

  g_object_unref(packaged);
  g_object_unref(icon);
}

}  // namespace
