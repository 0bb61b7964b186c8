// The setting text: sections of one-line register commands.
//
//   [NAME]                    a section; its body runs to the next "[" anywhere
//   R  name 0x12 ; comment    keyword, up to three operands, comment to line end
//
// Lines end at CR (CR LF is one line end); LF alone is ordinary whitespace,
// so a text with LF line ends is one long line. Whitespace is 0x09..0x0D and
// the space. A token beginning with ";" or "/" starts a comment that runs to
// the end of the line. A zero byte ends the text.
//
// Slots are 64 bytes: a section name or token longer than 63 bytes is
// rejected (the section is left out of the index, the line is skipped), so a
// cut name can never stand for another section or register.
//
// Everything here runs at PASSIVE_LEVEL ("D" blocks the calling thread; the
// register commands wait for the device).
#include "driver/config/registry.h"

namespace {

constexpr ULONG kSlotLimit = SETTING_SLOT_BYTES - 1;
// The poll of "P" reads the register up to this many times.
constexpr ULONG kPollReads = 5;

constexpr bool IsLineEnd(CHAR c)
{
    return c == '\r';
}

// Whitespace other than the line end.
constexpr bool IsBlank(CHAR c)
{
    return (c >= 0x09 && c <= 0x0C) || c == ' ';
}

constexpr bool IsHexDigit(CHAR c, ULONG* digit)
{
    if (c >= '0' && c <= '9') {
        *digit = static_cast<ULONG>(c - '0');
        return true;
    }
    if (c >= 'a' && c <= 'f') {
        *digit = static_cast<ULONG>(c - 'a' + 10);
        return true;
    }
    if (c >= 'A' && c <= 'F') {
        *digit = static_cast<ULONG>(c - 'A' + 10);
        return true;
    }
    return false;
}

constexpr bool IsLetter(CHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool AtEnd(const SettingCursor* cursor)
{
    return cursor->Next >= cursor->End || *cursor->Next == '\0';
}

bool SameText(PCSTR a, PCSTR b)
{
    PAGED_CODE();

    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// ---------------------------------------------------------------------------
// Operands
// ---------------------------------------------------------------------------

// The register address a name operand stands for, or -1.
LONG ResolveName(MinidriverContext* ctx, PCSTR token)
{
    PAGED_CODE();

    if (!IsLetter(token[0])) return -1;
    return LookupRegisterAddress(ctx, token);
}

// Checks the operand count and the hexadecimal operands of a command, then
// resolves its name operand (when NameFirst). STATUS_INVALID_PARAMETER on any
// mismatch, before anything reaches the device.
NTSTATUS CheckOperands(MinidriverContext* ctx, const SettingLine* line, ULONG count, bool nameFirst,
                       USHORT* address, ULONG* values)
{
    PAGED_CODE();

    if (line->OperandCount != count) return STATUS_INVALID_PARAMETER;
    for (ULONG i = nameFirst ? 1 : 0; i < count; ++i) {
        if (!ParseHexOperand(line->Operands[i], &values[i])) return STATUS_INVALID_PARAMETER;
    }
    if (nameFirst) {
        const LONG resolved = ResolveName(ctx, line->Operands[0]);
        if (resolved == -1) return STATUS_INVALID_PARAMETER;
        *address = static_cast<USHORT>(resolved);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

NTSTATUS RunWrite(MinidriverContext* ctx, const SettingLine* line)
{
    PAGED_CODE();

    USHORT address = 0;
    ULONG values[3] = {};
    NTSTATUS status = CheckOperands(ctx, line, 2, true, &address, values);
    if (!NT_SUCCESS(status)) return status;
    return WriteAsicRegister(ctx, address, static_cast<UCHAR>(values[1]));
}

// "O" (Or true) and "A": read, combine, write back.
NTSTATUS RunModify(MinidriverContext* ctx, const SettingLine* line, bool useOr)
{
    PAGED_CODE();

    USHORT address = 0;
    ULONG values[3] = {};
    NTSTATUS status = CheckOperands(ctx, line, 2, true, &address, values);
    if (!NT_SUCCESS(status)) return status;
    UCHAR current = 0;
    status = ReadAsicRegister(ctx, address, &current);
    if (!NT_SUCCESS(status)) return status;
    const UCHAR operand = static_cast<UCHAR>(values[1]);
    return WriteAsicRegister(ctx, address,
                             static_cast<UCHAR>(useOr ? (current | operand) : (current & operand)));
}

NTSTATUS RunPoll(MinidriverContext* ctx, const SettingLine* line)
{
    PAGED_CODE();

    USHORT address = 0;
    ULONG values[3] = {};
    NTSTATUS status = CheckOperands(ctx, line, 3, true, &address, values);
    if (!NT_SUCCESS(status)) return status;
    const UCHAR mask = static_cast<UCHAR>(values[1]);
    const UCHAR expect = static_cast<UCHAR>(values[2]);
    for (ULONG i = 0; i < kPollReads; ++i) {
        UCHAR current = 0;
        status = ReadAsicRegister(ctx, address, &current);
        if (NT_SUCCESS(status) && (current & mask) == expect) return STATUS_SUCCESS;
    }
    return NT_SUCCESS(status) ? STATUS_FAIL_CHECK : status;
}

// "I" (one byte) and "IW" (two bytes, high byte first).
NTSTATUS RunSensorWrite(MinidriverContext* ctx, const SettingLine* line, bool wide)
{
    PAGED_CODE();

    ULONG values[3] = {};
    NTSTATUS status = CheckOperands(ctx, line, 3, false, nullptr, values);
    if (!NT_SUCCESS(status)) return status;
    const UCHAR bus = static_cast<UCHAR>(values[0]);
    if (bus == 0) return STATUS_INVALID_PARAMETER;
    const USHORT index = static_cast<USHORT>((static_cast<UCHAR>(values[1]) << 8) | bus);
    UCHAR bytes[2] = {static_cast<UCHAR>(values[2] >> 8), static_cast<UCHAR>(values[2])};
    if (wide) return RegisterAccess(ctx, TRUE, CameraCommandWriteSensor, 2, index, bytes);
    return RegisterAccess(ctx, TRUE, CameraCommandWriteSensor, 1, index, &bytes[1]);
}

NTSTATUS RunDelay(MinidriverContext* ctx, const SettingLine* line)
{
    PAGED_CODE();

    ULONG values[3] = {};
    NTSTATUS status = CheckOperands(ctx, line, 1, false, nullptr, values);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(values[0] & 0xFF) * 10000;  // ms, relative
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    return STATUS_SUCCESS;
}

// "C": its operands are checked (the name must resolve); nothing else.
NTSTATUS RunCheck(MinidriverContext* ctx, const SettingLine* line)
{
    PAGED_CODE();

    USHORT address = 0;
    ULONG values[3] = {};
    return CheckOperands(ctx, line, 3, true, &address, values);
}

// Stores one token of Length bytes into a 64-byte slot. FALSE (slot left
// empty) when it does not fit.
bool StoreToken(CHAR* slot, const CHAR* token, ULONG length)
{
    PAGED_CODE();

    if (length > kSlotLimit) return false;
    RtlCopyMemory(slot, token, length);
    slot[length] = '\0';
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens and lines
// ---------------------------------------------------------------------------

BOOLEAN ParseHexOperand(PCSTR Token, ULONG* Value)
{
    PAGED_CODE();

    if (Token[0] != '0' || (Token[1] != 'x' && Token[1] != 'X') || Token[2] == '\0') return FALSE;
    ULONG value = 0;
    bool anyDigit = false;
    for (PCSTR c = Token + 2; *c != '\0'; ++c) {
        ULONG digit = 0;
        if (IsHexDigit(*c, &digit)) {
            anyDigit = true;
        } else {
            digit = 0;  // a character that is not a digit adds 0
        }
        value = value * 16 + digit;
    }
    if (!anyDigit) return FALSE;
    *Value = value;
    return TRUE;
}

BOOLEAN ReadSettingLine(SettingCursor* Cursor, SettingLine* Line)
{
    PAGED_CODE();

    while (!AtEnd(Cursor)) {
        RtlZeroMemory(Line, sizeof(*Line));
        bool haveKeyword = false;
        bool rejected = false;

        // One line: tokens up to CR (or the end of the text).
        while (!AtEnd(Cursor)) {
            const CHAR c = *Cursor->Next;
            if (IsLineEnd(c)) {
                ++Cursor->Next;
                if (!AtEnd(Cursor) && *Cursor->Next == '\n') ++Cursor->Next;
                break;
            }
            if (IsBlank(c) || c == '\n') {
                ++Cursor->Next;
                continue;
            }
            if (c == ';' || c == '/') {
                while (!AtEnd(Cursor) && !IsLineEnd(*Cursor->Next)) ++Cursor->Next;
                continue;
            }
            const CHAR* token = Cursor->Next;
            while (!AtEnd(Cursor) && !IsLineEnd(*Cursor->Next) && !IsBlank(*Cursor->Next) &&
                   *Cursor->Next != '\n') {
                ++Cursor->Next;
            }
            const ULONG length = static_cast<ULONG>(Cursor->Next - token);
            if (!haveKeyword) {
                haveKeyword = true;
                if (!StoreToken(Line->Keyword, token, length)) rejected = true;
            } else if (Line->OperandCount < SETTING_MAX_OPERANDS) {
                if (!StoreToken(Line->Operands[Line->OperandCount], token, length)) rejected = true;
                ++Line->OperandCount;
            }
            // Tokens after the third operand are ignored.
        }

        if (!haveKeyword) continue;  // empty or comment line
        if (rejected) {
            // A token that does not fit its slot: the line runs as nothing.
            RtlZeroMemory(Line, sizeof(*Line));
        }
        return TRUE;
    }
    return FALSE;
}

NTSTATUS ExecuteSettingLine(MinidriverContext* Context, const SettingLine* Line)
{
    PAGED_CODE();

    if (SameText(Line->Keyword, "R")) return RunWrite(Context, Line);
    if (SameText(Line->Keyword, "O")) return RunModify(Context, Line, true);
    if (SameText(Line->Keyword, "A")) return RunModify(Context, Line, false);
    if (SameText(Line->Keyword, "P")) return RunPoll(Context, Line);
    if (SameText(Line->Keyword, "I")) return RunSensorWrite(Context, Line, false);
    if (SameText(Line->Keyword, "IW")) return RunSensorWrite(Context, Line, true);
    if (SameText(Line->Keyword, "D")) return RunDelay(Context, Line);
    if (SameText(Line->Keyword, "C")) return RunCheck(Context, Line);
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// Section index
// ---------------------------------------------------------------------------

LONG IndexSettingSections(const CHAR* Text, ULONG Length, SectionEntry* Sections, LONG Capacity)
{
    PAGED_CODE();

    LONG count = 0;
    ULONG open = 0;
    while (open < Length && Text[open] != '[') ++open;  // text before the first "[" is no section

    while (open < Length) {
        ULONG close = open + 1;
        while (close < Length && Text[close] != ']') ++close;
        if (close >= Length) break;  // "[" without a later "]" ends the list

        const ULONG bodyStart = close + 1;
        ULONG next = bodyStart;
        while (next < Length && Text[next] != '[') ++next;

        const ULONG nameLength = close - open - 1;
        bool fits = nameLength <= kSlotLimit;
        for (ULONG i = open + 1; fits && i < close; ++i) {
            if (Text[i] == '\0') fits = false;  // cannot be told apart in the slot
        }
        if (fits) {
            if (Sections != nullptr && count < Capacity) {
                SectionEntry* entry = &Sections[count];
                RtlZeroMemory(entry->Name, sizeof(entry->Name));
                RtlCopyMemory(entry->Name, Text + open + 1, nameLength);
                entry->Body = Text + bodyStart;
                entry->Length = next - bodyStart;
            }
            ++count;
        }
        open = next;
    }
    return count;
}
