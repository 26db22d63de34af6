// The files of web/, built into the program (the source is generated).
#pragma once

#include <span>
#include <string_view>

namespace quorva {

struct WebAsset {
    std::string_view name;
    std::string_view content;
};

std::span<const WebAsset> webAssets();

}  // namespace quorva
