/*
 * Has libqrencode encode the text, then copies its module bytes into a plain matrix of booleans.
 */
#include "platform/qr.hpp"

#include <qrencode.h>

#include <memory>
#include <string>

namespace mivra::platform {

std::optional<QrCode> encodeQr(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string bytes(text);
    // Frees the library's result on every return; a failed encoding gives null.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    QrCode out;
    out.size = code->width;
    out.dark.resize(static_cast<std::size_t>(out.size) * out.size);
    // Only the lowest bit says dark or light; the other bits describe the module's role.
    for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
    return out;
}

}  // namespace mivra::platform
