#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "flashnode/core/block_file.hpp"
#include "flashnode/core/sdo_client.hpp"
#include "flashnode/core/transfer_mode.hpp"

namespace flashnode::core {

enum class DownloadAction : std::uint8_t {
    Normal = 0,
    LoadBootloaderUpdateApp = 1,  // behaves as Normal inside the download core
    UpdateBootloader = 2,         // device type 0x20000000 also counts as the bootloader
};

// What one download is asked to do. Delays are counts of 100 µs.
struct DownloadOptions {
    std::uint32_t vendor_id = 0;     // 0 skips the check
    std::uint32_t product_code = 0;  // 0 skips the check
    std::uint32_t repeats = 0;  // carried, never read: the flash-status waits are bounded by time
    std::uint32_t repeats_crc = 0;  // carried, never read
    std::uint32_t delay = 0;        // poll delay
    std::uint32_t delay_check_app = 0;
    std::uint32_t delay_check_bl = 0;
    std::uint8_t program_number = 1;  // sub-index of 0x1F50, 0x1F51 and 0x1F57
    std::uint8_t total_steps = 0;     // carried, never read
    std::uint8_t current_step = 0;    // carried, never read
    DownloadAction action = DownloadAction::Normal;
    SdoTransferMode sdo_transfer_mode = SdoTransferMode::Segmented;
};

// A count of 100 µs units as a duration, exactly.
inline std::chrono::nanoseconds units_of_100us(std::uint32_t count) {
    return std::chrono::microseconds(static_cast<std::int64_t>(count) * 100);
}

// What the sequence reports while it runs; valid only during the callback.
struct DownloadEvent {
    struct State {
        std::string_view name;  // one of the names of DownloadState
    };
    struct CheckBootloader {
        bool in_bootloader;
    };
    struct Progress {
        std::uint64_t done;   // bytes of whole blocks written so far
        std::uint64_t total;  // file length at open
    };
    struct ApplicationWorking {
        std::uint32_t device_type;
    };
    struct BootloaderReentered {
        std::uint32_t device_type;
    };

    std::variant<State, CheckBootloader, Progress, ApplicationWorking, BootloaderReentered> value;
};

using DownloadEventCallback = std::function<void(const DownloadEvent&)>;

struct DownloadSummary {
    std::optional<std::string> app_version_old;
    std::optional<std::string> app_version_new;
    std::optional<std::uint32_t> bootloader_version;
    std::uint32_t blocks_written = 0;

    bool operator==(const DownloadSummary&) const = default;
};

// The failure of a download; each layer prefixes its own words.
struct DownloadError {
    enum class Kind : std::uint8_t {
        Sdo,
        File,
        Validation,
        BootloaderTimeout,
        AppStartFailed,
        FlashStatus
    };

    Kind kind = Kind::Sdo;
    SdoError sdo;                    // Sdo
    FileError file;                  // File
    std::string text;                // Validation, BootloaderTimeout
    std::uint32_t flash_status = 0;  // FlashStatus

    static DownloadError from_sdo(SdoError e) { return {Kind::Sdo, std::move(e), {}, {}, 0}; }
    static DownloadError from_file(FileError e) { return {Kind::File, {}, std::move(e), {}, 0}; }
    static DownloadError validation(std::string t) {
        return {Kind::Validation, {}, {}, std::move(t), 0};
    }
    static DownloadError bootloader_timeout(std::string t) {
        return {Kind::BootloaderTimeout, {}, {}, std::move(t), 0};
    }
    static DownloadError app_start_failed() { return {Kind::AppStartFailed, {}, {}, {}, 0}; }
    static DownloadError flash(std::uint32_t status) {
        return {Kind::FlashStatus, {}, {}, {}, status};
    }

    bool operator==(const DownloadError&) const = default;
};

// "SDO error: {}", "file error: {}", "validation error: {}", "bootloader timeout: {}",
// "application failed to start after flashing", "bootloader flash status 0x{:08X}: {}".
std::string format_download_error(const DownloadError& error);

// The name of a flash status, looked up by bits 1 to 15.
std::string_view flash_status_name(std::uint32_t status);

// The states of the sequence, in order; their names are the texts of the State events.
enum class DownloadState : std::uint8_t {
    StartBootloader,
    CheckVendorId,
    CheckProductCode,
    ClearFlash,
    WaitClear,
    Download,
    FirstStartApp,
    DelayCheckApp,
    CheckAppWorks,
    RestartBootloader,
    DelayCheckReenterBootloader,
    CheckReenterBootloader,
    SetSignature,
    WaitSetSignature,
    FinalStartApp,
    DelayFinalCheckApp,
    FinalCheckApp,
    Done,
};

std::string_view state_name(DownloadState state);

// Object indices and program-control commands of the program download.
inline constexpr std::uint16_t kObjDeviceType = 0x1000;
inline constexpr std::uint16_t kObjSoftwareVersion = 0x100A;
inline constexpr std::uint16_t kObjIdentity = 0x1018;
inline constexpr std::uint16_t kObjProgramData = 0x1F50;
inline constexpr std::uint16_t kObjProgramControl = 0x1F51;
inline constexpr std::uint16_t kObjFlashStatus = 0x1F57;

inline constexpr std::uint8_t kCmdStartBootloader = 0x80;
inline constexpr std::uint8_t kCmdStartApplication = 0x01;
inline constexpr std::uint8_t kCmdClearFlash = 0x03;
inline constexpr std::uint8_t kCmdSetSignature = 0x83;

inline constexpr std::uint32_t kDeviceTypeBootloader = 0x10000000;
inline constexpr std::uint32_t kDeviceTypeBootloaderUpdate = 0x20000000;

// True when the device type says the bootloader runs.
bool is_bootloader(std::uint32_t device_type, DownloadAction action);

// Downloads one block file into the node's bootloader and brings the new application up.
std::expected<DownloadSummary, DownloadError> run_download(SdoClient& client,
                                                           const DownloadOptions& options,
                                                           const std::filesystem::path& path,
                                                           const DownloadEventCallback& on_event);

// The four waits of the sequence; `delay` is the poll delay in 100 µs units.
std::expected<std::uint32_t, DownloadError> wait_bootloader_entered(SdoClient& client,
                                                                    std::uint32_t delay,
                                                                    DownloadAction action);
std::expected<std::uint32_t, DownloadError> wait_application_running(SdoClient& client,
                                                                     std::uint32_t delay,
                                                                     DownloadAction action);
std::expected<void, DownloadError> wait_flash_status(SdoClient& client, std::uint32_t delay,
                                                     std::uint8_t program_number);
SdoResult<void> write_program_control(SdoClient& client, std::uint8_t program_number,
                                      std::uint8_t command);

}  // namespace flashnode::core
