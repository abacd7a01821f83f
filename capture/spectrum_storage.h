#pragma once
// The owner of at most one native spectrum analyzer: made on first use, sized for a
// channel count, destroyed with the owner or by clear().
//
// Threads: main thread. The analyzer it holds is analysed on the engine's analysis
// queue; sizing must not overlap an analysis or a worker push.
#include <cstdint>

struct VLSpectrumAnalyzer;

namespace vl::capture {

class SpectrumStorage {
public:
    SpectrumStorage() = default;
    ~SpectrumStorage();
    SpectrumStorage(const SpectrumStorage&) = delete;
    SpectrumStorage& operator=(const SpectrumStorage&) = delete;

    // Creates the analyzer when there is none, then sizes it. Throws
    // PipelineEditError "Could not allocate bounded channel analysis storage." when
    // either fails; an analyzer that was created stays.
    void prepare(std::uint32_t channels);
    void clear();

    VLSpectrumAnalyzer* pointer() const { return pointer_; }

private:
    VLSpectrumAnalyzer* pointer_ = nullptr;
};

}  // namespace vl::capture
