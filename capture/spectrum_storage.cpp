/*
 * Creates one native analyzer on demand and resizes that same one on later calls.
 */
#include "capture/spectrum_storage.h"

#include "model/signal_values.h"
#include "native/spectrum_analyzer.h"

namespace vl::capture {

SpectrumStorage::~SpectrumStorage() { clear(); }

void SpectrumStorage::prepare(std::uint32_t channels) {
    if (pointer_ == nullptr) pointer_ = vl_spectrum_create();
    if (pointer_ == nullptr || vl_spectrum_configure_channels(pointer_, channels) != 0) {
        throw PipelineEditError("Could not allocate bounded channel analysis storage.");
    }
}

void SpectrumStorage::clear() {
    if (pointer_ != nullptr) vl_spectrum_destroy(pointer_);
    // Makes a repeated clear, or the destructor after it, do nothing, and lets prepare create a
    // new analyzer.
    pointer_ = nullptr;
}

}  // namespace vl::capture
