/*
 * Checks the Z85 encoder against known vectors and checks that each invoke key is a new
 * 20-character string over the Z85 alphabet.
 */
#include "app/invoke_key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace mirvo {
namespace {

TEST(Z85, EncodesTheReferenceVector) {
  // The reference example of the Z85 encoding.
  const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
}

// Four zero bytes and four 0xFF bytes are the smallest and largest 32-bit inputs for one
// five-character group.
TEST(Z85, CoversBothEndsOfTheAlphabet) {
  EXPECT_EQ(z85_encode(std::array<std::uint8_t, 4>{0, 0, 0, 0}), "00000");
  EXPECT_EQ(z85_encode(std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}), "%nSc0");
}

TEST(InvokeKey, IsTwentyZ85CharactersAndFreshEachTime) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto key = make_invoke_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    // 20 characters correspond to 16 bytes, because Z85 turns every 4 bytes into 5 characters.
    ASSERT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(kAlphabet), std::string::npos) << *key;
    seen.insert(*key);
  }
  // The set drops repeats, so a size of 64 means no key came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace mirvo
