#include "Platform/ui/View.h"

namespace Platform::UI {

View::View() : View(Node::Stack{Axis::vertical, 0, {}, {}}) {}

View View::frame(std::optional<double> width, std::optional<double> height,
                 Alignment alignment) const {
    auto made = std::make_shared<Node::Frame>();
    made->child = *this;
    made->width = width;
    made->height = height;
    made->alignment = alignment;
    return View(std::shared_ptr<const Node::Frame>(std::move(made)));
}

View View::frame(std::optional<double> minWidth, std::optional<double> maxWidth,
                 std::optional<double> minHeight, std::optional<double> maxHeight,
                 Alignment alignment) const {
    auto made = std::make_shared<Node::Frame>();
    made->child = *this;
    made->minWidth = minWidth;
    made->maxWidth = maxWidth;
    made->minHeight = minHeight;
    made->maxHeight = maxHeight;
    made->alignment = alignment;
    return View(std::shared_ptr<const Node::Frame>(std::move(made)));
}

View View::maxWidth(Alignment alignment) const {
    return frame(std::nullopt, Proposal::unlimited, std::nullopt, std::nullopt, alignment);
}

View View::padding(EdgeInsets insets) const {
    return View(std::make_shared<const Node::Padding>(Node::Padding{*this, insets}));
}

View View::background(View behind) const {
    return View(std::make_shared<const Node::Background>(
        Node::Background{*this, std::move(behind), false}));
}

View View::overlay(View above) const {
    return View(
        std::make_shared<const Node::Background>(Node::Background{*this, std::move(above), true}));
}

View View::font(Font font) const {
    return View(
        std::make_shared<const Node::Environment>(Node::Environment{*this, font, std::nullopt}));
}

View View::foreground(Color color) const {
    return View(
        std::make_shared<const Node::Environment>(Node::Environment{*this, std::nullopt, color}));
}

View View::button(std::function<void()> action) const {
    return View(std::make_shared<const Node::Button>(Node::Button{*this, std::move(action)}));
}

View View::accessibilityLabel(std::string label) const {
    return View(std::make_shared<const Node::Accessibility>(
        Node::Accessibility{*this, std::move(label), false, std::nullopt}));
}

View View::accessibilityElement() const {
    return View(std::make_shared<const Node::Accessibility>(
        Node::Accessibility{*this, std::nullopt, true, std::nullopt}));
}

View View::identifier(std::string name) const {
    return View(std::make_shared<const Node::Accessibility>(
        Node::Accessibility{*this, std::nullopt, false, std::move(name)}));
}

View text(std::string string, std::optional<Font> font, std::optional<Color> color,
          std::optional<int> lineLimit, TextAlignment alignment) {
    return View(Node::Text{std::move(string), font, color, lineLimit, alignment});
}

View symbol(std::string name, double size, Weight weight, std::optional<Color> color) {
    return View(Node::Symbol{std::move(name), size, weight, color});
}

View roundedRectangle(double radius, std::optional<Color> fill, std::optional<Color> stroke,
                      double lineWidth) {
    return View(Node::Shape{Node::ShapeKind::roundedRectangle, radius, fill, stroke, lineWidth});
}

View rectangle(std::optional<Color> fill) {
    return View(Node::Shape{Node::ShapeKind::rectangle, 0, fill, std::nullopt, 1});
}

View circle(std::optional<Color> fill) {
    return View(Node::Shape{Node::ShapeKind::circle, 0, fill, std::nullopt, 1});
}

View vstack(double spacing, HorizontalAlignment alignment, std::vector<View> children) {
    return View(Node::Stack{Axis::vertical, spacing,
                            Alignment{alignment, VerticalAlignment::center}, std::move(children)});
}

View hstack(double spacing, VerticalAlignment alignment, std::vector<View> children) {
    return View(Node::Stack{Axis::horizontal, spacing,
                            Alignment{HorizontalAlignment::center, alignment},
                            std::move(children)});
}

View zstack(Alignment alignment, std::vector<View> children) {
    return View(Node::ZStack{alignment, std::move(children)});
}

View spacer(double minLength) { return View(Node::Spacer{minLength}); }

View divider(std::optional<Color> color) { return View(Node::Divider{color}); }

}  // namespace Platform::UI
