#include "platform/tray_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace mivra::platform {
namespace {

struct Rgb {
    double r, g, b;
};

// The body as dark as the bubble, the outline a warm near-white.
constexpr Rgb kBody{0x1f, 0x1f, 0x26};
constexpr Rgb kOutline{0xf6, 0xf5, 0xf4};

}  // namespace

RgbaImage outlinedTrayIcon(const RgbaImage& shape) {
    const int w = shape.width, h = shape.height;
    if (w <= 0 || h <= 0 || shape.pixels.size() < std::size_t(w) * std::size_t(h) * 4) return {};
    auto index = [w](int x, int y) { return std::size_t(y) * std::size_t(w) + std::size_t(x); };

    std::vector<double> alpha(std::size_t(w) * std::size_t(h));
    double peak = 0;
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        alpha[i] = shape.pixels[i * 4 + 3] / 255.0;
        peak = std::max(peak, alpha[i]);
    }
    if (peak <= 0) return shape;
    for (double& a : alpha) a /= peak;

    // The outline: the shape grown by kTrayOutline in every direction, its
    // rim softened by how far each neighbour lies past that distance.
    const int reach = int(std::ceil(kTrayOutline));
    std::vector<double> grown(alpha.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double most = 0;
            for (int dy = -reach; dy <= reach; ++dy) {
                for (int dx = -reach; dx <= reach; ++dx) {
                    const int sx = x + dx, sy = y + dy;
                    if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
                    const double weight =
                        std::clamp(kTrayOutline + 0.5 - std::hypot(dx, dy), 0.0, 1.0);
                    most = std::max(most, alpha[index(sx, sy)] * weight);
                }
            }
            grown[index(x, y)] = most;
        }
    }

    // Holes in the shape (the tick knocked out of the disc) take the light
    // colour whole: a dark panel showing through would hide them again.
    std::vector<bool> outside(alpha.size(), false);
    std::vector<std::pair<int, int>> todo;
    auto flood = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        const std::size_t i = index(x, y);
        if (outside[i] || alpha[i] >= 0.5) return;
        outside[i] = true;
        todo.emplace_back(x, y);
    };
    for (int x = 0; x < w; ++x) {
        flood(x, 0);
        flood(x, h - 1);
    }
    for (int y = 0; y < h; ++y) {
        flood(0, y);
        flood(w - 1, y);
    }
    while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        flood(x + 1, y);
        flood(x - 1, y);
        flood(x, y + 1);
        flood(x, y - 1);
    }

    RgbaImage out{w, h, std::vector<std::uint8_t>(shape.pixels.size(), 0)};
    for (std::size_t i = 0; i < alpha.size(); ++i) {
        // The body over its outline.
        const double body = alpha[i];
        const bool hole = !outside[i] && body < 0.5;
        const double rim = (hole ? 1.0 : grown[i]) * (1 - body);
        const double total = body + rim;
        if (total <= 0) continue;
        const auto channel = [&](double b, double o) {
            return std::uint8_t(std::lround((b * body + o * rim) / total));
        };
        out.pixels[i * 4 + 0] = channel(kBody.r, kOutline.r);
        out.pixels[i * 4 + 1] = channel(kBody.g, kOutline.g);
        out.pixels[i * 4 + 2] = channel(kBody.b, kOutline.b);
        out.pixels[i * 4 + 3] = std::uint8_t(std::lround(255 * total * peak));
    }
    return out;
}

}  // namespace mivra::platform
