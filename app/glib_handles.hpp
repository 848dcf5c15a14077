// Owning wrappers for GLib and GObject resources. Wrap a pointer on the very
// line that hands over ownership ("transfer full"); leaks come from the returns
// that were not wrapped at once.
#pragma once

#include <glib-object.h>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mirvo {

template <auto Release>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept { Release(p); }
};

// Unique owner of a C resource released by a plain function.
template <typename T, auto Release>
using Handle = std::unique_ptr<T, FreeWith<Release>>;

using GCharPtr = Handle<gchar, g_free>;
using GErrorPtr = Handle<GError, g_error_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using GSourcePtr = Handle<GSource, g_source_unref>;
using GStrvPtr = Handle<gchar*, g_strfreev>;

// Adapter for out-parameters: `g_foo(..., error.out())` resets and yields GError**.
class GErrorOut {
 public:
  GError** out() noexcept {
    reset();
    return &error_;
  }
  explicit operator bool() const noexcept { return error_ != nullptr; }
  const GError* get() const noexcept { return error_; }
  const char* message() const noexcept { return error_ ? error_->message : ""; }
  void reset() noexcept {
    if (error_) g_clear_error(&error_);
  }
  ~GErrorOut() { reset(); }
  GErrorOut() = default;
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;

 private:
  GError* error_ = nullptr;
};

// Reference-counted owner of a GObject. Adopts the reference it is given;
// `Ref<T>::ref(p)` adds one instead.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) noexcept : p_(adopted) {}
  static Ref ref(T* p) noexcept {
    if (p) g_object_ref(p);
    return Ref(p);
  }
  // For floating references (widgets kept by C++ code).
  static Ref ref_sink(T* p) noexcept {
    if (p) g_object_ref_sink(p);
    return Ref(p);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) g_object_ref(p_);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Connects a signal whose handler's last parameter is the data it gets; the
// check catches a handler written for other data at compile time.
template <typename R, typename... Args, typename Data>
  requires std::is_same_v<std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>, Data*>
gulong connect(gpointer instance, const char* signal, R (*handler)(Args...), Data* data) {
  return g_signal_connect(instance, signal, G_CALLBACK(handler), data);
}

// Attaches `data` to `object`, which frees it when the object goes: the data of
// signal handlers lives exactly as long as their connections.
template <typename Data>
Data* attach(gpointer object, const char* key, std::unique_ptr<Data> data) {
  Data* raw = data.release();
  g_object_set_data_full(G_OBJECT(object), key, raw, [](gpointer p) { delete static_cast<Data*>(p); });
  return raw;
}

}  // namespace mirvo
