/*
 * Turns the download's numeric results into readable text: bootloader flash status codes, download
 * errors and state values become names. It also decides whether a device type counts as a
 * bootloader. Name lookups use bounded tables, and any value past the end of a table falls back to
 * a fixed text instead of indexing out of range.
 */
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "flashnode/core/download.hpp"

namespace flashnode::core {

namespace {

constexpr std::string_view kUnknownFlashError = "unknown flash error";

// Names of the flash status by bits 1 to 15; the unnamed slots between NVDATA and UNSPECIFIED
// are unknown errors.
constexpr std::array<std::string_view, 64> make_flash_status_names() {
    // Every slot starts as unknown, so only the listed indices get their own names; indices 9 to
    // 62 stay unknown.
    std::array<std::string_view, 64> names{};
    for (auto& name : names)
        name = kUnknownFlashError;
    names[0] = "OK";
    names[1] = "NOVALPROG (no valid program \u2014 application CRC check failed)";
    names[2] = "FORMAT (invalid block format)";
    names[3] = "CRC (block CRC error)";
    names[4] = "NOTCLEARED (flash not cleared before write)";
    names[5] = "WRITE (flash write error)";
    names[6] = "ADDRESS (invalid flash address)";
    names[7] = "SECURED (flash is read/write protected)";
    names[8] = "NVDATA (non-volatile data error)";
    names[63] = "UNSPECIFIED";
    return names;
}

constexpr std::array<std::string_view, 64> kFlashStatusNames = make_flash_status_names();

constexpr std::array<std::string_view, 18> kStateNames = {
    "StartBootloader",
    "CheckVendorId",
    "CheckProductCode",
    "ClearFlash",
    "WaitClear",
    "Download",
    "FirstStartApp",
    "DelayCheckApp",
    "CheckAppWorks",
    "RestartBootloader",
    "DelayCheckReenterBootloader",
    "CheckReenterBootloader",
    "SetSignature",
    "WaitSetSignature",
    "FinalStartApp",
    "DelayFinalCheckApp",
    "FinalCheckApp",
    "Done",
};

}  // namespace

std::string_view flash_status_name(std::uint32_t status) {
    // Bit 0 is dropped and the next 15 bits select the name. So status 0x10 gives index 8, NVDATA,
    // and 0x7E gives 63, UNSPECIFIED, while 0x80 gives 64, which is unknown.
    const std::uint32_t index = (status >> 1) & 0x7FFF;
    return index < kFlashStatusNames.size() ? kFlashStatusNames[index] : kUnknownFlashError;
}

std::string format_download_error(const DownloadError& error) {
    switch (error.kind) {
        case DownloadError::Kind::Sdo:
            return fmt::format("SDO error: {}", format_sdo_error(error.sdo));
        case DownloadError::Kind::File:
            return fmt::format("file error: {}", format_file_error(error.file));
        case DownloadError::Kind::Validation:
            return fmt::format("validation error: {}", error.text);
        case DownloadError::Kind::BootloaderTimeout:
            return fmt::format("bootloader timeout: {}", error.text);
        case DownloadError::Kind::AppStartFailed:
            return "application failed to start after flashing";
        case DownloadError::Kind::FlashStatus:
            return fmt::format("bootloader flash status 0x{}: {}",
                               common::upper_hex8(error.flash_status),
                               flash_status_name(error.flash_status));
    }
    // Reached only for a kind value outside the named enumerators; that value is printed as its
    // integer.
    return fmt::format("validation error: unknown download error {}", static_cast<int>(error.kind));
}

std::string_view state_name(DownloadState state) {
    // The state's underlying value is its position in kStateNames, so that list must keep the
    // enumerators' order; a value of 18 or more reads as Unknown.
    const auto index = static_cast<std::size_t>(state);
    return index < kStateNames.size() ? kStateNames[index] : std::string_view("Unknown");
}

bool is_bootloader(std::uint32_t device_type, DownloadAction action) {
    // The update device type counts as a bootloader only when the action is UpdateBootloader; with
    // any other action it counts as a running application.
    return device_type == kDeviceTypeBootloader || (action == DownloadAction::UpdateBootloader &&
                                                    device_type == kDeviceTypeBootloaderUpdate);
}

}  // namespace flashnode::core
