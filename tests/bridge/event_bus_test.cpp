/*
 * Checks the event-bus rules without any page. It covers which event names are valid, how listener
 * targets decode from JSON and encode back in compact form, and which listener targets an emission
 * target reaches.
 */
#include "bridge/event_bus.hpp"

#include <gtest/gtest.h>

namespace mirvo {
namespace {

using Kind = ListenerTarget::Kind;

TEST(EventNames, LettersDigitsAndFourMarks) {
  // Accepted: the empty name, letters and digits of any script, and -, /, : and _. Rejected below:
  // other punctuation, spaces, controls, symbols, and a byte that is not valid UTF-8.
  for (const char* good : {"", "shell://resize", "a-b/c:d_e", "Zahl42", "\u0438\u043c\u044f", "\u540d\u524d",
                           "\u0915\u093f",  // a Devanagari vowel sign is alphabetic
                           "\u2167\u00bd\u0663"})                    // Nl, No, Nd
    EXPECT_TRUE(valid_event_name(good)) << good;
  // A virama is a mark but not alphabetic.
  for (const char* bad : {"a.b", "a b", "a'b", "a\"b", "a\\b", "a<b", "\u2603", "a\tb", "\xff", "\u0915\u094d"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

TEST(ListenerTargets, DecodeAndCompactForm) {
  const auto t = FromJson<ListenerTarget>::read(Json::parse(R"({"label":"main","kind":"Window"})"));
  ASSERT_TRUE(t);
  // Encoding puts kind first, whatever the input order.
  EXPECT_EQ(t->to_json(), R"({"kind":"Window","label":"main"})");
  // App takes no label, so a label given with it is dropped.
  EXPECT_EQ(FromJson<ListenerTarget>::read(Json::parse(R"({"kind":"App","label":"x"})"))->to_json(),
            R"({"kind":"App"})");
  EXPECT_EQ(ListenerTarget({Kind::Webview, "a\"b"}).to_json(), R"({"kind":"Webview","label":"a\"b"})");
  const std::pair<const char*, const char*> bad[] = {
      {R"("Any")", "invalid type: string \"Any\", expected a target object with a `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"Tray"})",
       "unknown variant `Tray`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
      {R"({"kind":"AnyLabel"})", "missing field `label`"},
      {R"({"kind":"Window","label":1})", "invalid type: integer `1`, expected a string for field `label`"},
  };
  for (const auto& [json, message] : bad) EXPECT_EQ(FromJson<ListenerTarget>::read(Json::parse(json)).error(), message);
}

TEST(ListenerTargets, WhichListenersAnEmissionReaches) {
  const ListenerTarget listeners[] = {{Kind::Any, ""},         {Kind::AnyLabel, "L"}, {Kind::App, ""},
                                      {Kind::Window, "L"},     {Kind::Webview, "L"},  {Kind::WebviewWindow, "L"},
                                      {Kind::Window, "other"}, {Kind::AnyLabel, "other"}};
  struct Row {
    ListenerTarget emission;
    const char* reached;  // one mark per listener above
  };
  // An Any emission reaches all eight. A labelled emission reaches Any listeners, AnyLabel
  // listeners with that label, and the same kind with that label. App reaches only Any and App.
  const Row rows[] = {
      {{Kind::Any, ""}, "xxxxxxxx"},           {{Kind::App, ""}, "x.x....."},
      {{Kind::AnyLabel, "L"}, "xx.xxx.."},     {{Kind::Window, "L"}, "xx.x...."},
      {{Kind::Webview, "L"}, "xx..x..."},      {{Kind::WebviewWindow, "L"}, "xx...x.."},
      {{Kind::Window, "other"}, "x.....xx"},
  };
  for (const auto& row : rows) {
    std::string got;
    for (const auto& l : listeners) got += l.receives(row.emission) ? 'x' : '.';
    EXPECT_EQ(got, row.reached) << row.emission.to_json();
  }
}

}  // namespace
}  // namespace mirvo
