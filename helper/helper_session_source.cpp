// How the session looks at the device catalog: one observation of its source, the
// re-read of the bound device (with a small process-wide budget for an incomplete
// catalog), whether a sourceless start is still justified, and the engine's source
// check. UIDs compare byte for byte throughout.
#include <algorithm>
#include <chrono>
#include <thread>

#include "helper/helper_engine_process.h"

namespace vl::helper {

namespace {
// Default wait between two looks at an incomplete catalog, used when no rereadPause hook is set.
constexpr auto kRereadPause = std::chrono::milliseconds(25);

// Picks out the two failures that a later look at the catalog can cure. An empty diagnostic gives
// false, so an observation with neither a device nor a failure is not retried.
bool incompleteCatalog(const std::optional<HelperSourceResolutionDiagnostic>& d) {
    return d && (d->reason == static_cast<std::uint32_t>(HelperSourceResolutionReason::idsIncomplete) ||
                 d->reason == static_cast<std::uint32_t>(HelperSourceResolutionReason::inventoryIncomplete));
}
}  // namespace

LocalSourceObservation HelperEngineProcess::observeLocalSource(const HelperIdentity& sourceIdentity) {
    platform::requireMainThread();
    // An absent-output identity has no local device to look up, so asking for one is a caller
    // error. begin and currentDevice test for it before they come here, and the source-loss stop
    // needs a binding, which a sourceless start never makes.
    if (sourceIdentity.isAbsentOutput()) platform::stopProcess();
    // Everything below reads this one snapshot, so that object IDs, UIDs and inputs are compared
    // as of the same moment.
    const capture::DeviceCatalog::Snapshot snapshot = capture::DeviceCatalog::currentSnapshot();

    HelperSourceObservationSnapshot view;
    view.idsComplete = snapshot.idsComplete;
    view.inventoryComplete = snapshot.complete;
    view.devices.reserve(snapshot.objectIDs.size());
    for (std::uint32_t id : snapshot.objectIDs) {
        HelperSourceObservationDevice device;
        device.objectID = id;
        if (auto uid = snapshot.uidByID.find(id); uid != snapshot.uidByID.end()) device.uid = uid->second;
        if (auto alive = snapshot.aliveByID.find(id); alive != snapshot.aliveByID.end()) device.alive = alive->second;
        for (const capture::InputDevice& input : snapshot.inputs) {
            // Both the ID and the UID must agree. An input entry whose ID matches under another
            // UID does not make the device eligible, and neither does a device whose UID is
            // unknown.
            if (input.id == id && device.uid && helperUIDBytesEqual(input.uid, *device.uid)) device.eligibleInput = true;
        }
        view.devices.push_back(std::move(device));
    }

    LocalSourceObservation observation;
    if (localSourceBinding && localSourceBinding->identity == sourceIdentity) {
        const std::uint32_t bound = localSourceBinding->device.id;
        const bool listed =
            std::find(snapshot.objectIDs.begin(), snapshot.objectIDs.end(), bound) != snapshot.objectIDs.end();
        const auto uid = snapshot.uidByID.find(bound);
        if (listed && uid != snapshot.uidByID.end()) {
            // A conflict means the bound object ID is still listed but now carries another UID:
            // bound as 41 with UID "A", and the catalog says 41 is "B". A bound ID that has gone,
            // or has no UID in the snapshot, is not a conflict.
            observation.bindingConflict = !helperUIDBytesEqual(uid->second, sourceIdentity.sourceUID);
        }
    }

    // The conflict found above is kept even when this sets a failure, so callers have to look at
    // bindingConflict as well as at device and failure.
    observation.failure = helperObserveSource(sourceIdentity, view);
    if (observation.failure) return observation;
    // A live, eligible single match: the capture input with that id and UID.
    for (const HelperSourceObservationDevice& device : view.devices) {
        if (!device.uid || !helperUIDBytesEqual(*device.uid, sourceIdentity.sourceUID)) continue;
        for (const capture::InputDevice& input : snapshot.inputs) {
            if (input.id == device.objectID && helperUIDBytesEqual(input.uid, sourceIdentity.sourceUID)) {
                observation.device = input;
            }
        }
    }
    return observation;
}

// Gives the bound device only while the catalog still shows it under the same ID and UID. A
// conflict is latched in localSourceBindingConflict, after which every later call returns empty
// without looking again.
std::optional<capture::InputDevice> HelperEngineProcess::currentDevice(const HelperIdentity& sourceIdentity) {
    platform::requireMainThread();
    if (sourceIdentity.isAbsentOutput() || !localSourceBinding || !(localSourceBinding->identity == sourceIdentity) ||
        localSourceBindingConflict) {
        return std::nullopt;
    }
    const capture::InputDevice bound = localSourceBinding->device;
    for (;;) {
        LocalSourceObservation observation = observeLocalSource(sourceIdentity);
        if (observation.bindingConflict) {
            localSourceBindingConflict = true;
            return std::nullopt;
        }
        if (!observation.device) {
            // The budget is not refilled here. With 3 re-reads left, a catalog that stays
            // incomplete is looked at four times, with three pauses (75 ms by default) that hold
            // the main thread; the next call then gets a single look.
            if (incompleteCatalog(observation.failure) && sourceRereadsRemaining > 0) {
                --sourceRereadsRemaining;
                if (rereadPause) {
                    rereadPause();
                } else {
                    std::this_thread::sleep_for(kRereadPause);
                }
                continue;
            }
            return std::nullopt;
        }
        // The same UID under a new object ID is not accepted as the bound device: bound as 41 and
        // found as 57 gives empty, because the engine was started on 41.
        if (observation.device->id != bound.id || !helperUIDBytesEqual(observation.device->uid, bound.uid)) {
            return std::nullopt;
        }
        return observation.device;
    }
}

bool HelperEngineProcess::absenceCurrent(const HelperIdentity& sourceIdentity,
                                         const std::optional<PipelineConfiguration>& configuration) {
    platform::requireMainThread();
    if (!sourceIdentity.isAbsentOutput()) return false;
    // The configuration is optional because the catalog check also stands alone. When one is
    // given, it must describe the absent source itself: a valid measured format with the same UID,
    // and no request to match a live source.
    if (configuration) {
        const auto& measured = configuration->measuredSourceFormat;
        if (configuration->matchSource || !measured || !measured->isValid() ||
            !helperUIDBytesEqual(measured->sourceUID, sourceIdentity.sourceUID)) {
            return false;
        }
    }
    const capture::DeviceCatalog::Snapshot snapshot = capture::DeviceCatalog::currentSnapshot();
    // Absence can be concluded only from a complete catalog; a partial one may simply not have
    // listed the source yet.
    if (!snapshot.idsComplete || !snapshot.complete) return false;
    // All known UIDs count here, not just those of live or eligible inputs: a source that is
    // present but unusable is still not absent.
    for (const auto& [id, uid] : snapshot.uidByID) {
        if (helperUIDBytesEqual(uid, sourceIdentity.sourceUID)) return false;
    }
    return true;
}

capture::HelperSourceState HelperEngineProcess::helperSourceCurrent(const capture::InputDevice& device,
                                                                    const HelperIdentity& sourceIdentity) {
    // This call has to come before the conflict flag is read, since it is what sets the flag when
    // the bound ID has changed its UID.
    std::optional<capture::InputDevice> current = currentDevice(sourceIdentity);
    if (!current) {
        return localSourceBindingConflict ? capture::HelperSourceState::identityConflict
                                          : capture::HelperSourceState::unavailable;
    }
    // The engine's own device is compared as well, so an engine holding anything but the bound
    // device is told that its source is unavailable.
    if (current->id == device.id && helperUIDBytesEqual(current->uid, device.uid)) {
        return capture::HelperSourceState::current;
    }
    return capture::HelperSourceState::unavailable;
}

}  // namespace vl::helper
