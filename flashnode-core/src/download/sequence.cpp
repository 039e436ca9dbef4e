/*
 * Drives one complete flashing run of a node over SDO. It brings the node into its bootloader,
 * checks its identity, clears the flash and writes every block of the program file. It then starts
 * the application, re-enters the bootloader to set the signature, and starts the application a
 * final time. run_download calls these steps in that fixed order and stops at the first error,
 * returning it as a DownloadError. Every wait and pause goes through the client's clock, progress
 * and state changes go out through a Reporter, and the versions and block count come back as a
 * DownloadSummary.
 */
#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "flashnode/core/block_file.hpp"
#include "flashnode/core/download.hpp"

namespace flashnode::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kEnterLimit = 30s;  // bootloader and application checks
constexpr auto kFlashLimit = 120s;
constexpr auto kProgramControlPause = 50ms;
constexpr int kProgramControlAttempts = 3;
// "Command specifier not valid": a node still busy with its previous command may answer so;
// asking again a little later usually succeeds.
constexpr std::uint32_t kAbortCommandNotValid = 0x05040001;

// These flash status values mean the node is still working; wait_flash_status keeps polling on
// them and fails on any other nonzero value.
constexpr std::uint32_t kFlashBusy = 1;
constexpr std::uint32_t kFlashCrcBusy = 6;
constexpr std::uint32_t kFlashBusyAlternative = 0x10000000;

bool is_timeout(const SdoError& e) {
    return e.kind == SdoError::Kind::Timeout;
}

bool is_disconnected(const SdoError& e) {
    return e.kind == SdoError::Kind::Can && e.can.kind == CanError::Kind::Disconnected;
}

std::unexpected<DownloadError> sdo_failure(SdoError e) {
    return std::unexpected(DownloadError::from_sdo(std::move(e)));
}

void pause(SdoClient& client, std::uint32_t units) {
    client.clock->sleep_for(units_of_100us(units));
}

// Reports through the caller's callback; a run without one reports nothing.
class Reporter {
  public:
    // Holds a reference to the callback, so a Reporter must not outlive it; run_download keeps its
    // Reporter on the stack for the whole run.
    explicit Reporter(const DownloadEventCallback& on_event) : on_event_(on_event) {}

    void enter(DownloadState state) const { emit(DownloadEvent::State{state_name(state)}); }
    template <class Event>
    void emit(Event event) const {
        if (on_event_)
            on_event_(DownloadEvent{std::move(event)});
    }

  private:
    const DownloadEventCallback& on_event_;
};

template <class T>
std::optional<T> value_or_absent(SdoResult<T> result) {
    // The SDO error is dropped, so a value that cannot be read is recorded as absent instead of
    // failing the run.
    return result ? std::optional<T>(std::move(*result)) : std::nullopt;
}

// Polls the device type until `wanted` says yes; a silent or disconnected node is still
// restarting, so only other errors end the wait early.
template <class Wanted>
std::expected<std::uint32_t, DownloadError> poll_device_type(SdoClient& client, std::uint32_t delay,
                                                             Wanted wanted,
                                                             DownloadError on_limit) {
    // The limit counts from the first query. Because the check comes after each query, at least
    // one query is always made, and the last one may start just before the limit.
    const auto deadline = client.clock->now() + kEnterLimit;
    for (;;) {
        auto device_type = upload_sdo_u32(client, kObjDeviceType, 0);
        if (device_type) {
            if (wanted(*device_type))
                return *device_type;
        } else if (!is_timeout(device_type.error()) && !is_disconnected(device_type.error())) {
            // Any other error, such as an abort from the node, ends the wait at once instead of
            // running out the limit.
            return sdo_failure(std::move(device_type.error()));
        }
        if (client.clock->now() >= deadline)
            return std::unexpected(std::move(on_limit));
        // A node that keeps timing out is queried once per delay until 30 s have passed; then
        // on_limit is returned.
        pause(client, delay);
    }
}

// The clear and set-signature commands: a node busy with its flash may not answer in time.
std::expected<void, DownloadError> write_flash_command(SdoClient& client,
                                                       std::uint8_t program_number,
                                                       std::uint8_t command) {
    // A timeout counts as success here; callers follow up with wait_flash_status, which shows
    // whether the command was taken.
    auto written = download_sdo_u8(client, kObjProgramControl, program_number, command);
    if (!written && !is_timeout(written.error()))
        return sdo_failure(std::move(written.error()));
    return {};
}

// Writes every block of the file; the reader, and with it the file, lives only in here.
std::expected<void, DownloadError> download_blocks(SdoClient& client,
                                                   const DownloadOptions& options,
                                                   const std::filesystem::path& path,
                                                   const Reporter& report,
                                                   std::uint32_t& blocks_written) {
    auto reader = open_block_file_reader(path);
    if (!reader)
        return std::unexpected(DownloadError::from_file(std::move(reader.error())));
    // Progress counts whole blocks, header and CRC included, against the file's length at open.
    // With two blocks of 100 data bytes, each block is 12 + 100 + 4 = 116 bytes, so the events
    // report 116/232 and then 232/232. Stray bytes after the last block keep done below total.
    const std::uint64_t total = reader->total_length();
    std::uint64_t done = 0;
    for (;;) {
        auto block = read_next_block(*reader);
        if (!block)
            return std::unexpected(DownloadError::from_file(std::move(block.error())));
        // An empty optional means no full header remains, which is the normal end of the file.
        if (!*block)
            return {};
        const std::vector<std::uint8_t>& bytes = **block;
        if (auto written = download_sdo_bytes(client, kObjProgramData, options.program_number,
                                              bytes, options.sdo_transfer_mode);
            !written)
            return sdo_failure(std::move(written.error()));
        // Each block must be flashed before the next one is sent; a failed flash status wait is
        // returned unchanged.
        if (auto flashed = wait_flash_status(client, options.delay, options.program_number);
            !flashed)
            return flashed;
        done += bytes.size();
        // Counted through the caller's reference, so the summary holds the number of blocks the
        // node accepted.
        ++blocks_written;
        report.emit(DownloadEvent::Progress{done, total});
    }
}

}  // namespace

std::expected<std::uint32_t, DownloadError> wait_bootloader_entered(SdoClient& client,
                                                                    std::uint32_t delay,
                                                                    DownloadAction action) {
    // Done when the device type reports a bootloader for this action; a node still running its
    // application keeps the poll going until the limit.
    return poll_device_type(
        client, delay, [action](std::uint32_t v) { return is_bootloader(v, action); },
        DownloadError::bootloader_timeout(
            "node did not enter the bootloader within the timeout window"));
}

std::expected<std::uint32_t, DownloadError> wait_application_running(SdoClient& client,
                                                                     std::uint32_t delay,
                                                                     DownloadAction action) {
    // The opposite test: any device type that is not a bootloader for this action counts as a
    // running application, and running out of time yields app_start_failed.
    return poll_device_type(
        client, delay, [action](std::uint32_t v) { return !is_bootloader(v, action); },
        DownloadError::app_start_failed());
}

std::expected<void, DownloadError> wait_flash_status(SdoClient& client, std::uint32_t delay,
                                                     std::uint8_t program_number) {
    // This limit is 120 s, and the deadline is checked after the pause but before the query.
    const auto deadline = client.clock->now() + kFlashLimit;
    for (;;) {
        // The pause comes first: the node needs time before its first answer means anything.
        pause(client, delay);
        if (client.clock->now() >= deadline)
            return std::unexpected(
                DownloadError::bootloader_timeout("flash operation timed out after 120 s"));
        auto status = upload_sdo_u32(client, kObjFlashStatus, program_number);
        if (!status) {
            // A node busy with its flash may answer late, refuse or garble; only the bus failing
            // ends the wait.
            if (status.error().kind == SdoError::Kind::Can)
                return sdo_failure(std::move(status.error()));
            continue;
        }
        // Zero is success. For example, status 8 is neither zero nor busy, so it ends the wait as
        // a flash error that formats as index 4, NOTCLEARED.
        if (*status == 0)
            return {};
        if (*status != kFlashBusy && *status != kFlashCrcBusy && *status != kFlashBusyAlternative)
            return std::unexpected(DownloadError::flash(*status));
    }
}

SdoResult<void> write_program_control(SdoClient& client, std::uint8_t program_number,
                                      std::uint8_t command) {
    // At most three requests are sent. Each refusal with kAbortCommandNotValid is followed by a 50
    // ms pause, so three refusals cost three requests and three pauses before the third abort is
    // returned.
    for (int attempt = 1;; ++attempt) {
        auto written = download_sdo_u8(client, kObjProgramControl, program_number, command);
        // A node that restarts on the command may drop off the bus before it answers.
        if (written || is_timeout(written.error()) || is_disconnected(written.error()))
            return {};
        const SdoError& e = written.error();
        // Any other error, such as a different abort code, is returned at once without a retry.
        if (e.kind != SdoError::Kind::Abort || e.abort_code != kAbortCommandNotValid)
            return written;
        client.clock->sleep_for(kProgramControlPause);
        if (attempt >= kProgramControlAttempts)
            return written;
    }
}

std::expected<DownloadSummary, DownloadError> run_download(SdoClient& client,
                                                           const DownloadOptions& options,
                                                           const std::filesystem::path& path,
                                                           const DownloadEventCallback& on_event) {
    const Reporter report(on_event);
    const std::uint8_t program = options.program_number;
    DownloadSummary summary;

    // A program-data transfer left open by an earlier run would swallow our first requests.
    (void)send_sdo_request(client, SdoRequest{0x80, 0x50, 0x1F, program, 0x00, 0x00, 0x04, 0x05});

    // A failure to read the device type here ends the run at once, unlike the later polls, which
    // wait through timeouts.
    auto device_type = upload_sdo_u32(client, kObjDeviceType, 0);
    if (!device_type)
        return sdo_failure(std::move(device_type.error()));
    const bool in_bootloader = is_bootloader(*device_type, options.action);
    report.emit(DownloadEvent::CheckBootloader{in_bootloader});

    // A node already in its bootloader skips the start command, and its old application version
    // stays absent.
    if (!in_bootloader) {
        summary.app_version_old =
            value_or_absent(upload_sdo_string(client, kObjSoftwareVersion, 0));
        report.enter(DownloadState::StartBootloader);
        if (auto started = write_program_control(client, program, kCmdStartBootloader); !started)
            return sdo_failure(std::move(started.error()));
        // The pause gives the node time to restart before polling begins; the poll then allows 30
        // s.
        pause(client, options.delay_check_bl);
        if (auto entered = wait_bootloader_entered(client, options.delay, options.action); !entered)
            return std::unexpected(std::move(entered.error()));
    }

    // A bootloader that cannot report its version does not stop the run; the read is tried again
    // once the application is running.
    summary.bootloader_version = value_or_absent(upload_sdo_u32(client, kObjIdentity, 5));
    const bool bootloader_version_missing = !summary.bootloader_version;

    // A vendor ID or product code of zero in the options skips that check.
    if (options.vendor_id != 0) {
        report.enter(DownloadState::CheckVendorId);
        auto vendor = upload_sdo_u32(client, kObjIdentity, 1);
        if (!vendor)
            return sdo_failure(std::move(vendor.error()));
        if (*vendor != options.vendor_id)
            return std::unexpected(DownloadError::validation(
                fmt::format("vendor ID mismatch: expected 0x{:08X}, got 0x{:08X}",
                            options.vendor_id, *vendor)));
    }
    if (options.product_code != 0) {
        report.enter(DownloadState::CheckProductCode);
        auto product = upload_sdo_u32(client, kObjIdentity, 2);
        if (!product)
            return sdo_failure(std::move(product.error()));
        if (*product != options.product_code)
            return std::unexpected(DownloadError::validation(
                fmt::format("product code mismatch: expected 0x{:08X}, got 0x{:08X}",
                            options.product_code, *product)));
    }

    report.enter(DownloadState::ClearFlash);
    // The clear command's result is confirmed only by the flash status wait that follows.
    if (auto cleared = write_flash_command(client, program, kCmdClearFlash); !cleared)
        return std::unexpected(std::move(cleared.error()));
    report.enter(DownloadState::WaitClear);
    if (auto waited = wait_flash_status(client, options.delay, program); !waited)
        return std::unexpected(std::move(waited.error()));

    report.enter(DownloadState::Download);
    // The block count goes straight into the summary, which is returned only if every later step
    // succeeds.
    if (auto downloaded = download_blocks(client, options, path, report, summary.blocks_written);
        !downloaded)
        return std::unexpected(std::move(downloaded.error()));

    report.enter(DownloadState::FirstStartApp);
    // Timeouts and disconnects are accepted here, because the node may restart before it answers.
    if (auto started = write_program_control(client, program, kCmdStartApplication); !started)
        return sdo_failure(std::move(started.error()));
    report.enter(DownloadState::DelayCheckApp);
    pause(client, options.delay_check_app);
    report.enter(DownloadState::CheckAppWorks);
    auto app = wait_application_running(client, options.delay, options.action);
    if (!app)
        return std::unexpected(std::move(app.error()));
    report.emit(DownloadEvent::ApplicationWorking{*app});

    summary.app_version_new = value_or_absent(upload_sdo_string(client, kObjSoftwareVersion, 0));
    // Answered by the application now, which still tells the bootloader's version.
    if (bootloader_version_missing)
        summary.bootloader_version = value_or_absent(upload_sdo_u32(client, kObjIdentity, 5));

    // The signature is set only after the new application has been seen running once and the node
    // is back in its bootloader.
    report.enter(DownloadState::RestartBootloader);
    if (auto restarted = write_program_control(client, program, kCmdStartBootloader); !restarted)
        return sdo_failure(std::move(restarted.error()));
    report.enter(DownloadState::DelayCheckReenterBootloader);
    pause(client, options.delay_check_bl);
    report.enter(DownloadState::CheckReenterBootloader);
    auto reentered = wait_bootloader_entered(client, options.delay, options.action);
    if (!reentered)
        return std::unexpected(std::move(reentered.error()));
    report.emit(DownloadEvent::BootloaderReentered{*reentered});

    report.enter(DownloadState::SetSignature);
    if (auto signed_ = write_flash_command(client, program, kCmdSetSignature); !signed_)
        return std::unexpected(std::move(signed_.error()));
    report.enter(DownloadState::WaitSetSignature);
    if (auto waited = wait_flash_status(client, options.delay, program); !waited)
        return std::unexpected(std::move(waited.error()));

    report.enter(DownloadState::FinalStartApp);
    if (auto started = write_program_control(client, program, kCmdStartApplication); !started)
        return sdo_failure(std::move(started.error()));
    report.enter(DownloadState::DelayFinalCheckApp);
    pause(client, options.delay_check_app);
    report.enter(DownloadState::FinalCheckApp);
    // The run succeeds only if the application answers again after the signature has been set.
    auto final_app = wait_application_running(client, options.delay, options.action);
    if (!final_app)
        return std::unexpected(std::move(final_app.error()));
    report.emit(DownloadEvent::ApplicationWorking{*final_app});

    report.enter(DownloadState::Done);
    return summary;
}

}  // namespace flashnode::core
