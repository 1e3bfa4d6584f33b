// vo_image_info: decodes image files whole with gdk-pixbuf and prints, one line each, the format
// and the size it found, so that the tests written in Python can check snapshots and icons with a
// real decoder.
//
//   vo_image_info <file>...      e.g. "2s-main.tiff: tiff 900x560 alpha"
//
// Exit status 0 when every file decoded, 1 otherwise ("<file>: error <text>").
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>

int main(int argc, char** argv) {
  int status = argc > 1 ? 0 : 1;
  for (int i = 1; i < argc; ++i) {
    GError* error = nullptr;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(argv[i], nullptr, nullptr);
    GdkPixbuf* image = gdk_pixbuf_new_from_file(argv[i], &error);
    if (!image || !format) {
      std::printf("%s: error %s\n", argv[i], error ? error->message : "unknown format");
      if (error) g_error_free(error);
      if (image) g_object_unref(image);
      status = 1;
      continue;
    }
    gchar* name = gdk_pixbuf_format_get_name(format);
    std::printf("%s: %s %dx%d%s\n", argv[i], name, gdk_pixbuf_get_width(image),
                gdk_pixbuf_get_height(image), gdk_pixbuf_get_has_alpha(image) ? " alpha" : "");
    g_free(name);
    g_object_unref(image);
  }
  return status;
}
