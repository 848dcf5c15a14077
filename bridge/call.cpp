/*
 * Implements the pieces declared alongside: a header lookup that ignores case, the Resolver whose
 * copies all share one State so that only the first respond goes through, and two text checks for
 * header values.
 */
#include "bridge/call.hpp"

#include <algorithm>
#include <charconv>
#include <strings.h>

namespace mirvo {

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : list_)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  return nullptr;
}

Resolver::Resolver(Responder responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
}

void Resolver::respond(CallReply reply) const {
  // The exchange returns the old flag, so among racing calls only the first sees false and goes
  // on.
  if (state_->used.exchange(true)) return;
  auto responder = std::move(state_->responder);
  responder(std::move(reply));
}

void Resolver::settle(std::expected<Json, std::string> result) const {
  if (result)
    resolve(*result);
  else
    reject(result.error());
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // After the optional "+", every character must be a digit, so "+" alone or " 7" is rejected. A
  // value above 4294967295 fails in from_chars as out of range.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_visible_ascii(std::string_view text, bool allow_tab) {
  return std::ranges::all_of(text, [&](char c) { return (c >= 32 && c <= 126) || (allow_tab && c == '\t'); });
}

}  // namespace mirvo
