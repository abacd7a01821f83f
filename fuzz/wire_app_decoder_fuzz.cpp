// Whatever the app-side frame decoder accepts, the helper's strict decoder accepts too,
// as the same envelope; and an accepted envelope framed again is accepted again.
// Input: the JSON payload of one frame.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/strict_decoders.h"

using namespace vl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > HelperFrameDecoder::maximumPayload) return 0;
    Bytes frame(size + 4);
    frame[0] = std::uint8_t(size >> 24), frame[1] = std::uint8_t(size >> 16);
    frame[2] = std::uint8_t(size >> 8), frame[3] = std::uint8_t(size);
    std::copy(data, data + size, frame.begin() + 4);

    std::vector<HelperEnvelope> app;
    try {
        app = HelperFrameDecoder().feed(frame);
    } catch (const HelperFrameException& e) {
        if (e.error != HelperFrameError::malformed) std::abort();  // a valid header cannot be oversized
        return 0;
    }
    if (app.size() != 1 || !app[0].isValid()) std::abort();

    std::vector<HelperEnvelope> strict = StrictHelperFrameDecoder().feed(frame);  // must not throw
    if (strict.size() != 1 || strict[0] != app[0]) std::abort();

    std::vector<HelperEnvelope> again = HelperFrameDecoder().feed(HelperFrameDecoder::encode(app[0]));
    if (again.size() != 1 || again[0] != app[0]) std::abort();
    return 0;
}
