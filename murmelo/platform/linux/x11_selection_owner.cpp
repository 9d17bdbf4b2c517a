#include "platform/linux/x11_selection_owner.h"

#include <QString>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace murmelo::linux_platform {

namespace {

using Clock = std::chrono::steady_clock;
using Text = std::shared_ptr<const QByteArray>;

constexpr std::size_t largestChunk = 256 * 1024;
// Incremental transfers kept at once; a requestor beyond that makes the oldest one give up.
constexpr std::size_t largestTransferCount = 32;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

enum AtomIndex {
    clipboardAtom,
    targetsAtom,
    utf8StringAtom,
    textPlainUtf8Atom,
    textAtom,
    incrAtom,
    stopAtom,
    atomCount
};

constexpr const char* atomNames[atomCount] = {
    "CLIPBOARD", "TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "INCR", "_MURMELO_CLIPBOARD_STOP"};

// STRING is ISO Latin-1: offered only for texts that it can hold whole.
std::optional<QByteArray> latin1Of(const QByteArray& utf8) {
    QString text = QString::fromUtf8(utf8);
    for (QChar c : text)
        if (c.unicode() > 0xFF)
            return std::nullopt;
    return text.toLatin1();
}

} // namespace

struct X11SelectionOwner::Impl {
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        Text data;
        std::size_t sent = 0;
        bool finished = false; // the closing empty piece is out
        Clock::time_point deadline;
    };

    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t atoms[atomCount] = {};
    std::size_t chunk = 0;
    Options options;

    mutable std::mutex mutex;
    Text text;                    // guarded by mutex
    std::uint64_t generation = 0; // guarded by mutex: counts the writes

    std::deque<Transfer> transfers; // the thread's own
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            xcb_client_message_event_t stop{};
            stop.response_type = XCB_CLIENT_MESSAGE;
            stop.format = 32;
            stop.window = window;
            stop.type = atoms[stopAtom];
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
            xcb_flush(connection);
            thread.join();
        }
        if (connection) {
            if (window)
                xcb_destroy_window(connection, window);
            xcb_disconnect(connection);
        }
    }

    Text current() const {
        std::lock_guard lock(mutex);
        return text;
    }

    void run() {
        while (xcb_generic_event_t* raw = xcb_wait_for_event(connection)) {
            XcbReply<xcb_generic_event_t> event(raw);
            switch (event->response_type & 0x7f) {
            case XCB_SELECTION_REQUEST:
                serve(*reinterpret_cast<xcb_selection_request_event_t*>(raw));
                break;
            case XCB_SELECTION_CLEAR:
                lost(*reinterpret_cast<xcb_selection_clear_event_t*>(raw));
                break;
            case XCB_PROPERTY_NOTIFY:
                progress(*reinterpret_cast<xcb_property_notify_event_t*>(raw));
                break;
            case XCB_DESTROY_NOTIFY: {
                // A requestor that went away mid-transfer takes no more pieces; its window's event mask went with
                // it.
                xcb_window_t gone = reinterpret_cast<xcb_destroy_notify_event_t*>(raw)->window;
                std::erase_if(transfers, [&](const Transfer& transfer) { return transfer.requestor == gone; });
                break;
            }
            case XCB_CLIENT_MESSAGE: {
                auto* message = reinterpret_cast<xcb_client_message_event_t*>(raw);
                if (message->window == window && message->type == atoms[stopAtom])
                    return;
                break;
            }
            default:
                // Errors land here too: a requestor whose window is gone by the time of the answer.
                break;
            }
            expire();
            xcb_flush(connection);
        }
        // The connection broke: writes report it from now on, and nobody can paste the text from here.
        std::lock_guard lock(mutex);
        text.reset();
    }

    void serve(const xcb_selection_request_event_t& request) {
        // Clients older than the current conventions name no property: the target is then the property.
        xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        // A requestor that gave up on a transfer and asks again into the same property must not get the old
        // transfer's next piece.
        std::erase_if(transfers, [&](const Transfer& transfer) {
            return transfer.requestor == request.requestor && transfer.property == property;
        });
        bool answered = false;
        Text held = request.selection == atoms[clipboardAtom] ? current() : nullptr;
        if (held) {
            if (request.target == atoms[targetsAtom]) {
                std::vector<xcb_atom_t> targets = {atoms[targetsAtom], atoms[utf8StringAtom], atoms[textPlainUtf8Atom],
                                                   atoms[textAtom]};
                if (latin1Of(*held))
                    targets.push_back(XCB_ATOM_STRING);
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(targets.size()), targets.data());
                answered = true;
            } else if (request.target == atoms[utf8StringAtom] || request.target == atoms[textPlainUtf8Atom]) {
                answered = send(request.requestor, property, request.target, held);
            } else if (request.target == atoms[textAtom]) {
                // TEXT lets the owner pick the encoding.
                answered = send(request.requestor, property, atoms[utf8StringAtom], held);
            } else if (request.target == XCB_ATOM_STRING) {
                if (std::optional<QByteArray> latin1 = latin1Of(*held))
                    answered = send(request.requestor, property, XCB_ATOM_STRING,
                                    std::make_shared<const QByteArray>(std::move(*latin1)));
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = answered ? property : XCB_NONE;
        xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    bool send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const Text& data) {
        if (static_cast<std::size_t>(data->size()) <= chunk) {
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<std::uint32_t>(data->size()), data->constData());
            return true;
        }
        // In pieces: the requestor deletes the property each time it has read a piece, and we see it go.
        if (transfers.size() >= largestTransferCount)
            drop(transfers.front());
        std::uint32_t size = static_cast<std::uint32_t>(std::min<qsizetype>(data->size(), UINT32_MAX));
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, atoms[incrAtom], 32, 1, &size);
        transfers.push_back(
            Transfer{requestor, property, type, data, 0, false, Clock::now() + options.transferTimeout});
        return true;
    }

    void progress(const xcb_property_notify_event_t& event) {
        if (event.state != XCB_PROPERTY_DELETE)
            return;
        auto found = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& transfer) {
            return transfer.requestor == event.window && transfer.property == event.atom;
        });
        if (found == transfers.end())
            return;
        if (found->finished) {
            // The requestor has read the closing empty piece.
            Transfer done = *found;
            transfers.erase(found);
            stopWatching(done.requestor);
            return;
        }
        std::size_t left = static_cast<std::size_t>(found->data->size()) - found->sent;
        std::size_t piece = std::min(left, chunk);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, found->requestor, found->property, found->type, 8,
                            static_cast<std::uint32_t>(piece), found->data->constData() + found->sent);
        found->sent += piece;
        found->finished = piece == 0;
        found->deadline = Clock::now() + options.transferTimeout;
    }

    void expire() {
        auto now = Clock::now();
        while (true) {
            auto stale = std::find_if(transfers.begin(), transfers.end(),
                                      [&](const Transfer& transfer) { return transfer.deadline <= now; });
            if (stale == transfers.end())
                return;
            drop(*stale);
        }
    }

    void drop(const Transfer& transfer) {
        xcb_window_t requestor = transfer.requestor;
        transfers.erase(std::find_if(transfers.begin(), transfers.end(),
                                     [&](const Transfer& other) { return &other == &transfer; }));
        stopWatching(requestor);
    }

    void stopWatching(xcb_window_t requestor) {
        bool stillUsed = std::any_of(transfers.begin(), transfers.end(),
                                     [&](const Transfer& transfer) { return transfer.requestor == requestor; });
        if (stillUsed)
            return;
        const std::uint32_t mask = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(connection, requestor, XCB_CW_EVENT_MASK, &mask);
    }

    void lost(const xcb_selection_clear_event_t& event) {
        if (event.selection != atoms[clipboardAtom])
            return;
        // The notice may be older than a write that took the clipboard back since: only the server knows.
        std::uint64_t before;
        {
            std::lock_guard lock(mutex);
            before = generation;
        }
        XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atoms[clipboardAtom]), nullptr));
        if (!owner || owner->owner == window)
            return;
        std::lock_guard lock(mutex);
        // Dictated text is not kept once nobody can paste it from here.
        if (generation == before)
            text.reset();
    }
};

X11SelectionOwner::X11SelectionOwner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11SelectionOwner::~X11SelectionOwner() = default;

std::unique_ptr<X11SelectionOwner> X11SelectionOwner::open(const QByteArray& displayName) {
    return open(displayName, Options{});
}

std::unique_ptr<X11SelectionOwner> X11SelectionOwner::open(const QByteArray& displayName, Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    int screenNumber = 0;
    impl->connection = xcb_connect(displayName.isEmpty() ? nullptr : displayName.constData(), &screenNumber);
    if (xcb_connection_has_error(impl->connection))
        return nullptr;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(impl->connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return nullptr;

    xcb_intern_atom_cookie_t cookies[atomCount];
    for (int i = 0; i < atomCount; ++i)
        cookies[i] =
            xcb_intern_atom(impl->connection, 0, static_cast<std::uint16_t>(std::strlen(atomNames[i])), atomNames[i]);
    for (int i = 0; i < atomCount; ++i) {
        XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(impl->connection, cookies[i], nullptr));
        if (!reply)
            return nullptr;
        impl->atoms[i] = reply->atom;
    }

    // An unmapped window that only exists to own the selection and receive its requests.
    impl->window = xcb_generate_id(impl->connection);
    xcb_void_cookie_t created =
        xcb_create_window_checked(impl->connection, XCB_COPY_FROM_PARENT, impl->window, screens.data->root, -10, -10, 1,
                                  1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (XcbReply<xcb_generic_error_t> error(xcb_request_check(impl->connection, created)); error) {
        impl->window = 0;
        return nullptr;
    }
    static const char title[] = "Murmelo clipboard";
    xcb_change_property(impl->connection, XCB_PROP_MODE_REPLACE, impl->window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);

    // The maximum request length counts 4-byte units; a ChangeProperty request needs 24 bytes of its own.
    std::size_t largestRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(impl->connection)) * 4;
    // A larger piece would be a request the server refuses, and libxcb closes the connection over it.
    impl->chunk =
        std::min(options.incrementalChunk != 0 ? options.incrementalChunk : largestChunk, largestRequest - 1024);
    if (xcb_flush(impl->connection) <= 0)
        return nullptr;
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<X11SelectionOwner>(new X11SelectionOwner(std::move(impl)));
}

bool X11SelectionOwner::setText(QByteArray utf8) {
    std::lock_guard lock(impl_->mutex);
    impl_->text = std::make_shared<const QByteArray>(std::move(utf8));
    ++impl_->generation;
    xcb_set_selection_owner(impl_->connection, impl_->window, impl_->atoms[clipboardAtom], XCB_CURRENT_TIME);
    if (xcb_flush(impl_->connection) <= 0 || xcb_connection_has_error(impl_->connection)) {
        impl_->text.reset();
        return false;
    }
    return true;
}

bool X11SelectionOwner::holdsText() const {
    return impl_->current() != nullptr;
}

} // namespace murmelo::linux_platform
