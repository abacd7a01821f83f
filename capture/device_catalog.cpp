/*
 * Lists the audio system's input devices by reading the id list, then the facts of each id, then
 * the id list again to see whether it held still. The raw readers keep statuses and sizes as they
 * came, and buildSnapshot judges them, so it can run on any pair of readers. A fact that could not
 * be read stays distinct from one that rules a device out, and the snapshot's flags and known ids
 * carry that difference to the caller. A catalog instance adds change notifications, which pass
 * from the audio system's thread to the main queue through a weakly held shared state. Finding a
 * device by UID and setting the default input query the system directly, without a snapshot.
 */
#include "capture/device_catalog.h"
#include "capture/capture_engine_constants.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "capture/engine_thread.h"
#include "platform/collation.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/audio_hal.h"
#include "platform/unicode.h"

namespace vl::capture {
namespace {

using platform::PropertyAddress;
using platform::PropertyQualifier;

constexpr std::uint32_t kDeviceList = static_cast<std::uint32_t>(platform::fourCC("dev#"));
constexpr std::uint32_t kDeviceForUID = static_cast<std::uint32_t>(platform::fourCC("uidd"));
constexpr std::uint32_t kDefaultInput = static_cast<std::uint32_t>(platform::fourCC("dIn "));
constexpr std::uint32_t kDeviceUID = static_cast<std::uint32_t>(platform::fourCC("uid "));
constexpr std::uint32_t kObjectName = static_cast<std::uint32_t>(platform::fourCC("lnam"));
constexpr std::uint32_t kDeviceAlive = static_cast<std::uint32_t>(platform::fourCC("livn"));
constexpr std::uint32_t kTransportType = static_cast<std::uint32_t>(platform::fourCC("tran"));
constexpr std::uint32_t kTransportBuiltIn = static_cast<std::uint32_t>(platform::fourCC("bltn"));
constexpr std::uint32_t kTransportAggregate = static_cast<std::uint32_t>(platform::fourCC("grup"));
constexpr std::uint32_t kTransportVirtual = static_cast<std::uint32_t>(platform::fourCC("virt"));

constexpr std::int64_t kNoSuchMicrophone = 1;
constexpr std::int64_t kDefaultInputUnconfirmed = 2;

PropertyAddress global(std::uint32_t selector) { return {selector, platform::kScopeGlobal, platform::kElementMain}; }

// An unsigned 32-bit property; unknown when the read fails or returns other than 4 bytes.
std::optional<std::uint32_t> scalar(std::uint32_t object, std::uint32_t selector) {
    std::uint32_t value = 0;
    // Goes in as the buffer's capacity and comes back as the bytes written, which is why it is
    // compared again after the call.
    std::uint32_t size = sizeof value;
    if (platform::halGetPropertyData(object, global(selector), PropertyQualifier::none(), &size, &value) != 0 ||
        size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

// A string property; unknown when the read fails, the value is no string or not
// valid UTF-8, or it holds more UTF-16 units or UTF-8 bytes than the limit.
std::optional<std::string> text(std::uint32_t object, std::uint32_t selector, std::size_t limit) {
    platform::PropertyValue value;
    if (platform::halGetPropertyValue(object, global(selector), PropertyQualifier::none(), value) != 0) {
        return std::nullopt;
    }
    const std::string* s = value.asString();
    if (s == nullptr || s->size() > limit) return std::nullopt;
    // The count fails on invalid UTF-8. In valid text the byte limit is the tighter one: 600
    // two-byte characters are 600 units but 1,200 bytes, and fail a limit of 1,024.
    const std::optional<std::size_t> units = platform::utf16Length(*s);
    if (!units || *units > limit) return std::nullopt;
    return *s;
}

// Zero passes too, so callers that need at least one id test for it separately.
bool isMultipleOfID(std::uint32_t bytes) { return bytes % kIDBytes == 0; }

}  // namespace

// What the listener may reach: the owner's callback, released with the catalog.
struct DeviceCatalog::Shared {
    std::function<void()> changed;
};

// The listener's client: holds the catalog weakly, so a notification that arrives
// after the release finds nothing to call.
struct DeviceCatalog::Registration {
    std::weak_ptr<Shared> shared;

    // On the audio system's notification thread: hands the change to the main queue.
    static platform::OSStatus deviceListChanged(std::uint32_t, std::uint32_t, const PropertyAddress*, void* client) {
        // The weak pointer is copied here so that the queued block never touches the registration,
        // which may be deleted before the block runs.
        std::weak_ptr<Shared> weak = static_cast<Registration*>(client)->shared;
        platform::mainQueue()->async([weak] {
            // The strong reference lives until the block ends, so the state survives even if the
            // callback releases the catalog.
            const std::shared_ptr<Shared> shared = weak.lock();
            if (!shared || !shared->changed) return;
            const std::function<void()> changed = shared->changed;  // it may replace itself
            changed();
        });
        return 0;
    }
};

DeviceCatalog::DeviceCatalog() : shared_(std::make_shared<Shared>()) {
    debugRequireMainThread();
    // A raw allocation, because the listener takes its client as an untyped pointer. If
    // registering fails, the pointer stays null and the catalog still answers queries but sends no
    // change notifications.
    auto* registration = new Registration{shared_};
    if (platform::halAddPropertyListener(platform::kSystemObject, global(kDeviceList),
                                         &Registration::deviceListChanged, registration) == 0) {
        registration_ = registration;
    } else {
        delete registration;
    }
}

DeviceCatalog::~DeviceCatalog() {
    debugRequireMainThread();
    if (registration_ != nullptr) {
        // Once removed, the listener is not running and is never called again. A
        // removal that fails leaves the client alive: it only holds the catalog weakly.
        if (platform::halRemovePropertyListener(platform::kSystemObject, global(kDeviceList),
                                                &Registration::deviceListChanged, registration_) == 0) {
            delete registration_;
        }
    }
    // Runs whether or not the removal succeeded. Blocks still waiting on the main queue then fail
    // to lock the state and return.
    shared_.reset();
}

void DeviceCatalog::setChanged(std::function<void()> changed) {
    debugRequireMainThread();
    shared_->changed = std::move(changed);
}

// The reference points into the shared state, so it lasts no longer than the catalog and shows
// whatever setChanged stores later.
const std::function<void()>& DeviceCatalog::changed() const { return shared_->changed; }

bool DeviceCatalog::isOwnVirtualMicrophone(const std::string& uid) {
    // Normalizing lets canonically equivalent spellings of a UID compare equal; a UID that cannot
    // be normalized is compared as it stands. The v1 UID must match whole, while v2 matches by
    // prefix, so any suffix after "v2." counts.
    const std::string form = platform::toNFC(uid).value_or(uid);
    return form == kOwnV1UID || std::string_view(form).starts_with(kOwnV2UIDPrefix);
}

DeviceCatalog::IDQuery DeviceCatalog::queryIDs() {
    IDQuery q;
    std::uint32_t size = 0;
    const std::int32_t sizeStatus =
        platform::halGetPropertyDataSize(platform::kSystemObject, global(kDeviceList), PropertyQualifier::none(), &size);
    // An oversized or uneven list is refused before anything is allocated. The data status of -1
    // makes validated reject this reading even when the size query itself succeeded.
    if (sizeStatus != 0 || size > kMaxListBytes || !isMultipleOfID(size)) {
        q.sizeStatus = sizeStatus;
        q.declaredBytes = size;
        q.dataStatus = -1;
        q.returnedBytes = 0;
        return q;
    }
    // An empty list is a good reading: with both statuses and both byte counts zero, validated
    // returns an empty vector rather than nothing.
    if (size == 0) {
        q.dataStatus = 0;
        return q;
    }
    q.declaredBytes = size;
    q.ids.assign(size / kIDBytes, 0);
    // Starts as the capacity and ends as the bytes delivered. If the list shrinks between the two
    // calls, say from 12 bytes to 8, the counts differ and validated rejects the reading.
    std::uint32_t returned = size;
    q.dataStatus = platform::halGetPropertyData(platform::kSystemObject, global(kDeviceList),
                                                PropertyQualifier::none(), &returned, q.ids.data());
    q.returnedBytes = returned;
    return q;
}

// Reads the facts in an order that lets a device drop out early, and stops once the result for it
// is settled. The facts left absent are ones buildSnapshot does not need for that device.
DeviceCatalog::ObjectQuery DeviceCatalog::queryObjectFacts(
    const std::function<std::optional<std::string>()>& uid,
    const std::function<std::optional<std::uint32_t>()>& inputStreamBytes,
    const std::function<std::optional<bool>()>& alive, const std::function<std::optional<std::uint32_t>()>& transport,
    const std::function<std::optional<std::string>()>& name) {
    ObjectQuery q;
    q.uid = uid();
    if (q.uid && isOwnVirtualMicrophone(*q.uid)) return q;
    q.inputStreamBytes = inputStreamBytes();
    if (q.inputStreamBytes && *q.inputStreamBytes == 0) return q;
    // Read even when the stream size is unknown, because buildSnapshot records it and a dead
    // device is a definite exclusion without any stream facts.
    q.alive = alive();
    if (!q.inputStreamBytes) return q;
    const std::uint32_t bytes = *q.inputStreamBytes;
    if (bytes >= 1 && bytes <= kMaxListBytes && isMultipleOfID(bytes) && q.alive == true) q.transport = transport();
    // The name comes last, since aggregate and virtual devices are excluded by transport alone.
    if (q.transport && *q.transport != kTransportAggregate && *q.transport != kTransportVirtual) q.name = name();
    return q;
}

DeviceCatalog::ObjectQuery DeviceCatalog::queryObject(std::uint32_t id) {
    return queryObjectFacts(
        [id] { return text(id, kDeviceUID, kUIDLimit); },
        [id]() -> std::optional<std::uint32_t> {
            std::uint32_t size = 0;
            // The size is enough: zero bytes means no input streams, so the stream ids themselves
            // are not fetched.
            if (platform::halGetPropertyDataSize(id, {kStreamList, platform::kScopeInput, platform::kElementMain},
                                                 PropertyQualifier::none(), &size) != 0) {
                return std::nullopt;
            }
            return size;
        },
        [id]() -> std::optional<bool> {
            const auto v = scalar(id, kDeviceAlive);
            if (!v) return std::nullopt;
            return *v != 0;
        },
        [id] { return scalar(id, kTransportType); }, [id] { return text(id, kObjectName, kNameLimit); });
}

// Accepts a reading as a whole or not at all. One zero or repeated id, as in 41, 57, 41, discards
// the entire list, because the remaining ids could not be relied on either.
std::optional<std::vector<std::uint32_t>> DeviceCatalog::validated(const IDQuery& q) {
    if (q.sizeStatus != 0 || q.dataStatus != 0) return std::nullopt;
    if (q.declaredBytes != q.returnedBytes || !isMultipleOfID(q.declaredBytes) || q.declaredBytes > kMaxListBytes) {
        return std::nullopt;
    }
    if (q.ids.size() != q.returnedBytes / kIDBytes || q.ids.size() > kMaxDevices) return std::nullopt;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t id : q.ids) {
        if (id == 0 || !seen.insert(id).second) return std::nullopt;
    }
    return q.ids;
}

// Sorts each listed device into one of three groups: a usable input, a definite exclusion, or
// undecided. The first two enter projectionKnownIDs; an undecided device is left out of it, which
// is how a caller can tell "not an input" from "could not tell".
DeviceCatalog::Snapshot DeviceCatalog::buildSnapshot(const IDReader& readIDs, const ObjectReader& readObject) {
    Snapshot s;
    const std::optional<std::vector<std::uint32_t>> first = validated(readIDs());
    if (!first) return s;
    s.objectIDs = *first;

    bool uidProblem = false;
    std::unordered_set<std::string> seenUIDs;  // canonical (NFC) forms
    for (std::uint32_t id : *first) {
        const ObjectQuery q = readObject(id);
        const bool uidUsable = q.uid && !q.uid->empty() && q.uid->size() <= kUIDLimit;
        if (uidUsable) {
            s.uidByID[id] = *q.uid;
            // A repeated UID does not drop the device, but it clears the complete flag, as a
            // missing UID does. The comparison uses the NFC form, while uidByID keeps the UID as
            // read.
            if (!seenUIDs.insert(platform::toNFC(*q.uid).value_or(*q.uid)).second) uidProblem = true;
        } else {
            uidProblem = true;
        }
        // Recorded before the UID check below, so liveness is known even for a device whose UID is
        // unusable.
        if (q.alive) s.aliveByID[id] = *q.alive;
        if (!uidUsable) continue;

        // An absent fact compares unequal to any value here, so only facts that were actually read
        // can exclude a device.
        if (isOwnVirtualMicrophone(*q.uid) || q.alive == false || q.inputStreamBytes == 0u ||
            q.transport == kTransportAggregate || q.transport == kTransportVirtual) {
            s.projectionKnownIDs.insert(id);
            continue;
        }
        const bool streamsUsable = q.inputStreamBytes && isMultipleOfID(*q.inputStreamBytes) &&
                                   *q.inputStreamBytes <= kMaxListBytes;
        // Something needed is unknown, so the device stays undecided. This does not clear
        // complete, which covers the id list and the UIDs alone. An empty name is accepted.
        if (!q.alive || !streamsUsable || !q.transport || !q.name || q.name->size() > kNameLimit) continue;
        s.inputs.push_back(InputDevice{id, *q.uid, *q.name, *q.transport == kTransportBuiltIn});
        s.projectionKnownIDs.insert(id);
    }

    // Catches devices that came or went while the facts were being read. If this reading is
    // unusable, the inputs found so far are kept and both flags stay false.
    const std::optional<std::vector<std::uint32_t>> second = validated(readIDs());
    if (second) {
        std::vector<std::uint32_t> a = *first, b = *second;
        // Sorted copies make the order irrelevant: 41, 57 and then 57, 41 count as the same list,
        // and objectIDs keeps its listed order.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        s.idsComplete = a == b;
    }
    // Stable, so devices whose names compare equal keep the order in which the system listed them.
    std::stable_sort(s.inputs.begin(), s.inputs.end(), [](const InputDevice& x, const InputDevice& y) {
        return platform::localizedCaseInsensitiveLess(x.name, y.name);
    });
    s.complete = s.idsComplete && !uidProblem;
    return s;
}

DeviceCatalog::Snapshot DeviceCatalog::currentSnapshot() { return buildSnapshot(&queryIDs, &queryObject); }

// Takes a new reading on each call and drops the completeness flags, so an empty result can mean
// no inputs or an unusable list.
std::vector<InputDevice> DeviceCatalog::devices() const { return currentSnapshot().inputs; }

std::optional<std::uint32_t> DeviceCatalog::deviceID(const std::string& uid) {
    std::uint32_t id = 0;
    std::uint32_t size = sizeof id;
    // The UID goes in as the qualifier and the id comes back as the value. An id of 0 is treated
    // as no match even when the call succeeds.
    if (platform::halGetPropertyData(platform::kSystemObject, global(kDeviceForUID), PropertyQualifier::string(uid),
                                     &size, &id) != 0 ||
        size != sizeof id || id == 0) {
        return std::nullopt;
    }
    // Unreadable liveness counts as not alive, so a returned id belonged to a device that reported
    // itself alive.
    const std::optional<std::uint32_t> alive = scalar(id, kDeviceAlive);
    if (!alive || *alive == 0) return std::nullopt;
    return id;
}

void DeviceCatalog::setDefaultInput(const std::string& uid) {
    const std::optional<std::uint32_t> id = deviceID(uid);
    if (!id) throw platform::Error::velmora(kNoSuchMicrophone, "The requested microphone is not available.");
    const std::uint32_t value = *id;
    const std::int32_t status = platform::halSetPropertyData(platform::kSystemObject, global(kDefaultInput),
                                                             PropertyQualifier::none(), sizeof value, &value);
    if (status != 0) {
        throw platform::Error::velmora(
            status, "Could not change the system input (Core Audio " + std::to_string(status) + ").");
    }
    // A zero status means the request was accepted, not that it took effect, so the current
    // default is read back. A failed read and a different id both end in the unconfirmed error.
    const std::optional<std::uint32_t> current = scalar(platform::kSystemObject, kDefaultInput);
    if (current && *current == value) return;
    throw platform::Error::velmora(kDefaultInputUnconfirmed,
                                   "The input-change request was accepted but its result is not confirmed. Check "
                                   "Sound settings; automatic switching is paused.");
}

}  // namespace vl::capture
