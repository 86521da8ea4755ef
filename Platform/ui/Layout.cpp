/*
 * Turns a view tree into a tree of placed boxes in two passes. `fit` passes proposals down and
 * sizes back up; `place` then walks the tree with settled frames, asks `fit` for the children's
 * sizes again and fills `Placed` nodes. Both must derive a child's proposal by the same rules, or
 * a child is drawn at a size its parent did not count. They share the sizes remembered in `fits_`,
 * which outlive a single layout. `layout` runs both passes and snaps the frames to pixels last,
 * and `actionAt` searches the result.
 */
#include "Platform/ui/Layout.h"
#include "Platform/ui/Overloaded.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace Platform::UI {

namespace {

// Edges on whole pixels, as a screen shows them: lines stay sharp and boxes fill fast.
void snapToPixels(Placed& p) {
    // Rounds the edges, not the width, so boxes that share an edge still share it afterwards. A
    // box from 0.4 to 10.6 becomes 0 to 11, and a neighbour that starts at 10.6 also starts at 11;
    // rounding the width of 10.2 to 10 would leave a gap.
    const double x = std::round(p.frame.x), y = std::round(p.frame.y);
    p.frame = {x, y, std::round(p.frame.maxX()) - x, std::round(p.frame.maxY()) - y};
    for (auto& child : p.children) snapToPixels(child);
}

using Env = LayoutEngine::Environment;
constexpr double unlimited = Proposal::unlimited;

// Main is the length along a stack's axis and cross the one across it. With these helpers the
// stack code is written once for both directions.
double mainOf(Axis axis, Size s) {
    return axis == Axis::horizontal ? s.width : s.height;
}
double crossOf(Axis axis, Size s) {
    return axis == Axis::horizontal ? s.height : s.width;
}
std::optional<double> mainOf(Axis axis, Proposal p) {
    return axis == Axis::horizontal ? p.width : p.height;
}
std::optional<double> crossOf(Axis axis, Proposal p) {
    return axis == Axis::horizontal ? p.height : p.width;
}
Proposal along(Axis axis, std::optional<double> main, std::optional<double> cross) {
    return axis == Axis::horizontal ? Proposal{main, cross} : Proposal{cross, main};
}
Size sizeAlong(Axis axis, double main, double cross) {
    return axis == Axis::horizontal ? Size{main, cross} : Size{cross, main};
}

// A child longer than the room gets a negative offset: centred, 14 in 10 starts at −2 and sticks
// out by 2 on both sides.
double offset(HorizontalAlignment a, double room, double length) {
    switch (a) {
        case HorizontalAlignment::leading:
            return 0;
        case HorizontalAlignment::center:
            return (room - length) / 2;
        case HorizontalAlignment::trailing:
            return room - length;
    }
    return 0;
}
double offset(VerticalAlignment a, double room, double length) {
    switch (a) {
        case VerticalAlignment::top:
            return 0;
        case VerticalAlignment::center:
            return (room - length) / 2;
        case VerticalAlignment::bottom:
            return room - length;
    }
    return 0;
}
Rect aligned(Rect within, Size size, Alignment alignment) {
    return {within.x + offset(alignment.horizontal, within.width, size.width),
            within.y + offset(alignment.vertical, within.height, size.height), size.width,
            size.height};
}

std::optional<double> shrink(std::optional<double> length, double by) {
    // An absent length asks for the ideal size, and that question passes on unchanged.
    if (!length) return std::nullopt;
    return std::max(0.0, *length - by);
}

// One axis of a flexible frame: what the child is offered, and what the frame takes.
std::optional<double> offered(std::optional<double> proposed, std::optional<double> min,
                              std::optional<double> max) {
    // With min 80 and max 200, an offer of 300 becomes 200 and one of 50 becomes 80.
    if (!proposed) return std::nullopt;
    double value = *proposed;
    if (max) value = std::min(value, *max);
    if (min) value = std::max(value, *min);
    return value;
}
double taken(std::optional<double> proposed, double child, std::optional<double> min,
             std::optional<double> max) {
    // The child's length, stretched towards a larger offer up to `max`, or shrunk towards a
    // smaller one down to `min`; then held within both.
    double value = child;
    // A child of 60 with max 200 takes 150 when offered 150 and 200 when offered 300. With min 40
    // it takes 50 when offered 50 and 40 when offered 20. Without a bound on that side, the offer
    // does not move it.
    if (proposed) {
        if (max && *proposed > child) value = std::min(*proposed, *max);
        if (min && *proposed < child) value = std::max(*proposed, *min);
    }
    if (min) value = std::max(value, *min);
    if (max) value = std::min(value, *max);
    return value;
}

}  // namespace

// Must cover only what key equality compares, so that equal keys hash alike. Each part is mixed
// into the running value, so the same lengths in swapped places normally hash differently.
std::size_t LayoutEngine::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h = static_cast<std::size_t>(std::get<0>(k));
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<double>()(std::get<1>(k)));
    mix(std::hash<double>()(std::get<2>(k)));
    mix(std::hash<double>()(std::get<3>(k)));
    mix(static_cast<std::size_t>(std::get<4>(k)));
    mix(std::hash<double>()(std::get<5>(k)));
    // The axis is −1 outside a stack; adding 1 keeps the value from going negative before the
    // cast.
    mix(static_cast<std::size_t>(std::get<6>(k) + 1));
    return h;
}

// Visits a node before its children, and the children in order; `actionAt` depends on this.
void Placed::forEach(const std::function<void(const Placed&)>& visit) const {
    visit(*this);
    for (const auto& child : children) child.forEach(visit);
}

// The pointers lead into this tree and hold only as long as it is neither changed nor destroyed.
std::vector<const Placed*> Placed::texts() const {
    std::vector<const Placed*> found;
    forEach([&](const Placed& p) {
        if (p.kind == Kind::text) found.push_back(&p);
    });
    return found;
}

const Placed* Placed::findText(const std::string& wanted) const {
    for (const auto* t : texts()) {
        if (t->string == wanted) return t;
    }
    return nullptr;
}

// Searches depth first, so of several nodes with the same identifier the first in tree order is
// found.
Placed* Placed::find(const std::string& wanted) {
    if (identifier == wanted) return this;
    for (auto& child : children) {
        if (auto* found = child.find(wanted)) return found;
    }
    return nullptr;
}

const Placed* Placed::find(const std::string& wanted) const {
    // The other overload only reads, so one search serves both; the result becomes const again on
    // return.
    return const_cast<Placed*>(this)->find(wanted);
}

Placed LayoutEngine::layout(const View& root, Size size) {
    // Sizes are remembered across renders: a panel redrawn with a few changed texts asks again
    // only for what changed. Forgotten now and then, so that old states do not pile up.
    if (fits_.size() > 200000) fits_.clear();
    text_.trim();
    Placed top;
    top.frame = {0, 0, size.width, size.height};
    Env env;
    // The root is offered the whole area but may take less or more; it is centred in either case.
    const auto taken = fit(root, {size.width, size.height}, env);
    place(root, aligned(top.frame, taken, Alignment::center()), env, top);
    // Snapping waits until every frame is placed, so rounding does not add up from child to child.
    snapToPixels(top);
    return top;
}

Size LayoutEngine::sizeThatFits(const View& view, Proposal proposal) {
    return fit(view, proposal, Env{});
}

PangoLayout* LayoutEngine::textLayout(const Node::Text& t, std::optional<double> width,
                                      std::optional<double> height, const Env& env) {
    const Font font = t.font.value_or(env.font);
    // First laid out without a width. If that fits, no wrapping is needed; the 0.01 of slack keeps
    // a text that is placed in a frame of its own measured width from wrapping through rounding.
    auto* natural = text_.layout(t.string, font, t.lineLimit, t.alignment, std::nullopt);
    if (!width || text_.size(natural).width <= *width + 0.01) return natural;
    auto* wrapped = text_.layout(t.string, font, t.lineLimit, t.alignment, width);
    // Offered less height than its lines need, a text shows the lines that fit (one at least),
    // the last cut short.
    if (!height || text_.size(wrapped).height <= *height + 0.01) return wrapped;
    const double line = font.size * TextEngine::lineHeight;
    int lines = std::max(1, static_cast<int>(std::floor((*height + 0.01) / line)));
    // The text's own limit still holds when the height has room for more lines.
    if (t.lineLimit) lines = std::min(lines, *t.lineLimit);
    return text_.layout(t.string, font, lines, t.alignment, width);
}

// Shares a stack's length among its children and returns their sizes in child order. Both passes
// call it: `fit` with the proposal, `place` with the final frame.
std::vector<Size> LayoutEngine::stackSizes(const Node::Stack& stack, Proposal proposal,
                                           const Env& outer) {
    Env env = outer;
    // Tells spacers and dividers among the children which way the stack runs.
    env.stackAxis = stack.axis;
    const auto axis = stack.axis;
    const auto n = stack.children.size();
    std::vector<Size> sizes(n);
    // Returns before `n - 1` below, which would wrap around for an empty stack.
    if (n == 0) return sizes;
    const auto cross = crossOf(axis, proposal);
    const auto main = mainOf(axis, proposal);
    // With no length to share out, each child takes its ideal one.
    if (!main) {
        for (std::size_t i = 0; i < n; ++i)
            sizes[i] = fit(stack.children[i], along(axis, std::nullopt, cross), env);
        return sizes;
    }
    // Each child can keep at least its smallest length. The children that want a bounded
    // length take it in order of how much more they want, as long as the rest keep their
    // least; those that take whatever they are offered share what is left equally.
    std::vector<double> least(n), flexibility(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A spacer's entries stay 0; its minimum is counted in `reserved` instead.
        if (std::holds_alternative<Node::Spacer>(stack.children[i].content())) continue;
        least[i] = mainOf(axis, fit(stack.children[i], along(axis, 0.0, cross), env));
        // A frame fixed along the stack's axis has no give: no need to ask.
        if (const auto* frame =
                std::get_if<std::shared_ptr<const Node::Frame>>(&stack.children[i].content())) {
            if ((axis == Axis::horizontal ? (*frame)->width : (*frame)->height).has_value()) {
                flexibility[i] = 0;
                continue;
            }
        }
        // Asking with 0 and with a huge length shows the child's range: a text of least 20 and
        // most 80 has flexibility 60, while a shape takes the whole huge length.
        const double most =
            mainOf(axis, fit(stack.children[i], along(axis, unlimited, cross), env));
        flexibility[i] = most - least[i];
    }
    // Spacers come last and keep only their minimum from the others: a gap gives way to
    // content, never the other way round.
    const auto isSpacer = [&](std::size_t i) {
        return std::holds_alternative<Node::Spacer>(stack.children[i].content());
    };
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Children with little give are settled first, so what they leave over can go to the others.
    // The stable sort keeps equally flexible children in their own order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (isSpacer(a) != isSpacer(b)) return !isSpacer(a);
        return flexibility[a] < flexibility[b];
    });
    // `reserved` is what the spacers need at least, and `kept` is the least of the children not
    // yet sized.
    double reserved = 0, kept = 0;
    std::size_t spacers = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (isSpacer(i)) {
            reserved += std::get<Node::Spacer>(stack.children[i].content()).minLength;
            ++spacers;
        } else {
            kept += least[i];
        }
    }
    double remaining = *main - stack.spacing * static_cast<double>(n - 1);
    auto left = static_cast<double>(n - spacers);
    // Take a length of 200, spacing 10 and three children: A from 20 to 60, B from 30 to 150, and
    // a shape. That leaves 180 to share and `kept` is 50. A is offered min(180 − 30, 60) = 60. B
    // is then offered min(120, 150) = 120, and if it takes that, the shape gets 0.
    for (const auto i : order) {
        // A stack of spacers alone has no content to size and is handled after the loop.
        if (spacers == n) break;
        // The child's own least comes off first, so that it only makes room for those after it.
        kept -= least[i];
        double offer;
        // Compared with half of `unlimited` because a greedy child's flexibility can fall just
        // short of it: a shape with 20 of padding has least 20 and most 1e9, so its flexibility is
        // 1e9 − 20.
        if (flexibility[i] < unlimited / 2) {
            offer = std::max(least[i],
                             std::min(remaining - reserved - kept, least[i] + flexibility[i]));
        } else {
            // The bounded children came earlier in the order, so `left` counts only greedy ones
            // here: with 100 left, two of them are offered 50 each.
            offer = std::max(0.0, (remaining - reserved) / left);
        }
        sizes[i] = fit(stack.children[i], along(axis, offer, cross), env);
        // Subtracts what the child took, not what it was offered, so unused length goes to later
        // children.
        remaining -= mainOf(axis, sizes[i]);
        left -= 1;
        if (left == 0 && spacers > 0) {
            // Now the gaps: they share what is left.
            left = static_cast<double>(spacers);
            reserved = 0;
            for (std::size_t j = 0; j < n; ++j) {
                if (!isSpacer(j)) continue;
                // With 40 left for two gaps, each starts from a share of 20. If the first has a
                // minimum of 30 it takes 30, and the second is offered the remaining 10. When
                // content has used up everything, gaps are offered 0 and still take their minimum,
                // so the stack can grow longer than its offer.
                sizes[j] = fit(stack.children[j],
                               along(axis, std::max(0.0, remaining / left), cross), env);
                remaining -= mainOf(axis, sizes[j]);
                left -= 1;
            }
            break;
        }
    }
    if (spacers == n) {
        for (std::size_t j = 0; j < n; ++j) {
            // Divides by the spacers still to come, so a large minimum early on reduces the share
            // of those after it.
            sizes[j] =
                fit(stack.children[j],
                    along(axis, std::max(0.0, remaining / static_cast<double>(n - j)), cross), env);
            remaining -= mainOf(axis, sizes[j]);
        }
    }
    return sizes;
}

Size LayoutEngine::fit(const View& view, Proposal p, const Env& env) {
    // Leaves answer at once: remembering them would cost more than asking again.
    if (const auto* shape = std::get_if<Node::Shape>(&view.content())) {
        (void)shape;
        // A shape takes what it is offered, and 10 on an axis without an offer.
        return Size{p.width.value_or(10), p.height.value_or(10)};
    }
    if (const auto* spacer = std::get_if<Node::Spacer>(&view.content())) {
        // Outside a stack a spacer counts as vertical and also takes the offered width. Inside one
        // it adds nothing across the axis, so it does not make the stack thicker.
        const auto axis = env.stackAxis.value_or(Axis::vertical);
        const double main =
            std::max(spacer->minLength, mainOf(axis, p).value_or(spacer->minLength));
        return sizeAlong(axis, main, env.stackAxis ? 0.0 : crossOf(axis, p).value_or(0));
    }
    // Holds everything a size depends on, with −1 for an absent length or axis. The foreground is
    // left out because it changes no size; a new environment value that does change sizes must be
    // added, or a stale size is returned. Weight, design and the digit flag share one int, in
    // which design has room for the values 0 to 3 before it runs into weight.
    const Key key{view.digest(),
                  p.width.value_or(-1),
                  p.height.value_or(-1),
                  env.font.size,
                  static_cast<int>(env.font.weight) * 8 + static_cast<int>(env.font.design) * 2 +
                      (env.font.tabularDigits ? 1 : 0),
                  env.font.tracking,
                  env.stackAxis ? static_cast<int>(*env.stackAxis) : -1};
    if (const auto found = fits_.find(key); found != fits_.end()) return found->second;

    const Size size = std::visit(
        Overloaded{
            [&](const Node::Text& t) { return text_.size(textLayout(t, p.width, p.height, env)); },
            [&](const Node::Symbol& s) {
                // A symbol ignores the proposal: size 20 takes a square of 24.
                return Size{s.size * 1.2, s.size * 1.2};
            },
            [&](const Node::Shape&) {
                return Size{p.width.value_or(10), p.height.value_or(10)};
            },
            [&](const Node::Stack& s) {
                // The stack is as long as its children and the gaps between them, and as thick as
                // its thickest child, even where that is more than was proposed.
                const auto sizes = stackSizes(s, p, env);
                double main = 0, cross = 0;
                for (const auto& each : sizes) {
                    main += mainOf(s.axis, each);
                    cross = std::max(cross, crossOf(s.axis, each));
                }
                if (!sizes.empty()) main += s.spacing * static_cast<double>(sizes.size() - 1);
                return sizeAlong(s.axis, main, cross);
            },
            [&](const Node::ZStack& z) {
                // Each child gets the full proposal, and the largest width and the largest height
                // may come from different children.
                Size most;
                for (const auto& child : z.children) {
                    const auto each = fit(child, p, env);
                    most = {std::max(most.width, each.width), std::max(most.height, each.height)};
                }
                return most;
            },
            [&](const Node::Spacer& s) {
                const auto axis = env.stackAxis.value_or(Axis::vertical);
                const double main = std::max(s.minLength, mainOf(axis, p).value_or(s.minLength));
                return sizeAlong(axis, main, env.stackAxis ? 0.0 : crossOf(axis, p).value_or(0));
            },
            [&](const Node::Divider&) {
                // The line crosses the stack: 1 wide in a horizontal one, 1 high in a vertical one
                // or outside any stack.
                if (env.stackAxis == Axis::horizontal) return Size{1, p.height.value_or(0)};
                return Size{p.width.value_or(0), 1};
            },
            [&](const std::shared_ptr<const Node::Frame>& f) {
                // The offered width is withheld, so the child answers with its ideal width, which
                // may be more than the offer.
                if (f->idealWidth) return fit(f->child, {std::nullopt, p.height}, env);
                // A fixed side is both offered to the child and reported as the size, whatever the
                // child answers; the other side follows the child. The min and max bounds play no
                // part here.
                const bool fixed = f->width || f->height;
                if (fixed) {
                    const auto child =
                        fit(f->child,
                            {f->width ? f->width : p.width, f->height ? f->height : p.height}, env);
                    return Size{f->width.value_or(child.width), f->height.value_or(child.height)};
                }
                const auto child = fit(f->child,
                                       {offered(p.width, f->minWidth, f->maxWidth),
                                        offered(p.height, f->minHeight, f->maxHeight)},
                                       env);
                return Size{taken(p.width, child.width, f->minWidth, f->maxWidth),
                            taken(p.height, child.height, f->minHeight, f->maxHeight)};
            },
            [&](const std::shared_ptr<const Node::Padding>& d) {
                const auto& in = d->insets;
                // Offered 100 with insets of 10 on both sides, the child is asked with 80; if it
                // takes 50, the result is 70.
                const auto child = fit(d->child,
                                       {shrink(p.width, in.leading + in.trailing),
                                        shrink(p.height, in.top + in.bottom)},
                                       env);
                return Size{child.width + in.leading + in.trailing,
                            child.height + in.top + in.bottom};
            },
            [&](const std::shared_ptr<const Node::Background>& b) { return fit(b->child, p, env); },
            [&](const std::shared_ptr<const Node::Environment>& e) {
                // Works on a copy, so the changed font and colour reach only this subtree.
                Env inner = env;
                if (e->font) inner.font = *e->font;
                if (e->foreground) inner.foreground = *e->foreground;
                return fit(e->child, p, inner);
            },
            [&](const std::shared_ptr<const Node::Button>& b) { return fit(b->label, p, env); },
            [&](const std::shared_ptr<const Node::Accessibility>& a) {
                return fit(a->child, p, env);
            },
        },
        view.content());
    // Stored after the visit because nested calls add to the same map; a rehash would invalidate
    // an iterator held across them.
    fits_.emplace(key, size);
    return size;
}

// Builds the node for `view` at `frame` and appends it to the children of `into`. The environment
// must be passed down as in `fit`, or the sizes looked up here belong to another key.
void LayoutEngine::place(const View& view, Rect frame, const Env& env, Placed& into) {
    Placed placed;
    placed.frame = frame;
    std::visit(
        Overloaded{
            [&](const Node::Text& t) {
                placed.kind = Placed::Kind::text;
                placed.string = t.string;
                placed.font = t.font.value_or(env.font);
                // Chosen again for the final frame, which may differ from the length proposed
                // during measuring.
                placed.layout = textLayout(t, frame.width, frame.height, env);
                placed.color = t.color.value_or(env.foreground);
            },
            [&](const Node::Symbol& s) {
                placed.kind = Placed::Kind::symbol;
                placed.symbolName = s.name;
                placed.symbolSize = s.size;
                placed.weight = s.weight;
                placed.color = s.color.value_or(env.foreground);
            },
            [&](const Node::Shape& s) {
                placed.kind = Placed::Kind::shape;
                placed.shape = s.kind;
                placed.cornerRadius = s.cornerRadius;
                placed.fill = s.fill;
                placed.stroke = s.stroke;
                placed.lineWidth = s.lineWidth;
                // A shape without a fill leaves `color` alone; its stroke travels separately.
                if (s.fill) placed.color = *s.fill;
            },
            [&](const Node::Stack& s) {
                const Proposal p{frame.width, frame.height};
                // Shares out the length of the frame the stack really got, so flexible children
                // fill it.
                const auto sizes = stackSizes(s, p, env);
                Env inner = env;
                inner.stackAxis = s.axis;
                // `at` is the leading edge of the next child along the axis; it advances by each
                // child's length plus the spacing.
                double at = s.axis == Axis::horizontal ? frame.x : frame.y;
                for (std::size_t i = 0; i < s.children.size(); ++i) {
                    const auto& size = sizes[i];
                    Rect child;
                    if (s.axis == Axis::horizontal) {
                        child = {at,
                                 frame.y + offset(s.alignment.vertical, frame.height, size.height),
                                 size.width, size.height};
                    } else {
                        child = {frame.x + offset(s.alignment.horizontal, frame.width, size.width),
                                 at, size.width, size.height};
                    }
                    place(s.children[i], child, inner, placed);
                    at += mainOf(s.axis, size) + s.spacing;
                }
            },
            [&](const Node::ZStack& z) {
                for (const auto& child : z.children) {
                    // Each child is measured against the whole frame and aligned in it; later
                    // children come after earlier ones in the node's list.
                    const auto size = fit(child, {frame.width, frame.height}, env);
                    place(child, aligned(frame, size, z.alignment), env, placed);
                }
            },
            [&](const Node::Spacer&) {},
            [&](const Node::Divider& d) {
                placed.kind = Placed::Kind::divider;
                placed.color = d.color.value_or(env.foreground.opacity(0.2));
            },
            [&](const std::shared_ptr<const Node::Frame>& f) {
                Size child;
                // The same three cases in the same order as in `fit`, with the frame in place of
                // the proposal. A change to one must be made in the other.
                if (f->idealWidth) {
                    child = fit(f->child, {std::nullopt, frame.height}, env);
                } else if (f->width || f->height) {
                    child = fit(
                        f->child,
                        {f->width ? f->width : frame.width, f->height ? f->height : frame.height},
                        env);
                } else {
                    child = fit(f->child,
                                {offered(frame.width, f->minWidth, f->maxWidth),
                                 offered(frame.height, f->minHeight, f->maxHeight)},
                                env);
                }
                place(f->child, aligned(frame, child, f->alignment), env, placed);
            },
            [&](const std::shared_ptr<const Node::Padding>& d) {
                const auto& in = d->insets;
                // Insets larger than the frame leave a child of length 0, not a negative one.
                place(d->child,
                      {frame.x + in.leading, frame.y + in.top,
                       std::max(0.0, frame.width - in.leading - in.trailing),
                       std::max(0.0, frame.height - in.top - in.bottom)},
                      env, placed);
            },
            [&](const std::shared_ptr<const Node::Background>& b) {
                // The layer gets the child's frame and has no say in the size. `above` decides
                // only whether it comes before or after the child in the list.
                if (!b->above) place(b->layer, frame, env, placed);
                place(b->child, frame, env, placed);
                if (b->above) place(b->layer, frame, env, placed);
            },
            [&](const std::shared_ptr<const Node::Environment>& e) {
                Env inner = env;
                if (e->font) inner.font = *e->font;
                if (e->foreground) inner.foreground = *e->foreground;
                place(e->child, frame, inner, placed);
            },
            [&](const std::shared_ptr<const Node::Button>& b) {
                placed.kind = Placed::Kind::button;
                placed.action = b->action;
                // The label becomes a child of the button's node, whose own frame is the area that
                // takes clicks.
                place(b->label, frame, env, placed);
            },
            [&](const std::shared_ptr<const Node::Accessibility>& a) {
                placed.kind = Placed::Kind::accessibility;
                placed.accessibilityLabel = a->label;
                placed.combinesChildren = a->combine;
                placed.identifier = a->identifier;
                place(a->child, frame, env, placed);
            },
        },
        view.content());
    // Groups that only pass their children on are flattened away.
    if (placed.kind == Placed::Kind::group) {
        // The children keep their order and already have absolute frames, so moving them up a
        // level needs no adjustment.
        for (auto& child : placed.children) into.children.push_back(std::move(child));
    } else {
        into.children.push_back(std::move(placed));
    }
}

std::function<void()> LayoutEngine::actionAt(const Placed& root, Point point) {
    std::function<void()> found;
    root.forEach([&](const Placed& p) {
        // Later matches replace earlier ones, so a button nested in another, or a later one that
        // overlaps it, wins. Frames exclude their far edges, so a point on the border of two
        // adjoining buttons belongs to the second.
        if (p.kind == Placed::Kind::button && p.frame.contains(point)) found = p.action;
    });
    // Empty if no button was hit, which `HostingView::click` tests for.
    return found;
}

}  // namespace Platform::UI
