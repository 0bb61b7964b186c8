// Internal to lc_registry: the key tree, its lock and the path walk shared by
// the Zw entry points, the `.reg` reader and writer and the device keys.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/registry/registry.h"
#include "platform/registry/unicode.h"

namespace platform::registry::detail {

// Longest key-name component and value name, in UTF-16 code units.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

struct StoredValue {
    std::u16string name;  // as first set; "" is the default value
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name;  // the spelling it was created with
    bool isVolatile = false;
    // Set when the key leaves the tree (ZwDeleteKey, a `.reg` deletion,
    // Clear); handles that still hold it then see STATUS_KEY_DELETED.
    bool deleted = false;
    Key* parent = nullptr;  // null for \REGISTRY and for deleted keys
    std::map<std::u16string, std::shared_ptr<Key>, unicode::LessNoCase> subkeys;
    std::vector<StoredValue> values;  // creation order

    StoredValue* FindValue(std::u16string_view valueName);
};

// The whole store. Everything below is protected by `mutex`; every function
// of this header that takes a Store& expects the caller to hold it.
struct Store {
    platform::Mutex mutex;
    std::shared_ptr<Key> root LC_GUARDED_BY(mutex);  // \REGISTRY
};

// The process-wide store, created with its fixed top keys on first use.
Store& TheStore();

// Resets the tree to \REGISTRY, \REGISTRY\MACHINE and \REGISTRY\USER, marking
// every old key deleted.
void ResetTree(Store& store) LC_REQUIRES(store.mutex);

// Splits a key path on backslashes; empty components (a doubled or trailing
// backslash) are skipped.
std::vector<std::u16string_view> SplitPath(std::u16string_view path);

// Finds the key at `components` below `from`; null if any is missing.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& from,
                          const std::vector<std::u16string_view>& components);

// Finds or creates the key at `components` below `from`, creating every
// missing key (volatile if `isVolatile` or if its parent is volatile).
std::shared_ptr<Key> WalkOrCreate(const std::shared_ptr<Key>& from,
                                  const std::vector<std::u16string_view>& components,
                                  bool isVolatile);

// Removes `key` and its whole subtree from the tree, marking them deleted.
void DetachTree(const std::shared_ptr<Key>& key);

// The key at a full kernel path ("\REGISTRY\..."), or null.
std::shared_ptr<Key> FindAbsolute(Store& store, std::u16string_view path) LC_REQUIRES(store.mutex);

// Generic rights mapped to the key rights they stand for.
ACCESS_MASK MapKeyAccess(ACCESS_MASK desired);

// A new handle of the kernel table for `key` with the (mapped) `access`.
// May be called with the store lock held: the handle table's lock is a leaf.
HANDLE NewKeyHandle(std::shared_ptr<Key> key, ACCESS_MASK access);

}  // namespace platform::registry::detail
