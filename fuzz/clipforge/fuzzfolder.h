// A private working folder for a fuzz target: EncodeAVI writes
// "avi_test_2.avi" in the current directory, so each run of the target's
// body moves into a folder of its own and back out again (libFuzzer itself
// works with paths relative to the directory it was started in). The folder
// is removed at exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace clipforge::fuzz {

class InPrivateFolder {
public:
    InPrivateFolder() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (saved_ < 0 || chdir(Folder().c_str()) != 0) abort();
    }
    ~InPrivateFolder()
    {
        if (fchdir(saved_) != 0) abort();
        close(saved_);
    }
    InPrivateFolder(const InPrivateFolder&) = delete;
    InPrivateFolder& operator=(const InPrivateFolder&) = delete;

private:
    static const std::string& Folder()
    {
        static const std::string folder = [] {
            std::string templ =
                (std::filesystem::temp_directory_path() / "clipforge-fuzz-XXXXXX").string();
            if (mkdtemp(templ.data()) == nullptr) abort();
            return templ;
        }();
        static const bool cleanup = [] {
            atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            });
            return true;
        }();
        (void)cleanup;
        return folder;
    }

    int saved_;
};

}  // namespace clipforge::fuzz
