#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/ui/Color.h"
#include "Platform/ui/Geometry.h"

namespace Platform::UI {

enum class Weight { light, regular, medium, semibold, bold };
enum class FontDesign { standard, monospaced };
enum class TextAlignment { leading, center, trailing };

struct Font {
    double size = 13;
    Weight weight = Weight::regular;
    FontDesign design = FontDesign::standard;
    double tracking = 0;         // extra space after each character, in points
    bool tabularDigits = false;  // every digit as wide as the others

    friend bool operator==(const Font&, const Font&) = default;
};

class View;

// The nodes a view tree is made of. Views are values: a tree is rebuilt from the model on
// every render and shares nothing mutable.
namespace Node {

struct Text {
    std::string string;
    std::optional<Font> font;  // absent: the enclosing font
    std::optional<Color> color;
    std::optional<int> lineLimit;  // absent: as many lines as it needs
    TextAlignment alignment = TextAlignment::leading;
};
struct Symbol {
    std::string name;
    double size = 13;
    Weight weight = Weight::regular;
    std::optional<Color> color;
};
enum class ShapeKind { rectangle, roundedRectangle, circle };
struct Shape {
    ShapeKind kind = ShapeKind::rectangle;
    double cornerRadius = 0;
    std::optional<Color> fill;
    std::optional<Color> stroke;
    double lineWidth = 1;
};
struct Stack {
    Axis axis = Axis::vertical;
    double spacing = 8;
    Alignment alignment;  // the cross axis's part counts
    std::vector<View> children;
};
struct ZStack {
    Alignment alignment;
    std::vector<View> children;
};
struct Spacer {
    double minLength = 0;
};
struct Divider {
    std::optional<Color> color;
};
struct Frame;
struct Padding;
struct Background;
struct Environment;
struct Button;
struct Accessibility;

}  // namespace Node

class View {
  public:
    using Content =
        std::variant<Node::Text, Node::Symbol, Node::Shape, Node::Stack, Node::ZStack, Node::Spacer,
                     Node::Divider, std::shared_ptr<const Node::Frame>,
                     std::shared_ptr<const Node::Padding>, std::shared_ptr<const Node::Background>,
                     std::shared_ptr<const Node::Environment>, std::shared_ptr<const Node::Button>,
                     std::shared_ptr<const Node::Accessibility>>;

    View();  // an empty view: takes no space
    View(Content content);

    const Content& content() const { return *content_; }
    // A digest of everything that decides this view's size and look (not its actions): equal
    // views built on different renders share it, so their sizes are remembered across renders.
    std::uint64_t digest() const { return digest_; }

    // Modifiers: each returns a new view around this one.
    View frame(std::optional<double> width, std::optional<double> height,
               Alignment alignment = {}) const;
    View frame(std::optional<double> minWidth, std::optional<double> maxWidth,
               std::optional<double> minHeight, std::optional<double> maxHeight,
               Alignment alignment = {}) const;
    View maxWidth(Alignment alignment = {}) const;  // as wide as offered
    View fixedWidth() const;  // as wide as its content wants, whatever it is offered
    View padding(EdgeInsets insets) const;
    View padding(double all) const { return padding(EdgeInsets::all(all)); }
    View background(View behind) const;
    View overlay(View above) const;
    View font(Font font) const;
    View foreground(Color color) const;
    View button(std::function<void()> action) const;
    View accessibilityLabel(std::string label) const;
    View accessibilityElement() const;  // children read as one element
    // A name for the placed element, so that its owner can find it again after layout.
    View identifier(std::string name) const;

  private:
    std::shared_ptr<const Content> content_;
    std::uint64_t digest_ = 0;
};

namespace Node {

struct Frame {
    View child;
    std::optional<double> width, height;  // fixed
    std::optional<double> minWidth, maxWidth, minHeight, maxHeight;
    Alignment alignment;
    bool idealWidth = false;  // the child is offered no width and keeps what it takes
};
struct Padding {
    View child;
    EdgeInsets insets;
};
struct Background {
    View child;
    View layer;
    bool above = false;  // an overlay rather than a background
};
struct Environment {
    View child;
    std::optional<Font> font;
    std::optional<Color> foreground;
};
struct Button {
    View label;
    std::function<void()> action;
};
struct Accessibility {
    View child;
    std::optional<std::string> label;
    bool combine = false;
    std::optional<std::string> identifier;
};

}  // namespace Node

// Building blocks.
View text(std::string string, std::optional<Font> font = std::nullopt,
          std::optional<Color> color = std::nullopt, std::optional<int> lineLimit = std::nullopt,
          TextAlignment alignment = TextAlignment::leading);
View symbol(std::string name, double size, Weight weight, std::optional<Color> color);
View roundedRectangle(double radius, std::optional<Color> fill, std::optional<Color> stroke = {},
                      double lineWidth = 1);
View rectangle(std::optional<Color> fill);
View circle(std::optional<Color> fill);
View vstack(double spacing, HorizontalAlignment alignment, std::vector<View> children);
View hstack(double spacing, VerticalAlignment alignment, std::vector<View> children);
View zstack(Alignment alignment, std::vector<View> children);
View spacer(double minLength = 0);
View divider(std::optional<Color> color = std::nullopt);

}  // namespace Platform::UI
