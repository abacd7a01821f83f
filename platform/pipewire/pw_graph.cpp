/*
 * Follows PipeWire's source nodes, default source and graph rate on one loop thread and passes
 * changes to a single observer. start() connects with the loop locked, then waits for two round
 * trips to be answered. Registry events fill the maps and bind proxies; a node's properties and
 * its formats arrive separately, and the observer hears of the node only once both are in. The
 * loop lock guards this state, while the problem text and the graph rate have their own mutex so
 * other threads can read them without it. stop() tells the observer first, then takes down the
 * connection and the loop.
 */
#include "platform/pipewire/pw_graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format.h>
#include <spa/param/format.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/pipewire/pw_library.h"

namespace vl::pw {
namespace {

// 1,500,000,000 ns is 1.5 s. The timeout sentence in start() spells this figure out, so the two
// must change together.
constexpr std::int64_t kReadyWaitNanos = 1'500'000'000;
constexpr std::uint64_t kTickNanos = 10'000'000;
constexpr double kDefaultGraphRate = 48000;
constexpr std::uint32_t kMaxChannels = 8;

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

std::string text(const char* s) { return s != nullptr ? s : ""; }

bool isSourceClass(const char* mediaClass) {
    return mediaClass != nullptr &&
           (std::strcmp(mediaClass, "Audio/Source") == 0 || std::strcmp(mediaClass, "Audio/Source/Virtual") == 0);
}

// The channel count of an EnumFormat or Format object: its value, or a choice's default.
std::uint32_t channelsOf(const spa_pod* param) {
    if (param == nullptr || !spa_pod_is_object(param)) return 0;
    const spa_pod_prop* prop = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_channels);
    if (prop == nullptr) return 0;
    // spa_pod_get_values gives a plain value as one entry and a choice as its list with the
    // default first, so reading the first entry serves both: a range with default 2, minimum 1 and
    // maximum 64 yields 2. Zero stands for "unknown" throughout, so a missing, empty, non-integer
    // or non-positive count returns 0.
    std::uint32_t count = 0, choice = 0;
    const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
    std::int32_t channels = 0;
    if (count == 0 || spa_pod_get_int(value, &channels) < 0 || channels < 1) return 0;
    return static_cast<std::uint32_t>(channels);
}

// A metadata value that is a JSON object naming a node: {"name":"..."}.
std::string nameInJson(const char* value) {
    if (value == nullptr) return {};
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object, so it gives an empty name just as a null value or a missing "name" does. Nothing may
    // throw from here, since the caller is a C callback.
    const nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_object()) return {};
    const auto it = j.find("name");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct PwGraph::Impl {
    struct Node {
        Impl* impl = nullptr;
        pw_proxy* proxy = nullptr;
        // The proxy's listener list links to this hook by address, and the callbacks receive the
        // Node's own address. A Node must therefore stay where it was allocated, and its hook must
        // be removed before it is freed; the map holds unique_ptrs for that reason.
        spa_hook listener{};
        SourceNode info;
        std::string deviceID;  // the node's device.id, to read the device's bus
        bool published = false;
        bool infoSeen = false;  // the node's full properties (the registry's are a subset)
    };
    struct Metadata {
        Impl* impl = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::uint32_t id = 0;
        bool settings = false;
    };

    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    spa_source* timer = nullptr;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
    std::map<std::uint32_t, std::pair<std::string, std::string>> devices;  // id -> (bus, form factor)
    Metadata defaults, settings;
    PwGraphObserver* observer = nullptr;
    // Sequence numbers of the two round trips start() waits on; -1 until each is sent.
    int firstSync = -1, secondSync = -1;
    bool ready = false;
    // True from the moment the loop thread runs until stop() has finished, even when connecting
    // failed, so that stop() still cleans up after a failed connection.
    bool running = false;
    double clockRate = kDefaultGraphRate, forceRate = 0;
    std::string defaultSource;

    mutable std::mutex stateLock;  // guards what other threads read: problem, rate
    std::optional<std::string> problem;
    double graphRate = kDefaultGraphRate;

    // ---- events, on the loop's thread -------------------------------------------------

    static void onCoreDone(void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(data);
        if (id != PW_ID_CORE) return;
        if (seq == self->firstSync) {
            // Every bind and parameter request of the first list went out before this
            // second round trip; its answer means they were all answered.
            self->secondSync = pw_core_sync(self->core, PW_ID_CORE, 0);
        } else if (seq == self->secondSync) {
            self->ready = true;
            pw_thread_loop_signal(self->loop, false);
        }
    }

    static void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<Impl*>(data);
        // Only a broken pipe on the core object counts as losing the connection; errors on other
        // objects, or with other codes, are ignored here.
        if (id != PW_ID_CORE || res != -EPIPE) return;
        const std::string why = "the connection to PipeWire broke: " + text(message);
        {
            std::lock_guard<std::mutex> g(self->stateLock);
            if (!self->problem) self->problem = why;
        }
        // Setting ready releases a start() that is still waiting, so it returns the recorded
        // problem at once instead of running to its deadline. The problem is stored before this,
        // and the first reason recorded is kept.
        self->ready = true;
        pw_thread_loop_signal(self->loop, false);
        if (self->observer != nullptr) self->observer->disconnected(why);
    }

    void publish(Node& n) {
        // Called after the node's information and after each accepted channel count, in whichever
        // order they come: the earlier call returns here and the later one publishes. A changed
        // channel count afterwards publishes the node again.
        if (n.info.channels == 0 || !n.infoSeen || observer == nullptr) return;
        if (!n.deviceID.empty()) {
            // The node's device.id is decimal text for a registry id, so "42" looks up
            // devices[42]. The lookup waits until publishing so that a device announced after its
            // node can still be found. The device only fills fields the node left empty; the
            // node's own values win.
            const auto it = devices.find(static_cast<std::uint32_t>(std::strtoul(n.deviceID.c_str(), nullptr, 10)));
            if (it != devices.end()) {
                if (n.info.bus.empty()) n.info.bus = it->second.first;
                if (n.info.formFactor.empty()) n.info.formFactor = it->second.second;
            }
        }
        // onGlobalRemove reads this flag, so the observer is told of a removal only for nodes it
        // has heard of.
        n.published = true;
        observer->sourceUpdated(n.info);
    }

    static void onNodeInfo(void* data, const pw_node_info* info) {
        auto* n = static_cast<Node*>(data);
        // Only the first information event is used; later ones return here. A key that is present
        // replaces the value taken from the registry, and an absent one leaves it alone.
        if (info == nullptr || n->infoSeen) return;
        n->infoSeen = true;
        if (const char* bus = lookup(info->props, PW_KEY_DEVICE_BUS)) n->info.bus = bus;
        if (const char* form = lookup(info->props, PW_KEY_DEVICE_FORM_FACTOR)) n->info.formFactor = form;
        if (const char* device = lookup(info->props, PW_KEY_DEVICE_ID)) n->deviceID = device;
        n->impl->publish(*n);
    }

    static void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t index, std::uint32_t,
                            const spa_pod* param) {
        auto* n = static_cast<Node*>(data);
        if (id != SPA_PARAM_EnumFormat) return;
        std::uint32_t channels = channelsOf(param);
        if (channels == 0) return;
        if (channels > kMaxChannels) channels = kMaxChannels;
        // The first usable count is taken from any index; after that only index 0 may change it.
        // With formats of 2 channels at index 0 and 1 channel at index 1, the node stays at 2. If
        // the formats are sent again with 1 channel at index 0, the count becomes 1 and the node
        // is published again. An unchanged count is dropped to spare the observer a repeat. The
        // cap comes first, so 12 channels compare and store as 8.
        if (n->info.channels != 0 && (index != 0 || channels == n->info.channels)) return;
        n->info.channels = channels;
        n->impl->publish(*n);
    }

    static void onMetadataProperty(Metadata* m, std::uint32_t subject, const char* key, const char* value) {
        Impl& self = *m->impl;
        if (subject != PW_ID_CORE) return;
        if (m->settings) {
            // A null key means that all properties of the subject were cleared, so both rates go
            // back to their starting values.
            if (key == nullptr) {
                self.clockRate = kDefaultGraphRate;
                self.forceRate = 0;
            } else if (std::strcmp(key, "clock.rate") == 0) {
                const double r = value != nullptr ? std::strtod(value, nullptr) : 0;
                self.clockRate = r > 0 ? r : kDefaultGraphRate;
            } else if (std::strcmp(key, "clock.force-rate") == 0) {
                self.forceRate = value != nullptr ? std::strtod(value, nullptr) : 0;
            } else {
                return;
            }
            // A forced rate above 0 wins: clock 48000 with force 44100 gives 44100, and setting
            // force back to 0 returns to 48000. Both inputs are kept so that either can change
            // without losing the other.
            const double rate = self.forceRate > 0 ? self.forceRate : self.clockRate;
            {
                // The mutex is released before the observer is called, so an observer that calls
                // graphRate() does not lock it twice. An unchanged rate ends here without a
                // notification.
                std::lock_guard<std::mutex> g(self.stateLock);
                if (rate == self.graphRate) return;
                self.graphRate = rate;
            }
            if (self.observer != nullptr) self.observer->graphRateChanged(rate);
            return;
        }
        // A null key passes this test and gives an empty name, meaning no default source. A
        // removed property, which arrives with a null value, ends up the same way through
        // nameInJson.
        if (key != nullptr && std::strcmp(key, "default.audio.source") != 0) return;
        const std::string name = key == nullptr ? std::string() : nameInJson(value);
        if (name == self.defaultSource) return;
        self.defaultSource = name;
        if (self.observer != nullptr) self.observer->defaultSourceChanged(name);
    }

    void bindMetadata(Metadata& m, std::uint32_t id, bool isSettings) {
        // The listener keeps a pointer to this table rather than a copy, so it has to outlive
        // every proxy; hence static storage, here and for the other event tables.
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = [](void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
                onMetadataProperty(static_cast<Metadata*>(data), subject, key, value);
                return 0;
            };
            return e;
        }();
        m.impl = this;
        m.id = id;
        m.settings = isSettings;
        m.proxy = static_cast<pw_proxy*>(pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (m.proxy != nullptr)
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(m.proxy), &m.listener, &events, &m);
    }

    static void dropMetadata(Metadata& m) {
        if (m.proxy == nullptr) return;
        spa_hook_remove(&m.listener);
        pw_proxy_destroy(m.proxy);
        m.proxy = nullptr;
        m.id = 0;
    }

    static void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                         const spa_dict* props) {
        auto* self = static_cast<Impl*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
            self->devices[id] = {text(lookup(props, PW_KEY_DEVICE_BUS)), text(lookup(props, PW_KEY_DEVICE_FORM_FACTOR))};
            return;
        }
        if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = lookup(props, PW_KEY_METADATA_NAME);
            // The first metadata object of each name is bound, and further ones are passed over
            // while it lives. dropMetadata clears the proxy when that object is removed, so a
            // replacement announced later can be bound.
            if (name != nullptr && std::strcmp(name, "default") == 0 && self->defaults.proxy == nullptr)
                self->bindMetadata(self->defaults, id, false);
            if (name != nullptr && std::strcmp(name, "settings") == 0 && self->settings.proxy == nullptr)
                self->bindMetadata(self->settings, id, true);
            return;
        }
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !isSourceClass(lookup(props, PW_KEY_MEDIA_CLASS))) return;
        const char* serial = lookup(props, PW_KEY_OBJECT_SERIAL);
        const char* name = lookup(props, PW_KEY_NODE_NAME);
        if (serial == nullptr || name == nullptr) return;
        auto n = std::make_unique<Node>();
        n->impl = self;
        n->info.registryID = id;
        n->info.serial = std::strtoull(serial, nullptr, 10);
        n->info.name = name;
        const char* description = lookup(props, PW_KEY_NODE_DESCRIPTION);
        if (description == nullptr) description = lookup(props, PW_KEY_NODE_NICK);
        n->info.description = description != nullptr ? description : name;
        n->info.bus = text(lookup(props, PW_KEY_DEVICE_BUS));
        n->info.formFactor = text(lookup(props, PW_KEY_DEVICE_FORM_FACTOR));
        n->deviceID = text(lookup(props, PW_KEY_DEVICE_ID));
        n->proxy = static_cast<pw_proxy*>(pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (n->proxy == nullptr) return;
        static const pw_node_events events = [] {
            pw_node_events e{};
            e.version = PW_VERSION_NODE_EVENTS;
            e.info = onNodeInfo;
            e.param = onNodeParam;
            return e;
        }();
        pw_node_add_listener(reinterpret_cast<pw_node*>(n->proxy), &n->listener, &events, n.get());
        std::uint32_t ids[] = {SPA_PARAM_EnumFormat};
        // Subscribing brings the present formats and later changes to onNodeParam, which is where
        // the channel count comes from. Node and listener are complete by now, and moving the
        // unique_ptr into the map leaves the Node's address unchanged.
        pw_node_subscribe_params(reinterpret_cast<pw_node*>(n->proxy), ids, 1);
        self->nodes[id] = std::move(n);
    }

    static void onGlobalRemove(void* data, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        // Devices, metadata and nodes share one registry id space and the event does not say which
        // kind went, so each holder is tried; erasing an absent id does nothing.
        self->devices.erase(id);
        if (self->defaults.proxy != nullptr && self->defaults.id == id) dropMetadata(self->defaults);
        if (self->settings.proxy != nullptr && self->settings.id == id) dropMetadata(self->settings);
        const auto it = self->nodes.find(id);
        if (it == self->nodes.end()) return;
        // Taking the node out of the map first keeps it alive for the serial read below, while the
        // map no longer lists it when the observer is called.
        std::unique_ptr<Node> n = std::move(it->second);
        self->nodes.erase(it);
        spa_hook_remove(&n->listener);
        pw_proxy_destroy(n->proxy);
        if (n->published && self->observer != nullptr) self->observer->sourceRemoved(n->info.serial);
    }

    static void onTimer(void* data, std::uint64_t) {
        auto* self = static_cast<Impl*>(data);
        if (self->observer != nullptr) self->observer->tick();
    }

    // Call with the loop locked. The timer goes first, then the proxies made from the registry,
    // the registry itself, and last the core they all depend on. Each part is checked for null, so
    // a connection that got only partway is handled too.
    void teardownLocked() {
        if (timer != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
            timer = nullptr;
        }
        for (auto& [id, n] : nodes) {
            spa_hook_remove(&n->listener);
            pw_proxy_destroy(n->proxy);
        }
        nodes.clear();
        dropMetadata(defaults);
        dropMetadata(settings);
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core != nullptr) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
    }
};

PwGraph::PwGraph() : impl_(std::make_unique<Impl>()) {}

PwGraph::~PwGraph() { stop(); }

PwGraph& PwGraph::instance() {
    // The library's teardown is registered first, so it runs after this graph's.
    ensurePipeWireLibrary();
    static PwGraph graph;
    return graph;
}

std::optional<std::string> PwGraph::start(PwGraphObserver* observer) {
    Impl& I = *impl_;
    I.observer = observer;
    I.loop = pw_thread_loop_new("vl-pipewire", nullptr);
    if (I.loop == nullptr || pw_thread_loop_start(I.loop) != 0) {
        std::lock_guard<std::mutex> g(I.stateLock);
        I.problem = "PipeWire cannot be reached: its thread loop did not start";
        return I.problem;
    }
    I.running = true;
    // The loop thread is already running, but it cannot dispatch an event while this lock is held.
    // Listeners, first sync and timer are thus all in place before the first callback; the timed
    // wait below releases the lock and lets events in.
    pw_thread_loop_lock(I.loop);
    I.context = pw_context_new(pw_thread_loop_get_loop(I.loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (I.context != nullptr) I.core = pw_context_connect(I.context, nullptr, 0);
    if (I.core == nullptr) {
        // errno is saved before unlocking, since a later library call may overwrite it.
        const int err = errno;
        pw_thread_loop_unlock(I.loop);
        std::lock_guard<std::mutex> g(I.stateLock);
        I.problem = std::string("PipeWire cannot be reached: ") + std::strerror(err);
        return I.problem;
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = Impl::onCoreDone;
        e.error = Impl::onCoreError;
        return e;
    }();
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = Impl::onGlobal;
        e.global_remove = Impl::onGlobalRemove;
        return e;
    }();
    pw_core_add_listener(I.core, &I.coreListener, &coreEvents, &I);
    I.registry = pw_core_get_registry(I.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(I.registry, &I.registryListener, &registryEvents, &I);
    // PipeWire answers requests in order, so this sync's reply comes after the globals that the
    // registry request above lists. It must stay behind that request; onCoreDone then sends the
    // second sync.
    I.firstSync = pw_core_sync(I.core, PW_ID_CORE, 0);
    I.timer = pw_loop_add_timer(pw_thread_loop_get_loop(I.loop), Impl::onTimer, &I);
    if (I.timer != nullptr) {
        // The first tick and the repeats are each 10 ms apart, about 100 a second; the final false
        // makes the first time relative to now.
        timespec every{0, static_cast<long>(kTickNanos)}, first = every;
        pw_loop_update_timer(pw_thread_loop_get_loop(I.loop), I.timer, &first, &every, false);
    }
    timespec deadline{};
    pw_thread_loop_get_time(I.loop, &deadline, kReadyWaitNanos);
    // The deadline is one absolute time, so being woken early does not extend the total wait, and
    // ready is checked again after each wake. It is copied below while the lock is still held,
    // because the loop thread writes it.
    while (!I.ready) {
        if (pw_thread_loop_timed_wait_full(I.loop, &deadline) != 0) break;
    }
    const bool ready = I.ready;
    pw_thread_loop_unlock(I.loop);
    std::lock_guard<std::mutex> g(I.stateLock);
    if (!ready && !I.problem) I.problem = "PipeWire cannot be reached: it did not answer within 1.5 s";
    return I.problem;
}

std::optional<std::string> PwGraph::problem() const {
    std::lock_guard<std::mutex> g(impl_->stateLock);
    return impl_->problem;
}

double PwGraph::graphRate() const {
    std::lock_guard<std::mutex> g(impl_->stateLock);
    return impl_->graphRate;
}

// These need the loop that start() creates, and the pointer core() returns is valid only until
// stop().
void PwGraph::lock() { pw_thread_loop_lock(impl_->loop); }
void PwGraph::unlock() { pw_thread_loop_unlock(impl_->loop); }
pw_core* PwGraph::core() { return impl_->core; }
pw_loop* PwGraph::loop() { return impl_->loop != nullptr ? pw_thread_loop_get_loop(impl_->loop) : nullptr; }

void PwGraph::setDefaultSource(const std::string& nodeName) {
    Impl& I = *impl_;
    if (I.loop == nullptr) return;
    const std::string value = nlohmann::json{{"name", nodeName}}.dump();
    pw_thread_loop_lock(I.loop);
    // This writes the configured key, whereas onMetadataProperty listens to
    // "default.audio.source". The observer therefore hears of a new default only when that other
    // key changes, not from this call. Without a bound default metadata object the request is
    // dropped.
    if (I.defaults.proxy != nullptr)
        pw_metadata_set_property(reinterpret_cast<pw_metadata*>(I.defaults.proxy), PW_ID_CORE,
                                 "default.configured.audio.source", "Spa:String:JSON", value.c_str());
    pw_thread_loop_unlock(I.loop);
}

void PwGraph::stop() {
    Impl& I = *impl_;
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
    if (!I.running) return;
    pw_thread_loop_lock(I.loop);
    // The observer must drop its streams while the core still exists, so it is told before the
    // teardown. Clearing the pointer afterwards keeps later events from reaching it.
    if (I.observer != nullptr) I.observer->graphStopping();
    I.observer = nullptr;
    I.teardownLocked();
    pw_thread_loop_unlock(I.loop);
    // Stopping joins the loop thread, so the lock must be released first or that thread could
    // never finish. The context uses the loop and is destroyed before it, once no thread runs on
    // either.
    pw_thread_loop_stop(I.loop);
    if (I.context != nullptr) pw_context_destroy(I.context);
    I.context = nullptr;
    pw_thread_loop_destroy(I.loop);
    I.loop = nullptr;
    I.running = false;
}

}  // namespace vl::pw
