// Shared set-up of the registry tests: an empty store per test, a check that
// every handle a test opened was closed, and small wrappers over the Zw calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace regtest {

// A counted string over a literal or a std::u16string that outlives it.
inline UNICODE_STRING Str(std::u16string_view s)
{
    // Lengths count bytes, not characters, and leave out any terminator: a three-character name
    // has Length 6. The const_cast is there only because Buffer is declared non-const.
    UNICODE_STRING u;
    u.Buffer = const_cast<PWCH>(s.data());
    u.Length = static_cast<USHORT>(s.size() * 2);
    u.MaximumLength = u.Length;
    return u;
}

// With no root the path must be absolute, starting at \REGISTRY; with a root it is relative to
// that key. The caller closes the handle.
inline NTSTATUS Open(std::u16string_view path, HANDLE* handle, ACCESS_MASK access = KEY_ALL_ACCESS,
                     HANDLE root = nullptr)
{
    UNICODE_STRING name = Str(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    return ZwOpenKey(handle, access, &attributes);
}

inline NTSTATUS Create(std::u16string_view path, HANDLE* handle,
                       ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr,
                       HANDLE root = nullptr, ACCESS_MASK access = KEY_ALL_ACCESS)
{
    UNICODE_STRING name = Str(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    return ZwCreateKey(handle, access, &attributes, 0, nullptr, options, disposition);
}

inline NTSTATUS Set(HANDLE key, std::u16string_view valueName, ULONG type,
                    const std::vector<uint8_t>& data)
{
    UNICODE_STRING name = Str(valueName);
    return ZwSetValueKey(key, &name, 0, type, const_cast<uint8_t*>(data.data()),
                         static_cast<ULONG>(data.size()));
}

// Lowest byte first, the order in which a REG_DWORD is stored: 0x2a gives 2a 00 00 00.
inline std::vector<uint8_t> Dword(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// UTF-16LE bytes of `s` with its terminating zero.
inline std::vector<uint8_t> Sz(std::u16string_view s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

inline std::string SavedText()
{
    std::string text;
    platform::registry::Result result = platform::registry::SaveRegText(text);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(result.ok) << result.message;
    return text;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::Clear();
        // A baseline rather than zero, so handles opened outside the test do not count against it.
        handlesAtStart_ = platform::handles::OpenCount();
    }
    void TearDown() override
    {
        // Checked before the store is cleared, so the count reflects what the test itself left
        // behind.
        EXPECT_EQ(platform::handles::OpenCount(), handlesAtStart_) << "a test left a handle open";
        platform::registry::Clear();
    }

    // Merges into the current store; a test that wants a fresh start calls Clear first. On failure
    // the ASSERT leaves only this helper, and the test continues.
    void Load(std::string_view text)
    {
        platform::registry::Result result = platform::registry::LoadRegText(text);
        ASSERT_TRUE(result.ok) << "line " << result.line << ": " << result.message;
    }

private:
    size_t handlesAtStart_ = 0;
};

}  // namespace regtest
