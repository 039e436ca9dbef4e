/*
 * Pins how a 32-bit number is read from command-line text and how Unicode white space is trimmed
 * from arbitrary bytes. parse_u32_hex_or_decimal trims Unicode white space from both ends, then
 * reads hex after a 0x or 0X prefix and decimal otherwise. It returns either the value or an error
 * naming the base, the trimmed text and the reason. trim_unicode_white_space is also checked on
 * its own against invalid UTF-8.
 */
#include "number_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberCase {
    const char* text;
    std::uint32_t value;
};

class ParsesNumberText : public testing::TestWithParam<NumberCase> {};

TEST_P(ParsesNumberText, ToItsValue) {
    const auto result = flashnode::parse_u32_hex_or_decimal(GetParam().text);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, GetParam().value);
}

// Outer white space is ignored, such as tab, no-break space and ideographic space. The prefix may
// be upper case, and one plus sign may follow it or open a decimal. Leading zeros are allowed in
// any number, and both bases reach the 32-bit maximum.
INSTANTIATE_TEST_SUITE_P(
    HexAndDecimal, ParsesNumberText,
    testing::Values(NumberCase{"0x600", 0x600}, NumberCase{"  0x600\t", 0x600},
                    NumberCase{"\u00A00x600\u3000", 0x600}, NumberCase{"0X1f", 31},
                    NumberCase{"+1536", 1536}, NumberCase{"0x+600", 0x600},
                    NumberCase{"0x0000000000FFFF", 0xFFFF}, NumberCase{"0xFFFFFFFF", 0xFFFFFFFF},
                    NumberCase{"4294967295", 4294967295u}, NumberCase{"007", 7}, NumberCase{"0", 0},
                    NumberCase{"0x0", 0}));

struct ErrorCase {
    const char* text;
    const char* error;
};

class RejectsNumberText : public testing::TestWithParam<ErrorCase> {};

TEST_P(RejectsNumberText, WithTheTrimmedValueAndTheReason) {
    const auto result = flashnode::parse_u32_hex_or_decimal(GetParam().text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().error);
}

// Digits are checked from the left, and the first failure picks the reason. Nothing left after the
// prefix and the trim is an empty string. A sign with no digits, a second sign, an inner space or
// an underscore is an invalid digit. Going past 4294967295 is too large. So 99999999999x overflows
// before its x is reached, while 9x9999999999 fails at the x. The error quotes the trimmed text,
// so " 0x " is shown as 0x.
INSTANTIATE_TEST_SUITE_P(
    HexAndDecimal, RejectsNumberText,
    testing::Values(
        ErrorCase{"0x", "invalid hex value 0x: cannot parse integer from empty string"},
        ErrorCase{" 0x ", "invalid hex value 0x: cannot parse integer from empty string"},
        ErrorCase{"", "invalid decimal value : cannot parse integer from empty string"},
        ErrorCase{"   ", "invalid decimal value : cannot parse integer from empty string"},
        ErrorCase{"-1", "invalid decimal value -1: invalid digit found in string"},
        ErrorCase{"+", "invalid decimal value +: invalid digit found in string"},
        ErrorCase{"0x-", "invalid hex value 0x-: invalid digit found in string"},
        ErrorCase{"++1", "invalid decimal value ++1: invalid digit found in string"},
        ErrorCase{"0x6 00", "invalid hex value 0x6 00: invalid digit found in string"},
        ErrorCase{"1_000", "invalid decimal value 1_000: invalid digit found in string"},
        ErrorCase{"0x1g", "invalid hex value 0x1g: invalid digit found in string"},
        ErrorCase{"12a", "invalid decimal value 12a: invalid digit found in string"},
        ErrorCase{"0x100000000",
                  "invalid hex value 0x100000000: number too large to fit in target type"},
        ErrorCase{"4294967296",
                  "invalid decimal value 4294967296: number too large to fit in target type"},
        // Whichever comes first from the left decides.
        ErrorCase{"99999999999x",
                  "invalid decimal value 99999999999x: number too large to fit in target type"},
        ErrorCase{"9x9999999999",
                  "invalid decimal value 9x9999999999: invalid digit found in string"},
        // An overlong form of U+00A0 is no white space, and neither is a broken sequence.
        ErrorCase{"\xC0\xA0"
                  "5",
                  "invalid decimal value \xC0\xA0"
                  "5: invalid digit found in string"},
        ErrorCase{"\xE3\x40\x40"
                  "5",
                  "invalid decimal value \xE3@@5: invalid digit found in string"}));

struct TrimCase {
    const char* name;
    std::string text;
    std::string trimmed;
};

class TrimsAnyBytes : public testing::TestWithParam<TrimCase> {};

// The command line hands over only valid UTF-8, but the trimming must not depend on that.
TEST_P(TrimsAnyBytes, TreatingInvalidSequencesAsText) {
    EXPECT_EQ(std::string(flashnode::trim_unicode_white_space(GetParam().text)),
              GetParam().trimmed);
}

// Only well-formed white-space sequences are trimmed. An overlong form, a lead byte without its
// continuations, a truncated tail or a lone byte counts as text and stops the trim on that side,
// though spaces outside it are still removed. In the broken-sequence case the space and U+0085 (C2
// 85) go and E2 80 stays. Literals are split before a 5 because a \x escape would otherwise take
// the 5 as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, TrimsAnyBytes,
    testing::Values(TrimCase{"ValidSpacesAround", "\u00A0 5\t\u202F", "5"},
                    TrimCase{"OverlongTwoByteNoBreakSpace",
                             "\xC0\xA0"
                             "5",
                             "\xC0\xA0"
                             "5"},
                    TrimCase{"OverlongThreeByteSpace", "5\xE0\x80\xA0", "5\xE0\x80\xA0"},
                    TrimCase{"LeadWithoutContinuationBytes",
                             "\xE3\x40\x40"
                             "5",
                             "\xE3\x40\x40"
                             "5"},
                    TrimCase{"TruncatedSequenceAtTheEnd", "5 \xE3\x80", "5 \xE3\x80"},
                    TrimCase{"LoneBytesKeptSpacesTrimmed", " \x80 5 \xFF ", "\x80 5 \xFF"},
                    // A broken sequence followed by a real U+0085 and a space: trimming from the
                    // back must stop at the broken sequence, not step behind the start of the text.
                    TrimCase{"BrokenSequenceBeforeTrailingSpace", "\xE2\x80\xC2\x85 ", "\xE2\x80"},
                    TrimCase{"OnlyInvalidBytes", "\xFF\xFE", "\xFF\xFE"},
                    TrimCase{"OnlySpaces", " \u3000 ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
