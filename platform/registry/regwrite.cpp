// The `.reg` text writer: every non-volatile key, parents before children,
// subkeys in case-blind name order, values in creation order.
#include <cstdio>

#include "platform/registry/regfile.h"

namespace platform::registry::detail {

namespace {

constexpr size_t kLineWidth = 80;

bool HasLineBreak(std::u16string_view s)
{
    return s.find(u'\n') != std::u16string_view::npos || s.find(u'\r') != std::u16string_view::npos;
}

Result Failure(std::string message)
{
    Result result;
    result.ok = false;
    result.message = std::move(message);
    return result;
}

// A name as it appears between quotes.
bool QuotedName(std::u16string_view name, std::string& out)
{
    if (HasLineBreak(name)) return false;
    auto utf8 = unicode::ToUtf8(name);
    if (!utf8) return false;
    out.push_back('"');
    for (char c : *utf8) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return true;
}

// REG_SZ data that can be written as "text": whole UTF-16 units, exactly one
// terminating zero at the end, no line break, valid UTF-16.
bool AsPlainString(const std::vector<uint8_t>& data, std::u16string& text)
{
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    text.clear();
    for (size_t i = 0; i + 2 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) return false;
        text.push_back(c);
    }
    if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return false;
    return !HasLineBreak(text) && unicode::ToUtf8(text).has_value();
}

// `prefix` then the bytes as hex, wrapped with a trailing backslash the way
// the registry editor wraps them.
void HexList(std::string& out, size_t lineStart, const std::string& prefix,
             const std::vector<uint8_t>& data)
{
    out += prefix;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
        if (i + 1 == data.size()) break;
        out.push_back(',');
        if (out.size() - lineStart > kLineWidth - 4) {
            out += "\\\n  ";
            lineStart = out.size() - 2;
        }
    }
}

Result WriteValue(const StoredValue& value, std::string& out)
{
    size_t lineStart = out.size();
    if (value.name.empty()) {
        out.push_back('@');
    } else if (!QuotedName(value.name, out)) {
        return Failure("value name cannot be written as .reg text");
    }
    out.push_back('=');
    std::u16string text;
    if (value.type == REG_SZ && AsPlainString(value.data, text)) {
        QuotedName(text, out);
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        char number[16];
        std::snprintf(
            number, sizeof number, "dword:%08x",
            static_cast<unsigned>(value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                  (static_cast<uint32_t>(value.data[3]) << 24)));
        out += number;
    } else if (value.type == REG_BINARY) {
        HexList(out, lineStart, "hex:", value.data);
    } else {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
        HexList(out, lineStart, prefix, value.data);
    }
    out.push_back('\n');
    return {};
}

Result WriteKey(const Key& key, const std::string& path, bool writeSection, std::string& out)
{
    if (key.isVolatile) return {};  // and so is everything below it
    if (writeSection) {
        out += "[" + path + "]\n";
        for (const StoredValue& value : key.values) {
            Result result = WriteValue(value, out);
            if (!result) return result;
        }
        out.push_back('\n');
    }
    for (const auto& [name, child] : key.subkeys) {
        auto utf8 = unicode::ToUtf8(child->name);
        if (!utf8 || HasLineBreak(child->name))
            return Failure("key name cannot be written as .reg text");
        Result result = WriteKey(*child, path + "\\" + *utf8, true, out);
        if (!result) return result;
    }
    return {};
}

}  // namespace

Result WriteRegText(Store& store, std::string& text)
{
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    static constexpr struct {
        const char16_t* hive;
        const char* root;
    } kHives[] = {{u"MACHINE", "HKEY_LOCAL_MACHINE"}, {u"USER", "HKEY_USERS"}};
    for (const auto& hive : kHives) {
        std::shared_ptr<Key> key = Walk(store.root, {hive.hive});
        if (!key) continue;
        // A hive root is written only for its own values; its subkeys name it.
        Result result = WriteKey(*key, hive.root, !key->values.empty(), out);
        if (!result) return result;
    }
    text = std::move(out);
    return {};
}

}  // namespace platform::registry::detail
