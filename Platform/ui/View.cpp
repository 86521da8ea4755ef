/*
 * Builds the immutable tree that describes a panel, from the leaves up. The free functions make
 * leaves and stacks, and each modifier wraps a copy of its view in a new node; both end in the one
 * constructor that stores the content and works out its digest. A parent's digest is made from its
 * children's stored digests, so a change deep in a tree shows up at the root without walking the
 * tree again. Because content is never altered once it is stored, copies of a view can share it
 * and a digest can't go stale.
 */
#include "Platform/ui/View.h"
#include "Platform/ui/Overloaded.h"

#include <type_traits>

namespace Platform::UI {

namespace {

// FNV-1a over the fields that matter, in a fixed order.
struct Digest {
    std::uint64_t value = 14695981039346656037ull;
    // Each byte is folded in before the multiplication, so the same bytes in another order give
    // another result.
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value ^= p[i];
            value *= 1099511628211ull;
        }
    }
    template <class T>
    void add(const T& v) {
        // Only plain numbers and enumerations may be hashed as raw bytes. A struct can hold
        // padding with arbitrary contents, and a pointer would differ between renders for equal
        // views; such types need their own overload.
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
        bytes(&v, sizeof v);
    }
    void add(const std::string& s) {
        // The length goes first so that neighbouring strings can't run together: "ab" then "c"
        // differs from "a" then "bc".
        add(s.size());
        bytes(s.data(), s.size());
    }
    template <class T>
    void add(const std::optional<T>& v) {
        // The flag keeps an absent value apart from a present zero and fixes which field is set: a
        // frame with only width 10 feeds 0-or-1 flags and values as 1, 10, 0, one with only height
        // 10 as 0, 1, 10.
        add(v.has_value());
        if (v) add(*v);
    }
    // Field by field, because the struct's padding must stay out. A field added to `Font` has to
    // be added here as well, or fonts that differ only in it would give the same digest.
    void add(const Font& f) {
        add(f.size);
        add(f.weight);
        add(f.design);
        add(f.tracking);
        add(f.tabularDigits);
    }
    void add(const Color& c) {
        add(c.red);
        add(c.green);
        add(c.blue);
        add(c.alpha);
    }
    void add(const Alignment& a) {
        add(a.horizontal);
        add(a.vertical);
    }
    void add(const EdgeInsets& e) {
        add(e.top);
        add(e.leading);
        add(e.bottom);
        add(e.trailing);
    }
    // Takes the number the child worked out when it was built, so hashing a parent costs one step
    // per child, however deep the tree.
    void add(const View& v) { add(v.digest()); }
};

// Every alternative of `Content` needs a handler here, or the visit doesn't compile. A new field
// in an existing node gives no such error: until it is added by hand, views that differ only in it
// look equal to whatever compares digests.
std::uint64_t digestOf(const View::Content& content) {
    Digest d;
    // The alternative's index comes first, so nodes of different kinds with the same field values,
    // such as a stack-like pair of alignment and children, start out differently.
    d.add(content.index());
    std::visit(Overloaded{
                   [&](const Node::Text& t) {
                       d.add(t.string);
                       d.add(t.font);
                       d.add(t.color);
                       d.add(t.lineLimit);
                       d.add(t.alignment);
                   },
                   [&](const Node::Symbol& s) {
                       d.add(s.name);
                       d.add(s.size);
                       d.add(s.weight);
                       d.add(s.color);
                   },
                   [&](const Node::Shape& s) {
                       d.add(s.kind);
                       d.add(s.cornerRadius);
                       d.add(s.fill);
                       d.add(s.stroke);
                       d.add(s.lineWidth);
                   },
                   [&](const Node::Stack& s) {
                       d.add(s.axis);
                       d.add(s.spacing);
                       d.add(s.alignment);
                       // The count marks where the list ends; the order of the children matters
                       // too, so swapping two different ones changes the digest.
                       d.add(s.children.size());
                       for (const auto& child : s.children) d.add(child);
                   },
                   [&](const Node::ZStack& z) {
                       d.add(z.alignment);
                       d.add(z.children.size());
                       for (const auto& child : z.children) d.add(child);
                   },
                   [&](const Node::Spacer& s) { d.add(s.minLength); },
                   [&](const Node::Divider& v) { d.add(v.color); },
                   [&](const std::shared_ptr<const Node::Frame>& f) {
                       // The pointer alternatives are followed without a test, so they must not be
                       // null; the modifiers below pass a freshly made node each time.
                       d.add(f->child);
                       d.add(f->width);
                       d.add(f->height);
                       d.add(f->minWidth);
                       d.add(f->maxWidth);
                       d.add(f->minHeight);
                       d.add(f->maxHeight);
                       d.add(f->alignment);
                       d.add(f->idealWidth);
                   },
                   [&](const std::shared_ptr<const Node::Padding>& p) {
                       d.add(p->child);
                       d.add(p->insets);
                   },
                   [&](const std::shared_ptr<const Node::Background>& b) {
                       d.add(b->child);
                       d.add(b->layer);
                       // Backgrounds and overlays are the same node type, and with equal child and
                       // layer this flag is all that tells them apart.
                       d.add(b->above);
                   },
                   [&](const std::shared_ptr<const Node::Environment>& e) {
                       d.add(e->child);
                       d.add(e->font);
                       d.add(e->foreground);
                   },
                   [&](const std::shared_ptr<const Node::Button>& b) { d.add(b->label); },
                   [&](const std::shared_ptr<const Node::Accessibility>& a) {
                       // Labels and identifiers don't affect the drawing, yet they are included,
                       // so two views that look the same but read differently have different
                       // digests.
                       d.add(a->child);
                       d.add(a->label);
                       d.add(a->combine);
                       d.add(a->identifier);
                   },
               },
               content);
    return d.value;
}

}  // namespace

// The digest is computed from `*content_`, because the argument has been moved from by then. That
// depends on `content_` being declared before `digest_` in the class. Copying a view afterwards
// copies only a pointer and a number.
View::View(Content content)
    : content_(std::make_shared<const Content>(std::move(content))), digest_(digestOf(*content_)) {}

// An empty stack with no spacing. Nodes that hold a child start with one of these when they are
// made without arguments, as the frames below do before `child` is assigned.
View::View() : View(Node::Stack{Axis::vertical, 0, {}, {}}) {}

// The node is filled in while it is still local and is handed over as a pointer to const, so
// nothing changes it once a view holds it. An absent dimension stays absent in the node and isn't
// turned into 0.
View View::frame(std::optional<double> width, std::optional<double> height,
                 Alignment alignment) const {
    auto made = std::make_shared<Node::Frame>();
    made->child = *this;
    made->width = width;
    made->height = height;
    made->alignment = alignment;
    return View(std::shared_ptr<const Node::Frame>(std::move(made)));
}

// Sets only the limits and leaves the fixed width and height absent. The number of arguments picks
// between the two `frame` overloads: two optionals are fixed sizes, four are limits.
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

// Only the upper limit on the width is set; the minimum and both height limits stay absent.
View View::maxWidth(Alignment alignment) const {
    return frame(std::nullopt, Proposal::unlimited, std::nullopt, std::nullopt, alignment);
}

View View::fixedWidth() const {
    auto made = std::make_shared<Node::Frame>();
    made->child = *this;
    made->idealWidth = true;
    return View(std::shared_ptr<const Node::Frame>(std::move(made)));
}

View View::padding(EdgeInsets insets) const {
    return View(std::make_shared<const Node::Padding>(Node::Padding{*this, insets}));
}

// The view it is called on stays the child and the argument becomes the layer, for `overlay` as
// well; the last value says which side the layer is on.
View View::background(View behind) const {
    return View(std::make_shared<const Node::Background>(
        Node::Background{*this, std::move(behind), false}));
}

View View::overlay(View above) const {
    return View(
        std::make_shared<const Node::Background>(Node::Background{*this, std::move(above), true}));
}

// Sets the font and leaves the colour absent, so the node says nothing about colour. Calls nest
// instead of merging: in `v.font(a).font(b)` the node with b encloses the one with a, which makes
// a the nearer font to the text.
View View::font(Font font) const {
    return View(
        std::make_shared<const Node::Environment>(Node::Environment{*this, font, std::nullopt}));
}

View View::foreground(Color color) const {
    return View(
        std::make_shared<const Node::Environment>(Node::Environment{*this, std::nullopt, color}));
}

// The action is kept in the node but left out of the digest, as a `std::function` can't be
// compared. Two buttons with equal labels and different actions therefore share a digest, and an
// action must be taken from the current tree, not from anything remembered by digest.
View View::button(std::function<void()> action) const {
    return View(std::make_shared<const Node::Button>(Node::Button{*this, std::move(action)}));
}

// Each of the three accessibility modifiers fills one field and leaves the others unset, so
// chaining them gives nested nodes, each with one piece of information.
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

// The fixed radius, stroke and line width mean that rectangles of one fill share a digest. A
// rounded rectangle of radius 0 still differs from them by its kind.
View rectangle(std::optional<Color> fill) {
    return View(Node::Shape{Node::ShapeKind::rectangle, 0, fill, std::nullopt, 1});
}

View circle(std::optional<Color> fill) {
    return View(Node::Shape{Node::ShapeKind::circle, 0, fill, std::nullopt, 1});
}

// A vertical stack uses only the horizontal part of the alignment. The other part is set to centre
// each time so that it can't make otherwise equal stacks differ, since the digest covers both
// parts; `hstack` does the reverse.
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

View spacer(double minLength) {
    return View(Node::Spacer{minLength});
}

View divider(std::optional<Color> color) {
    return View(Node::Divider{color});
}

}  // namespace Platform::UI
