// The store under concurrent use: writers on their own keys, readers, saves
// and loads of whole texts at the same time. Run under ThreadSanitizer.
#include <atomic>
#include <thread>

#include "registry_fixture.h"

namespace {

using namespace regtest;

// Runs four writer threads against one thread that keeps saving the whole store and loading a
// small text into it. Each writer fills its own key below a shared root handle and reads every
// value back at once; problems are counted in an atomic that the main thread checks after the
// joins. The main thread then counts the values under each key and looks at the saved text. Every
// other writer's key is volatile, so the final save must show Writer0 but not Writer1.
TEST_F(RegistryTest, ConcurrentWritersReadersAndSavesKeepEveryValue)
{
    constexpr int kWriters = 4;
    constexpr int kValues = 200;
    HANDLE root = nullptr;
    ASSERT_EQ(Create(u"\\REGISTRY\\MACHINE\\SOFTWARE", &root), STATUS_SUCCESS);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::u16string keyName = u"Writer" + std::u16string(1, static_cast<char16_t>(u'0' + w));
            HANDLE key = nullptr;
            if (Create(keyName, &key, w % 2 ? REG_OPTION_VOLATILE : 0, nullptr, root) !=
                STATUS_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kValues; ++i) {
                // The two letters are the remainder and quotient by 26, so the 200 names differ
                // even when case is ignored: 0 gives vAa, 27 gives vBb and 199 gives vRh.
                std::u16string name = u"v" +
                                      std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                      std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
                if (Set(key, name, REG_DWORD, Dword(static_cast<uint32_t>(i))) != STATUS_SUCCESS)
                    ++failures;
                UNICODE_STRING u = Str(name);
                UCHAR buffer[20];
                ULONG length = 0;
                // In the partial form the data follows three ULONG fields, at offset 12. The index
                // stays below 200, so the lowest byte of the dword identifies it completely.
                if (ZwQueryValueKey(key, &u, KeyValuePartialInformation, buffer, sizeof buffer,
                                    &length) != STATUS_SUCCESS ||
                    buffer[12] != static_cast<UCHAR>(i)) {
                    ++failures;
                }
            }
            ZwClose(key);
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            std::string text;
            if (!platform::registry::SaveRegText(text).ok) ++failures;
            if (!platform::registry::LoadRegText(
                     "Windows Registry Editor Version 5.00\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Loader]\n\"n\"=dword:1\n")
                     .ok) {
                ++failures;
            }
        }
    });
    // The writers are joined before the flag is set, so the save and load loop keeps running as
    // long as any of them does. The loop's thread was added last, hence back().
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    done = true;
    threads.back().join();
    EXPECT_EQ(failures.load(), 0);

    for (int w = 0; w < kWriters; ++w) {
        std::u16string keyName = u"Writer" + std::u16string(1, static_cast<char16_t>(u'0' + w));
        HANDLE key = nullptr;
        ASSERT_EQ(Open(keyName, &key, KEY_READ, root), STATUS_SUCCESS);
        UCHAR buffer[64];
        ULONG length = 0;
        // Indexes start at 0. Success at 199 and no entry at 200 together prove that the key holds
        // exactly 200 values, none lost or doubled.
        EXPECT_EQ(ZwEnumerateValueKey(key, kValues - 1, KeyValueBasicInformation, buffer,
                                      sizeof buffer, &length),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwEnumerateValueKey(key, kValues, KeyValueBasicInformation, buffer, sizeof buffer,
                                      &length),
                  STATUS_NO_MORE_ENTRIES);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
    std::string text = SavedText();
    EXPECT_NE(text.find("Writer0"), std::string::npos);
    EXPECT_EQ(text.find("Writer1"), std::string::npos) << "volatile";
    EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
}

}  // namespace
