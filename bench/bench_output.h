#pragma once
// A configured output on the simulated driver process, shared by the benchmarks that
// send: launches the driver with its reader off (the figures are the helper's side
// only), creates one output and configures it active. The output is destroyed, then
// the driver stopped, when the fixture goes; anything that sends on the output (a
// worker) must be stopped before that.
//
//   BenchOutput out("0b0e0c0d-0000-4000-8000-000000000008", 1280);
//   if (!out.ok()) { state.SkipWithError(out.error().c_str()); return; }
//   vl_output_send(out.context(), samples, frames, frames * 8, captureTime);
//
// Threads: the benchmark's thread.
#include <cstdint>
#include <memory>
#include <string>

#include "native/driver_bridge.h"
#include "platform/sim/sim_driver.h"

class BenchOutput {
public:
    static constexpr std::uint32_t kChannels = 8;

    BenchOutput(const char* uuid, std::uint32_t transportFrames, std::uint32_t channels = kChannels) {
        driver_ = vl::platform::SimDriver::launch({}, &error_);
        if (!driver_) return;
        vl::platform::Dictionary quiet;
        quiet.set("readerMode", std::int64_t{vl::platform::kSimReaderOff});
        driver_->setBehaviour(quiet);
        std::int32_t st = 0;
        ctx_ = vl_output_create(vl_driver_find(), uuid, &st);
        if (ctx_ == nullptr ||
            vl_output_configure(ctx_, "Bench", 1, 0, 1, transportFrames, 1.0, channels, 0) != 0) {
            error_ = "configure failed";
            return;
        }
        ok_ = true;
    }
    ~BenchOutput() {
        if (ctx_ != nullptr) vl_output_destroy(ctx_);
    }
    BenchOutput(const BenchOutput&) = delete;
    BenchOutput& operator=(const BenchOutput&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    VLOutputContext* context() const { return ctx_; }

private:
    std::unique_ptr<vl::platform::SimDriver> driver_;
    VLOutputContext* ctx_ = nullptr;
    std::string error_;
    bool ok_ = false;
};
