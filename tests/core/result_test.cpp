/*
 * Checks that Result carries either a value or an error, and which of the two it is.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <string>

namespace nvs {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2) return err(std::string("impair"));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto a = half(8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4);
  auto b = half(3);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "impair");
}

TEST(Result, SameTypeForValueAndError) {
  Result<std::string, std::string> ok_value(std::string("valeur"));
  // Both sides are std::string here, so the err() wrapper alone tells this error from a value.
  Result<std::string, std::string> failed = err(std::string("erreur"));
  EXPECT_TRUE(ok_value.ok());
  EXPECT_EQ(ok_value.value(), "valeur");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "erreur");
}

}  // namespace
}  // namespace nvs
