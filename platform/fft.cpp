/*
 * Plans and allocates once in create(), so that execute() only runs the stored plan over the
 * object's two fixed buffers. A failed create() returns null and leaves a half-built object to the
 * destructor.
 */
#include "platform/fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace vl::platform {
namespace {

std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::unique_ptr<RealFFT> RealFFT::create(std::uint32_t size) noexcept {
    // Subtracting 1 and masking clears the lowest set bit, so only a power of two gives 0: 8 & 7
    // is 0, but 12 & 11 is 8.
    if (size < 2 || size > 65'536 || (size & (size - 1)) != 0) return nullptr;
    std::unique_ptr<RealFFT> fft(new (std::nothrow) RealFFT);
    if (!fft) return nullptr;
    fft->size_ = size;
    // Declared after fft, so an early return unlocks before the destructor takes this same
    // non-recursive mutex.
    std::lock_guard<std::mutex> guard(plannerLock());
    fft->input_ = fftwf_alloc_real(size);
    fft->output_ = reinterpret_cast<float*>(fftwf_alloc_complex(size / 2 + 1));
    if (fft->input_ == nullptr || fft->output_ == nullptr) return nullptr;  // the destructor frees
    // FFTW_ESTIMATE plans without trial runs (deterministic, no input clobbering);
    // FFTW_PRESERVE_INPUT keeps the input intact for callers that reuse it.
    fft->plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), fft->input_,
                                       reinterpret_cast<fftwf_complex*>(fft->output_),
                                       FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    if (fft->plan_ == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < size; ++i) fft->input_[i] = 0.0f;
    return fft;
}

RealFFT::~RealFFT() {
    std::lock_guard<std::mutex> guard(plannerLock());
    if (plan_ != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(plan_));
    fftwf_free(input_);
    fftwf_free(output_);
}

void RealFFT::execute() noexcept { fftwf_execute(static_cast<fftwf_plan>(plan_)); }

}  // namespace vl::platform
