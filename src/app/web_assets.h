// The files of web/, built into the program (the source is generated).
#pragma once

#include <span>
#include <string_view>

namespace quorva {

struct WebAsset {
    std::string_view name;
    std::string_view content;
    std::string_view digest;  // hex, from the content; changes with it
};

std::span<const WebAsset> webAssets();

// One digest of all files: it changes whenever any of them does.
std::string_view webAssetsDigest();

}  // namespace quorva
