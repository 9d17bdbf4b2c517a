/*
 * Plays a desktop clipboard manager over its own xcb connection. The constructor takes
 * CLIPBOARD_MANAGER and, only if it holds it, starts a thread running run(). The thread runs until
 * the destructor sends a stop client message to the manager's own window. On a SAVE_TARGETS
 * request, run() converts each wanted target from CLIPBOARD's owner through convert(), publishes
 * names and bytes in saved_ under mutex_, then takes CLIPBOARD and answers. From then on it serves
 * TARGETS and the copied targets out of Impl::copies, while other threads read only saveRequests_
 * and saved_.
 */
#include "clipboard_manager.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <vector>
#include <xcb/xcb.h>

namespace x11test {
namespace {

// xcb hands replies and events out as malloc'd blocks, so Reply frees each one with std::free on
// every return path of the loops below.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

struct ClipboardManager::Impl {
    // One converted target as the owner gave it: type and format (8, 16 or 32 bits per item) are
    // kept, so the property can be written back to requestors unchanged.
    struct Copy {
        xcb_atom_t target;
        xcb_atom_t type;
        std::uint8_t format;
        QByteArray data;
    };

    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    Behaviour behaviour;
    // Interned once in the constructor before the thread starts; copyProperty is where conversions
    // land on our window, and stop is used only as the type of the shutdown client message.
    xcb_atom_t clipboard = 0, manager = 0, saveTargets = 0, targets = 0, incr = 0, copyProperty = 0, stop = 0;
    std::vector<Copy> copies; // the thread's own once it runs
    // Set only after a completed save; until then every CLIPBOARD request is answered with
    // refusal.
    bool ownsClipboard = false;
    // Set by convert when the stop message arrives in the middle of a save, because convert drops
    // every event that is not its answer; run checks it so the thread still ends.
    bool stopping = false;

    // Runs as ClipboardManager's members are destroyed, after its destructor has joined the
    // thread, so nothing else is using the connection.
    ~Impl() {
        if (connection)
            xcb_disconnect(connection);
    }

    // only_if_exists is 0, so a new name is created rather than refused; XCB_NONE when no reply
    // comes back.
    xcb_atom_t atom(const char* name) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // The server's name bytes are not NUL-terminated, so the length is taken from the reply; these
    // names become the keys of saved(), and a failed lookup gives an empty key.
    QByteArray atomName(xcb_atom_t atom) {
        Reply<xcb_get_atom_name_reply_t> reply(
            xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
        if (!reply)
            return {};
        return QByteArray(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    }

    // Property XCB_NONE tells the requestor its request was refused; echoing time, selection and
    // target lets it match this answer to its request, and the flush sends it before the thread
    // blocks again.
    void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection);
    }

    // Reads up to 1024 items of an ATOM property without deleting it; a missing property, one of
    // another type or format, or a failed reply all give an empty list, which run treats as no
    // preference.
    std::vector<xcb_atom_t> atomList(xcb_window_t window, xcb_atom_t property) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr));
        if (!reply || reply->format != 32)
            return {};
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        return std::vector<xcb_atom_t>(atoms, atoms + reply->value_len);
    }

    /// Converts CLIPBOARD to `target` into a property of our own and takes what arrives; nothing when the owner
    /// refuses or does not answer within a few seconds. Events other than the answer are dropped.
    std::optional<Copy> convert(xcb_atom_t target) {
        // The owner writes the value into copyProperty on our window, then sends SelectionNotify.
        xcb_convert_selection(connection, window, clipboard, target, copyProperty, XCB_CURRENT_TIME);
        xcb_flush(connection);
        // One deadline for the whole wait, not for each poll round, so an owner that never answers
        // costs at most 5 s per target.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            Reply<xcb_generic_event_t> event(xcb_poll_for_event(connection));
            // Nothing queued: give up on a broken connection, otherwise sleep in poll on the
            // connection's descriptor only for the time left, then read again.
            if (!event) {
                if (xcb_connection_has_error(connection))
                    return std::nullopt;
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return std::nullopt;
                pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
                ::poll(&readable, 1, static_cast<int>(left.count()));
                continue;
            }
            // Masking the top bit drops the flag the server sets on events delivered through
            // SendEvent, which is how both the owner's SelectionNotify and our own stop message
            // arrive.
            std::uint8_t type = event->response_type & 0x7f;
            // The destructor's stop may arrive here during a save; recording it lets run return
            // after this conversion instead of waiting for a second stop.
            if (type == XCB_CLIENT_MESSAGE &&
                reinterpret_cast<xcb_client_message_event_t*>(event.get())->type == stop) {
                stopping = true;
                return std::nullopt;
            }
            if (type != XCB_SELECTION_NOTIFY)
                continue;
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
            // Skips answers meant for other conversions, such as one that arrives after its own 5
            // s had already run out.
            if (notify->requestor != window || notify->target != target)
                continue;
            // The owner refused this target.
            if (notify->property == XCB_NONE)
                return std::nullopt;
            // Delete is 1, so copyProperty is removed once read and the next conversion starts
            // from nothing; 1 << 20 four-byte units allow up to 4 MiB.
            Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
                connection,
                xcb_get_property(connection, 1, window, copyProperty, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
            // Texts in pieces are more than these tests hand over.
            if (!reply || reply->type == XCB_NONE || reply->format == 0 || reply->type == incr)
                return std::nullopt;
            // The value length is in bytes, so format 32 keeps four bytes per item, e.g. three
            // atoms become 12 bytes.
            return Copy{target, reply->type, reply->format,
                        QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                   xcb_get_property_value_length(reply.get()))};
        }
    }
};

// On a connection error it returns early with ok_ false and no thread started; screenNumber, set
// from the display string, picks the root the window is made under.
ClipboardManager::ClipboardManager(const QByteArray& display, Behaviour behaviour) : impl_(std::make_unique<Impl>()) {
    impl_->behaviour = behaviour;
    int screenNumber = 0;
    impl_->connection = xcb_connect(display.constData(), &screenNumber);
    if (xcb_connection_has_error(impl_->connection))
        return;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(impl_->connection));
    // Walks the roots to that screen; the rem check stops at the last screen listed.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    impl_->window = xcb_generate_id(impl_->connection);
    // A 1x1 input-only window that is never mapped: it only owns selections and receives
    // conversions.
    xcb_create_window(impl_->connection, XCB_COPY_FROM_PARENT, impl_->window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    impl_->clipboard = impl_->atom("CLIPBOARD");
    impl_->manager = impl_->atom("CLIPBOARD_MANAGER");
    impl_->saveTargets = impl_->atom("SAVE_TARGETS");
    impl_->targets = impl_->atom("TARGETS");
    impl_->incr = impl_->atom("INCR");
    impl_->copyProperty = impl_->atom("MURMELO_TEST_MANAGER_COPY");
    impl_->stop = impl_->atom("MURMELO_TEST_MANAGER_STOP");
    // SetSelectionOwner sends no reply, so ownership is read back; the GetSelectionOwner round
    // trip also guarantees the set request was handled first.
    xcb_set_selection_owner(impl_->connection, impl_->window, impl_->manager, XCB_CURRENT_TIME);
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        impl_->connection, xcb_get_selection_owner(impl_->connection, impl_->manager), nullptr));
    ok_ = owner && owner->owner == impl_->window;
    // The thread starts last, after every atom is interned, because run reads Impl's fields
    // without a lock.
    if (ok_)
        thread_ = std::thread([this] { run(); });
}

// No joinable thread means the constructor never started one, so there is nothing to stop.
ClipboardManager::~ClipboardManager() {
    if (!thread_.joinable())
        return;
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = impl_->window;
    stop.type = impl_->stop;
    // With an empty event mask the server delivers the event to the client that created the
    // window, i.e. this connection, where run or convert sees it and returns; join then waits for
    // that.
    xcb_send_event(impl_->connection, 0, impl_->window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
    xcb_flush(impl_->connection);
    thread_.join();
}

// Returns a copy made under the lock, because run replaces saved_ from its own thread.
std::map<QByteArray, QByteArray> ClipboardManager::saved() const {
    std::lock_guard lock(mutex_);
    return saved_;
}

void ClipboardManager::run() {
    Impl& manager = *impl_;
    while (!manager.stopping) {
        // A null event means the connection failed; the thread ends then.
        Reply<xcb_generic_event_t> event(xcb_wait_for_event(manager.connection));
        if (!event)
            return;
        std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE &&
            reinterpret_cast<xcb_client_message_event_t*>(event.get())->type == manager.stop)
            return;
        if (type != XCB_SELECTION_REQUEST)
            continue;
        const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event.get());

        // SAVE_TARGETS on CLIPBOARD_MANAGER is the save request; it is counted before the
        // behaviour is applied, so refuses and neverAnswers count it too.
        if (request.selection == manager.manager && request.target == manager.saveTargets) {
            ++saveRequests_;
            // The requestor is left waiting, with no SelectionNotify at all.
            if (manager.behaviour == Behaviour::neverAnswers)
                continue;
            if (manager.behaviour == Behaviour::refuses) {
                manager.notify(request, XCB_NONE);
                continue;
            }
            // The owner may name the targets worth keeping; otherwise they are all of its TARGETS.
            std::vector<xcb_atom_t> wanted = manager.atomList(request.requestor, request.property);
            if (wanted.empty()) {
                if (auto listed = manager.convert(manager.targets)) {
                    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(listed->data.constData());
                    // TARGETS arrives as raw 32-bit atoms: 12 bytes give three targets.
                    wanted.assign(atoms, atoms + listed->data.size() / sizeof(xcb_atom_t));
                }
            }
            // Cleared so that a second save replaces the earlier copies instead of adding to them.
            manager.copies.clear();
            std::map<QByteArray, QByteArray> names;
            for (xcb_atom_t target : wanted) {
                // A target the owner refuses or does not answer within 5 s is left out of both
                // names and copies.
                if (auto copy = manager.convert(target)) {
                    names[manager.atomName(target)] = copy->data;
                    manager.copies.push_back(*copy);
                }
                if (manager.stopping)
                    return;
            }
            {
                // Published before taking CLIPBOARD and answering, so once the requestor sees the
                // answer saved() already holds the copies.
                std::lock_guard lock(mutex_);
                saved_ = names;
            }
            xcb_set_selection_owner(manager.connection, manager.window, manager.clipboard, XCB_CURRENT_TIME);
            // Set before answering, so requests that follow the answer are served from the copies.
            manager.ownsClipboard = true;
            // Answering with the request's own property, not XCB_NONE, tells the requestor the
            // save went ahead.
            manager.notify(request, request.property);
            continue;
        }

        // Requests for other selections, and CLIPBOARD requests before any save, are refused.
        if (request.selection != manager.clipboard || !manager.ownsClipboard) {
            manager.notify(request, XCB_NONE);
            continue;
        }
        // A requestor may leave the property as XCB_NONE; the target atom is then used as the
        // property name, as ICCCM allows.
        xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        if (request.target == manager.targets) {
            // TARGETS comes first, then each copy's target in the order it was saved.
            std::vector<xcb_atom_t> offered = {manager.targets};
            for (const auto& copy : manager.copies)
                offered.push_back(copy.target);
            xcb_change_property(manager.connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                                32, static_cast<std::uint32_t>(offered.size()), offered.data());
            manager.notify(request, property);
            continue;
        }
        bool served = false;
        for (const auto& copy : manager.copies) {
            if (copy.target != request.target)
                continue;
            // The item count is bytes divided by bytes per item: 12 bytes at format 32 give 3
            // items.
            xcb_change_property(manager.connection, XCB_PROP_MODE_REPLACE, request.requestor, property, copy.type,
                                copy.format, static_cast<std::uint32_t>(copy.data.size() / (copy.format / 8)),
                                copy.data.constData());
            served = true;
        }
        // A target that is not among the copies is refused.
        manager.notify(request, served ? property : XCB_NONE);
    }
}

} // namespace x11test
