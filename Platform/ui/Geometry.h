#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace Platform::UI {

// Points; 1 point is 1 pixel at scale 1.
struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0, height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    // Whether `other` lies inside this rectangle, allowing `slack` for rounding.
    bool encloses(const Rect& other, double slack = 0.01) const {
        return other.x >= x - slack && other.y >= y - slack && other.maxX() <= maxX() + slack &&
               other.maxY() <= maxY() + slack;
    }
    bool intersects(const Rect& other) const {
        return x < other.maxX() && other.x < maxX() && y < other.maxY() && other.y < maxY();
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct EdgeInsets {
    double top = 0, leading = 0, bottom = 0, trailing = 0;
    static EdgeInsets all(double v) { return {v, v, v, v}; }
    static EdgeInsets horizontal(double v) { return {0, v, 0, v}; }
    static EdgeInsets vertical(double v) { return {v, 0, v, 0}; }
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// What a parent offers a child: a length per axis, or none to ask for the child's ideal size.
// A very large length stands for "as much as you like".
struct Proposal {
    std::optional<double> width, height;
    static constexpr double unlimited = 1e9;
    friend bool operator==(const Proposal&, const Proposal&) = default;
};

enum class Axis { horizontal, vertical };
enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };

struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;
    static constexpr Alignment center() { return {}; }
    static constexpr Alignment topLeading() {
        return {HorizontalAlignment::leading, VerticalAlignment::top};
    }
    friend bool operator==(const Alignment&, const Alignment&) = default;
};

}  // namespace Platform::UI
