// The device-to-software-key table behind IoOpenDeviceRegistryKey, and the
// host's direct look-ups into the store.
#include <unordered_map>

#include "platform/kernel/verifier.h"
#include "platform/registry/store.h"

namespace platform::registry {

namespace {

// Maps each device object to the registry path of its software key, and opens that key on request.
// SetDeviceKey fills the table; IoOpenDeviceRegistryKey copies the path out under the table lock,
// releases it, then walks the store under the store lock. QueryValue and KeyExists read the store
// directly by absolute path, without a handle.
struct DeviceKeys {
    platform::Mutex mutex;  // never held together with the store lock
    std::unordered_map<PDEVICE_OBJECT, std::u16string> paths LC_GUARDED_BY(mutex);
};

DeviceKeys& TheDeviceKeys()
{
    static DeviceKeys* keys = new DeviceKeys;  // outlives static destructors
    return *keys;
}

}  // namespace

// An empty path removes the device's entry, after which opening its key fails with
// STATUS_INVALID_DEVICE_REQUEST. A second call for the same device replaces the path.
void SetDeviceKey(PDEVICE_OBJECT device, const std::u16string& keyPath)
{
    DeviceKeys& keys = TheDeviceKeys();
    platform::MutexLock lock(keys.mutex);
    if (keyPath.empty()) {
        keys.paths.erase(device);
    } else {
        keys.paths[device] = keyPath;
    }
}

// Resets only the store's tree; device paths stay registered, so a later open can create the
// software key again.
void Clear()
{
    detail::Store& store = detail::TheStore();
    platform::MutexLock lock(store.mutex);
    detail::ResetTree(store);
}

// A missing key and a missing value both give nullopt.
std::optional<Value> QueryValue(std::u16string_view keyPath, std::u16string_view valueName)
{
    detail::Store& store = detail::TheStore();
    platform::MutexLock lock(store.mutex);
    std::shared_ptr<detail::Key> key = detail::FindAbsolute(store, keyPath);
    if (!key) return std::nullopt;
    const detail::StoredValue* value = key->FindValue(valueName);
    if (value == nullptr) return std::nullopt;
    return Value{value->type, value->data};
}

bool KeyExists(std::u16string_view keyPath)
{
    detail::Store& store = detail::TheStore();
    platform::MutexLock lock(store.mutex);
    return detail::FindAbsolute(store, keyPath) != nullptr;
}

}  // namespace platform::registry

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    using namespace platform::registry;
    platform::verifier::RequirePassive("IoOpenDeviceRegistryKey");
    if (DevInstRegKey == nullptr || DevInstKeyType != PLUGPLAY_REGKEY_DRIVER)
        return STATUS_INVALID_PARAMETER;
    // A copy, so the path stays usable once the table lock is dropped at the end of the block.
    std::u16string path;
    {
        DeviceKeys& keys = TheDeviceKeys();
        platform::MutexLock lock(keys.mutex);
        auto it = keys.paths.find(DeviceObject);
        if (it == keys.paths.end()) return STATUS_INVALID_DEVICE_REQUEST;
        path = it->second;
    }
    std::vector<std::u16string_view> parts = detail::SplitPath(path);
    // A software key lies inside a hive: \REGISTRY\<hive>\...
    if (path.empty() || path[0] != u'\\' || parts.size() < 3 ||
        !platform::unicode::EqualNoCase(parts[0], u"REGISTRY")) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The walk starts below the root name: \REGISTRY\MACHINE\Software\X leaves MACHINE, Software,
    // X.
    parts.erase(parts.begin());
    detail::Store& store = detail::TheStore();
    platform::MutexLock lock(store.mutex);
    // The hive itself must already exist; only keys below it may be created.
    if (!detail::Walk(store.root, {parts[0]})) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Every name is checked before anything is created, so an overlong later part leaves no
    // partial path behind.
    for (std::u16string_view part : parts) {
        if (part.size() > detail::kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
    }
    // Installation always leaves a device with its software key, so one the
    // store lacks (a fresh store, or one loaded without it) is created here.
    std::shared_ptr<detail::Key> key = detail::WalkOrCreate(store.root, parts, false);
    *DevInstRegKey = detail::NewKeyHandle(std::move(key), detail::MapKeyAccess(DesiredAccess));
    return STATUS_SUCCESS;
}
