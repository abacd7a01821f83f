#pragma once
// A PipeWire connection for test clients: a thread loop of their own, a context with
// real-time client threads (client-rt.conf) and a core, opened and closed in one place.
//
// Thread note: open, destroyStream and close on one non-real-time thread; between open
// and close, other PipeWire calls are made with the loop locked (pw_thread_loop_lock).
#include <pipewire/pipewire.h>

#include <functional>
#include <string>

#include "platform/pipewire/pw_library.h"

namespace vltest {

struct PwTestClient {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    // Starts the loop and connects to PipeWire; "" when connected, else what failed,
    // naming `who` ("the recorder").
    std::string open(const char* loopName, const std::string& who) {
        vl::pw::ensurePipeWireLibrary();
        loop = pw_thread_loop_new(loopName, nullptr);
        if (loop == nullptr || pw_thread_loop_start(loop) != 0) return "cannot start " + who + "'s thread loop";
        pw_thread_loop_lock(loop);
        context = pw_context_new(pw_thread_loop_get_loop(loop),
                                 pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (context != nullptr) core = pw_context_connect(context, nullptr, 0);
        pw_thread_loop_unlock(loop);
        return core == nullptr ? "cannot connect " + who + " to PipeWire" : "";
    }

    // Removes the stream's listener and destroys it, once.
    void destroyStream(pw_stream*& stream, spa_hook& listener) {
        if (loop == nullptr || stream == nullptr) return;
        pw_thread_loop_lock(loop);
        spa_hook_remove(&listener);
        pw_stream_destroy(stream);
        stream = nullptr;
        pw_thread_loop_unlock(loop);
    }

    // Disconnects (running `whileLocked` first, with the loop locked), stops the loop
    // and frees everything.
    void close(const std::function<void()>& whileLocked = {}) {
        if (loop == nullptr) return;
        pw_thread_loop_lock(loop);
        if (whileLocked) whileLocked();
        if (core != nullptr) pw_core_disconnect(core);
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (context != nullptr) pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
        loop = nullptr;
        context = nullptr;
        core = nullptr;
    }
};

}  // namespace vltest
