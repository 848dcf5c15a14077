#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace mirvo {

// Z85 (ZeroMQ base-85) text of `bytes`, whose size must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// A fresh per-run key: 16 bytes from the kernel's random source as 20 Z85
// characters. The error carries the random source's failure.
std::expected<std::string, std::string> make_invoke_key();

}  // namespace mirvo
