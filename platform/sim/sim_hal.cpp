/*
 * Keeps a table of simulated audio objects and answers property reads, writes and listener calls
 * on them from registered handlers. The hal functions look a handler up under one mutex, then run
 * it with that mutex released. Change notices go the other way: they are queued, and one
 * background thread delivers them in order to the listeners that match. Tests or device models can
 * script failures that are returned in place of a handler's result. The table, listeners, failures
 * and queue all sit behind the same mutex, and helpers whose names end in Locked expect the caller
 * to hold it.
 */
#include "platform/sim/sim_hal.h"

#include "platform/audio_system.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vl::platform {

// ---- The object model -----------------------------------------------------------------

struct SimHAL::Impl {
    struct Object {
        std::uint32_t classID = 0;
        AudioObjectID owner = 0;
        // Searched in insertion order, so among overlapping patterns the earlier one wins unless a
        // later one equals the address exactly. Handlers are shared so that a caller can go on
        // running one after it has been removed or its object destroyed.
        std::vector<std::pair<PropertyAddress, std::shared_ptr<PropertyHandler>>> props;
        std::shared_ptr<void> ext;
    };
    // A positive count is the number of calls still to fail. A negative count is never
    // decremented, so the entry stays until it is cleared or its object is destroyed.
    struct Failure {
        AudioObjectID id;
        std::uint32_t selector;
        OSStatus status;
        int count;
    };
    // A registration is identified by all four fields together, so one proc may be registered
    // several times with different clients or addresses.
    struct Listener {
        AudioObjectID id;
        PropertyAddress addr;
        PropertyListenerProc proc;
        void* client;
    };
    struct Pending {
        AudioObjectID id;
        PropertyAddress addr;
    };

    mutable std::mutex m;
    std::map<AudioObjectID, std::shared_ptr<Object>> objects;
    // The search for a free ID starts here and only moves up, so IDs handed out by createObject
    // are not given out by it again after a destroy or a reset.
    AudioObjectID nextID = 2;
    std::vector<Failure> failures;
    std::vector<Failure> listenerFailures;
    std::vector<Listener> listeners;

    // Notification thread.
    std::condition_variable cv;      // wakes the notifier
    std::condition_variable doneCv;  // wakes flush and remove
    std::deque<Pending> queue;
    // Running totals of addresses queued and addresses fully processed. They are equal when
    // nothing is pending, and flushNotifications compares them instead of looking at the queue,
    // because an address leaves the queue before its listeners have run.
    std::uint64_t queued = 0, delivered = 0;
    bool stopping = false;
    // True only while a listener proc is running with the mutex released; current then names that
    // registration, and removal uses the pair to decide whether it must wait.
    bool inFlight = false;
    Listener current{};
    std::thread notifier;
    std::thread::id notifierID;

    // The system object exists from the start, and destroyObject refuses to remove it.
    Impl() { objects[kSystemObject] = std::make_shared<Object>(Object{kClassSystem, 0, {}, {}}); }

    // The flag is set under the mutex so the notifier cannot miss it between testing its condition
    // and going to sleep. The mutex must be released before the join, since the thread needs it to
    // wake and exit. Addresses still queued are dropped.
    ~Impl() {
        {
            std::lock_guard<std::mutex> g(m);
            stopping = true;
        }
        cv.notify_all();
        if (notifier.joinable()) notifier.join();
    }

    // Starts the thread on first need and does nothing afterwards. Because the caller holds the
    // mutex and run() begins by taking it, notifierID is stored before any listener can be called.
    void startNotifierLocked() {
        if (notifier.joinable()) return;
        notifier = std::thread([this] { run(); });
        notifierID = notifier.get_id();
    }

    void run() {
        // The mutex is held for the whole loop except while waiting and while a listener proc
        // runs.
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            cv.wait(lk, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            // Copied, not referenced: the entry is popped at once, and the listener is handed a
            // pointer to this address while the queue may be changing.
            const Pending p = queue.front();
            queue.pop_front();
            // Listeners are chosen at delivery time, so a removed one is never called.
            std::vector<Listener> targets;
            // Coverage is tested both ways, so a listener with a wildcard address hears a specific
            // change, and a listener with a specific address hears a change announced with a
            // wildcard.
            for (const auto& l : listeners)
                if (l.id == p.id && (addressCovers(l.addr, p.addr) || addressCovers(p.addr, l.addr)))
                    targets.push_back(l);
            // The mutex is released around each call, so an earlier listener or another thread may
            // have removed a later target. Each one is therefore looked up again just before it is
            // called.
            for (const auto& t : targets) {
                bool still = false;
                for (const auto& l : listeners)
                    if (l.id == t.id && l.addr == t.addr && l.proc == t.proc && l.client == t.client) still = true;
                if (!still) continue;
                inFlight = true;
                current = t;
                // Released so that the proc can itself call the hal functions, which take this
                // same non-recursive mutex.
                lk.unlock();
                t.proc(p.id, 1, &p.addr, t.client);
                lk.lock();
                inFlight = false;
                doneCv.notify_all();
            }
            // Counted once per address after all its targets have run, even when no listener
            // matched; otherwise a flush would wait forever.
            ++delivered;
            doneCv.notify_all();
        }
    }

    std::shared_ptr<Object> objectLocked(AudioObjectID id) const {
        auto it = objects.find(id);
        return it == objects.end() ? nullptr : it->second;
    }

    // A scripted failure of a listener call, consumed once.
    OSStatus listenerFailureLocked(AudioObjectID id, std::uint32_t selector) {
        for (auto it = listenerFailures.begin(); it != listenerFailures.end(); ++it) {
            if (it->id == id && (it->selector == kSelectorWildcard || it->selector == selector)) {
                // The status is copied first because erasing the entry invalidates the iterator.
                // With a count of 2, the first match leaves 1 and the second reaches 0 and removes
                // the entry.
                const OSStatus st = it->status;
                if (it->count > 0 && --it->count == 0) listenerFailures.erase(it);
                return st;
            }
        }
        return kAudioNoError;
    }

    // Finds the handler for an address, applying scripted failures first.
    OSStatus resolve(AudioObjectID id, const PropertyAddress& a, std::shared_ptr<PropertyHandler>& out) {
        std::lock_guard<std::mutex> g(m);
        auto obj = objectLocked(id);
        if (!obj) return kAudioBadObjectError;
        // Only the first matching entry applies and is used up, so scripted failures for the same
        // selector take effect in the order they were added. They also apply to selectors that
        // have no handler.
        for (auto it = failures.begin(); it != failures.end(); ++it) {
            if (it->id == id && (it->selector == kSelectorWildcard || it->selector == a.selector)) {
                const OSStatus st = it->status;
                if (it->count > 0 && --it->count == 0) failures.erase(it);
                return st;
            }
        }
        // An exact match is looked for across all patterns before any wildcard match, so a
        // specific handler overrides a general one whatever order they were added in.
        for (const auto& [pat, h] : obj->props)
            if (pat == a) {
                out = h;
                return kAudioNoError;
            }
        for (const auto& [pat, h] : obj->props)
            if (addressCovers(pat, a)) {
                out = h;
                return kAudioNoError;
            }
        return kAudioUnknownPropertyError;
    }
};

SimHAL::SimHAL() : impl_(std::make_unique<Impl>()) {}
SimHAL::~SimHAL() = default;

SimHAL& SimHAL::instance() {
    static SimHAL hal;
    return hal;
}

SimHAL::Impl& simImpl() { return *SimHAL::instance().impl_; }

AudioObjectID SimHAL::createObject(std::uint32_t classID, AudioObjectID owner) {
    // IDs taken through createObjectWithID are skipped: if nextID is 5 and 5 and 6 are in use, the
    // new object gets 7 and nextID becomes 8.
    std::lock_guard<std::mutex> g(impl_->m);
    while (impl_->objects.count(impl_->nextID) != 0) ++impl_->nextID;
    const AudioObjectID id = impl_->nextID++;
    impl_->objects[id] = std::make_shared<Impl::Object>(Impl::Object{classID, owner, {}, {}});
    return id;
}

bool SimHAL::createObjectWithID(AudioObjectID id, std::uint32_t classID, AudioObjectID owner) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (id == kObjectUnknown || id == kSystemObject || impl_->objects.count(id) != 0) return false;
    impl_->objects[id] = std::make_shared<Impl::Object>(Impl::Object{classID, owner, {}, {}});
    return true;
}

void SimHAL::reserveIDsBelow(AudioObjectID first) {
    std::lock_guard<std::mutex> g(impl_->m);
    // Never lowers the counter, so a smaller value than the current one has no effect.
    impl_->nextID = std::max(impl_->nextID, first);
}

bool SimHAL::destroyObject(AudioObjectID id) {
    // Declared before the lock guard, so it is destroyed after the guard. Handlers and extensions
    // whose destructors call back into this class would otherwise deadlock.
    std::shared_ptr<Impl::Object> dropped;  // released outside the lock
    std::lock_guard<std::mutex> g(impl_->m);
    if (id == kSystemObject) return false;
    auto it = impl_->objects.find(id);
    if (it == impl_->objects.end()) return false;
    dropped = it->second;
    impl_->objects.erase(it);
    // Listeners and scripted failures go with the object, so a later object created with the same
    // ID does not inherit them.
    std::erase_if(impl_->listeners, [&](const Impl::Listener& l) { return l.id == id; });
    std::erase_if(impl_->failures, [&](const Impl::Failure& f) { return f.id == id; });
    std::erase_if(impl_->listenerFailures, [&](const Impl::Failure& f) { return f.id == id; });
    return true;
}

bool SimHAL::exists(AudioObjectID id) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->objects.count(id) != 0;
}

std::uint32_t SimHAL::classOf(AudioObjectID id) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto o = impl_->objectLocked(id);
    return o ? o->classID : 0;
}

AudioObjectID SimHAL::ownerOf(AudioObjectID id) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto o = impl_->objectLocked(id);
    return o ? o->owner : 0;
}

std::vector<AudioObjectID> SimHAL::objectsOfClass(std::uint32_t classID) const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<AudioObjectID> out;
    for (const auto& [id, o] : impl_->objects)
        if (o->classID == classID) out.push_back(id);
    return out;
}

bool SimHAL::addProperty(AudioObjectID id, const PropertyAddress& pattern, PropertyHandler handler) {
    // A getter is mandatory, which lets the read path call it without checking; a missing setter
    // is what marks a property as read-only.
    if (!handler.get) return false;
    auto h = std::make_shared<PropertyHandler>(std::move(handler));
    std::lock_guard<std::mutex> g(impl_->m);
    auto o = impl_->objectLocked(id);
    if (!o) return false;
    // Adding an equal pattern replaces the handler in place and keeps its position in the search
    // order.
    for (auto& [pat, existing] : o->props)
        if (pat == pattern) {
            existing = h;
            return true;
        }
    o->props.emplace_back(pattern, h);
    return true;
}

bool SimHAL::removeProperty(AudioObjectID id, const PropertyAddress& pattern) {
    std::lock_guard<std::mutex> g(impl_->m);
    auto o = impl_->objectLocked(id);
    if (!o) return false;
    const auto before = o->props.size();
    std::erase_if(o->props, [&](const auto& p) { return p.first == pattern; });
    return o->props.size() != before;
}

bool SimHAL::setStaticValue(AudioObjectID id, const PropertyAddress& pattern, PropertyValue value, bool settable) {
    // The value has its own mutex because handlers run without the object table's lock. Getter and
    // setter share ownership, so the value lives as long as either of them.
    struct Stored {
        std::mutex m;
        PropertyValue v;
    };
    auto stored = std::make_shared<Stored>();
    stored->v = std::move(value);
    PropertyHandler h;
    h.get = [stored](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
        std::lock_guard<std::mutex> g(stored->m);
        out = stored->v;
        return kAudioNoError;
    };
    if (settable) {
        h.set = [stored](AudioObjectID obj, const PropertyAddress& a, const PropertyQualifier&, const PropertyValue& in) {
            {
                std::lock_guard<std::mutex> g(stored->m);
                // A write must keep the kind of value first stored and, for bytes, its exact
                // length: a 4-byte value rejects an 8-byte write and stays unchanged.
                if (in.v.index() != stored->v.v.index()) return kAudioUnsupportedFormatError;
                if (const auto* b = in.asBytes(); b && b->size() != stored->v.asBytes()->size())
                    return kAudioBadPropertySizeError;
                stored->v = in;
            }
            // Sent after the value's lock is released, and for the address actually written, which
            // may be narrower than the registered pattern. It is sent even if the new value equals
            // the old one.
            SimHAL::instance().notify(obj, {a});
            return kAudioNoError;
        };
    }
    return addProperty(id, pattern, std::move(h));
}

void SimHAL::setExtension(AudioObjectID id, std::shared_ptr<void> ext) {
    // Outlives the lock guard, so the replaced extension is released with the mutex free.
    std::shared_ptr<void> old;
    std::lock_guard<std::mutex> g(impl_->m);
    if (auto o = impl_->objectLocked(id)) {
        old = std::move(o->ext);
        o->ext = std::move(ext);
    }
}

std::shared_ptr<void> SimHAL::extension(AudioObjectID id) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto o = impl_->objectLocked(id);
    return o ? o->ext : nullptr;
}

void SimHAL::notify(AudioObjectID id, const std::vector<PropertyAddress>& addresses) {
    {
        std::lock_guard<std::mutex> g(impl_->m);
        if (impl_->stopping) return;
        impl_->startNotifierLocked();
        for (const auto& a : addresses) {
            impl_->queue.push_back({id, a});
            ++impl_->queued;
        }
    }
    impl_->cv.notify_all();
}

void SimHAL::flushNotifications() {
    std::unique_lock<std::mutex> lk(impl_->m);
    // A listener that flushed would be waiting for its own delivery to finish, so on the notifier
    // thread this returns at once.
    if (std::this_thread::get_id() == impl_->notifierID) return;
    // The target is fixed on entry: with 5 queued and 3 delivered it waits for 5, and addresses
    // queued meanwhile do not prolong the wait.
    const std::uint64_t target = impl_->queued;
    impl_->doneCv.wait(lk, [&] { return impl_->stopping || impl_->delivered >= target; });
}

void SimHAL::failProperty(AudioObjectID id, std::uint32_t selector, OSStatus status, int count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->failures.push_back({id, selector, status, count});
}

void SimHAL::failListener(AudioObjectID id, std::uint32_t selector, OSStatus status, int count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->listenerFailures.push_back({id, selector, status, count});
}

void SimHAL::clearFailures() {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->failures.clear();
    impl_->listenerFailures.clear();
}

void SimHAL::reset() {
    // Must come before the lock is taken, since flushing takes it too. Changes already queued thus
    // reach the old listeners before these are cleared.
    flushNotifications();
    std::map<AudioObjectID, std::shared_ptr<Impl::Object>> dropped;
    std::lock_guard<std::mutex> g(impl_->m);
    dropped.swap(impl_->objects);
    impl_->objects[kSystemObject] = std::make_shared<Impl::Object>(Impl::Object{kClassSystem, 0, {}, {}});
    impl_->listeners.clear();
    impl_->failures.clear();
    impl_->listenerFailures.clear();
}

// ---- Caller API ----------------------------------------------------------------------------

bool halHasProperty(AudioObjectID obj, const PropertyAddress& addr) {
    audioSystemEnsureStarted();
    std::lock_guard<std::mutex> g(simImpl().m);
    auto o = simImpl().objectLocked(obj);
    if (!o) return false;
    // Looks only at registered patterns, so scripted failures are neither reported nor used up
    // here.
    for (const auto& p : o->props)
        if (addressCovers(p.first, addr)) return true;
    return false;
}

OSStatus halIsPropertySettable(AudioObjectID obj, const PropertyAddress& addr, bool* settable) {
    audioSystemEnsureStarted();
    // Checked before the lookup, so an invalid call does not use up a scripted failure.
    if (settable == nullptr) return kAudioIllegalOperationError;
    std::shared_ptr<PropertyHandler> h;
    const OSStatus st = simImpl().resolve(obj, addr, h);
    if (st != kAudioNoError) return st;
    *settable = static_cast<bool>(h->set);
    return kAudioNoError;
}

OSStatus halGetPropertyValue(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                             PropertyValue& out) {
    audioSystemEnsureStarted();
    std::shared_ptr<PropertyHandler> h;
    const OSStatus st = simImpl().resolve(obj, addr, h);
    if (st != kAudioNoError) return st;
    // The getter fills a local value, so the caller's output is left untouched on failure.
    PropertyValue v;
    const OSStatus gs = h->get(obj, addr, q, v);
    if (gs == kAudioNoError) out = std::move(v);
    return gs;
}

OSStatus halGetPropertyDataSize(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                                std::uint32_t* size) {
    audioSystemEnsureStarted();
    if (size == nullptr) return kAudioIllegalOperationError;
    PropertyValue v;
    // The size comes from running the getter in full, so asking for the size and then the data
    // uses up two counts of a scripted failure.
    const OSStatus st = halGetPropertyValue(obj, addr, q, v);
    if (st == kAudioNoError) *size = v.dataSize();
    return st;
}

OSStatus halGetPropertyData(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                            std::uint32_t* ioSize, void* out) {
    audioSystemEnsureStarted();
    if (ioSize == nullptr || (out == nullptr && *ioSize != 0)) return kAudioIllegalOperationError;
    PropertyValue v;
    const OSStatus st = halGetPropertyValue(obj, addr, q, v);
    if (st != kAudioNoError) return st;
    const auto* b = v.asBytes();
    if (b == nullptr) return kAudioUnsupportedFormatError;
    // A short buffer gets a truncated copy and still succeeds: for an 8-byte value, a buffer of 4
    // receives 4 bytes and one of 16 receives 8, and ioSize reports the number copied.
    const std::uint32_t n = std::min<std::uint32_t>(*ioSize, static_cast<std::uint32_t>(b->size()));
    if (n != 0) std::memcpy(out, b->data(), n);
    *ioSize = n;
    return kAudioNoError;
}

OSStatus halSetPropertyValue(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                             const PropertyValue& in) {
    audioSystemEnsureStarted();
    std::shared_ptr<PropertyHandler> h;
    const OSStatus st = simImpl().resolve(obj, addr, h);
    if (st != kAudioNoError) return st;
    if (!h->set) return kAudioIllegalOperationError;
    return h->set(obj, addr, q, in);
}

OSStatus halSetPropertyData(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                            std::uint32_t size, const void* data) {
    audioSystemEnsureStarted();
    if (data == nullptr && size != 0) return kAudioIllegalOperationError;
    return halSetPropertyValue(obj, addr, q, PropertyValue::bytes(data, size));
}

OSStatus halAddPropertyListener(AudioObjectID obj, const PropertyAddress& addr, PropertyListenerProc proc,
                                void* client) {
    audioSystemEnsureStarted();
    if (proc == nullptr) return kAudioIllegalOperationError;
    auto& I = simImpl();
    std::lock_guard<std::mutex> g(I.m);
    if (!I.objectLocked(obj)) return kAudioBadObjectError;
    // Tested before the duplicate check, so even a repeated registration uses up a scripted
    // failure.
    if (const OSStatus st = I.listenerFailureLocked(obj, addr.selector); st != kAudioNoError) return st;
    for (const auto& l : I.listeners)
        if (l.id == obj && l.addr == addr && l.proc == proc && l.client == client) return kAudioIllegalOperationError;
    I.listeners.push_back({obj, addr, proc, client});
    I.startNotifierLocked();
    return kAudioNoError;
}

OSStatus halRemovePropertyListener(AudioObjectID obj, const PropertyAddress& addr, PropertyListenerProc proc,
                                   void* client) {
    audioSystemEnsureStarted();
    auto& I = simImpl();
    std::unique_lock<std::mutex> lk(I.m);
    // A scripted failure returns before anything is erased, so the listener stays registered and
    // keeps being called.
    if (const OSStatus st = I.listenerFailureLocked(obj, addr.selector); st != kAudioNoError) return st;
    const auto before = I.listeners.size();
    std::erase_if(I.listeners, [&](const SimHAL::Impl::Listener& l) {
        return l.id == obj && l.addr == addr && l.proc == proc && l.client == client;
    });
    // Destroying an object already drops its listeners, so removing one afterwards reports a bad
    // object, not an unknown property.
    if (I.listeners.size() == before) return I.objectLocked(obj) ? kAudioUnknownPropertyError : kAudioBadObjectError;
    // Waits out a call already running for this registration, so the caller may free client once
    // this returns. The caller must not hold a lock that the proc needs. A listener removing
    // itself runs on the notifier thread and skips the wait, which could never end there.
    if (std::this_thread::get_id() != I.notifierID) {
        I.doneCv.wait(lk, [&] {
            return !I.inFlight || !(I.current.id == obj && I.current.addr == addr && I.current.proc == proc &&
                                    I.current.client == client);
        });
    }
    return kAudioNoError;
}

}  // namespace vl::platform
