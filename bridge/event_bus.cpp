/*
 * Keeps, for each web view label and event name, a set of page listeners with their targets. Each
 * registration is mirrored into the page as a non-enumerable entry under a window object.
 * Emissions come from page commands or from the host through the EventSink overrides. For each
 * live web view, an emission picks the matching listener ids and runs a script that hands the
 * event and those ids to a page function. All registry access holds lock_, and the event family's
 * commands reach the bus through event_bus.
 */
#include "bridge/event_bus.hpp"

#include "app/app_context.hpp"
#include "app/families.hpp"
#include "bridge/page_scripts.hpp"

#include <glib.h>
#include <unicode/uchar.h>

#include <array>

namespace mirvo {
namespace {

using Kind = ListenerTarget::Kind;

// Entries must follow the enum's declaration order, because kind_name indexes this array by the
// enum value. The names are also the JSON spellings that are read and written.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKinds = {{
    {Kind::Any, "Any"},
    {Kind::AnyLabel, "AnyLabel"},
    {Kind::App, "App"},
    {Kind::Window, "Window"},
    {Kind::Webview, "Webview"},
    {Kind::WebviewWindow, "WebviewWindow"},
}};

// Any and App carry no label; the other four kinds are matched by label as well.
bool labelled(Kind k) { return k != Kind::Any && k != Kind::App; }

std::string_view kind_name(Kind k) { return kKinds[static_cast<std::size_t>(k)].second; }

// The payload is spliced in as JSON text and the ids as an array, e.g. ids {4, 9} give [4,9]. The
// page function is called only when it exists.
std::string delivery_script(const std::string& event, const Json& payload, const std::vector<std::uint32_t>& ids) {
  // Event names hold only letters, digits and -/:_, so single quotes need no escaping.
  std::string script =
      "(function () { const deliver = window['__internal_unstable_listeners_function_id__'];"
      " if (deliver) deliver({event: '" + event + "', payload: " + payload.dump() + "}, [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) script += ',';
    script += std::to_string(ids[i]);
  }
  return script + "]); })()";
}

}  // namespace

std::string ListenerTarget::to_json() const {
  std::string out = "{\"kind\":\"" + std::string(kind_name(kind)) + "\"";
  // The label goes through the JSON encoder so that quotes in it are escaped, e.g.
  // {"kind":"Window","label":"main"}.
  if (labelled(kind)) out += ",\"label\":" + Json(label).dump();
  return out + "}";
}

bool ListenerTarget::receives(const ListenerTarget& emission) const {
  // For example, a Window "main" listener receives Window "main" and AnyLabel "main" but not
  // Webview "main". An AnyLabel "main" listener receives all three. An App listener receives only
  // App or Any emissions.
  if (kind == Kind::Any || emission.kind == Kind::Any) return true;
  if (emission.kind == Kind::App) return kind == Kind::App;
  if (label != emission.label || kind == Kind::App) return false;
  // Same label: AnyLabel on either side joins the labelled kinds.
  return emission.kind == Kind::AnyLabel || kind == Kind::AnyLabel || kind == emission.kind;
}

std::expected<ListenerTarget, std::string> FromJson<ListenerTarget>::read(const Json& value) {
  if (!value.is_object()) return std::unexpected(type_mismatch(value, "a target object with a `kind`"));
  const auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected(type_mismatch(*kind, "a target kind"));
  ListenerTarget target;
  const auto& name = kind->get_ref<const std::string&>();
  const auto known = std::ranges::find(kKinds, std::string_view(name), &std::pair<Kind, std::string_view>::second);
  if (known == kKinds.end())
    return std::unexpected("unknown variant `" + name +
                           "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
  target.kind = known->first;
  // Only labelled kinds need a label. An Any or App target ignores a label field and keeps an
  // empty label.
  if (labelled(target.kind)) {
    const auto label = value.find("label");
    if (label == value.end()) return std::unexpected("missing field `label`");
    if (!label->is_string()) return std::unexpected(type_mismatch(*label, "a string") + " for field `label`");
    target.label = label->get<std::string>();
  }
  return target;
}

bool valid_event_name(std::string_view name) {
  const char* p = name.data();
  const char* const end = p + name.size();
  while (p < end) {
    // GLib returns -1 for an invalid sequence and -2 for one cut short by the end, so malformed
    // UTF-8 fails. An empty name passes.
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    p = g_utf8_next_char(p);
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    const auto type = u_charType(static_cast<UChar32>(c));
    // Letters count by the Unicode Alphabetic property and digits by three number categories, so
    // "é" passes while a space or "." fails.
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
        type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
      continue;
    return false;
  }
  return true;
}

std::expected<std::uint32_t, std::string> EventBus::listen(const std::string& label, const std::string& event,
                                                           const ListenerTarget& target, std::uint32_t handler) {
  // Ids are shared across all web views and events, which lets unlisten find an entry by event and
  // id alone.
  const std::uint32_t id = next_id_.fetch_add(1);
  // The window object, the per-event object and each entry keyed by id are all defined
  // non-enumerable and non-writable. A slot that already exists is reused, so a second listener of
  // an event is added beside the first.
  const std::string script =
      "(function () { const define = (object, key, value, writable) => Object.defineProperty(object, key,"
      " {value, writable, enumerable: false, configurable: !writable});"
      " if (window['__internal_unstable_listeners_object_id__'] === undefined)"
      " define(window, '__internal_unstable_listeners_object_id__', Object.create(null), false);"
      " const listeners = window['__internal_unstable_listeners_object_id__'];"
      " if (listeners['" + event + "'] === undefined) define(listeners, '" + event + "', Object.create(null), false);"
      " Object.defineProperty(listeners['" + event + "'], '" + std::to_string(id) + "',"
      " {value: {target: " + target.to_json() + ", handlerId: " + std::to_string(handler) + "},"
      " writable: false, enumerable: false, configurable: true}); })()";
  // Handed over before the entry exists: any delivery naming the id follows it
  // through the same queue.
  if (auto sent = evaluate_script(ctx_, label, script); !sent) return std::unexpected(sent.error());
  std::scoped_lock guard(lock_);
  // Map slots for the label and the event are made on first use. Entry orders by target and then
  // id, so listeners with the same target stay apart.
  listeners_[label][event].emplace(target, id);
  return id;
}

void EventBus::unlisten(const std::string& event, std::uint32_t id) {
  std::scoped_lock guard(lock_);
  for (auto& [label, events] : listeners_) {
    const auto it = events.find(event);
    if (it == events.end()) continue;
    // Every web view's listeners are searched, as the id does not say which view registered it. An
    // emptied event is dropped, but the label's map stays.
    std::erase_if(it->second, [&](const Entry& e) { return e.second == id; });
    if (it->second.empty()) events.erase(it);
  }
}

template <typename Match>
std::expected<void, std::string> EventBus::deliver(const std::string& event, const Json& payload, Match&& match) {
  std::scoped_lock guard(lock_);
  // Only live web views are visited, so a closed view's entries are skipped. The lock is held
  // while the scripts are handed over.
  for (const auto& webview : ctx_.webviews.all()) {
    const auto view = listeners_.find(webview->label);
    if (view == listeners_.end()) continue;
    const auto listeners = view->second.find(event);
    if (listeners == view->second.end()) continue;
    std::vector<std::uint32_t> ids;
    for (const auto& [target, id] : listeners->second)
      if (match(target)) ids.push_back(id);
    // The first failure ends the loop and is returned, so later views get nothing. A view with no
    // matching listener still gets a script with an empty id list.
    if (auto sent = evaluate_script(ctx_, webview->label, delivery_script(event, payload, ids)); !sent)
      return sent;
  }
  return {};
}

std::expected<void, std::string> EventBus::emit(const std::optional<ListenerTarget>& target, const std::string& event,
                                                const Json& payload) {
  if (!target || target->kind == Kind::Any) return deliver(event, payload, [](const ListenerTarget&) { return true; });
  return deliver(event, payload, [&](const ListenerTarget& listener) { return listener.receives(*target); });
}

void EventBus::emit(const EmitTarget& target, std::string_view event, const Json& payload) {
  const std::string name(event);
  switch (target.kind) {
    case EmitTarget::Kind::All:
      (void)deliver(name, payload, [](const ListenerTarget&) { return true; });
      break;
    case EmitTarget::Kind::Window:
      // A window's own events: `Any`, or the window (as such or with its web view).
      (void)deliver(name, payload, [&](const ListenerTarget& l) {
        return l.kind == Kind::Any ||
               ((l.kind == Kind::Window || l.kind == Kind::WebviewWindow) && l.label == target.label);
      });
      break;
    case EmitTarget::Kind::AnyLabel:
      (void)emit(ListenerTarget{Kind::AnyLabel, target.label}, name, payload);
      break;
  }
}

// One close-requested listener in any web view that targets this window as Window or WebviewWindow
// is enough. Any and AnyLabel listeners are not counted.
bool EventBus::prevents_close(std::string_view window_label) {
  std::scoped_lock guard(lock_);
  for (const auto& [label, events] : listeners_) {
    const auto it = events.find("shell://close-requested");
    if (it == events.end()) continue;
    for (const auto& [target, id] : it->second)
      if ((target.kind == Kind::Window || target.kind == Kind::WebviewWindow) && target.label == window_label)
        return true;
  }
  return false;
}

EventBus& event_bus(AppContext& ctx) {
  return *ctx.state.get_or_make<EventBus>([&] { return new EventBus(ctx); });
}

namespace {

std::expected<std::string, std::string> event_arg(const Args& args) {
  auto event = args.required<std::string>("event");
  // A name that breaks the rule is reported under the event key. A missing event passes on its own
  // error.
  if (event && !valid_event_name(*event)) return std::unexpected(args.error("event", kEventNameRule));
  return event;
}

}  // namespace

Family event_family() {
  Family family{.name = "event", .page_script = scripts::kEventFamily};
  const auto add = [&](const char* name, auto run) {
    // Each command reads its arguments through one Args view and answers with settle: the value on
    // success, otherwise the message. All of them run on the async runtime.
    family.commands.emplace(name, Command{.run = [run](Invocation& inv, const Resolver& r) {
                                            const Args args(inv);
                                            r.settle(run(inv, args));
                                          },
                                          .async = true});
  };
  add("listen", [](Invocation& inv, const Args& args) -> std::expected<Json, std::string> {
    auto event = event_arg(args);
    if (!event) return std::unexpected(event.error());
    auto target = args.required<ListenerTarget>("target");
    if (!target) return std::unexpected(target.error());
    auto handler = args.required<std::uint32_t>("handler");
    if (!handler) return std::unexpected(handler.error());
    // The listener is registered under the calling web view's label, which delivery later matches
    // against live web views.
    auto id = event_bus(inv.ctx).listen(inv.webview_label, *event, *target, *handler);
    if (!id) return std::unexpected(id.error());
    return *id;
  });
  add("unlisten", [](Invocation& inv, const Args& args) -> std::expected<Json, std::string> {
    auto event = event_arg(args);
    if (!event) return std::unexpected(event.error());
    auto id = args.required<std::uint32_t>("eventId");
    if (!id) return std::unexpected(id.error());
    event_bus(inv.ctx).unlisten(*event, *id);
    return nullptr;
  });
  const auto emit = [](bool targeted) {
    return [targeted](Invocation& inv, const Args& args) -> std::expected<Json, std::string> {
      std::optional<ListenerTarget> target;
      if (targeted) {
        auto t = args.required<ListenerTarget>("target");
        if (!t) return std::unexpected(t.error());
        target = *t;
      }
      auto event = event_arg(args);
      if (!event) return std::unexpected(event.error());
      // A missing payload is emitted as JSON null.
      auto payload = args.optional<Json>("payload");
      if (!payload) return std::unexpected(payload.error());
      auto sent = event_bus(inv.ctx).emit(target, *event, payload->value_or(nullptr));
      if (!sent) return std::unexpected(sent.error());
      return nullptr;
    };
  };
  add("emit", emit(false));
  add("emit_to", emit(true));
  return family;
}

}  // namespace mirvo
