/*
 * Checks the hex, base64 and UUID codecs. Encoding writes one canonical form, and decoding refuses
 * anything outside the forms each codec accepts, including whitespace, prefixes, wrong lengths and
 * stray characters. The secret hex forms must agree with the plain ones, and `Uuid::v4` must set
 * its version and variant digits.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"

namespace tavrel::base {
namespace {

TEST(Hex, RoundTripAndStrictDecoding) {
  std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(bytes), "00abff10");
  // Decoding accepts either letter case, while encoding always writes lower case.
  EXPECT_EQ(from_hex("00ABff10"), bytes);
  // Each of these is refused: an odd digit count, a "0x" prefix, leading or trailing blanks, and
  // non-hex letters.
  for (std::string_view bad : {"0", "0x00", " 00", "00 ", "zz", "0g"}) {
    EXPECT_FALSE(from_hex(bad)) << bad;
  }
  // The fixed-size form needs exactly two bytes, so three decoded bytes are refused rather than
  // cut short.
  EXPECT_FALSE((from_hex_fixed<2>("00ab11")));
  EXPECT_TRUE(is_lower_hex("00ab"));
  EXPECT_FALSE(is_lower_hex("00AB"));
  // Only lower-case digits pass, and an empty text does not count as hex.
  EXPECT_FALSE(is_lower_hex(""));
}

TEST(Hex, DigitValuesOfEitherCase) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {' ', -1}, {'x', -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
    EXPECT_EQ(is_hex_digit(c.c), c.value >= 0) << c.c;
  }
}

TEST(Hex, SecretFormsMatchThePlainOnes) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
  // `expose()` reveals the secret text so it can be compared with the plain encoding.
  EXPECT_EQ(to_hex_secret(bytes).expose(), to_hex(bytes));
  const auto decoded = from_hex_secret("00ABff10");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->span().begin(), decoded->span().end()), bytes);
  for (std::string_view bad : {"0", "0x00", " 00", "zz", "0g"}) {
    EXPECT_FALSE(from_hex_secret(bad)) << bad;
  }
}

TEST(Base64, EncodesAndRefusesNonCanonicalInput) {
  struct Case {
    std::string_view plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
  // Missing padding, white space, URL alphabet, padding inside, non-zero spare bits.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", "Zm-_", "Zg==Zm9v", "Zh==", "Zm9=", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Uuid, ParsesEveryStandardFormAndWritesHyphenatedLowerCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->to_string(), canonical);
  }
  for (std::string_view bad :
       {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
        "67e5504410b1-426f-9247-bb680e5fe0c8x", "67e55044_10b1_426f_9247_bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0g8",
        "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        // Braces and the URN prefix wrap the hyphenated form only; the prefix is lower case.
        "{67e5504410b1426f9247bb680e5fe0c8}", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  // Normalizing strips the braces and lower-cases the digits.
  EXPECT_EQ(normalize_uuid_text("{67E55044-10B1-426F-9247-BB680E5FE0C8}"), canonical);
}

TEST(Uuid, Version4HasItsVersionAndVariantBitsAndDiffers) {
  Uuid a = Uuid::v4(), b = Uuid::v4();
  EXPECT_NE(a, b);
  std::string text = a.to_string();
  // In the hyphenated text, index 14 is the version digit and index 19 is the first variant digit,
  // which must be 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
}

}  // namespace
}  // namespace tavrel::base
