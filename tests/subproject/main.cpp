// Frames one control message and decodes it again through the protocol library, so
// the subproject build proves the library links with everything beneath it.
#include <cstdio>

#include "protocol/helper_frame.h"

int main() {
    vl::HelperIdentity id{vl::platform::Uuid::random(), "subproject-mic", 1, 1, 1, 1};
    vl::HelperEnvelope env{vl::HelperEnvelope::currentVersion, id, std::nullopt, 1,
                           vl::HelperOperation::hello, {}};
    vl::Bytes frame = vl::HelperFrameDecoder::encode(env);
    vl::HelperFrameDecoder decoder;
    auto back = decoder.feed(frame);
    if (back.size() != 1 || back[0].operation != vl::HelperOperation::hello) {
        std::puts("subproject: round trip failed");
        return 1;
    }
    std::puts("subproject: vl_protocol linked and round-tripped one frame");
    return 0;
}
