#pragma once
// Real forward FFT (FFTW, single precision). Plans are made and destroyed under
// one process-wide lock, because the FFTW planner is not thread-safe; execution
// needs no lock and allocates nothing. The result is the plain DFT
// X[k] = sum x[n] e^(-2 pi i k n / N), k = 0..N/2, with no scaling.
#include <cstdint>
#include <memory>

namespace vl::platform {

class RealFFT {
public:
    // size: a power of two from 2 to 65,536; null when refused or out of memory.
    static std::unique_ptr<RealFFT> create(std::uint32_t size) noexcept;
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    std::uint32_t size() const noexcept { return size_; }
    // size() samples to fill before execute().
    float* input() noexcept { return input_; }
    // Transforms input() into output(): size()/2 + 1 bins as (real, imaginary)
    // pairs. The input is preserved.
    void execute() noexcept;
    const float* output() const noexcept { return output_; }

private:
    RealFFT() = default;
    std::uint32_t size_ = 0;
    float* input_ = nullptr;
    float* output_ = nullptr;
    void* plan_ = nullptr;
};

}  // namespace vl::platform
