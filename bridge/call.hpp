// One call from a page: what arrives, what a command sees, and the one reply.
#pragma once

#include "app/json.hpp"
#include "bridge/access_table.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvo {

class AppContext;

using Bytes = std::vector<std::uint8_t>;

// A call's payload: parsed JSON, or raw bytes from an octet-stream body.
using CallBody = std::variant<Json, Bytes>;

// Request headers in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }
  const std::string* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& list() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct PageCall {
  std::string command;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  std::string url;  // where the call comes from
  CallBody body;
  Headers headers;
  std::string invoke_key;
};

struct CallReply {
  enum class Kind { Value, Raw, Error };
  Kind kind = Kind::Value;
  std::string json;  // Value and Error: JSON text
  Bytes bytes;       // Raw

  static CallReply ok(const Json& value) { return {Kind::Value, value.dump(), {}}; }
  static CallReply raw(Bytes bytes) { return {Kind::Raw, {}, std::move(bytes)}; }
  static CallReply error(const Json& value) { return {Kind::Error, value.dump(), {}}; }
};

// Delivers a reply the transport's way. Transports make it safe to call from
// any thread.
using Responder = std::move_only_function<void(CallReply)>;

// The one-shot resolver of one call: however many copies and threads, only the
// first answer reaches the page.
class Resolver {
 public:
  explicit Resolver(Responder responder);

  void resolve(const Json& value) const { respond(CallReply::ok(value)); }
  void resolve_raw(Bytes bytes) const { respond(CallReply::raw(std::move(bytes))); }
  void reject(std::string_view message) const { respond(CallReply::error(Json(message))); }
  void reject_value(const Json& value) const { respond(CallReply::error(value)); }
  // A command's result: its value, or its error's message.
  void settle(std::expected<Json, std::string> result) const;
  void respond(CallReply reply) const;

 private:
  struct State {
    std::atomic<bool> used = false;
    Responder responder;
  };
  std::shared_ptr<State> state_;
};

// What a command receives besides its resolver.
struct Invocation {
  AppContext& ctx;
  std::string webview_label;
  std::string window_label;
  std::string command;  // without "plugin:" and the family
  CallBody body;
  Headers headers;
  std::vector<ResolvedGrant> grants;
};

struct Command {
  std::function<void(Invocation&, const Resolver&)> run;
  bool async = false;  // runs on the async runtime instead of the main thread
};

// An unsigned 32-bit decimal number: an optional "+", then digits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Only visible ASCII and tab: what a header value must hold to count as text.
bool is_visible_ascii(std::string_view text, bool allow_tab = true);

}  // namespace mirvo
