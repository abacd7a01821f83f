// Arbitrary bytes through the telemetry reader: decode, the frame check and the
// strict supervisor summary must refuse cleanly and never crash.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "protocol/helper_telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vl::Bytes bytes(data, data + size);
    try {
        const auto frame = vl::TelemetryCodec::decode<vl::MeterFrame>(bytes);
        const auto declared = frame.declaredChannelCount();
        (void)frame.valid(declared);
        (void)frame.valid(std::nullopt);
        (void)frame.valid(2);
        if (frame.valid(declared)) {
            // What the reader accepts the writer can write again within the limit.
            (void)vl::TelemetryCodec::encode(frame);
        }
    } catch (const std::exception&) {
    }
    (void)vl::MeterFrame::supervisorSummary(bytes);
    return 0;
}
