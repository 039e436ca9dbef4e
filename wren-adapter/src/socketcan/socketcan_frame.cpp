/*
 * Converts between the adapter's frame and the kernel's classic can_frame, checking the identifier
 * range and the length in each direction.
 */
#include "socketcan/socketcan_frame.hpp"

#if defined(__linux__)

#include <algorithm>

namespace wren::adapter {

std::optional<AdapterFrame> from_socketcan_frame(const can_frame& frame) {
    // The error and remote flags are bits of can_id. Either one set drops the frame, and so does a
    // length above 8.
    if ((frame.can_id & (CAN_ERR_FLAG | CAN_RTR_FLAG)) != 0 || frame.len > CAN_MAX_DLEN)
        return std::nullopt;
    AdapterFrame out;
    // The extended flag chooses the form, and the mask strips the flag bits: can_id 0x80000123
    // gives extended 0x123.
    out.id = (frame.can_id & CAN_EFF_FLAG) != 0
                 ? FrameId::extended(frame.can_id & CAN_EFF_MASK)
                 : FrameId::standard(static_cast<std::uint16_t>(frame.can_id & CAN_SFF_MASK));
    out.len = frame.len;
    std::copy_n(frame.data, frame.len, out.data.begin());
    return out;
}

std::optional<can_frame> to_socketcan_frame(const AdapterFrame& frame) {
    // For example, standard 0x800 is above 0x7FF and is refused, while extended 0x800 is accepted.
    const std::uint32_t limit = frame.id.is_extended() ? CAN_EFF_MASK : CAN_SFF_MASK;
    if (frame.id.value > limit || frame.len > CAN_MAX_DLEN)
        return std::nullopt;
    // Zero-initialising the frame leaves every byte past len at zero.
    can_frame out{};
    out.can_id = frame.id.value | (frame.id.is_extended() ? CAN_EFF_FLAG : 0u);
    out.len = frame.len;
    std::copy_n(frame.data.begin(), frame.len, out.data);
    return out;
}

}  // namespace wren::adapter

#endif
