// A private working folder for a fuzz target: EncodeAVI writes
// "avi_test_2.avi" in the current directory, so each target moves into a
// folder of its own once and removes it at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace clipforge::fuzz {

inline void EnterPrivateFolder()
{
    static std::string folder;
    if (!folder.empty()) return;
    std::string templ = (std::filesystem::temp_directory_path() / "clipforge-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    folder = templ;
    std::filesystem::current_path(folder);
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
}

}  // namespace clipforge::fuzz
