// Arbitrary bytes through every evidence classifier: as a snapshot, as a fault
// body inside an otherwise genuine fault envelope of each family, as a final
// body following each family's genuine fault, and as start, progress and
// enrollment bodies. Classifiers never throw; they refuse.
#include <cstddef>
#include <cstdint>

#include "protocol/helper_evidence_classifiers.h"
#include "tests/support/evidence_fixture.h"

using namespace vltest::evidence;

namespace {

struct Fixtures {
    Family pre = preCapture();
    Family same = sameSource();
    Family startup = startupTimeout();
    Family watchdog = deliveredWatchdog();
    Family underrun = readerUnderrun();
};

const Fixtures& fixtures() {
    static const Fixtures f;
    return f;
}

HelperEnvelope withBody(HelperEnvelope e, const Bytes& body) {
    e.body = body;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, data + size);
    const Fixtures& f = fixtures();

    (void)HelperSameSourceRevalidationEvidence::strictJSON(bytes);
    (void)HelperSameSourceRevalidationEvidence::snapshot(bytes);
    (void)HelperStartupTimeoutEvidence::snapshot(bytes);
    (void)HelperDeliveredWatchdogEvidence::snapshot(bytes);
    (void)HelperSourceLossReaderUnderrunEvidence::snapshot(bytes);

    // The envelope and final checks are dearer: each input goes to one of them,
    // chosen by its length, so that every check sees every shape of input.
    switch (size % 13) {
    case 0: (void)HelperPreCaptureSourceUnavailableEvidence::failure(withBody(f.pre.fault, bytes), kDigest); break;
    case 1: (void)HelperSameSourceRevalidationEvidence::failure(withBody(f.same.fault, bytes), kDigest); break;
    case 2: (void)HelperStartupTimeoutEvidence::failure(withBody(f.startup.fault, bytes)); break;
    case 3: (void)HelperDeliveredWatchdogEvidence::failure(withBody(f.watchdog.fault, bytes)); break;
    case 4: (void)HelperSourceLossReaderUnderrunEvidence::failure(withBody(f.underrun.fault, bytes)); break;
    case 5: (void)HelperPreCaptureSourceUnavailableEvidence::final(bytes, f.pre.fault, kDigest); break;
    case 6: (void)HelperSameSourceRevalidationEvidence::final(bytes, f.same.fault, kDigest); break;
    case 7: (void)HelperStartupTimeoutEvidence::final(bytes, f.startup.fault); break;
    case 8: (void)HelperDeliveredWatchdogEvidence::final(bytes, f.watchdog.fault); break;
    case 9: (void)HelperSourceLossReaderUnderrunEvidence::final(bytes, f.underrun.fault, kStop, kIdentity); break;
    case 10: {
        HelperEnvelope start(1, kIdentity, std::nullopt, 1, HelperOperation::start, bytes);
        (void)HelperPreCaptureSourceUnavailableEvidence::startDigest(start);
        break;
    }
    case 11: {
        HelperEnvelope progress(1, kIdentity, kDriverEpoch, 1, HelperOperation::progress, bytes, 2);
        (void)HelperStartupTimeoutEvidence::zeroProgress(progress);
        (void)HelperDeliveredWatchdogEvidence::progress(progress);
        break;
    }
    default: {
        HelperEnvelope enrollment(1, kIdentity, kDriverEpoch, 1, HelperOperation::driverEpoch, bytes, 3);
        (void)HelperDeliveredWatchdogEvidence::enrollment(enrollment);
        break;
    }
    }
    return 0;
}
