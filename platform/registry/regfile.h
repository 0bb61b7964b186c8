// Internal to lc_registry: the `.reg` text reader and writer.
//
// Reading is split from applying so that a load is all or nothing: the text
// is parsed completely into a list of edits, and only a text that parses is
// applied, in one go under the store lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"

namespace platform::registry::detail {

struct RegEdit {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    // Key path below \REGISTRY, hive first ("MACHINE", "SOFTWARE", ...).
    std::vector<std::u16string> path;
    std::u16string valueName;   // SetValue, DeleteValue
    ULONG type = REG_NONE;      // SetValue
    std::vector<uint8_t> data;  // SetValue
};

// Parses `.reg` text (UTF-8, UTF-8 with BOM, or UTF-16LE with BOM).
Result ParseRegText(std::string_view bytes, std::vector<RegEdit>& edits);

// Applies parsed edits; the store lock must be held.
void ApplyRegEdits(Store& store, const std::vector<RegEdit>& edits) LC_REQUIRES(store.mutex);

// Writes the non-volatile part of the store as UTF-8 `.reg` text; the store
// lock must be held. Fails, writing nothing, for a name the format cannot
// carry (a line break, or UTF-16 that is not valid).
Result WriteRegText(Store& store, std::string& text) LC_REQUIRES(store.mutex);

}  // namespace platform::registry::detail
