// The kernel's Zw registry calls over the process-wide store.
//
// Each entry point checks the IRQL first (before any lock, so a verifier
// handler that unwinds leaves nothing held), then validates its arguments,
// then works on the tree under the store lock.
#include <cstring>

#include "platform/kernel/verifier.h"
#include "platform/registry/store.h"

namespace platform::registry::detail {

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

namespace {

// What a key handle stands for in the handle table. The shared pointer keeps the key's memory
// alive while the handle is open, even after the key has left the tree, and `access` holds the
// rights fixed when the handle was made, with generic bits already mapped.
struct KeyObject {
    std::shared_ptr<Key> key;
    ACCESS_MASK access;
};

// Passed to the handle table together with each KeyObject, so `object` must come from the `new
// KeyObject` in NewKeyHandle. Dropping its shared pointer can free a deleted key along with the
// subtree still linked below it.
void CloseKeyObject(void* object)
{
    delete static_cast<KeyObject*>(object);
}

}  // namespace

// Generic bits are stripped first and then replaced by specific ones, because ReferenceKey
// compares only specific bits. For example, GENERIC_READ | KEY_SET_VALUE becomes KEY_READ |
// KEY_SET_VALUE. Specific bits pass through unchanged, and MAXIMUM_ALLOWED counts as a request for
// full access.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired)
{
    constexpr ACCESS_MASK kGenericExecute = 0x20000000UL;
    ACCESS_MASK mapped =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | kGenericExecute | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) mapped |= KEY_READ;
    if (desired & GENERIC_WRITE) mapped |= KEY_WRITE;
    if (desired & kGenericExecute) mapped |= KEY_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= KEY_ALL_ACCESS;
    return mapped;
}

HANDLE NewKeyHandle(std::shared_ptr<Key> key, ACCESS_MASK access)
{
    // The KeyObject is owned through the handle from here on, and CloseKeyObject is its matching
    // delete.
    return platform::handles::Create(platform::handles::Kind::Key,
                                     new KeyObject{std::move(key), access}, &CloseKeyObject);
}

namespace {

// The open key behind a handle, checked for the rights the call needs.
// Called without the store lock; the caller checks `deleted` under it.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, KeyObject** out)
{
    // The lookup names the handle kind, so the cast to KeyObject relies on Kind::Key being used
    // only with objects made by NewKeyHandle.
    auto* object =
        static_cast<KeyObject*>(platform::handles::Lookup(handle, platform::handles::Kind::Key));
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    // Every bit in `needed` must have been granted; one missing bit refuses the call. A `needed`
    // of 0 passes for any key handle, which ParseObjectName uses for RootDirectory.
    if ((object->access & needed) != needed) return STATUS_ACCESS_DENIED;
    *out = object;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Object names
// ---------------------------------------------------------------------------

// Where an open or create starts and the components it walks. An absolute
// name starts at \REGISTRY; a relative one at the RootDirectory key.
struct Target {
    std::shared_ptr<Key> base;  // null: \REGISTRY of the store
    // Views into the caller's name buffer, not copies, so that buffer must stay unchanged until
    // the walk is done. WalkOrCreate makes its own string when it stores a new name.
    std::vector<std::u16string_view> parts;
};

// Turns the caller's attributes into a Target without touching the tree, so it runs before the
// store lock is taken. Whether the base key is deleted is left to BaseKey, and whether the
// components exist is left to Walk.
NTSTATUS ParseObjectName(POBJECT_ATTRIBUTES attributes, Target* target)
{
    if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
    auto name = unicode::View(attributes->ObjectName);
    if (!name) return STATUS_OBJECT_NAME_INVALID;
    if (attributes->RootDirectory != nullptr) {
        KeyObject* root = nullptr;
        NTSTATUS status = ReferenceKey(attributes->RootDirectory, 0, &root);
        if (!NT_SUCCESS(status)) return status;
        // With a RootDirectory the name must be relative, so a leading backslash is an error. An
        // empty name is allowed here: it leaves `parts` empty, and the open or create then yields
        // the root key itself.
        if (!name->empty() && (*name)[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        target->base = root->key;
        target->parts = SplitPath(*name);
    } else {
        if (name->empty() || (*name)[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        target->parts = SplitPath(*name);
        // Only the \REGISTRY part of the object namespace exists here.
        if (target->parts.empty() || !unicode::EqualNoCase(target->parts[0], u"REGISTRY")) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        // Walks begin at store.root, which already is \REGISTRY, so its own component has to go.
        // `\REGISTRY\MACHINE\Foo` splits into three parts and leaves MACHINE and Foo; `\REGISTRY`
        // alone leaves none and names the root.
        target->parts.erase(target->parts.begin());
    }
    // The limit applies to each component, not to the whole path: 255 code units pass and 256 are
    // refused, for opens as well as creates.
    for (std::u16string_view part : target->parts) {
        if (part.size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

// The base key of a target; the store lock must be held.
NTSTATUS BaseKey(Store& store, const Target& target, std::shared_ptr<Key>* base)
    LC_REQUIRES(store.mutex)
{
    *base = target.base ? target.base : store.root;
    // A relative base may have been deleted after its handle was opened. ResetTree marks the old
    // root deleted too, so handles from before a reset end here, while absolute names start at the
    // new root.
    return (*base)->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

// A value name from the caller: a null pointer or an empty string is the
// key's default value.
NTSTATUS ParseValueName(PUNICODE_STRING valueName, std::u16string_view* out)
{
    // This test has to come before unicode::View, which treats a null pointer as an error and not
    // as an empty name.
    if (valueName == nullptr) {
        *out = {};
        return STATUS_SUCCESS;
    }
    auto name = unicode::View(valueName);
    if (!name || name->size() > kMaxValueNameChars) return STATUS_INVALID_PARAMETER;
    *out = *name;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Result records
// ---------------------------------------------------------------------------

// The data of a full record starts at the next ULONG boundary after the name.
constexpr ULONG AlignUp4(ULONG n)
{
    // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 26 becomes 28, and 28
    // stays 28.
    return (n + 3u) & ~3u;
}

// Sizes and fills one value record. On STATUS_BUFFER_OVERFLOW the fixed part
// and as much of the name as fits are written, no data.
NTSTATUS FillValueRecord(const StoredValue& value, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID buffer, ULONG length, PULONG resultLength)
{
    // Name lengths in the records are bytes, not characters, and count no terminating zero.
    const ULONG nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    auto* out = static_cast<UCHAR*>(buffer);
    ULONG fixed;
    ULONG required;
    switch (infoClass) {
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            required = fixed + nameBytes;
            break;
        case KeyValueFullInformation:
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The padding counts towards the size. With the usual 20-byte fixed part, a
            // three-character name ends at 26, the data starts at 28, and four data bytes make 32.
            required = AlignUp4(fixed + nameBytes) + dataBytes;
            break;
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            required = fixed + dataBytes;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    *resultLength = required;
    // The required size is already stored by now, so a caller can ask for it with a null buffer
    // and zero length. A null buffer is an invalid parameter only when the length claims room for
    // the fixed part.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const bool fits = length >= required;
    // The subtraction cannot wrap, since lengths below `fixed` have returned above. With a fixed
    // part of 20, a length of 24 and a 6-byte name, 4 bytes of the name are copied.
    const ULONG nameRoom = length - fixed < nameBytes ? length - fixed : nameBytes;
    switch (infoClass) {
        case KeyValueBasicInformation: {
            KEY_VALUE_BASIC_INFORMATION head{};
            head.Type = value.type;
            head.NameLength = nameBytes;
            // The copy stops at the offset of the trailing array, not at sizeof, which can include
            // that array and padding and so run past a buffer of exactly `fixed` bytes.
            std::memcpy(out, &head, fixed);
            std::memcpy(out + fixed, value.name.data(), nameRoom);
            break;
        }
        case KeyValueFullInformation: {
            KEY_VALUE_FULL_INFORMATION head{};
            head.Type = value.type;
            // The offset and both lengths describe the complete record even when the buffer is too
            // short, so after STATUS_BUFFER_OVERFLOW DataOffset may point past the end of the
            // buffer.
            head.DataOffset = AlignUp4(fixed + nameBytes);
            head.DataLength = dataBytes;
            head.NameLength = nameBytes;
            std::memcpy(out, &head, fixed);
            std::memcpy(out + fixed, value.name.data(), nameRoom);
            if (fits) {
                // Clears the gap of 0 to 3 bytes between name and data, so the caller's old buffer
                // contents do not show up inside the record.
                std::memset(out + fixed + nameBytes, 0, head.DataOffset - fixed - nameBytes);
                if (dataBytes != 0)
                    std::memcpy(out + head.DataOffset, value.data.data(), dataBytes);
            }
            break;
        }
        // Only KeyValuePartialInformation gets here, because the first switch has already turned
        // away unknown classes. This record carries no name.
        default: {
            KEY_VALUE_PARTIAL_INFORMATION head{};
            head.Type = value.type;
            head.DataLength = dataBytes;
            std::memcpy(out, &head, fixed);
            if (fits && dataBytes != 0) std::memcpy(out + fixed, value.data.data(), dataBytes);
            break;
        }
    }
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// The key counterpart of FillValueRecord, with the same contract: the size is stored first, a
// buffer below the fixed part is refused, and a short one gets a truncated name. The name is the
// key's own component, not its path.
NTSTATUS FillKeyRecord(const Key& key, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                       PULONG resultLength)
{
    if (infoClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    const ULONG nameBytes = static_cast<ULONG>(key.name.size() * sizeof(WCHAR));
    const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    const ULONG required = fixed + nameBytes;
    *resultLength = required;
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    KEY_BASIC_INFORMATION head{};
    head.NameLength = nameBytes;
    auto* out = static_cast<UCHAR*>(buffer);
    std::memcpy(out, &head, fixed);
    std::memcpy(out + fixed, key.name.data(),
                length - fixed < nameBytes ? length - fixed : nameBytes);
    return length >= required ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Values larger than this are refused, which also keeps every record size
// within a ULONG.
constexpr ULONG kMaxValueBytes = 64u << 20;

}  // namespace
}  // namespace platform::registry::detail

using namespace platform::registry::detail;
using platform::verifier::RequirePassive;

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes)
{
    RequirePassive("ZwOpenKey");
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    Target target;
    NTSTATUS status = ParseObjectName(ObjectAttributes, &target);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    // Held until the new handle has its own reference, so the key cannot be deleted between the
    // walk and the creation of the handle.
    platform::MutexLock lock(store.mutex);
    std::shared_ptr<Key> base;
    status = BaseKey(store, target, &base);
    if (!NT_SUCCESS(status)) return status;
    std::shared_ptr<Key> key = Walk(base, target.parts);
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    *KeyHandle = NewKeyHandle(std::move(key), MapKeyAccess(DesiredAccess));
    return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition)
{
    RequirePassive("ZwCreateKey");
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // Option bits other than REG_OPTION_VOLATILE are refused, not ignored.
    if ((CreateOptions & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
    const bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    Target target;
    NTSTATUS status = ParseObjectName(ObjectAttributes, &target);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    std::shared_ptr<Key> base;
    status = BaseKey(store, target, &base);
    if (!NT_SUCCESS(status)) return status;
    std::shared_ptr<Key> key;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    if (target.parts.empty()) {
        key = base;
    } else {
        // Only the last component is created; its parent must exist.
        std::vector<std::u16string_view> parentParts(target.parts.begin(), target.parts.end() - 1);
        std::shared_ptr<Key> parent = Walk(base, parentParts);
        if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
        // An existing key is simply opened, and its volatility stays as it was whatever
        // CreateOptions says. This lookup comes before the root check below, so creating
        // `\REGISTRY\MACHINE` succeeds as an open.
        auto it = parent->subkeys.find(target.parts.back());
        if (it != parent->subkeys.end()) {
            key = it->second;
        } else {
            // \REGISTRY holds only its fixed hive roots.
            if (parent == store.root) return STATUS_ACCESS_DENIED;
            // A lasting key under a volatile one could not be kept: WriteKey skips a volatile key
            // with everything below it. WalkOrCreate would quietly make the child volatile, so the
            // mismatch is reported here first.
            if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
            key = WalkOrCreate(parent, {target.parts.back()}, isVolatile);
            disposition = REG_CREATED_NEW_KEY;
        }
    }
    *KeyHandle = NewKeyHandle(std::move(key), MapKeyAccess(DesiredAccess));
    if (Disposition != nullptr) *Disposition = disposition;
    return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    RequirePassive("ZwQueryValueKey");
    // Unlike the optional Disposition of ZwCreateKey, ResultLength is mandatory, since the record
    // fillers write through it unconditionally.
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    KeyObject* object = nullptr;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &object);
    if (!NT_SUCCESS(status)) return status;
    std::u16string_view name;
    status = ParseValueName(ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    if (object->key->deleted) return STATUS_KEY_DELETED;
    const StoredValue* value = object->key->FindValue(name);
    if (value == nullptr) {
        *ResultLength = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return FillValueRecord(*value, KeyValueInformationClass, KeyValueInformation, Length,
                           ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize)
{
    RequirePassive("ZwSetValueKey");
    KeyObject* object = nullptr;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &object);
    if (!NT_SUCCESS(status)) return status;
    // Stricter than query and delete, where a null name means the default value. To set the
    // default value, pass an empty string.
    if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    status = ParseValueName(ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    if (Data == nullptr && DataSize != 0) return STATUS_INVALID_PARAMETER;
    if (DataSize > kMaxValueBytes) return STATUS_INSUFFICIENT_RESOURCES;
    const auto* bytes = static_cast<const uint8_t*>(Data);
    // The data is copied before the lock is taken, so other registry calls do not wait for a copy
    // of up to 64 MiB. A null Data with size 0 gives an empty vector, which is a valid value.
    std::vector<uint8_t> data(bytes, bytes + DataSize);
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    Key& key = *object->key;
    if (key.deleted) return STATUS_KEY_DELETED;
    StoredValue* value = key.FindValue(name);
    if (value == nullptr) {
        // Appending keeps creation order, which ZwEnumerateValueKey indexes and the `.reg` writer
        // follows. Type is stored without matching it to the data size; a REG_DWORD that is not
        // four bytes long is written out as hex.
        key.values.push_back(StoredValue{std::u16string(name), Type, std::move(data)});
    } else {
        // An existing value keeps the spelling of its name.
        value->type = Type;
        value->data = std::move(data);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    RequirePassive("ZwDeleteValueKey");
    KeyObject* object = nullptr;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &object);
    if (!NT_SUCCESS(status)) return status;
    std::u16string_view name;
    status = ParseValueName(ValueName, &name);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    Key& key = *object->key;
    if (key.deleted) return STATUS_KEY_DELETED;
    for (auto it = key.values.begin(); it != key.values.end(); ++it) {
        if (platform::unicode::EqualNoCase(it->name, name)) {
            // Later values move down one index, and the iterator is invalid after the erase, hence
            // the immediate return.
            key.values.erase(it);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    RequirePassive("ZwDeleteKey");
    KeyObject* object = nullptr;
    // KEY_READ and KEY_WRITE do not include DELETE, so the handle must have been opened with it
    // explicitly or through KEY_ALL_ACCESS.
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, &object);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    Key& key = *object->key;
    // Has to precede the parent test: MarkDeleted clears `parent`, so a second delete would
    // otherwise look like an attempt on \REGISTRY and return STATUS_CANNOT_DELETE.
    if (key.deleted) return STATUS_KEY_DELETED;
    // \REGISTRY and its hive roots stay; so does a key with subkeys.
    if (key.parent == nullptr || key.parent == store.root.get() || !key.subkeys.empty()) {
        return STATUS_CANNOT_DELETE;
    }
    // The handle stays open and must still be closed; until then, calls that use it report
    // STATUS_KEY_DELETED.
    DetachTree(object->key);
    return STATUS_SUCCESS;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    RequirePassive("ZwEnumerateKey");
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    KeyObject* object = nullptr;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &object);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    const Key& key = *object->key;
    if (key.deleted) return STATUS_KEY_DELETED;
    if (Index >= key.subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    // The index counts in case-blind name order, so "Alpha" comes before "beta" whichever was
    // created first. It is not a stable position: after deleting the subkey at index 0, the next
    // one is at 0. The bounds check above keeps std::next inside the map.
    auto it = std::next(key.subkeys.begin(), Index);
    return FillKeyRecord(*it->second, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    RequirePassive("ZwEnumerateValueKey");
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    KeyObject* object = nullptr;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &object);
    if (!NT_SUCCESS(status)) return status;
    Store& store = TheStore();
    platform::MutexLock lock(store.mutex);
    const Key& key = *object->key;
    if (key.deleted) return STATUS_KEY_DELETED;
    // An index equal to the count is already past the end, so a caller can count up from 0 until
    // STATUS_NO_MORE_ENTRIES. A key without values returns it at once.
    if (Index >= key.values.size()) return STATUS_NO_MORE_ENTRIES;
    return FillValueRecord(key.values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                           ResultLength);
}
