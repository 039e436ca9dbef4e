/*
 * Table-driven checks for the download core's pure record helpers: naming flash statuses and
 * download states, formatting layered download errors, deciding from a device type and action
 * whether the node is in its bootloader, and converting counts of 100 µs into nanoseconds. Each
 * table pairs a small row struct with a TestWithParam fixture and a single TEST_P that makes one
 * call and compares it with the row. No state is shared between rows, so a row can be added or
 * removed on its own. Only the error-text table names its rows, and its name generator turns those
 * names into test names.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "flashnode/core/download.hpp"

namespace {

using flashnode::core::CanError;
using flashnode::core::DownloadAction;
using flashnode::core::DownloadError;
using flashnode::core::DownloadState;
using flashnode::core::FileError;
using flashnode::core::SdoError;

constexpr const char* kNoValProg =
    "NOVALPROG (no valid program \u2014 application CRC check failed)";

// One row: a raw 32-bit status word and the exact text flash_status_name must return for it.
struct FlashNameCase {
    std::uint32_t status;
    const char* name;
};

class NamesFlashStatus : public testing::TestWithParam<FlashNameCase> {};

TEST_P(NamesFlashStatus, ByBitsOneToFifteen) {
    EXPECT_EQ(flashnode::core::flash_status_name(GetParam().status), GetParam().name);
}

// The name comes from an index built from bits 1 to 15 only. For example, 0x0E gives 7 (SECURED),
// 0x7E gives 63 (UNSPECIFIED), and 0x12 gives 9, which falls in the unnamed gap and so reads
// "unknown flash error". Bits 16 and up are dropped, so 0xFFFF0000 gives index 0 and reads "OK".
INSTANTIATE_TEST_SUITE_P(
    Table, NamesFlashStatus,
    testing::Values(FlashNameCase{0x00000000, "OK"}, FlashNameCase{0x00000002, kNoValProg},
                    FlashNameCase{0x00000003, kNoValProg},  // bit 0 takes no part
                    FlashNameCase{0x00000004, "FORMAT (invalid block format)"},
                    FlashNameCase{0x00000006, "CRC (block CRC error)"},
                    FlashNameCase{0x00000008, "NOTCLEARED (flash not cleared before write)"},
                    FlashNameCase{0x0000000A, "WRITE (flash write error)"},
                    FlashNameCase{0x0000000C, "ADDRESS (invalid flash address)"},
                    FlashNameCase{0x0000000E, "SECURED (flash is read/write protected)"},
                    FlashNameCase{0x00000010, "NVDATA (non-volatile data error)"},
                    FlashNameCase{0x00000012, "unknown flash error"},  // index 9
                    FlashNameCase{0x0000007C, "unknown flash error"},  // index 62
                    FlashNameCase{0x0000007E, "UNSPECIFIED"},          // index 63
                    FlashNameCase{0x0000007F, "UNSPECIFIED"},
                    FlashNameCase{0x00000080, "unknown flash error"},            // index 64
                    FlashNameCase{0x0000FFFE, "unknown flash error"},            // index 0x7FFF
                    FlashNameCase{0x00010004, "FORMAT (invalid block format)"},  // bit 16 ignored
                    FlashNameCase{0x10000000, "OK"}, FlashNameCase{0x20000000, "OK"},
                    FlashNameCase{0xFFFF0000, "OK"}));

TEST(NamesFlashStatus, NoValProgCarriesAnEmDash) {
    EXPECT_NE(flashnode::core::flash_status_name(2).find("\xE2\x80\x94"), std::string::npos);
}

// One row: a name used as the test name, the error value, and its full expected text.
struct ErrorTextCase {
    const char* name;
    DownloadError error;
    const char* text;
};

class FormatsDownloadError : public testing::TestWithParam<ErrorTextCase> {};

// The text nests one prefix per layer, outermost first. An SDO error wrapping a CAN I/O error
// reads "SDO error: CAN error: CAN I/O error: " followed by the detail string unchanged.
TEST_P(FormatsDownloadError, FromTheOuterLayerInwards) {
    EXPECT_EQ(flashnode::core::format_download_error(GetParam().error), GetParam().text);
}

// Abort codes print as 0x plus eight uppercase hex digits, keeping leading zeros (0x0000ABCD).
// Flash errors join the same hex form with flash_status_name. For 0xDEADBEEF, bits 1 to 15 of
// 0xBEEF give index 0x5F77, which has no name, hence "unknown flash error". app_start_failed
// carries no detail and no colon.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FormatsDownloadError,
    testing::Values(
        ErrorTextCase{"SdoTimeout", DownloadError::from_sdo(SdoError::timeout()),
                      "SDO error: SDO timeout (no response from node)"},
        ErrorTextCase{"SdoAbort", DownloadError::from_sdo(SdoError::abort(0x06020000)),
                      "SDO error: SDO abort 0x06020000"},
        ErrorTextCase{"SdoAbortLeadingZeros", DownloadError::from_sdo(SdoError::abort(0x0000ABCD)),
                      "SDO error: SDO abort 0x0000ABCD"},
        ErrorTextCase{"SdoCanDisconnected",
                      DownloadError::from_sdo(SdoError::can_error(CanError::disconnected())),
                      "SDO error: CAN error: CAN interface disconnected"},
        ErrorTextCase{"SdoCanInvalidFrame",
                      DownloadError::from_sdo(SdoError::can_error(
                          CanError::invalid_frame("invalid standard id 0x800"))),
                      "SDO error: CAN error: invalid CAN frame: invalid standard id 0x800"},
        ErrorTextCase{
            "SdoCanIo",
            DownloadError::from_sdo(SdoError::can_error(CanError::io("transmit queue full"))),
            "SDO error: CAN error: CAN I/O error: transmit queue full"},
        ErrorTextCase{"SdoProtocol", DownloadError::from_sdo(SdoError::protocol("short frame")),
                      "SDO error: protocol error: short frame"},
        ErrorTextCase{
            "FileIo",
            DownloadError::from_file(FileError::io("No such file or directory (os error 2)")),
            "file error: I/O error: No such file or directory (os error 2)"},
        ErrorTextCase{"FileTruncated",
                      DownloadError::from_file(FileError::invalid_format(
                          "truncated block 7: expected 512 data bytes + 4 CRC bytes, got: failed "
                          "to fill whole buffer")),
                      "file error: invalid block format: truncated block 7: expected 512 data "
                      "bytes + 4 CRC bytes, got: failed to fill whole buffer"},
        ErrorTextCase{
            "VendorMismatch",
            DownloadError::validation("vendor ID mismatch: expected 0x000001F4, got 0x00000000"),
            "validation error: vendor ID mismatch: expected 0x000001F4, got 0x00000000"},
        ErrorTextCase{"BootloaderTimeout",
                      DownloadError::bootloader_timeout("flash operation timed out after 120 s"),
                      "bootloader timeout: flash operation timed out after 120 s"},
        ErrorTextCase{"AppStartFailed", DownloadError::app_start_failed(),
                      "application failed to start after flashing"},
        ErrorTextCase{"FlashFormat", DownloadError::flash(0x00000004),
                      "bootloader flash status 0x00000004: FORMAT (invalid block format)"},
        ErrorTextCase{"FlashNoValProg", DownloadError::flash(0x00000002),
                      "bootloader flash status 0x00000002: NOVALPROG (no valid program \u2014 "
                      "application CRC check failed)"},
        ErrorTextCase{"FlashUnspecified", DownloadError::flash(0x0000007E),
                      "bootloader flash status 0x0000007E: UNSPECIFIED"},
        ErrorTextCase{"FlashUnknownHighBits", DownloadError::flash(0xDEADBEEF),
                      "bootloader flash status 0xDEADBEEF: unknown flash error"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row: a state enumerator and the name state_name must give for it.
struct StateNameCase {
    DownloadState state;
    const char* name;
};

class NamesStates : public testing::TestWithParam<StateNameCase> {};

// The name must equal the enumerator's spelling. These are the same texts the sequence tests
// expect in State events.
TEST_P(NamesStates, WithTheEventText) {
    EXPECT_EQ(flashnode::core::state_name(GetParam().state), GetParam().name);
}

// One row per enumerator, listed in the order a full download reports them, ending with Done.
INSTANTIATE_TEST_SUITE_P(
    AllEighteen, NamesStates,
    testing::Values(StateNameCase{DownloadState::StartBootloader, "StartBootloader"},
                    StateNameCase{DownloadState::CheckVendorId, "CheckVendorId"},
                    StateNameCase{DownloadState::CheckProductCode, "CheckProductCode"},
                    StateNameCase{DownloadState::ClearFlash, "ClearFlash"},
                    StateNameCase{DownloadState::WaitClear, "WaitClear"},
                    StateNameCase{DownloadState::Download, "Download"},
                    StateNameCase{DownloadState::FirstStartApp, "FirstStartApp"},
                    StateNameCase{DownloadState::DelayCheckApp, "DelayCheckApp"},
                    StateNameCase{DownloadState::CheckAppWorks, "CheckAppWorks"},
                    StateNameCase{DownloadState::RestartBootloader, "RestartBootloader"},
                    StateNameCase{DownloadState::DelayCheckReenterBootloader,
                                  "DelayCheckReenterBootloader"},
                    StateNameCase{DownloadState::CheckReenterBootloader, "CheckReenterBootloader"},
                    StateNameCase{DownloadState::SetSignature, "SetSignature"},
                    StateNameCase{DownloadState::WaitSetSignature, "WaitSetSignature"},
                    StateNameCase{DownloadState::FinalStartApp, "FinalStartApp"},
                    StateNameCase{DownloadState::DelayFinalCheckApp, "DelayFinalCheckApp"},
                    StateNameCase{DownloadState::FinalCheckApp, "FinalCheckApp"},
                    StateNameCase{DownloadState::Done, "Done"}));

// One row: device type read from the node, requested action, and whether that pair counts as being
// in the bootloader.
struct BootloaderCase {
    std::uint32_t device_type;
    DownloadAction action;
    bool in_bootloader;
};

class TestsForBootloader : public testing::TestWithParam<BootloaderCase> {};

// The action matters only for 0x20000000. Under UpdateBootloader that type counts as bootloader;
// under the other actions it counts as application.
TEST_P(TestsForBootloader, ByDeviceTypeAndAction) {
    EXPECT_EQ(flashnode::core::is_bootloader(GetParam().device_type, GetParam().action),
              GetParam().in_bootloader);
}

// 0x10000000 counts for every action, and 0x20000000 only for UpdateBootloader. 0x30000000 has
// both of those bits set and 0x10000001 adds one more, yet both are rejected, so the check is on
// the whole value, not on bits.
INSTANTIATE_TEST_SUITE_P(
    Values, TestsForBootloader,
    testing::Values(BootloaderCase{0x10000000, DownloadAction::Normal, true},
                    BootloaderCase{0x10000000, DownloadAction::LoadBootloaderUpdateApp, true},
                    BootloaderCase{0x10000000, DownloadAction::UpdateBootloader, true},
                    BootloaderCase{0x20000000, DownloadAction::Normal, false},
                    BootloaderCase{0x20000000, DownloadAction::LoadBootloaderUpdateApp, false},
                    BootloaderCase{0x20000000, DownloadAction::UpdateBootloader, true},
                    BootloaderCase{0x00000191, DownloadAction::Normal, false},
                    BootloaderCase{0x00000191, DownloadAction::UpdateBootloader, false},
                    BootloaderCase{0x10000001, DownloadAction::Normal, false},
                    BootloaderCase{0x30000000, DownloadAction::UpdateBootloader, false}));

// One row: a count of 100 µs units and the exact nanosecond duration expected.
struct UnitsCase {
    std::uint32_t count;
    std::chrono::nanoseconds expected;
};

class ConvertsUnitsOf100us : public testing::TestWithParam<UnitsCase> {};

// Exact equality on nanoseconds, so any rounding or truncation in the conversion fails the row.
TEST_P(ConvertsUnitsOf100us, Exactly) {
    EXPECT_EQ(flashnode::core::units_of_100us(GetParam().count), GetParam().expected);
}

// One unit is 100'000 ns, so 500 units give 50 ms and 20000 give 2 s. The largest uint32 times
// 100'000 ns is about 4.29e14 ns, which needs 64-bit arithmetic because the product does not fit
// in 32 bits.
INSTANTIATE_TEST_SUITE_P(Counts, ConvertsUnitsOf100us,
                         testing::Values(UnitsCase{0, std::chrono::nanoseconds(0)},
                                         UnitsCase{1, std::chrono::nanoseconds(100'000)},
                                         UnitsCase{500, std::chrono::milliseconds(50)},
                                         UnitsCase{20000, std::chrono::seconds(2)},
                                         // 429496.7295 s: no rounding, no overflow.
                                         UnitsCase{4294967295u,
                                                   std::chrono::seconds(429496) +
                                                       std::chrono::nanoseconds(729'500'000)}));

}  // namespace
