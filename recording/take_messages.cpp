/*
 * Translates the three paired-take bodies to and from JSON objects, and supplies the key sets of
 * the two request bodies. Each encoder and its decoder must use the same key names and number
 * widths, as nothing links them but the matching text.
 */
#include "recording/take_messages.h"

namespace vl {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. A field added to the encoder and decoder must be added here too.
const std::vector<std::string_view>& HelperPairedPrepare::keys() {
    static const std::vector<std::string_view> k = {"takeID", "nonce",    "socketPath",          "device",
                                                    "inode",  "channels", "replacementConfirmed"};
    return k;
}

const std::vector<std::string_view>& HelperPairedStop::keys() {
    static const std::vector<std::string_view> k = {"takeID", "witnessRequestID"};
    return k;
}

void encode(platform::JsonWriter& w, const HelperPairedPrepare& v) {
    w.beginObject();
    w.uuidField("takeID", v.takeID);
    w.bytesField("nonce", v.nonce);
    w.field("socketPath", v.socketPath);
    w.field("device", v.device);
    w.field("inode", v.inode);
    w.field("channels", v.channels);
    w.field("replacementConfirmed", v.replacementConfirmed);
    w.endObject();
}

// Fields are stored one by one, so a throw part-way leaves the earlier ones overwritten; discard
// the record then.
void decode(const platform::Json& j, HelperPairedPrepare& v) {
    const platform::Json& o = platform::requireObjectValue(j);
    v.takeID = platform::requireUuid(o, "takeID");
    v.nonce = platform::requireBytes(o, "nonce");
    v.socketPath = platform::requireString(o, "socketPath");
    v.device = platform::requireU64(o, "device");
    v.inode = platform::requireU64(o, "inode");
    v.channels = platform::requireU32(o, "channels");
    v.replacementConfirmed = platform::requireBool(o, "replacementConfirmed");
}

void encode(platform::JsonWriter& w, const HelperPairedStop& v) {
    w.beginObject();
    w.uuidField("takeID", v.takeID);
    w.field("witnessRequestID", v.witnessRequestID);
    w.endObject();
}

void decode(const platform::Json& j, HelperPairedStop& v) {
    const platform::Json& o = platform::requireObjectValue(j);
    v.takeID = platform::requireUuid(o, "takeID");
    v.witnessRequestID = platform::requireU64(o, "witnessRequestID");
}

void encode(platform::JsonWriter& w, const HelperPairedReply& v) {
    w.beginObject();
    w.uuidField("takeID", v.takeID);
    w.field("phase", v.phase);
    w.field("frames", v.frames);
    w.field("state", v.state);
    w.field("code", v.code);
    // An absent message writes no key, and the decoder reads a missing key back as absent, so the
    // round trip keeps the difference from an empty text.
    w.optionalField("message", v.message);
    w.endObject();
}

void decode(const platform::Json& j, HelperPairedReply& v) {
    const platform::Json& o = platform::requireObjectValue(j);
    v.takeID = platform::requireUuid(o, "takeID");
    v.phase = platform::requireString(o, "phase");
    v.frames = platform::requireU64(o, "frames");
    v.state = platform::requireU32(o, "state");
    // Read as signed, unlike state, so negative codes survive.
    v.code = platform::requireI32(o, "code");
    v.message = platform::optionalString(o, "message");
}

}  // namespace vl
