#pragma once
// Internal to the dispatch layer: the Asio state behind a queue. Not for callers
// outside platform/dispatch*.cpp.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>

namespace vl::platform::detail {

struct QueueCore {
    explicit QueueCore(int concurrency) : io(concurrency), guard(std::in_place, io.get_executor()) {}
    asio::io_context io;
    // Keeps run() serving while the queue exists, even with no work queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

}  // namespace vl::platform::detail
