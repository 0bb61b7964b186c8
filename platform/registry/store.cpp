// The key tree of the registry stand-in and the path walk over it.
#include "platform/registry/store.h"

namespace platform::registry::detail {

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

StoredValue* Key::FindValue(std::u16string_view valueName)
{
    for (StoredValue& value : values) {
        if (unicode::EqualNoCase(value.name, valueName)) return &value;
    }
    return nullptr;
}

namespace {

void MarkDeleted(Key& key)
{
    key.deleted = true;
    key.parent = nullptr;
    for (auto& [name, child] : key.subkeys) MarkDeleted(*child);
    // The subtree stays linked below `key` so that its memory goes when the
    // last handle to its top is closed; only the flags matter from now on.
}

std::shared_ptr<Key> NewKey(std::u16string name, Key* parent, bool isVolatile)
{
    auto key = std::make_shared<Key>();
    key->name = std::move(name);
    key->parent = parent;
    key->isVolatile = isVolatile;
    return key;
}

}  // namespace

void DetachTree(const std::shared_ptr<Key>& key)
{
    Key* parent = key->parent;
    std::shared_ptr<Key> keep = key;  // the erase below may drop the last reference
    if (parent != nullptr) parent->subkeys.erase(key->name);
    MarkDeleted(*keep);
}

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------

void ResetTree(Store& store)
{
    if (store.root) MarkDeleted(*store.root);
    store.root = NewKey(u"REGISTRY", nullptr, false);
    // The hive roots are never saved themselves, only what lies below them.
    for (const char16_t* hive : {u"MACHINE", u"USER"}) {
        store.root->subkeys.emplace(hive, NewKey(hive, store.root.get(), false));
    }
}

Store& TheStore()
{
    // Never destroyed: handles may be closed from static destructors.
    static Store* store = [] {
        Store* s = new Store;
        platform::MutexLock lock(s->mutex);  // nobody else sees it yet
        ResetTree(*s);
        return s;
    }();
    return *store;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

std::vector<std::u16string_view> SplitPath(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& from,
                          const std::vector<std::u16string_view>& components)
{
    std::shared_ptr<Key> key = from;
    for (std::u16string_view part : components) {
        auto it = key->subkeys.find(part);
        if (it == key->subkeys.end()) return nullptr;
        key = it->second;
    }
    return key;
}

std::shared_ptr<Key> WalkOrCreate(const std::shared_ptr<Key>& from,
                                  const std::vector<std::u16string_view>& components,
                                  bool isVolatile)
{
    std::shared_ptr<Key> key = from;
    for (std::u16string_view part : components) {
        auto it = key->subkeys.find(part);
        if (it == key->subkeys.end()) {
            std::u16string name(part);
            auto child = NewKey(name, key.get(), isVolatile || key->isVolatile);
            it = key->subkeys.emplace(std::move(name), std::move(child)).first;
        }
        key = it->second;
    }
    return key;
}

std::shared_ptr<Key> FindAbsolute(Store& store, std::u16string_view path)
{
    std::vector<std::u16string_view> parts = SplitPath(path);
    if (path.empty() || path[0] != u'\\' || parts.empty() ||
        !unicode::EqualNoCase(parts[0], u"REGISTRY")) {
        return nullptr;
    }
    parts.erase(parts.begin());
    return Walk(store.root, parts);
}

}  // namespace platform::registry::detail
