// The control panel's files (tools/lumacap/web/), built into the binary by
// the build (web/embed.cmake writes the table).
#pragma once

#include <cstddef>

namespace lumacap::serve {

struct WebAsset {
    const char* path;  // "/index.html", "/app.js", ...
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace lumacap::serve
