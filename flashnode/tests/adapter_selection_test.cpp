/*
 * Tests select_adapter_config, which turns an adapter name, a channel and an optional serial into
 * an AdapterConfig. The name is lower-cased with full Unicode mappings that do not depend on the
 * process locale. In the cases shown, wren and apex keep the serial and drop the channel, while
 * summit, socketcan and wren-net keep the channel and drop the serial. Virtual keeps neither. An
 * unknown name is reported in its lower-cased form, together with the accepted names.
 */
#include "adapter_selection.hpp"

#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <string>

namespace {

using flashnode::select_adapter_config;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterKind;

struct SelectionCase {
    const char* name;
    AdapterConfig expected;
};

class SelectsAdapter : public testing::TestWithParam<SelectionCase> {};

// Every case gets the same "can7" and "SN42", so the expected config shows which of the two each
// kind keeps.
TEST_P(SelectsAdapter, ByItsLowerCasedName) {
    const std::optional<std::string> serial = "SN42";
    const auto config = select_adapter_config(GetParam().name, "can7", serial);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(*config, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, SelectsAdapter,
    testing::Values(SelectionCase{"summit", {AdapterKind::Summit, "can7", std::nullopt}},
                    SelectionCase{"SUMMIT", {AdapterKind::Summit, "can7", std::nullopt}},
                    SelectionCase{"wren", {AdapterKind::WrenUsb, "", "SN42"}},
                    SelectionCase{"socketcan", {AdapterKind::SocketCan, "can7", std::nullopt}},
                    SelectionCase{"Apex", {AdapterKind::Apex, "", "SN42"}},
                    SelectionCase{"wren-net", {AdapterKind::WrenNet, "can7", std::nullopt}},
                    SelectionCase{"wrennet", {AdapterKind::WrenNet, "can7", std::nullopt}},
                    SelectionCase{"Virtual", {AdapterKind::Virtual, "", std::nullopt}},
                    // The Kelvin sign's lower case is the letter k.
                    SelectionCase{"SOC\u212AETCAN",
                                  {AdapterKind::SocketCan, "can7", std::nullopt}}));

TEST(SelectsAdapter, WithoutSerialLeavesItAbsent) {
    const auto config = select_adapter_config("wren", "1", std::nullopt);
    ASSERT_TRUE(config.has_value());
    EXPECT_FALSE(config->serial.has_value());
}

struct UnknownCase {
    const char* name;
    const char* shown;
};

class RejectsAdapter : public testing::TestWithParam<UnknownCase> {};

// Names are not trimmed or normalised beyond lower-casing: " summit" and "wren_net" fail. The
// message shows the lower-cased text, not the input.
TEST_P(RejectsAdapter, NamingItInLowerCase) {
    const auto config = select_adapter_config(GetParam().name, "1", std::nullopt);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(),
              std::string("unknown adapter ") + GetParam().shown +
                  ". Use 'summit', 'wren', 'wren-net', 'apex', 'socketcan' or 'virtual'.");
}

INSTANTIATE_TEST_SUITE_P(
    Unknown, RejectsAdapter,
    testing::Values(UnknownCase{"FOO", "foo"}, UnknownCase{" summit", " summit"},
                    UnknownCase{"", ""}, UnknownCase{"wren_net", "wren_net"},
                    UnknownCase{"\u00C4PEX", "\u00E4pex"},
                    // Full mapping: capital I with dot above becomes i and a combining dot.
                    UnknownCase{"V\u0130RTUAL", "vi\u0307rtual"},
                    // Sigma at the end of a word is the final form, elsewhere the ordinary one.
                    UnknownCase{"FOO\u03A3", "foo\u03C2"},
                    UnknownCase{"\u03A3UMMIT", "\u03C3ummit"},
                    UnknownCase{"\u039F\u0394\u039F\u03A3 WREN", "\u03BF\u03B4\u03BF\u03C2 wren"},
                    UnknownCase{"WREN\u0130", "wreni\u0307"}));

// Lower-casing does not follow the language of the process: a Turkish default would turn I
// into dotless i and lose "virtual".
TEST(SelectsAdapter, WhateverLanguageTheProcessRunsIn) {
    // The default locale is saved and restored before the result is checked, so a failing
    // expectation does not leave the Turkish default set for later tests.
    const std::string before = uloc_getDefault();
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const auto config = select_adapter_config("VIRTUAL", "1", std::nullopt);
    uloc_setDefault(before.c_str(), &status);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->kind, AdapterKind::Virtual);
}

}  // namespace
