// The USB layer over libusb-1.0.

#include <libusb.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "usb/libusb_results.hpp"
#include "usb/packet_reader.hpp"
#include "wren/adapter/usb_host.hpp"

namespace wren::adapter::usb {

namespace {

// Converts to libusb's unsigned millisecond time-out: zero or negative becomes 1 ms so no transfer
// waits forever, anything above 2147483647 ms is clamped to that value, and 250 ms passes
// unchanged.
unsigned timeout_ms(std::chrono::milliseconds timeout) {
    // libusb reads 0 as "no time-out"; the layer always bounds a transfer.
    if (timeout.count() <= 0)
        return 1;
    return timeout.count() > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<unsigned>(timeout.count());
}

// Ends the libusb context when LibusbHost's context_ is destroyed, which for the static host is at
// program exit.
struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
struct DeviceUnref {
    void operator()(libusb_device* d) const { libusb_unref_device(d); }
};

// An open device handle, shared by the device object, its claimed interfaces and their
// endpoints; closed when the last of them is gone.
struct OpenHandle {
    explicit OpenHandle(libusb_device_handle* h) : handle(h) {}
    ~OpenHandle() { libusb_close(handle); }
    OpenHandle(const OpenHandle&) = delete;
    OpenHandle& operator=(const OpenHandle&) = delete;

    libusb_device_handle* handle;
};

// Releases the interface in its destructor body, which runs before the member open is destroyed,
// so the interface is always released before its handle can close.
struct ClaimedInterface {
    ClaimedInterface(std::shared_ptr<OpenHandle> h, std::uint8_t n)
        : open(std::move(h)), number(n) {}
    ~ClaimedInterface() { libusb_release_interface(open->handle, number); }
    ClaimedInterface(const ClaimedInterface&) = delete;
    ClaimedInterface& operator=(const ClaimedInterface&) = delete;

    std::shared_ptr<OpenHandle> open;
    std::uint8_t number;
};

// A bulk or interrupt endpoint of a claimed interface; holding the claim keeps the interface
// claimed and the device handle open as long as the endpoint exists.
class LibusbEndpoint final : public UsbEndpoint {
  public:
    LibusbEndpoint(std::shared_ptr<ClaimedInterface> claim, std::uint8_t address, EndpointType type,
                   std::uint16_t max_packet)
        : claim_(std::move(claim)),
          address_(address),
          type_(type),
          max_packet_(max_packet),
          packets_(max_packet) {}

    std::uint8_t address() const override { return address_; }
    std::uint16_t max_packet_size() const override { return max_packet_; }

    std::expected<std::vector<std::uint8_t>, UsbTransferError> read(
        std::size_t max_length, std::chrono::milliseconds timeout) override {
        // Whole packets are submitted and the bytes beyond `max_length` kept for the next read:
        // a shorter buffer would end as an overflow when a long packet comes (a SuperSpeed
        // endpoint has 1024-byte packets, and the readers ask for 512 or 64 bytes).
        return packets_.read(max_length, timeout,
                             [this](std::size_t length, std::chrono::milliseconds t) {
                                 return read_transfer(length, t);
                             });
    }

    std::expected<std::size_t, UsbTransferError> write(std::span<const std::uint8_t> data,
                                                       std::chrono::milliseconds timeout) override {
        // libusb takes the length as int, so larger spans are refused before the cast.
        if (data.size() > 0x7FFFFFFF)
            return std::unexpected(UsbTransferError::invalid_argument());
        // Copied because libusb's transfer functions take a non-const buffer.
        std::vector<std::uint8_t> buffer(data.begin(), data.end());
        int transferred = 0;
        const int rc =
            transfer(buffer.data(), static_cast<int>(buffer.size()), &transferred, timeout);
        // On a time-out the bytes already sent are dropped along with the error, unlike in
        // read_transfer.
        if (rc != 0)
            return std::unexpected(transfer_error_from_libusb(rc));
        return static_cast<std::size_t>(transferred);
    }

    std::expected<void, UsbError> clear_halt() override {
        const int rc = libusb_clear_halt(claim_->open->handle, address_);
        if (rc != 0)
            return std::unexpected(clear_halt_error_from_libusb(rc));
        return {};
    }

  private:
    // Submits one transfer of exactly length bytes on behalf of PacketReader and returns the bytes
    // received, possibly fewer.
    std::expected<std::vector<std::uint8_t>, UsbTransferError> read_transfer(
        std::size_t length, std::chrono::milliseconds timeout) {
        if (length > 0x7FFFFFFF)
            return std::unexpected(UsbTransferError::invalid_argument());
        std::vector<std::uint8_t> buffer(length);
        int transferred = 0;
        const int rc =
            transfer(buffer.data(), static_cast<int>(buffer.size()), &transferred, timeout);
        // Bytes that came before a time-out are kept rather than lost.
        if (rc == 0 || (rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
            buffer.resize(static_cast<std::size_t>(transferred));
            return buffer;
        }
        return std::unexpected(transfer_error_from_libusb(rc));
    }

    // Interrupt endpoints use the interrupt call; every other type goes through the bulk call.
    int transfer(unsigned char* data, int length, int* transferred,
                 std::chrono::milliseconds timeout) {
        if (type_ == EndpointType::Interrupt)
            return libusb_interrupt_transfer(claim_->open->handle, address_, data, length,
                                             transferred, timeout_ms(timeout));
        return libusb_bulk_transfer(claim_->open->handle, address_, data, length, transferred,
                                    timeout_ms(timeout));
    }

    std::shared_ptr<ClaimedInterface> claim_;
    std::uint8_t address_;
    EndpointType type_;
    std::uint16_t max_packet_;
    // Built with the endpoint's maximum packet size; read hands it read_transfer as the way to
    // fetch more bytes.
    PacketReader packets_;
};

// A claimed interface; its control transfers and the endpoints it opens all go through the claim's
// shared handle.
class LibusbInterface final : public UsbInterface {
  public:
    explicit LibusbInterface(std::shared_ptr<ClaimedInterface> claim) : claim_(std::move(claim)) {}

    std::uint8_t number() const override { return claim_->number; }

    std::expected<std::vector<std::uint8_t>, UsbTransferError> control_in(
        std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
        std::uint16_t length, std::chrono::milliseconds timeout) override {
        std::vector<std::uint8_t> buffer(length);
        const int rc = libusb_control_transfer(claim_->open->handle, request_type, request, value,
                                               index, buffer.data(), length, timeout_ms(timeout));
        if (rc < 0)
            return std::unexpected(transfer_error_from_libusb(rc));
        // On success libusb returns the count of bytes received, so the buffer is cut to that
        // count.
        buffer.resize(static_cast<std::size_t>(rc));
        return buffer;
    }

    std::expected<void, UsbTransferError> control_out(std::uint8_t request_type,
                                                      std::uint8_t request, std::uint16_t value,
                                                      std::uint16_t index,
                                                      std::span<const std::uint8_t> data,
                                                      std::chrono::milliseconds timeout) override {
        // A control transfer's data length is a 16-bit field, so more than 65535 bytes are refused
        // before the cast.
        if (data.size() > 0xFFFF)
            return std::unexpected(UsbTransferError::invalid_argument());
        std::vector<std::uint8_t> buffer(data.begin(), data.end());
        const int rc = libusb_control_transfer(
            claim_->open->handle, request_type, request, value, index, buffer.data(),
            static_cast<std::uint16_t>(buffer.size()), timeout_ms(timeout));
        if (rc < 0)
            return std::unexpected(transfer_error_from_libusb(rc));
        return {};
    }

    // Checks the request against the active configuration: it finds the claimed interface by its
    // first alternate setting, then the endpoint by number and direction, and then checks its
    // transfer type.
    std::expected<std::unique_ptr<UsbEndpoint>, UsbError> open_endpoint(
        std::uint8_t address, EndpointType type) override {
        libusb_device* device = libusb_get_device(claim_->open->handle);
        libusb_config_descriptor* config = nullptr;
        const int rc = libusb_get_active_config_descriptor(device, &config);
        if (rc != 0)
            return std::unexpected(usb_error_from_libusb("read configuration descriptor", rc));
        // Frees the descriptor on every return path below.
        std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> owned(
            config, libusb_free_config_descriptor);

        const libusb_interface_descriptor* alt = nullptr;
        for (int i = 0; i < config->bNumInterfaces && alt == nullptr; ++i) {
            const libusb_interface& itf = config->interface[i];
            // Only alternate setting 0 is examined, so endpoints that exist only in other settings
            // are not found.
            if (itf.num_altsetting > 0 && itf.altsetting[0].bInterfaceNumber == claim_->number)
                alt = &itf.altsetting[0];
        }
        if (alt == nullptr)
            return std::unexpected(UsbError{kNoSuchEndpoint, 0});

        const libusb_endpoint_descriptor* same_number = nullptr;
        for (int e = 0; e < alt->bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt->endpoint[e];
            // The low four bits are the endpoint number and bit 7 the direction, so 0x81 and 0x01
            // share number 1.
            if ((ep.bEndpointAddress & 0x0F) != (address & 0x0F))
                continue;
            if (ep.bEndpointAddress == address) {
                // The low two bits of bmAttributes give the transfer type.
                const int kind = ep.bmAttributes & 0x03;
                const int wanted = type == EndpointType::Bulk ? LIBUSB_TRANSFER_TYPE_BULK
                                                              : LIBUSB_TRANSFER_TYPE_INTERRUPT;
                if (kind != wanted)
                    return std::unexpected(UsbError{kWrongEndpointType, 0});
                // wMaxPacketSize keeps the packet size in its low 11 bits; the bits above count
                // extra transactions per microframe, so 0x1400 gives 1024.
                return std::make_unique<LibusbEndpoint>(claim_, address, type,
                                                        ep.wMaxPacketSize & 0x07FF);
            }
            // Remembers an endpoint with the same number but the other direction: asking for 0x81
            // where only 0x01 exists returns kWrongEndpointDirection rather than kNoSuchEndpoint,
            // while a later exact match still wins.
            same_number = &ep;
        }
        if (same_number != nullptr)
            return std::unexpected(UsbError{kWrongEndpointDirection, 0});
        return std::unexpected(UsbError{kNoSuchEndpoint, 0});
    }

  private:
    std::shared_ptr<ClaimedInterface> claim_;
};

// An open device; each claimed interface shares its handle, so the handle stays open until the
// device and all its claims and endpoints are gone.
class LibusbDevice final : public UsbDevice {
  public:
    explicit LibusbDevice(std::shared_ptr<OpenHandle> open) : open_(std::move(open)) {}

    std::expected<std::shared_ptr<UsbInterface>, UsbError> claim_interface(
        std::uint8_t number) override {
        // Where the system has bound a driver of its own, it is detached for the claim and
        // given back at release.
        libusb_set_auto_detach_kernel_driver(open_->handle, 1);
        const int rc = libusb_claim_interface(open_->handle, number);
        if (rc != 0)
            return std::unexpected(usb_error_from_libusb("", rc));
        // The interface object keeps the handle through the claim, so it may outlive this device
        // object.
        return std::make_shared<LibusbInterface>(std::make_shared<ClaimedInterface>(open_, number));
    }

    std::expected<void, UsbError> select_configuration(std::uint8_t configuration) override {
        const int rc = libusb_set_configuration(open_->handle, configuration);
        if (rc != 0)
            return std::unexpected(usb_error_from_libusb("", rc));
        return {};
    }

  private:
    std::shared_ptr<OpenHandle> open_;
};

// Reads a device's serial text by opening the device briefly; index 0 means the device offers no
// serial string, and any open or read failure also yields nullopt.
std::optional<std::string> read_serial(libusb_device* device, std::uint8_t string_index) {
    if (string_index == 0)
        return std::nullopt;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0)
        return std::nullopt;
    std::array<unsigned char, 256> text{};
    // The ASCII call converts the descriptor's text and returns its length, which the 256-byte
    // buffer bounds.
    const int n = libusb_get_string_descriptor_ascii(handle, string_index, text.data(),
                                                     static_cast<int>(text.size()));
    // Closed before the result is checked, so the handle is released on both paths.
    libusb_close(handle);
    if (n < 0)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

class LibusbHost final : public UsbHost {
  public:
    // Lists every device whose descriptor can be read, with its vendor and product ids, its serial
    // when asked for, and a reference that open later uses.
    std::expected<std::vector<UsbDeviceInfo>, UsbError> list_devices(
        const SerialQuery& serials) override {
        auto context = this->context();
        if (!context)
            return std::unexpected(context.error());
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(*context, &list);
        if (count < 0)
            return std::unexpected(usb_error_from_libusb("", static_cast<int>(count)));

        std::vector<UsbDeviceInfo> devices;
        devices.reserve(static_cast<std::size_t>(count));
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device* device = list[i];
            libusb_device_descriptor descriptor{};
            // A device whose descriptor cannot be read is left out of the list.
            if (libusb_get_device_descriptor(device, &descriptor) != 0)
                continue;
            UsbDeviceInfo info;
            info.vendor_id = descriptor.idVendor;
            info.product_id = descriptor.idProduct;
            // Only a device that a search can match is opened for its serial.
            if (serials.wants(info.vendor_id, info.product_id))
                info.serial = read_serial(device, descriptor.iSerialNumber);
            // Takes its own reference before the list is freed with unref set below, so the device
            // stays valid in the info; the deleter drops that reference.
            info.handle = std::shared_ptr<const void>(libusb_ref_device(device), [](const void* d) {
                libusb_unref_device(static_cast<libusb_device*>(const_cast<void*>(d)));
            });
            devices.push_back(std::move(info));
        }
        libusb_free_device_list(list, 1);
        return devices;
    }

    std::expected<std::unique_ptr<UsbDevice>, UsbError> open(const UsbDeviceInfo& info) override {
        if (!info.handle)
            return std::unexpected(UsbError{"device not listed by this host", 0});
        // info.handle must come from list_devices of this host, since it is read back as a
        // libusb_device.
        auto* device = static_cast<libusb_device*>(const_cast<void*>(info.handle.get()));
        libusb_device_handle* handle = nullptr;
        const int rc = libusb_open(device, &handle);
        if (rc != 0)
            return std::unexpected(usb_error_from_libusb("", rc));
        return std::make_unique<LibusbDevice>(std::make_shared<OpenHandle>(handle));
    }

  private:
    // Creates the libusb context on first use, under the mutex so that concurrent calls create
    // only one; a failed init leaves context_ empty, so the next call tries again.
    std::expected<libusb_context*, UsbError> context() {
        std::lock_guard lock(mutex_);
        if (!context_) {
            libusb_context* raw = nullptr;
            const int rc = libusb_init(&raw);
            if (rc != 0)
                return std::unexpected(usb_error_from_libusb("libusb_init", rc));
            context_.reset(raw);
        }
        return context_.get();
    }

    std::mutex mutex_;
    std::unique_ptr<libusb_context, ContextDeleter> context_;
};

}  // namespace

// One host serves the whole process, built on the first call; the language makes that construction
// happen once even with concurrent callers.
UsbHost& system_usb_host() {
    static LibusbHost host;
    return host;
}

}  // namespace wren::adapter::usb
