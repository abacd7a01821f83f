// Builds DSP pipelines from arbitrary block configurations, then processes
// arbitrary samples with live changes: nothing may crash, and every output
// sample must be finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "native/dsp.h"

namespace {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Past the end this gives 0 and pos_ stays at size_, so left never wraps and a short input
    // still yields a whole configuration.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::size_t left() const { return size_ - pos_; }
    float sample() {
        std::uint32_t bits = 0;
        // The first byte is the highest: 3F 80 00 00 gives 1.0 and 7F 80 00 00 infinity, so
        // samples need not be finite.
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // A value in a parameter's range most of the time, anything otherwise.
    double value(std::uint32_t kind, std::uint32_t id) {
        const std::uint8_t mode = byte();
        for (std::uint32_t row = 0;; ++row) {
            const VLDSPParameterRow* p = VLDSPParameterAt(kind, row);
            if (p == nullptr) break;
            // Mode bytes below 224, seven in eight, map the next byte linearly: in a range of -10
            // to 10, byte 51 gives -10 + 20 * 0.2 = -6. An id with no row gets a raw float
            // whatever the mode.
            if (p->parameterID == id && mode < 224) return p->minimum + (p->maximum - p->minimum) * (byte() / 255.0);
        }
        return static_cast<double>(sample());
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const std::uint32_t count = in.byte() % 18;
    const std::uint32_t channels = in.byte() % 10;
    std::vector<VLDSPBlockConfigV1> configs(count);
    std::vector<std::vector<VLDSPParameterValue>> params(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t kindByte = in.byte();
        const auto kind = static_cast<std::int32_t>(kindByte % 12);
        const std::uint32_t n = in.byte() % 5;
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t id = in.byte() % 15;
            params[i].push_back({id, in.value(static_cast<std::uint32_t>(kind), id)});
        }
        // The pointer is taken after this block's last push_back, since growth would move the
        // values. kindByte 0x85 gives kind 133 % 12 = 1 and a third field of 0.
        configs[i] = {1, kind, (kindByte & 0x80) ? 0 : 1, n, params[i].empty() ? nullptr : params[i].data()};
    }
    char message[64];
    VLDSPPipeline* p = VLDSPCreateChannelsV1(configs.data(), count, channels, message, sizeof message, 48000.0f);
    // Called before the null test so that refused configurations reach the estimator too; the
    // result counts only for a built pipeline.
    const std::int64_t estimate = VLDSPEstimatedBytesV1(configs.data(), count, channels, 48000.0f);
    if (p == nullptr) {
        if (message[0] == '\0') std::abort();
        return 0;
    }
    if (estimate <= 0 || VLDSPChannels(p) != channels || VLDSPBlockCount(p) != count) std::abort();

    const std::uint32_t frames = 1 + in.byte() * 4;
    std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
    // One area of frames * channels per block and one more: 2 blocks, 5 frames and 2 channels need
    // 30 floats.
    std::vector<float> taps(static_cast<std::size_t>(count + 1) * frames * channels);
    for (int round = 0; round < 4 && in.left() > 0; ++round) {
        for (float& s : samples) s = in.left() >= 4 ? in.sample() : 0.0f;
        const std::uint8_t op = in.byte();
        // The test avoids a modulo by zero; an empty pipeline is still called with slot 0.
        const std::uint32_t slot = count != 0 ? in.byte() % count : 0;
        switch (op % 8) {
        case 0: {
            const std::uint32_t kind = configs.empty() ? 0 : static_cast<std::uint32_t>(configs[slot].kind);
            const std::uint32_t id = in.byte() % 14;
            VLDSPQueueParameter(p, slot, kind, id, in.value(kind, id));
            break;
        }
        case 1:
            VLDSPBeginNoiseLearning(p, slot);
            break;
        case 2: {
            VLNoiseLearningStatus status;
            VLDSPNoiseProfileV1 profile;
            VLDSPReadNoiseLearning(p, slot, &status, &profile);
            // The order of these tests matters: nothing here sets status or profile beforehand, so
            // they are read only after a call that returned 0.
            if (VLDSPReadNoiseLearning(p, slot, &status, &profile) == 0 && status.state == 2 &&
                VLDSPNoiseProfileValid(&profile) != 1) {
                std::abort();
            }
            break;
        }
        case 3:
            VLDSPSetNoiseReferenceOffset(p, slot, static_cast<double>(in.sample()));
            break;
        case 4:
            VLDSPReset(p);
            break;
        default:
            break;
        }
        // Bit 7 does not affect op % 8, so each change can meet either path: 0x83 and 0x03 both
        // choose case 3. Both paths process in place.
        if (op & 0x80) {
            VLDSPProcessProbed(p, samples.data(), samples.data(), frames, taps.data(), frames);
        } else {
            VLDSPProcess(p, samples.data(), samples.data(), frames);
        }
        for (float s : samples) {
            if (!std::isfinite(s)) std::abort();
        }
    }
    VLDSPDestroy(p);
    return 0;
}
