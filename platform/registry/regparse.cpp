// The `.reg` text reader.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Product]     creates the key
//   "Name"="text"                                    REG_SZ
//   "Count"=dword:0000002a                           REG_DWORD
//   "Blob"=hex:01,02,03,\                            REG_BINARY, continued
//     04,05
//   "Path"=hex(2):25,00,00,00                        any type N as hex(N):
//   @="default value"                                the key's default value
//   "Old"=-                                          deletes a value
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Vendor\Gone]       deletes a key and its subtree
//
// Lines starting with ';' are comments. A backslash at the end of a hex line
// continues it on the next line.
#include "platform/registry/regfile.h"

namespace platform::registry::detail {

namespace {

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

constexpr std::u16string_view kHeader = u"Windows Registry Editor Version 5.00";

// Turns the raw file bytes into UTF-16 code units for SplitLines. The byte-order mark decides the
// encoding, and without one the text must be valid UTF-8. On failure `error` holds the message
// that ParseRegText passes on, with no line number.
bool Decode(std::string_view bytes, std::u16string& text, std::string& error)
{
    // Testing these marks before the UTF-8 path cannot misjudge UTF-8 text, because the bytes FF
    // and FE never occur in it.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // The loop below reads bytes in pairs, so an even size is what keeps `bytes[i + 1]` in
        // range.
        if (bytes.size() % 2 != 0) {
            error = "UTF-16 text with an odd number of bytes";
            return false;
        }
        text.clear();
        // One code unit per byte pair, less the mark itself: FF FE 41 00 has 4 bytes and gives 4 /
        // 2 - 1 = 1 unit, 0x0041.
        text.reserve(bytes.size() / 2 - 1);
        for (size_t i = 2; i < bytes.size(); i += 2) {
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        return true;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF) {
        error = "big-endian UTF-16 is not supported";
        return false;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    auto decoded = unicode::FromUtf8(bytes);
    if (!decoded) {
        error = "text is not valid UTF-8";
        return false;
    }
    text = std::move(*decoded);
    return true;
}

// Cuts the text at each LF and drops one CR before it, so both line ending styles work. The result
// holds views into `text`, which must outlive them.
std::vector<std::u16string_view> SplitLines(std::u16string_view text)
{
    std::vector<std::u16string_view> lines;
    size_t start = 0;
    // `<=` rather than `<` lets the text after the last LF count as a line even when it is empty.
    // Empty text therefore gives one empty line, and "a\n" gives "a" and "".
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string_view::npos) end = text.size();
        std::u16string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string_view TrimLeft(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::u16string_view TrimRight(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit.
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits, the whole of `s`.
bool ParseHexNumber(std::u16string_view s, size_t maxDigits, uint64_t& value)
{
    // The digit limit also prevents overflow: the callers pass 8 or 2, so the result fits in 32 or
    // 8 bits.
    if (s.empty() || s.size() > maxDigits) return false;
    value = 0;
    for (char16_t c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        // For "2a" this gives 2, then 2 * 16 + 10 = 42.
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return true;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    // The length test comes first so that a short `s` is rejected instead of being compared as a
    // truncated prefix.
    return s.size() >= prefix.size() && unicode::EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// Appends the low byte of each unit first, whatever the host's byte order: u"A" (0x0041) becomes
// 41 00.
void AppendUtf16Le(std::vector<uint8_t>& out, std::u16string_view s)
{
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
}

// ---------------------------------------------------------------------------
// The parser
// ---------------------------------------------------------------------------

class Parser {
public:
    // Keeps a reference to `edits` and appends to it while parsing, so after an error it can hold
    // the edits of earlier lines. ParseRegText therefore passes a scratch list.
    Parser(std::vector<std::u16string_view> lines, std::vector<RegEdit>& edits)
        : lines_(std::move(lines)), edits_(edits)
    {
    }

    Result Run()
    {
        // The header must be the first line, match in case and have no leading blanks; trailing
        // blanks are tolerated.
        if (lines_.empty() || TrimRight(lines_[0]) != kHeader) {
            return Error(1, "missing header \"Windows Registry Editor Version 5.00\"");
        }
        // The index is a member because ValueLine moves it forward over continuation lines, and
        // Error reads it to report the position.
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            std::u16string_view line = TrimRight(TrimLeft(lines_[index_]));
            // Past this test the line has no outer blanks and at least one character, which is why
            // Section and ValueLine may use `line[0]` and `line.back()` unchecked.
            if (line.empty() || line[0] == u';') continue;
            Result result = line[0] == u'[' ? Section(line) : ValueLine(line);
            if (!result) return result;
        }
        return {};
    }

private:
    Result Error(size_t line, const std::string& message) const
    {
        Result result;
        result.ok = false;
        result.line = line;
        result.message = message;
        return result;
    }
    // Reports the current line, converting the 0-based index to a 1-based number. Within a
    // continued hex list that is the last line joined so far, not the one with the value name.
    Result Error(const std::string& message) const { return Error(index_ + 1, message); }

    // [path] or [-path]; the name runs to the last ']' of the line.
    Result Section(std::u16string_view line)
    {
        // This also rejects a lone "[", so the line has at least two characters below and
        // `line.size() - 2` cannot wrap.
        if (line.back() != u']') return Error("key line does not end with ']'");
        std::u16string_view body = line.substr(1, line.size() - 2);
        bool remove = !body.empty() && body[0] == u'-';
        if (remove) body.remove_prefix(1);
        std::vector<std::u16string> path;
        Result result = KeyPath(body, path);
        if (!result) return result;
        RegEdit edit;
        if (remove) {
            // The path includes the hive, so "[-HKEY_USERS]" has one part and is refused, while
            // "[-HKEY_USERS\A]" has two and passes.
            if (path.size() < 2) return Error("a hive root cannot be deleted");
            edit.kind = RegEdit::Kind::DeleteKey;
            // The cleared path alone would look like the state before the first section. The flag
            // tells the two apart, so that values below a deleted key are dropped rather than
            // reported as errors.
            section_.clear();
            inDeletedSection_ = true;
        } else {
            edit.kind = RegEdit::Kind::CreateKey;
            // Copied, not moved, since `path` is still needed for the edit below.
            section_ = path;
            inDeletedSection_ = false;
        }
        edit.path = std::move(path);
        edits_.push_back(std::move(edit));
        return {};
    }

    // Splits the body at backslashes and replaces the root key's name with the store's hive name,
    // so "HKLM\SOFTWARE\A" becomes MACHINE, SOFTWARE, A. The length limit applies to each part,
    // not to the whole path.
    Result KeyPath(std::u16string_view body, std::vector<std::u16string>& path)
    {
        size_t start = 0;
        while (true) {
            size_t end = body.find(u'\\', start);
            std::u16string_view part =
                body.substr(start, end == std::u16string_view::npos ? end : end - start);
            // Catches an empty body, a doubled backslash and a trailing one: "HKLM\A\" ends in an
            // empty third part.
            if (part.empty()) return Error("empty key name in path");
            if (part.size() > kMaxKeyNameChars) return Error("key name longer than 255 characters");
            path.emplace_back(part);
            if (end == std::u16string_view::npos) break;
            start = end + 1;
        }
        // The loop either returns an error or adds at least one part, so the first element exists
        // here.
        std::u16string& hive = path[0];
        if (unicode::EqualNoCase(hive, u"HKEY_LOCAL_MACHINE") ||
            unicode::EqualNoCase(hive, u"HKLM")) {
            hive = u"MACHINE";
        } else if (unicode::EqualNoCase(hive, u"HKEY_USERS") ||
                   unicode::EqualNoCase(hive, u"HKU")) {
            hive = u"USER";
        } else {
            return Error("unsupported root key (HKEY_LOCAL_MACHINE or HKEY_USERS)");
        }
        return {};
    }

    // A quoted string starting at s[0] == '"'; `\\` and `\"` are escapes, any
    // other backslash is taken literally. Leaves `s` after the closing quote.
    bool QuotedString(std::u16string_view& s, std::u16string& out)
    {
        // Starts at 1 to skip the opening quote. If no closing quote is found, `s` is unchanged
        // but `out` holds the text read so far, so callers must discard it.
        out.clear();
        size_t i = 1;
        while (i < s.size()) {
            char16_t c = s[i];
            if (c == u'"') {
                s.remove_prefix(i + 1);
                return true;
            }
            // The pair is consumed together so that an escaped quote does not end the string.
            // "a\"b" yields a"b, and "C:\dir" keeps its single backslash because 'd' is not
            // escapable.
            if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
                out.push_back(s[i + 1]);
                i += 2;
                continue;
            }
            out.push_back(c);
            ++i;
        }
        return false;
    }

    // Handles one value in three steps: the name, the data with its continuation lines, and the
    // edit for the current section. Each line is checked in full even when its edit is then
    // dropped.
    Result ValueLine(std::u16string_view line)
    {
        RegEdit edit;
        std::u16string_view rest = line;
        // The name stays empty for '@', which is how the default value is addressed; a quoted
        // empty name gives the same edit.
        if (rest[0] == u'@') {
            rest.remove_prefix(1);
        } else if (rest[0] == u'"') {
            if (!QuotedString(rest, edit.valueName))
                return Error("value name without closing quote");
            if (edit.valueName.size() > kMaxValueNameChars) return Error("value name too long");
        } else {
            return Error("expected a [key], a \"name\"= or @= line");
        }
        rest = TrimLeft(rest);
        if (rest.empty() || rest[0] != u'=') return Error("expected '=' after the value name");
        rest = TrimLeft(rest.substr(1));
        // True only before the first section line, as every accepted section either fills the path
        // or sets the flag.
        if (section_.empty() && !inDeletedSection_)
            return Error("value outside of a [key] section");

        std::u16string joined;  // a hex list continued over several lines
        // Covers both "hex:" and "hex(N):". Other data is never continued, so a trailing backslash
        // there is left for ValueData to judge.
        if (StartsWithNoCase(rest, u"hex")) {
            joined = std::u16string(rest);
            // Each pass drops the backslash and appends the next line without its outer blanks:
            // "hex:01,\" followed by "  02" becomes "hex:01,02". The loop repeats if the joined
            // line ends in a backslash too.
            while (!joined.empty() && joined.back() == u'\\') {
                joined.pop_back();
                if (index_ + 1 >= lines_.size())
                    return Error("continuation at the end of the file");
                // Moving the member index makes Run resume after the joined line instead of
                // parsing it as a line of its own.
                ++index_;
                joined += TrimRight(TrimLeft(lines_[index_]));
            }
            // `rest` now views `joined`, which is declared outside this block so that it is still
            // alive when ValueData reads it.
            rest = joined;
        }

        // Runs before the deleted-section test, so malformed data below a deleted key still fails
        // the load.
        Result result = ValueData(rest, edit);
        if (!result) return result;
        // Values of a deleted key are ignored, as the key no longer exists.
        if (inDeletedSection_) return {};
        edit.path = section_;
        edits_.push_back(std::move(edit));
        return {};
    }

    // Picks the type from the form of the data and stores the bytes as the registry holds them.
    // Deletion is the exact text "-"; its edit carries no type or data.
    Result ValueData(std::u16string_view rest, RegEdit& edit)
    {
        edit.kind = RegEdit::Kind::SetValue;
        if (rest == u"-") {
            edit.kind = RegEdit::Kind::DeleteValue;
            return {};
        }
        if (!rest.empty() && rest[0] == u'"') {
            std::u16string text;
            if (!QuotedString(rest, text)) return Error("string without closing quote");
            if (!TrimLeft(rest).empty()) return Error("text after the closing quote");
            edit.type = REG_SZ;
            AppendUtf16Le(edit.data, text);
            // A stored string includes its terminator: "ab" becomes 61 00 62 00 00 00. The
            // explicit length of 1 is needed, as a view built from the literal alone would stop at
            // the zero and be empty.
            AppendUtf16Le(edit.data, std::u16string_view(u"\0", 1));
            return {};
        }
        if (StartsWithNoCase(rest, u"dword:")) {
            uint64_t value = 0;
            if (!ParseHexNumber(rest.substr(6), 8, value))
                return Error("dword: needs 1 to 8 hex digits");
            edit.type = REG_DWORD;
            // Lowest byte first: 0000002a is stored as 2a 00 00 00.
            for (int i = 0; i < 4; ++i) edit.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
            return {};
        }
        if (StartsWithNoCase(rest, u"hex:")) {
            edit.type = REG_BINARY;
            return HexBytes(rest.substr(4), edit.data);
        }
        if (StartsWithNoCase(rest, u"hex(")) {
            // In "hex(2):25,00" the parenthesis is at 5, the type is the one digit from 4, the
            // colon is at 6 and the list starts at 7. The type is hexadecimal, so hex(b) means 11,
            // REG_QWORD.
            size_t close = rest.find(u')');
            uint64_t type = 0;
            if (close == std::u16string_view::npos ||
                !ParseHexNumber(rest.substr(4, close - 4), 8, type) || close + 1 >= rest.size() ||
                rest[close + 1] != u':') {
                return Error("hex(N): needs a type of 1 to 8 hex digits");
            }
            edit.type = static_cast<ULONG>(type);
            return HexBytes(rest.substr(close + 2), edit.data);
        }
        return Error("unknown value data (expected \"text\", dword:, hex:, hex(N): or -)");
    }

    // Comma-separated bytes of one or two hex digits; blanks around them and
    // one trailing comma are allowed; an empty list is zero bytes.
    Result HexBytes(std::u16string_view list, std::vector<uint8_t>& out)
    {
        list = TrimRight(TrimLeft(list));
        if (list.empty()) return {};
        // Only one comma is forgiven: "01,02," gives two bytes, while "01,," and a lone "," leave
        // an empty item that fails below.
        if (list.back() == u',') list.remove_suffix(1);
        size_t start = 0;
        while (true) {
            size_t end = list.find(u',', start);
            std::u16string_view item = TrimRight(
                TrimLeft(list.substr(start, end == std::u16string_view::npos ? end : end - start)));
            uint64_t byte = 0;
            if (!ParseHexNumber(item, 2, byte))
                return Error("hex data needs bytes of 1 or 2 hex digits");
            // Tested before each byte is added, so a list of exactly the limit is accepted and one
            // more byte fails.
            if (out.size() >= kMaxValueBytes) return Error("value data too large");
            out.push_back(static_cast<uint8_t>(byte));
            if (end == std::u16string_view::npos) break;
            start = end + 1;
        }
        return {};
    }

    // 64 MiB, that is 67,108,864 bytes.
    static constexpr size_t kMaxValueBytes = 64u << 20;

    std::vector<std::u16string_view> lines_;
    std::vector<RegEdit>& edits_;
    size_t index_ = 0;
    std::vector<std::u16string> section_;  // the current key; empty before the first
    bool inDeletedSection_ = false;
};

}  // namespace

// Decodes, splits and parses without touching the store, so it needs no lock. On success `edits`
// is replaced, not extended; on failure it keeps its old content.
Result ParseRegText(std::string_view bytes, std::vector<RegEdit>& edits)
{
    // The parser's lines are views into this string, so it must stay alive and unchanged until Run
    // returns.
    std::u16string text;
    std::string error;
    if (!Decode(bytes, text, error)) {
        Result result;
        result.ok = false;
        result.message = error;
        return result;
    }
    std::vector<RegEdit> parsed;
    Result result = Parser(SplitLines(text), parsed).Run();
    if (result) edits = std::move(parsed);
    return result;
}

// Applies the edits in file order, so later lines win: a value set twice ends with the second
// data, and a key deleted and then listed again is created anew.
void ApplyRegEdits(Store& store, const std::vector<RegEdit>& edits)
{
    std::vector<std::u16string_view> parts;
    for (const RegEdit& edit : edits) {
        // The views point into the edit's own path strings; the vector is reused to save an
        // allocation per edit.
        parts.assign(edit.path.begin(), edit.path.end());
        switch (edit.kind) {
            case RegEdit::Kind::CreateKey:
                WalkOrCreate(store.root, parts, false);
                break;
            case RegEdit::Kind::DeleteKey:
                // Deleting a key that does not exist is not an error and changes nothing.
                if (std::shared_ptr<Key> key = Walk(store.root, parts)) DetachTree(key);
                break;
            case RegEdit::Kind::SetValue:
            case RegEdit::Kind::DeleteValue: {
                // The section line before this value created the key.
                std::shared_ptr<Key> key = Walk(store.root, parts);
                if (!key) break;
                auto& values = key->values;
                StoredValue* value = key->FindValue(edit.valueName);
                if (edit.kind == RegEdit::Kind::DeleteValue) {
                    // Turns the pointer into an index to get the iterator that erase needs.
                    // Deleting an absent value does nothing.
                    if (value != nullptr) values.erase(values.begin() + (value - values.data()));
                } else if (value != nullptr) {
                    // Overwriting in place keeps the name's original spelling and the value's
                    // position in the enumeration order.
                    value->type = edit.type;
                    value->data = edit.data;
                } else {
                    // New values go at the end, which keeps the list in creation order.
                    values.push_back(StoredValue{edit.valueName, edit.type, edit.data});
                }
                break;
            }
        }
    }
}

}  // namespace platform::registry::detail
