#include "adapter_selection.hpp"

#include <gtest/gtest.h>

namespace {

using flashnode::select_adapter_config;
using wren::adapter::AdapterConfig;
using wren::adapter::AdapterKind;

struct SelectionCase {
    const char* name;
    AdapterConfig expected;
};

class SelectsAdapter : public testing::TestWithParam<SelectionCase> {};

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
                    SelectionCase{"Virtual", {AdapterKind::Virtual, "", std::nullopt}}));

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

TEST_P(RejectsAdapter, NamingItInLowerCase) {
    const auto config = select_adapter_config(GetParam().name, "1", std::nullopt);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(),
              std::string("unknown adapter ") + GetParam().shown +
                  ". Use 'summit', 'wren', 'wren-net', 'apex', 'socketcan' or 'virtual'.");
}

INSTANTIATE_TEST_SUITE_P(Unknown, RejectsAdapter,
                         testing::Values(UnknownCase{"FOO", "foo"},
                                         UnknownCase{" summit", " summit"}, UnknownCase{"", ""},
                                         UnknownCase{"ÄPEX", "äpex"},
                                         UnknownCase{"wren_net", "wren_net"}));

}  // namespace
