#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wren::adapter::usb {

// The failure of one control, bulk or interrupt transfer.
struct UsbTransferError {
    enum class Kind : std::uint8_t {
        Cancelled,  // cancelled; also the outcome of a transfer whose time-out expired
        Stall,      // the endpoint is halted
        Disconnected,
        Fault,
        InvalidArgument,  // the library refused the transfer
        Unknown,          // another operating-system error, with its code
    };

    Kind kind = Kind::Fault;
    int code = 0;  // Unknown only

    static UsbTransferError cancelled() { return {Kind::Cancelled, 0}; }
    static UsbTransferError stall() { return {Kind::Stall, 0}; }
    static UsbTransferError disconnected() { return {Kind::Disconnected, 0}; }
    static UsbTransferError fault() { return {Kind::Fault, 0}; }
    static UsbTransferError invalid_argument() { return {Kind::InvalidArgument, 0}; }
    static UsbTransferError unknown(int code) { return {Kind::Unknown, code}; }

    bool operator==(const UsbTransferError&) const = default;
};

// The kind's name ("Cancelled", "Stall", ...); Unknown with its code: "Unknown(5)".
std::string format_usb_transfer_error(const UsbTransferError& error);

// The failure of any other operation of the USB layer (listing, opening, claiming, endpoint
// lookup, clearing a halt): a description and, where the USB library gave one, its own error
// code (the libusb host: the library's text and error name, e.g. "Access denied (insufficient
// permissions) (LIBUSB_ERROR_ACCESS)", with code -3).
struct UsbError {
    std::string description;
    int os_code = 0;

    bool operator==(const UsbError&) const = default;
};

// The description, followed by " (error N)" when the code is not zero.
std::string format_usb_error(const UsbError& error);

// Texts of a failed endpoint lookup.
inline constexpr const char* kNoSuchEndpoint =
    "specified endpoint does not exist on this interface";
inline constexpr const char* kWrongEndpointDirection = "incorrect endpoint direction";
inline constexpr const char* kWrongEndpointType = "incorrect endpoint type";
inline constexpr const char* kClearHaltFailed = "failed to clear halt";

// One attached device as the listing reports it. `handle` is what the host needs to open it
// again; it means nothing to anybody else.
struct UsbDeviceInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;
    std::shared_ptr<const void> handle;
};

// Whose serial text a listing reads. Reading it opens the device and asks it for a string
// descriptor, which a busy or foreign device may take its time to answer; a search therefore
// asks only for the serials of the devices it can match. Entries whose serial is not read have
// none.
struct SerialQuery {
    enum class Scope : std::uint8_t { None, Vendor, Device, All };

    Scope scope = Scope::None;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;

    static constexpr SerialQuery none() { return {}; }
    static constexpr SerialQuery all() { return {Scope::All, 0, 0}; }
    // Every product of one vendor.
    static constexpr SerialQuery vendor(std::uint16_t vendor_id) {
        return {Scope::Vendor, vendor_id, 0};
    }
    static constexpr SerialQuery device(std::uint16_t vendor_id, std::uint16_t product_id) {
        return {Scope::Device, vendor_id, product_id};
    }

    constexpr bool wants(std::uint16_t vendor, std::uint16_t product) const {
        switch (scope) {
            case Scope::None:
                return false;
            case Scope::Vendor:
                return vendor == vendor_id;
            case Scope::Device:
                return vendor == vendor_id && product == product_id;
            case Scope::All:
                return true;
        }
        return false;
    }
};

enum class EndpointType : std::uint8_t { Bulk, Interrupt };

// Request types of vendor requests to the device.
inline constexpr std::uint8_t kVendorIn = 0xC0;
inline constexpr std::uint8_t kVendorOut = 0x40;

// One bulk or interrupt endpoint of a claimed interface. One transfer at a time; a transfer
// whose time-out expires is cancelled, waited for, and reported as Cancelled. The endpoint keeps
// its interface and device open for as long as it lives.
class UsbEndpoint {
  public:
    virtual ~UsbEndpoint() = default;

    virtual std::uint8_t address() const = 0;
    virtual std::uint16_t max_packet_size() const = 0;
    // IN: up to `max_length` bytes, possibly none. A host may refuse a length that is not a
    // whole multiple of the endpoint's packet size with InvalidArgument before the device sees
    // it (the scripted host does by default, as some platform libraries do). The libusb host
    // takes any length: it submits a buffer of whole packets (the length rounded up to the
    // packet size), so that a packet longer than what is asked for does not overflow, returns at
    // most `max_length` bytes, and keeps the rest for the next read of this endpoint, which
    // returns kept bytes first without a transfer. No byte is lost or reordered.
    virtual std::expected<std::vector<std::uint8_t>, UsbTransferError> read(
        std::size_t max_length, std::chrono::milliseconds timeout) = 0;
    // OUT: the number of bytes the device took.
    virtual std::expected<std::size_t, UsbTransferError> write(
        std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) = 0;
    virtual std::expected<void, UsbError> clear_halt() = 0;
};

// A claimed interface of an opened device; released when the last holder lets go (endpoints
// opened on it hold it too). Control transfers may run while another thread transfers on one
// of its endpoints.
class UsbInterface {
  public:
    virtual ~UsbInterface() = default;

    virtual std::uint8_t number() const = 0;
    virtual std::expected<std::vector<std::uint8_t>, UsbTransferError> control_in(
        std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::uint16_t length, std::chrono::milliseconds timeout) = 0;
    virtual std::expected<void, UsbTransferError> control_out(
        std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) = 0;
    // The endpoint of this interface at `address` (bit 7 set: IN), checked against the
    // interface's descriptors: missing, wrong direction or wrong type fail with the texts above.
    virtual std::expected<std::unique_ptr<UsbEndpoint>, UsbError> open_endpoint(
        std::uint8_t address, EndpointType type) = 0;
};

// An opened device; closed when it and every interface claimed on it are gone.
class UsbDevice {
  public:
    virtual ~UsbDevice() = default;

    virtual std::expected<std::shared_ptr<UsbInterface>, UsbError> claim_interface(
        std::uint8_t number) = 0;
    virtual std::expected<void, UsbError> select_configuration(std::uint8_t configuration) = 0;
};

// The USB host library as the back-ends and the presence probe use it.
class UsbHost {
  public:
    virtual ~UsbHost() = default;

    // The attached devices in the library's order, with the serial texts that `serials` asks
    // for.
    virtual std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices(
        const SerialQuery& serials) = 0;
    virtual std::expected<std::unique_ptr<UsbDevice>, UsbError> open(
        const UsbDeviceInfo& device) = 0;
};

// The host over the system's USB library, set up on first use; it lives for the process.
UsbHost& system_usb_host();

}  // namespace wren::adapter::usb
