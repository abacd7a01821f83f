#pragma once
// The owner of a paired-take writer, as the native control mailbox sees it while
// the capture worker may hold that writer. The mailbox holds a lease by
// std::shared_ptr and "the same lease" always means the same object, never equal
// contents.
//
// Threads: every member is called on the main thread only (the mailbox's thread).
// An implementation may stop the process when called elsewhere.
#include "capture/take_fence.h"

struct VLPairWriter;

namespace vl {

class HelperMailboxRecordingLease {
public:
    virtual ~HelperMailboxRecordingLease() = default;

    // The take the writer belongs to.
    virtual HelperTakeFence::Binding binding() const = 0;
    // The writer handle to attach.
    virtual VLPairWriter* transport() const = 0;
    // Just before the attach is posted: true lets the worker own the writer from now on.
    virtual bool willSubmitAttachment() = 0;
    // The attach was refused at posting, before the worker took the writer: true when
    // the owner withdrew the worker's claim, so the mailbox may drop the lease.
    virtual bool rejectedBeforeClaim() = 0;
    // The worker took the writer: true completes the attach.
    virtual bool observedAttachment() = 0;
    // Both detach commands finished, the worker no longer holds the writer: true
    // completes the stop.
    virtual bool observedTwoDetachments() = 0;
};

}  // namespace vl
