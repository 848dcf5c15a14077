/*
 * Builds the one-line error texts used while reading arguments. describe_json names a value's JSON
 * kind and, for scalars, its text. read_integer range-checks integers for the FromJson templates.
 * Args::lookup finds a key in an invocation's JSON object payload, and Args::error wraps any
 * detail with the key and the command name.
 */
#include "bridge/args.hpp"

#include <cmath>

namespace mirvo {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unsupported value";
  }
}

std::string type_mismatch(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

// The bounds arrive already widened, min as int64 and max as uint64, so one routine serves every
// integer width. E.g. for uint8_t (0..255), -1 fails the min test and 300 fails the max test, both
// reported as "invalid value: integer `...`, expected an unsigned 8-bit integer". A float or a
// string gives "invalid type" instead.
std::expected<std::int64_t, std::string> read_integer(const Json& v, std::int64_t min, std::uint64_t max,
                                                      std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) return std::unexpected("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // The i > 0 guard keeps negative values out of the unsigned cast, which would wrap them to
    // huge numbers.
    if (i < min || (i > 0 && static_cast<std::uint64_t>(i) > max))
      return std::unexpected("invalid value: " + describe_json(v) + ", expected " + std::string(expected));
    return i;
  }
  return std::unexpected(type_mismatch(v, expected));
}

std::string Args::error(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " + std::string(detail);
}

std::expected<const Json*, std::string> Args::lookup(std::string_view key, bool required) const {
  const std::string name = inv_.command;
  // A bytes payload has no keys: optional lookups see the key as absent, and required ones fail.
  if (std::holds_alternative<Bytes>(inv_.body)) {
    if (!required) return nullptr;
    return std::unexpected(error(key, "command " + name + " expected a value for key " + std::string(key) +
                                          " but the IPC call used a bytes payload"));
  }
  const Json& payload = std::get<Json>(inv_.body);
  // A JSON payload that is not an object is treated as having no keys.
  if (payload.is_object()) {
    if (const auto it = payload.find(std::string(key)); it != payload.end()) return &*it;
  }
  if (!required) return nullptr;
  return std::unexpected(error(key, "command " + name + " missing required key " + std::string(key)));
}

}  // namespace mirvo
