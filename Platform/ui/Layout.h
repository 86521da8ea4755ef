#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/ui/TextEngine.h"
#include "Platform/ui/View.h"

namespace Platform::UI {

// One placed element of a laid-out view tree, with everything drawing, hit testing and tests
// need resolved: its frame in root coordinates, its colours and, for texts, the shaped layout.
struct Placed {
    enum class Kind { group, text, symbol, shape, divider, button, accessibility };
    Kind kind = Kind::group;
    Rect frame;
    // text
    std::string string;
    Font font;
    PangoLayout* layout = nullptr;
    // text, symbol, divider: the colour drawn; shape: its fill
    Color color;
    // symbol
    std::string symbolName;
    Weight weight = Weight::regular;
    double symbolSize = 0;
    // shape
    Node::ShapeKind shape = Node::ShapeKind::rectangle;
    double cornerRadius = 0;
    std::optional<Color> fill, stroke;
    double lineWidth = 1;
    // button
    std::function<void()> action;
    // accessibility
    std::optional<std::string> accessibilityLabel;
    bool combinesChildren = false;
    std::optional<std::string> identifier;

    std::vector<Placed> children;

    // Depth first, parents before children (drawing order).
    void forEach(const std::function<void(const Placed&)>& visit) const;
    // The texts inside, in drawing order.
    std::vector<const Placed*> texts() const;
    // The first text whose string is `string`, if any.
    const Placed* findText(const std::string& string) const;
    // The element named `identifier`, if any.
    Placed* find(const std::string& identifier);
    const Placed* find(const std::string& identifier) const;
};

// SwiftUI-style layout: a parent proposes a size, the child answers with the size it takes,
// the parent places it. Stacks offer their length to the least flexible children first;
// `Proposal::unlimited` lets flexible views take what they are given. Main thread only.
class LayoutEngine {
  public:
    explicit LayoutEngine(TextEngine& text) : text_(text) {}

    // `root` laid out in a `size` window at the origin.
    Placed layout(const View& root, Size size);
    // The size `view` takes when offered `proposal`.
    Size sizeThatFits(const View& view, Proposal proposal);

    // The action of the button under `point` (the last one drawn there), if any.
    static std::function<void()> actionAt(const Placed& root, Point point);

    struct Environment {
        Font font;
        Color foreground = Color::white();
        std::optional<Axis> stackAxis;  // of the nearest enclosing stack
    };

  private:
    Size fit(const View& view, Proposal proposal, const Environment& env);
    void place(const View& view, Rect frame, const Environment& env, Placed& into);
    std::vector<Size> stackSizes(const Node::Stack& stack, Proposal proposal,
                                 const Environment& env);
    PangoLayout* textLayout(const Node::Text& text, std::optional<double> width,
                            std::optional<double> height, const Environment& env);

    TextEngine& text_;
    // The node's digest, proposed width and height (−1: none), and what of the environment
    // changes a size.
    using Key = std::tuple<std::uint64_t, double, double, double, int, double, int>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    std::unordered_map<Key, Size, KeyHash> fits_;
};

}  // namespace Platform::UI
