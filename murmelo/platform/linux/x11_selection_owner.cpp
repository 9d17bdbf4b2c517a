#include "platform/linux/x11_selection_owner.h"

#include "platform/utf8_text.h"

#include <QString>
#include <algorithm>
#include <condition_variable>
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
// The longest list of (target, property) pairs a MULTIPLE request may name, in 32-bit units.
constexpr std::uint32_t largestPairList = 1024;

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
    timestampAtom,
    multipleAtom,
    atomPairAtom,
    clipboardManagerAtom,
    saveTargetsAtom,
    stopAtom,
    timeProbeAtom,
    handOverAtom,
    atomCount
};

constexpr const char* atomNames[atomCount] = {"CLIPBOARD",
                                              "TARGETS",
                                              "UTF8_STRING",
                                              "text/plain;charset=utf-8",
                                              "TEXT",
                                              "INCR",
                                              "TIMESTAMP",
                                              "MULTIPLE",
                                              "ATOM_PAIR",
                                              "CLIPBOARD_MANAGER",
                                              "SAVE_TARGETS",
                                              "_MURMELO_CLIPBOARD_STOP",
                                              "_MURMELO_CLIPBOARD_TIME",
                                              "_MURMELO_CLIPBOARD_HAND_OVER"};

// STRING is ISO Latin-1: offered only for texts that it can hold whole.
std::optional<QByteArray> latin1Of(const QByteArray& utf8) {
    QString text = textFromUTF8(utf8);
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
    std::condition_variable handedOver;
    std::condition_variable ownerChanged;         // a write was given the selection, or will never be
    Text text;                                   // guarded by mutex
    std::uint64_t generation = 0;                // guarded by mutex: counts the writes
    std::uint64_t acquiredGeneration = 0;        // guarded by mutex: the write the server last gave the selection to
    bool broken = false;                         // guarded by mutex: the thread ended with the connection
    std::uint32_t handOverCalls = 0;             // guarded by mutex
    std::uint32_t handOverDone = 0;              // guarded by mutex: the call that handOverOutcome answers
    HandOver handOverOutcome = HandOver::failed; // guarded by mutex

    // The thread's own:
    std::deque<Transfer> transfers;
    xcb_timestamp_t acquiredAt = XCB_CURRENT_TIME; // the server's time of taking the selection, never CurrentTime
    std::uint32_t handOverPending = 0;             // the call waiting for the manager's answer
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
            case XCB_PROPERTY_NOTIFY: {
                auto* notice = reinterpret_cast<xcb_property_notify_event_t*>(raw);
                if (notice->window != window)
                    progress(*notice);
                else if (notice->atom == atoms[timeProbeAtom])
                    acquire(notice->time);
                break;
            }
            case XCB_SELECTION_NOTIFY:
                handOverAnswered(*reinterpret_cast<xcb_selection_notify_event_t*>(raw));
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
                if (message->window != window)
                    break;
                if (message->type == atoms[stopAtom])
                    return;
                if (message->type == atoms[handOverAtom])
                    startHandOver(message->data.data32[0]);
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
        broken = true;
        handedOver.notify_all();
        ownerChanged.notify_all();
    }

    void acquire(xcb_timestamp_t time) {
        std::uint64_t writing;
        {
            std::lock_guard lock(mutex);
            // Writes in quick succession are taken once; the later ones' notices find nothing left to do.
            if (!text || generation == acquiredGeneration)
                return;
            writing = generation;
        }
        if (options.beforeTaking)
            options.beforeTaking();
        xcb_set_selection_owner(connection, window, atoms[clipboardAtom], time);
        // The server ignores a request older than the selection's last change, and says so to no one.
        XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            connection, xcb_get_selection_owner(connection, atoms[clipboardAtom]), nullptr));
        std::lock_guard lock(mutex);
        if (owner && owner->owner == window) {
            acquiredAt = time;
            acquiredGeneration = writing;
        } else if (generation == writing) {
            // Another application copied after this write's time: its copy is the newer one.
            text.reset();
        }
        ownerChanged.notify_all();
    }

    void serve(const xcb_selection_request_event_t& request) {
        // Clients older than the current conventions name no property: the target is then the property.
        xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        Text held = request.selection == atoms[clipboardAtom] ? current() : nullptr;
        bool answered = false;
        if (request.target == atoms[multipleAtom]) {
            // The pairs are read from the named property: an old client's MULTIPLE names none to read.
            answered = held && request.property != XCB_NONE && convertMultiple(request.requestor, property, held);
        } else {
            restart(request.requestor, property);
            answered = held && convert(request.requestor, request.target, property, held);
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

    // A requestor that gave up on a transfer and asks again into the same property must not get the old transfer's
    // next piece.
    void restart(xcb_window_t requestor, xcb_atom_t property) {
        std::erase_if(transfers, [&](const Transfer& transfer) {
            return transfer.requestor == requestor && transfer.property == property;
        });
    }

    bool convert(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property, const Text& held) {
        if (target == atoms[targetsAtom]) {
            std::vector<xcb_atom_t> targets = {atoms[targetsAtom],    atoms[multipleAtom],      atoms[timestampAtom],
                                               atoms[utf8StringAtom], atoms[textPlainUtf8Atom], atoms[textAtom]};
            if (latin1Of(*held))
                targets.push_back(XCB_ATOM_STRING);
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(targets.size()), targets.data());
            return true;
        }
        if (target == atoms[timestampAtom]) {
            if (acquiredAt == XCB_CURRENT_TIME)
                return false;
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                &acquiredAt);
            return true;
        }
        if (target == atoms[utf8StringAtom] || target == atoms[textPlainUtf8Atom])
            return send(requestor, property, target, held);
        if (target == atoms[textAtom]) // TEXT lets the owner pick the encoding
            return send(requestor, property, atoms[utf8StringAtom], held);
        if (target == XCB_ATOM_STRING) {
            if (std::optional<QByteArray> latin1 = latin1Of(*held))
                return send(requestor, property, XCB_ATOM_STRING,
                            std::make_shared<const QByteArray>(std::move(*latin1)));
        }
        return false;
    }

    // MULTIPLE: the property holds (target, property) pairs. Each is answered in its own property, and a pair that
    // could not be answered gets None for its property in the list written back.
    bool convertMultiple(xcb_window_t requestor, xcb_atom_t property, const Text& held) {
        XcbReply<xcb_get_property_reply_t> list(xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, largestPairList),
            nullptr));
        // Some requestors type the list ATOM rather than ATOM_PAIR.
        if (!list || list->format != 32 || list->bytes_after != 0 ||
            (list->type != atoms[atomPairAtom] && list->type != XCB_ATOM_ATOM))
            return false;
        const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(list.get()));
        std::vector<xcb_atom_t> pairs(values, values + (list->value_len & ~1u));
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            xcb_atom_t target = pairs[i];
            xcb_atom_t& into = pairs[i + 1];
            if (into == XCB_NONE)
                continue;
            restart(requestor, into);
            // A MULTIPLE among the pairs is not answered: convert() knows none.
            if (!convert(requestor, target, into, held))
                into = XCB_NONE;
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, requestor, property, list->type, 32,
                            static_cast<std::uint32_t>(pairs.size()), pairs.data());
        return true;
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
        // Dictated text is not kept once nobody can paste it from here. A write whose selection is still to be
        // taken is acquire()'s to judge.
        if (generation == before && acquiredGeneration == before) {
            text.reset();
            ownerChanged.notify_all();
        }
    }

    void startHandOver(std::uint32_t call) {
        Text held = current();
        auto clipboardCookie = xcb_get_selection_owner(connection, atoms[clipboardAtom]);
        auto managerCookie = xcb_get_selection_owner(connection, atoms[clipboardManagerAtom]);
        XcbReply<xcb_get_selection_owner_reply_t> clipboard(
            xcb_get_selection_owner_reply(connection, clipboardCookie, nullptr));
        XcbReply<xcb_get_selection_owner_reply_t> manager(
            xcb_get_selection_owner_reply(connection, managerCookie, nullptr));
        if (!clipboard || !manager)
            return finishHandOver(call, HandOver::failed);
        if (!held || clipboard->owner != window)
            return finishHandOver(call, HandOver::notOwner);
        if (manager->owner == XCB_NONE)
            return finishHandOver(call, HandOver::noManager);
        // The targets worth keeping: the text itself, not the ones that describe the selection.
        std::vector<xcb_atom_t> targets = {atoms[utf8StringAtom], atoms[textPlainUtf8Atom]};
        if (latin1Of(*held))
            targets.push_back(XCB_ATOM_STRING);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atoms[handOverAtom], XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(targets.size()), targets.data());
        // A quit has no event whose time it could name, and the manager may have taken its selection after any
        // time this owner knows: an earlier one it would turn down.
        xcb_convert_selection(connection, window, atoms[clipboardManagerAtom], atoms[saveTargetsAtom],
                              atoms[handOverAtom], XCB_CURRENT_TIME);
        handOverPending = call;
    }

    void handOverAnswered(const xcb_selection_notify_event_t& notify) {
        if (handOverPending == 0 || notify.requestor != window || notify.selection != atoms[clipboardManagerAtom] ||
            notify.target != atoms[saveTargetsAtom])
            return;
        finishHandOver(handOverPending, notify.property != XCB_NONE ? HandOver::saved : HandOver::failed);
        handOverPending = 0;
        xcb_delete_property(connection, window, atoms[handOverAtom]);
    }

    void finishHandOver(std::uint32_t call, HandOver outcome) {
        std::lock_guard lock(mutex);
        handOverDone = call;
        handOverOutcome = outcome;
        handedOver.notify_all();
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

    // An unmapped window that only exists to own the selection and receive its requests, and the notices of its
    // own property changes that carry the server's time.
    impl->window = xcb_generate_id(impl->connection);
    const std::uint32_t windowEvents = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_void_cookie_t created = xcb_create_window_checked(
        impl->connection, XCB_COPY_FROM_PARENT, impl->window, screens.data->root, -10, -10, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &windowEvents);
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
    // Appending nothing changes nothing, but the server still sends the notice with its time in it.
    xcb_change_property(impl_->connection, XCB_PROP_MODE_APPEND, impl_->window, impl_->atoms[timeProbeAtom],
                        XCB_ATOM_INTEGER, 32, 0, nullptr);
    if (xcb_flush(impl_->connection) <= 0 || xcb_connection_has_error(impl_->connection)) {
        impl_->text.reset();
        return false;
    }
    return true;
}

std::uint64_t X11SelectionOwner::writeCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->generation;
}

bool X11SelectionOwner::waitUntilOwned(std::uint64_t write, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    std::optional<bool> owned;
    impl_->ownerChanged.wait_for(lock, timeout, [&] {
        if (write == 0 || write > impl_->generation || !impl_->text || impl_->broken)
            owned = false;
        else if (impl_->acquiredGeneration == write)
            owned = true;
        // The owner's thread takes the selection for the latest write only: an earlier one is never taken now.
        else if (impl_->generation > write)
            owned = false;
        return owned.has_value();
    });
    return owned.value_or(false);
}

bool X11SelectionOwner::holdsText() const {
    return impl_->current() != nullptr;
}

X11SelectionOwner::HandOver X11SelectionOwner::handOverToClipboardManager(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    if (impl_->broken)
        return HandOver::failed;
    std::uint32_t call = ++impl_->handOverCalls;
    // Through the server rather than straight to the thread: a write whose selection is still to be taken then
    // takes it first.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = impl_->window;
    message.type = impl_->atoms[handOverAtom];
    message.data.data32[0] = call;
    xcb_send_event(impl_->connection, 0, impl_->window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    if (xcb_flush(impl_->connection) <= 0)
        return HandOver::failed;
    bool answered =
        impl_->handedOver.wait_until(lock, deadline, [&] { return impl_->handOverDone == call || impl_->broken; });
    if (!answered)
        return HandOver::timedOut;
    return impl_->handOverDone == call ? impl_->handOverOutcome : HandOver::failed;
}

std::string_view toString(X11SelectionOwner::HandOver outcome) {
    switch (outcome) {
    case X11SelectionOwner::HandOver::saved:
        return "saved by the clipboard manager";
    case X11SelectionOwner::HandOver::noManager:
        return "no clipboard manager";
    case X11SelectionOwner::HandOver::notOwner:
        return "not the clipboard's owner";
    case X11SelectionOwner::HandOver::timedOut:
        return "the clipboard manager did not answer in time";
    case X11SelectionOwner::HandOver::failed:
        return "the clipboard manager refused, or the X connection broke";
    }
    return "unknown";
}

} // namespace murmelo::linux_platform
