#include "Platform/ui/X11Window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <cmath>
#include <string>

namespace Platform::UI {

namespace {

// A host may destroy its window, and ours inside it, before it closes the panel. Requests to
// the window then fail, and Xlib's default handler would end the host's whole process for it.
// While a trap is set, errors on our own connection are dropped instead; any other
// connection's go to the handler that was there before.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display) {
        trapped_ = display;
        failures_ = 0;
        previous_ = XSetErrorHandler(&handle);
    }
    // Whether any request made under the trap so far failed.
    bool failed() {
        XSync(display_, False);
        return failures_ > 0;
    }
    ~ErrorTrap() {
        // Errors of the requests made under the trap arrive by this sync at the latest.
        XSync(display_, False);
        XSetErrorHandler(previous_);
        trapped_ = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

  private:
    static int handle(Display* display, XErrorEvent* event) {
        if (display == trapped_) {
            ++failures_;
            return 0;
        }
        return previous_ != nullptr ? previous_(display, event) : 0;
    }

    Display* display_;
    static inline Display* trapped_ = nullptr;
    static inline int failures_ = 0;
    static inline XErrorHandler previous_ = nullptr;
};

}  // namespace

struct X11Window::Native {
    Display* display = nullptr;
    Window window = 0;
    Atom deleteWindow = 0;
    int width = 0, height = 0;
    // The server destroyed the window (with its parent): nothing more is drawn or destroyed.
    bool destroyed = false;
    // Frames are drawn here, in client memory where Cairo's fast paths apply, then copied.
    cairo_surface_t* buffer = nullptr;
};

tl::expected<std::unique_ptr<X11Window>, std::string> X11Window::open(
    HostingView& view, Color background, RunLoop& loop, std::optional<unsigned long> parent,
    std::optional<std::string> display, const std::string& title) {
    auto native = std::make_unique<Native>();
    native->display = XOpenDisplay(display ? display->c_str() : nullptr);
    if (!native->display) {
        return tl::unexpected("cannot open the X display " +
                              (display ? *display : std::string("$DISPLAY")));
    }
    const int screen = DefaultScreen(native->display);
    native->width = static_cast<int>(std::ceil(view.size().width));
    native->height = static_cast<int>(std::ceil(view.size().height));
    const Window owner =
        parent ? static_cast<Window>(*parent) : RootWindow(native->display, screen);
    // A parent the host has destroyed, or never made, fails here rather than ending its process.
    bool refused = false;
    {
        ErrorTrap trap(native->display);
        native->window =
            XCreateSimpleWindow(native->display, owner, 0, 0, static_cast<unsigned>(native->width),
                                static_cast<unsigned>(native->height), 0, 0, 0);
        XSelectInput(native->display, native->window,
                     ExposureMask | ButtonPressMask | StructureNotifyMask);
        if (!parent) {
            XStoreName(native->display, native->window, title.c_str());
            native->deleteWindow = XInternAtom(native->display, "WM_DELETE_WINDOW", False);
            XSetWMProtocols(native->display, native->window, &native->deleteWindow, 1);
            // A fixed size: the panel does not stretch.
            XSizeHints hints{};
            hints.flags = PMinSize | PMaxSize;
            hints.min_width = hints.max_width = native->width;
            hints.min_height = hints.max_height = native->height;
            XSetWMNormalHints(native->display, native->window, &hints);
        }
        XMapWindow(native->display, native->window);
        // On the server before this returns (the trap's sync): a host may look it up at once.
        refused = trap.failed();
        if (refused) XDestroyWindow(native->display, native->window);
    }
    if (refused) {
        XCloseDisplay(native->display);
        return tl::unexpected(parent
                                  ? "no window " + std::to_string(*parent) + " to show the panel in"
                                  : std::string("the X server refused the panel's window"));
    }
    native->buffer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, native->width, native->height);
    return std::unique_ptr<X11Window>(new X11Window(view, background, loop, std::move(native)));
}

X11Window::X11Window(HostingView& view, Color background, RunLoop& loop,
                     std::unique_ptr<Native> native)
    : view_(view), background_(background), loop_(loop), native_(std::move(native)) {
    loop_.watch(ConnectionNumber(native_->display), [this] { processEvents(); });
    view_.setOnNeedsDisplay([this, alive = std::weak_ptr<bool>(alive_)] {
        if (redrawPosted_) return;
        redrawPosted_ = true;
        loop_.async([this, alive] {
            if (alive.expired()) return;
            redrawPosted_ = false;
            draw(true);
        });
    });
    // The expose of the new window may already wait in Xlib's queue, read by the sync that
    // checked it was made: the connection's socket will not say so.
    handleQueuedEvents();
}

X11Window::~X11Window() {
    view_.setOnNeedsDisplay(nullptr);
    loop_.unwatch(ConnectionNumber(native_->display));
    cairo_surface_destroy(native_->buffer);
    {
        const ErrorTrap trap(native_->display);
        if (!native_->destroyed) XDestroyWindow(native_->display, native_->window);
    }
    XCloseDisplay(native_->display);
}

unsigned long X11Window::windowID() const {
    return native_->window;
}

void X11Window::redraw() {
    draw(false);
}

void X11Window::draw(bool onlyDamage) {
    if (native_->destroyed) return;
    drawUnderTrap(onlyDamage);
    handleQueuedEvents();
}

void X11Window::drawUnderTrap(bool onlyDamage) {
    const ErrorTrap trap(native_->display);
    const auto damage = view_.damage();
    const bool partial = onlyDamage && damage && !view_.needsDisplay();
    // Only what changed when that is known: the rest of the window already shows the same.
    const auto clipTo = [&](cairo_t* cr) {
        if (!partial) return;
        const double x = std::floor(damage->x), y = std::floor(damage->y);
        cairo_rectangle(cr, x, y, std::ceil(damage->maxX()) - x, std::ceil(damage->maxY()) - y);
        cairo_clip(cr);
    };
    cairo_t* cr = cairo_create(native_->buffer);
    clipTo(cr);
    cairo_set_source_rgba(cr, background_.red, background_.green, background_.blue,
                          background_.alpha);
    cairo_paint(cr);
    if (partial) {
        view_.drawDamage(cr);
    } else {
        view_.draw(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(native_->buffer);

    auto* target =
        cairo_xlib_surface_create(native_->display, native_->window,
                                  DefaultVisual(native_->display, DefaultScreen(native_->display)),
                                  native_->width, native_->height);
    cr = cairo_create(target);
    clipTo(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, native_->buffer, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(target);
    // Drawn on the server before this returns (the trap's sync), so whoever looks next sees
    // the frame.
}

void X11Window::handleQueuedEvents() {
    // A sync reads the connection: events it brought wait in Xlib's queue, where a poll of the
    // socket no longer sees them.
    if (XEventsQueued(native_->display, QueuedAlready) == 0 || eventsPosted_) return;
    eventsPosted_ = true;
    loop_.async([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        eventsPosted_ = false;
        processEvents();
    });
}

void X11Window::processEvents() {
    bool exposed = false;
    while (XPending(native_->display) > 0) {
        XEvent event;
        XNextEvent(native_->display, &event);
        switch (event.type) {
            case Expose:
                exposed = exposed || event.xexpose.count == 0;
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) {
                    view_.click({static_cast<double>(event.xbutton.x),
                                 static_cast<double>(event.xbutton.y)});
                }
                break;
            case DestroyNotify:
                if (event.xdestroywindow.window == native_->window) native_->destroyed = true;
                break;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == native_->deleteWindow &&
                    onClose_) {
                    onClose_();
                }
                break;
            default:
                break;
        }
    }
    if (exposed) redraw();
}

}  // namespace Platform::UI
