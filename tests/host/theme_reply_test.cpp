/*
 * Builds libdbus method replies by hand and checks which of them yield a colour-scheme number, and
 * how that number becomes a theme. Each case appends its values through a message iterator, so the
 * exact nesting is what is under test: the same uint32 counts only when it sits directly inside
 * one variant.
 */
#include "host/theme.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mirvo {
namespace {

using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;

// An empty method-return message owned by a Message, so dbus_message_unref runs when it goes out
// of scope.
Message reply() { return Message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN), &dbus_message_unref); }

// Appends a variant holding one basic value of D-Bus type `type`.
template <typename T>
void append_variant(DBusMessageIter* it, int type, const char* signature, T value) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &v);
  // `value` is this function's own by-value parameter, so its address stays valid for the whole
  // append.
  dbus_message_iter_append_basic(&v, type, &value);
  dbus_message_iter_close_container(it, &v);
}

TEST(ThemeReply, OnlyAVariantDirectlyHoldingAnUnsignedNumberCounts) {
  {
    auto m = reply();
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_variant(&it, DBUS_TYPE_UINT32, "u", dbus_uint32_t{1});
    EXPECT_EQ(color_scheme_from_reply(m.get()), 1u);
  }
  {
    auto m = reply();
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_variant(&it, DBUS_TYPE_UINT32, "u", dbus_uint32_t{7});
    // The number is handed back as it is, even outside the known schemes; mapping it to a theme is
    // a separate step.
    EXPECT_EQ(color_scheme_from_reply(m.get()), 7u);
  }
  {
    auto m = reply();  // a signed number
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    append_variant(&it, DBUS_TYPE_INT32, "i", dbus_int32_t{1});
    EXPECT_FALSE(color_scheme_from_reply(m.get()));
  }
  {
    auto m = reply();  // a variant inside the variant
    DBusMessageIter it, outer;
    dbus_message_iter_init_append(m.get(), &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "v", &outer);
    append_variant(&outer, DBUS_TYPE_UINT32, "u", dbus_uint32_t{1});
    dbus_message_iter_close_container(&it, &outer);
    EXPECT_FALSE(color_scheme_from_reply(m.get()));
  }
  {
    auto m = reply();  // a bare number, not in a variant
    dbus_uint32_t one = 1;
    dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &one, DBUS_TYPE_INVALID);
    EXPECT_FALSE(color_scheme_from_reply(m.get()));
  }
  // An empty return, a null pointer and an error message all yield no number at all.
  EXPECT_FALSE(color_scheme_from_reply(reply().get()));  // no values at all
  EXPECT_FALSE(color_scheme_from_reply(nullptr));
  Message error(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR), &dbus_message_unref);
  EXPECT_FALSE(color_scheme_from_reply(error.get()));
}

TEST(ThemeReply, SchemeOneIsDarkEverythingElseLight) {
  EXPECT_EQ(theme_of_scheme(1), Theme::Dark);
  for (std::uint32_t v : {0u, 2u, 3u, 0xFFFFFFFFu}) EXPECT_EQ(theme_of_scheme(v), Theme::Light) << v;
}

}  // namespace
}  // namespace mirvo
