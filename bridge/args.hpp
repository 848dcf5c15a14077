// Reading a command's named arguments from its payload, with the messages pages
// receive when an argument is missing or has the wrong shape.
#pragma once

#include "bridge/call.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mirvo {

// Conversion of one JSON value to T. The error names what was found and what
// was expected, in one line.
template <typename T>
struct FromJson;

std::string describe_json(const Json& value);  // e.g. `string "abc"`, `integer -1`, `object`
std::string type_mismatch(const Json& found, std::string_view expected);

template <>
struct FromJson<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
template <>
struct FromJson<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(type_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};
template <>
struct FromJson<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(type_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};
template <>
struct FromJson<double> {
  static std::expected<double, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(type_mismatch(v, "a number"));
    return v.get<double>();
  }
};

std::expected<std::int64_t, std::string> read_integer(const Json& v, std::int64_t min, std::uint64_t max,
                                                      std::string_view expected);
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct FromJson<T> {
  static std::expected<T, std::string> read(const Json& v) {
    static constexpr auto kName = std::is_signed_v<T> ? "a signed " : "an unsigned ";
    const std::string expected = kName + std::to_string(sizeof(T) * 8) + "-bit integer";
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (v.is_number_unsigned()) return v.get<T>();
    }
    auto r = read_integer(v, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()), expected);
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
};
template <typename T>
struct FromJson<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(type_mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = FromJson<T>::read(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// The named arguments of one invocation.
class Args {
 public:
  explicit Args(const Invocation& inv) : inv_(inv) {}

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto value = lookup(key, true);
    if (!value) return std::unexpected(value.error());
    return convert<T>(key, **value);
  }

  // Absent or null: nothing.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto value = lookup(key, false);
    if (!value) return std::unexpected(value.error());
    if (!*value || (*value)->is_null()) return std::optional<T>{};
    auto r = convert<T>(key, **value);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

  // "invalid args `key` for command `name`: detail"
  std::string error(std::string_view key, std::string_view detail) const;

 private:
  // The value under `key`; null pointer when optional and absent.
  std::expected<const Json*, std::string> lookup(std::string_view key, bool required) const;

  template <typename T>
  std::expected<T, std::string> convert(std::string_view key, const Json& value) const {
    auto r = FromJson<T>::read(value);
    if (!r) return std::unexpected(error(key, r.error()));
    return r;
  }

  const Invocation& inv_;
};

}  // namespace mirvo
