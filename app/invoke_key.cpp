/*
 * Makes the per-run invoke key from 16 random bytes, encoded as Z85 text. The bytes come from
 * getrandom, or from /dev/urandom when the system call is missing.
 */
#include "app/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace mirvo {
namespace {

constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

std::expected<void, std::string> read_urandom(std::span<std::uint8_t> out) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen("/dev/urandom", "rbe"), &std::fclose);
  if (!f) return std::unexpected(std::string("/dev/urandom: ") + std::strerror(errno));
  if (std::fread(out.data(), 1, out.size(), f.get()) != out.size())
    return std::unexpected(std::string("/dev/urandom: short read"));
  return {};
}

}  // namespace

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() / 4 * 5);
  // Trailing bytes that do not fill a 4-byte group are ignored. Each group is read big-endian as
  // one 32-bit word.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word = std::uint32_t{bytes[i]} << 24 | std::uint32_t{bytes[i + 1]} << 16 |
                         std::uint32_t{bytes[i + 2]} << 8 | bytes[i + 3];
    char chunk[5];
    // Writes five base-85 digits, most significant first, from the end of the chunk. 85^5 =
    // 4437053125 exceeds 2^32, so any word fits.
    for (int d = 4; d >= 0; --d) {
      chunk[d] = kZ85[word % 85];
      word /= 85;
    }
    text.append(chunk, 5);
  }
  return text;
}

std::expected<std::string, std::string> make_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling from where it
    // stopped.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == ENOSYS) {
      // Kernels without the system call still have the device.
      if (auto r = read_urandom(bytes); !r) return std::unexpected(r.error());
      filled = bytes.size();
    } else {
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
  }
  return z85_encode(bytes);
}

}  // namespace mirvo
