#include "cli/jaro.hpp"

#include <gtest/gtest.h>

namespace {

struct JaroCase {
    const char* a;
    const char* b;
    double similarity;
};

class JaroSimilarity : public testing::TestWithParam<JaroCase> {};

TEST_P(JaroSimilarity, MatchesTheDefinition) {
    EXPECT_NEAR(flashnode::cli::jaro_similarity(GetParam().a, GetParam().b), GetParam().similarity,
                1e-9);
    EXPECT_NEAR(flashnode::cli::jaro_similarity(GetParam().b, GetParam().a), GetParam().similarity,
                1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, JaroSimilarity,
    testing::Values(JaroCase{"", "", 1.0}, JaroCase{"abc", "", 0.0}, JaroCase{"abc", "abc", 1.0},
                    JaroCase{"abc", "xyz", 0.0},
                    // One transposition among six matches.
                    JaroCase{"martha", "marhta", (1.0 + 1.0 + 5.0 / 6.0) / 3.0},
                    // Four matches; characters too far apart do not match.
                    JaroCase{"dixon", "dicksonx", (4.0 / 5.0 + 4.0 / 8.0 + 1.0) / 3.0},
                    JaroCase{"nodeid", "node-id", (1.0 + 6.0 / 7.0 + 1.0) / 3.0},
                    // Two-character texts have a match window of zero.
                    JaroCase{"ab", "ba", 0.0},
                    // Code points, not bytes: "é" is one character of two bytes.
                    JaroCase{"\u00e9a", "\u00e9b", (0.5 + 0.5 + 1.0) / 3.0},
                    JaroCase{"\u00e9", "e", 0.0}));

}  // namespace
