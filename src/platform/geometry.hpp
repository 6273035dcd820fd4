#pragma once
// Plain geometry values shared by every native interface. Which coordinate
// space a value is in is stated where it is used: accessibility frames and
// the pointer are global, origin at the primary display's top-left corner,
// y downward; windows, widgets and the bubble panel are in points with the
// origin at the bottom-left corner, y upward.

namespace mivra::platform {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// (x, y) is the corner at the origin of the space the rectangle is given in.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

}  // namespace mivra::platform
