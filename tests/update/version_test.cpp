// Version texts: what parses, and the Semantic Versioning precedence.

#include <gtest/gtest.h>

#include "update/version.h"

namespace nvs::update {
namespace {

// Both texts must parse, since the results are dereferenced directly; texts that must fail belong
// in InvalidTexts.
int cmp(const char* a, const char* b) { return compare_versions(*parse_version(a), *parse_version(b)); }

TEST(Version, PrecedenceChain) {
  // Strictly ascending, as neighbours are compared both ways: a new entry must go at its place in
  // the order. "beta.10" follows "beta.2" because numeric identifiers compare as numbers; as text,
  // "10" would come first.
  const char* chain[] = {"0.6.2-beta.1", "0.6.2-beta.2", "0.6.2-beta.10", "0.6.2-rc.1", "0.6.2", "0.6.3-beta.1",
                         "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(cmp(chain[i], chain[i + 1]), 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(cmp(chain[i + 1], chain[i]), 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata after "+" carries no precedence.
  EXPECT_EQ(cmp("1.0.0+abc", "1.0.0"), 0);
  EXPECT_EQ(cmp(" 01.2.3 ", "1.2.3"), 0);
  EXPECT_LT(cmp("1.0.0-2", "1.0.0-a"), 0);  // numeric before text
  EXPECT_GT(cmp("1.0.0-99999999999999999999", "1.0.0-9"), 0);  // too big for a number: compared as text
}

TEST(Version, InvalidTexts) {
  // 18446744073709551616 is 2^64, one more than a 64-bit component can hold.
  for (const char* text : {"v1.0.0", "0.7", "7", "1.2.3.4", "1.2.3-", "1.2.3-a..b", "1.2.-3", "1..3", "+1.2.3",
                           "1.2.3-a_b", "18446744073709551616.0.0", ""}) {
    EXPECT_FALSE(parse_version(text)) << text;
  }
  // The first hyphen opens the pre-release and "+" ends it; the hyphen in between belongs to the
  // identifier.
  const auto v = parse_version("1.2.3-a-b+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre_release, std::vector<std::string>{"a-b"});
  EXPECT_TRUE(is_prerelease(current_version()));
}

}  // namespace
}  // namespace nvs::update
