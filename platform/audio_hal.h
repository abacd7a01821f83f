#pragma once
// The audio system's object model as the engine sees it: objects and their property
// addresses, property values (raw bytes, strings, dictionaries), the property calls
// and property listeners. Engine code (native/ and above) reaches the audio system only
// through this header and platform/audio_device.h; on this build the calls are answered
// by the simulation in platform/sim/.
//
//   PropertyAddress a{fourCC("bidp"), kScopeGlobal, kElementMain};
//   std::uint32_t id = 0, size = sizeof id;
//   OSStatus st = halGetPropertyData(kSystemObject, a, PropertyQualifier::string("org.velmora.driver"),
//                                    &size, &id);
//   PropertyValue v; halGetPropertyValue(obj, addr, {}, v);   // strings and dictionaries
//   halAddPropertyListener(obj, addr, proc, client);           // delivered on the HAL's own thread
//
// Threads: every call may be made from any thread but the real-time ones (calls take
// the object model's lock and may allocate). Listeners run on the HAL's notification
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include "platform/os_status.h"

namespace vl::platform {

using AudioObjectID = std::uint32_t;
constexpr AudioObjectID kObjectUnknown = 0;
constexpr AudioObjectID kSystemObject = 1;

constexpr std::uint32_t kScopeGlobal = fourCC("glob");
constexpr std::uint32_t kScopeInput = fourCC("inpt");
constexpr std::uint32_t kScopeOutput = fourCC("outp");
constexpr std::uint32_t kScopeWildcard = fourCC("****");
constexpr std::uint32_t kElementMain = 0;
constexpr std::uint32_t kElementWildcard = 0xFFFFFFFFu;
constexpr std::uint32_t kSelectorWildcard = fourCC("****");

constexpr std::uint32_t kClassSystem = fourCC("asys");
constexpr std::uint32_t kClassPlugIn = fourCC("aplg");
constexpr std::uint32_t kClassDevice = fourCC("adev");
constexpr std::uint32_t kClassStream = fourCC("astr");

struct PropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = kScopeGlobal;
    std::uint32_t element = kElementMain;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// True when `pattern` (which may hold wildcards) covers `a`.
bool addressCovers(const PropertyAddress& pattern, const PropertyAddress& a);

// The small dictionary of the driver properties: ordered keys, values int64, double,
// bool or string.
class Dictionary {
public:
    using Value = std::variant<std::int64_t, double, bool, std::string>;

    void set(const std::string& key, Value v);
    bool has(const std::string& key) const;
    const Value* find(const std::string& key) const;
    void erase(const std::string& key);
    std::size_t size() const { return entries_.size(); }
    const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

    // A number read as a signed 64-bit integer: an int64, or a double holding a whole
    // value in range. Anything else (absent, bool, string, fractional) is nullopt.
    std::optional<std::int64_t> number(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;  // int64 or double
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;

    // Flat byte encoding (used across the simulated driver's private socket).
    std::vector<std::uint8_t> encode() const;
    static std::optional<Dictionary> decode(const std::uint8_t* p, std::size_t n);

    friend bool operator==(const Dictionary&, const Dictionary&) = default;

private:
    std::vector<std::pair<std::string, Value>> entries_;
};

// A property value: nothing, raw bytes (plain records, numbers, id arrays), an owned
// string, or a dictionary.
struct PropertyValue {
    std::variant<std::monostate, std::vector<std::uint8_t>, std::string, Dictionary> v;

    static PropertyValue bytes(const void* p, std::size_t n);
    template <class T>
    static PropertyValue of(const T& pod) { return bytes(&pod, sizeof(T)); }
    template <class T>
    static PropertyValue array(const std::vector<T>& items) { return bytes(items.data(), items.size() * sizeof(T)); }
    static PropertyValue string(std::string s) { return PropertyValue{std::move(s)}; }
    static PropertyValue dictionary(Dictionary d) { return PropertyValue{std::move(d)}; }

    bool isBytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(v); }
    bool isString() const { return std::holds_alternative<std::string>(v); }
    bool isDictionary() const { return std::holds_alternative<Dictionary>(v); }
    const std::vector<std::uint8_t>* asBytes() const { return std::get_if<std::vector<std::uint8_t>>(&v); }
    const std::string* asString() const { return std::get_if<std::string>(&v); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&v); }
    // Size as a raw get would report it (strings and dictionaries: one reference).
    std::uint32_t dataSize() const;
};

// The qualifier of a property call: none, a string (e.g. a bundle identifier or a UID),
// or raw bytes.
struct PropertyQualifier {
    std::variant<std::monostate, std::string, std::vector<std::uint8_t>> v;
    static PropertyQualifier none() { return {}; }
    static PropertyQualifier string(std::string s) { return PropertyQualifier{std::move(s)}; }
    static PropertyQualifier bytes(const void* p, std::size_t n);
    bool empty() const { return std::holds_alternative<std::monostate>(v); }
    const std::string* asString() const { return std::get_if<std::string>(&v); }
    const std::vector<std::uint8_t>* asBytes() const { return std::get_if<std::vector<std::uint8_t>>(&v); }
};

using PropertyListenerProc = OSStatus (*)(AudioObjectID object, std::uint32_t count,
                                          const PropertyAddress* addresses, void* client);

bool halHasProperty(AudioObjectID obj, const PropertyAddress& addr);
OSStatus halIsPropertySettable(AudioObjectID obj, const PropertyAddress& addr, bool* settable);
OSStatus halGetPropertyDataSize(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                                std::uint32_t* size);
// Raw get: the value must be bytes; copies at most *ioSize bytes and stores the number
// copied (arrays come back truncated when the buffer is short, as the HAL does).
OSStatus halGetPropertyData(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                            std::uint32_t* ioSize, void* out);
// Typed get of any value (owned strings and dictionaries).
OSStatus halGetPropertyValue(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                             PropertyValue& out);
OSStatus halSetPropertyData(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                            std::uint32_t size, const void* data);
OSStatus halSetPropertyValue(AudioObjectID obj, const PropertyAddress& addr, const PropertyQualifier& q,
                             const PropertyValue& in);
// Listeners are called on the HAL's notification thread, never inside the call that
// caused the change. Adding the same (object, address, proc, client) twice is 'nope';
// removing one that is not there is 'who?'. Once remove returns (from another thread
// than the notification thread) the proc is not running and will not be called again.
OSStatus halAddPropertyListener(AudioObjectID obj, const PropertyAddress& addr, PropertyListenerProc proc,
                                void* client);
OSStatus halRemovePropertyListener(AudioObjectID obj, const PropertyAddress& addr, PropertyListenerProc proc,
                                   void* client);

}  // namespace vl::platform
