#pragma once
// QR codes as plain module matrices, so that every backend draws the same
// code and the empty-text rule lives in one place.
#include <optional>
#include <string_view>
#include <vector>

namespace mivra::platform {

struct QrCode {
    int size = 0;            // modules per side
    std::vector<bool> dark;  // size * size, row by row, top row first
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// The QR code of `text` (its UTF-8 bytes, default correction level M, the
// smallest version that fits). nullopt for an empty text or one too long
// for any version.
std::optional<QrCode> encodeQr(std::string_view text);

}  // namespace mivra::platform
