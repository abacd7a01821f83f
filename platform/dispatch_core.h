#pragma once
// Internal to the dispatch layer: the Asio state behind a queue. Not for callers
// outside platform/dispatch*.cpp, which include it before any Asio header.
//
// A standard header comes first on purpose: Asio's configuration decides how its
// handler memory is allocated and freed from what the standard library has declared
// by then, and every file must decide the same way.
#include <cstddef>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <optional>

namespace vl::platform::detail {

struct QueueCore {
    // Never the single-thread hint, even for a serial queue: with it Asio keeps work
    // posted from the queue's own thread in a private list until the running block
    // returns, so a block posted meanwhile from another thread could overtake it.
    QueueCore() : io(ASIO_CONCURRENCY_HINT_DEFAULT), guard(std::in_place, io.get_executor()) {}
    asio::io_context io;
    // Keeps run() serving while the queue exists, even with no work queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

}  // namespace vl::platform::detail
