#pragma once
// Owning pointers for GLib/GObject resources, so every handle is released by RAII.
#include <gio/gio.h>

#include <memory>

namespace mirvo::test {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GErrorPtr = Owned<GError, g_error_free>;
using GCharPtr = Owned<gchar, g_free>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GMainContextPtr = Owned<GMainContext, g_main_context_unref>;
using GMainLoopPtr = Owned<GMainLoop, g_main_loop_unref>;

}  // namespace mirvo::test
