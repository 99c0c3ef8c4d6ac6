/*
 * Checks base64Encode() against fixed pairs whose input lengths leave each remainder modulo three.
 */
#include "lib/base/base64.hpp"

#include <gtest/gtest.h>

namespace routegate {
namespace {

TEST(Base64, EncodesEveryPaddingLengthAndHighBytes) {
  // The input starting with a zero byte needs its explicit length of 3, or the view would end at
  // once.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string_view("\x00\xff\xfe", 3), "AP/+"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(base64Encode(in), out) << in;
}

} // namespace
} // namespace routegate
