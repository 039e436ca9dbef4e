/*
 * Opens a PCAN-Basic channel and wraps it in a SummitAdapter, turning any open failure into a
 * not-found error. When the loader's message names a missing driver library, that error's text
 * becomes an install hint with the original text kept on its last line.
 */
#include "summit/summit_open.hpp"

#include <utility>

#include <fmt/format.h>

#include "summit/lower_case.hpp"

namespace wren::adapter {

namespace {

// Words of the loader's texts for a driver library that is missing or cannot be loaded.
constexpr std::string_view kDriverMissingNeedles[] = {
    "libpcbusb", "pcanbasic", "dlopen", "cannot open shared", "the specified module",
};

constexpr std::string_view kMacDriverPage = "https://www.mac-can.com";
constexpr std::string_view kWindowsDriverPage = "https://www.peak-system.com/PCAN-Basic.239.0.html";

// Matches the needles as substrings of the lower-cased text, so "Cannot open shared object file"
// matches "cannot open shared" whatever its case.
bool tells_of_missing_driver(std::string_view text) {
    const std::string lower = summit::lower_case(text);
    for (const std::string_view needle : kDriverMissingNeedles) {
        if (lower.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

std::string summit_open_failure_text(const summit::ChannelError& error) {
    std::string text = summit::format_channel_error(error);
    if (!tells_of_missing_driver(text))
        return text;
    return fmt::format(
        "Summit driver library not found. Please install the PCANBasic driver:\n"
        "\u2022 macOS: {}\n"
        "\u2022 Windows: {}\n"
        "({})",
        kMacDriverPage, kWindowsDriverPage, text);
}

std::expected<std::unique_ptr<CanAdapter>, AdapterError> open_summit_adapter(
    std::string_view port_text, std::uint32_t bit_rate, const std::string& library,
    common::Clock& clock, SummitAdapter::PresenceProbe device_attached) {
    auto channel = summit::PcanChannel::open(library, port_text, bit_rate);
    if (!channel)
        return std::unexpected(AdapterError::not_found(summit_open_failure_text(channel.error())));
    // The channel is moved into the adapter, which takes over releasing it.
    return std::make_unique<SummitAdapter>(std::move(*channel), clock, std::move(device_attached));
}

}  // namespace wren::adapter
