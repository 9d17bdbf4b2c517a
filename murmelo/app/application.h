#pragma once
// What the receiver without a window and the desktop application share: the notes, the receiver and its cloud
// connection, the local API, and the socket later launches reach this one through.

#include "activity/activity_log.h"
#include "app/instance_channel.h"
#include "app/receiver_lock.h"
#include "engine/cloud_socket.h"
#include "engine/local_api.h"
#include "engine/receiver.h"
#include "notes/notes_store.h"
#include "platform/hotkey.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace murmelo::app {

/// What a second launch of the desktop application sends the running one to have its window shown.
inline constexpr const char* showWindowLine = "show";

/// The receiver lock, taken before anything in the data folder is opened. With `openURL` and another launch that
/// is just starting, the URL is handed to it and this process exits; otherwise a running receiver ends this one.
ReceiverLock takeReceiverLockOrExit(const std::filesystem::path& dataFolder, const std::optional<QString>& openURL);

struct ApplicationOptions {
    std::filesystem::path dataFolder;
    QString cloudURL;
    CloudSocketConfig cloudConfig;
    QString version;
    QStringList arguments;
    /// voxrelay://request, asked once the cloud is connected (10 s at most).
    std::optional<QString> openURL;
};

/// The real backends the receiver drives, picked by the composition root.
struct ApplicationBackends {
    ReceiverPlatform platform;
    Hotkey* hotkey = nullptr;
    ferry::Send cloudSend;
};

class Application {
public:
    /// The bookkeeping that follows a delivery (its note, the activity list in the settings file) waits this long
    /// after the sender's reply, so that the reply is read and acted on first, and a burst shares one write. A quit
    /// writes whatever is still waiting.
    static constexpr std::chrono::milliseconds bookkeepingDelay{10};

    Application(ApplicationOptions options, ReceiverLock lock, ApplicationBackends backends, ActivityLog& log,
                QSettings& settings);
    ~Application();

    Receiver& receiver() { return *receiver_; }
    LocalAPI& localAPI() { return *localAPI_; }
    NotesContext& notes() { return notes_->mainContext(); }

    /// What a second launch of the desktop application gets: the window shown. Without it, this one says that it
    /// runs without a window.
    void setShowWindow(std::function<void()> showWindow) { showWindow_ = std::move(showWindow); }

    /// Starts the receiver, listens for later launches, and asks for the dictation a voxrelay:// launch wanted.
    void start();

private:
    QString answerLaunch(const QString& line);
    void askOnce();

    ApplicationOptions options_;
    ReceiverLock lock_;
    ActivityLog& log_;
    std::unique_ptr<NotesStore> notes_;
    // Made before the receiver, so it goes after it; the handlers it holds check that the receiver is still there.
    std::unique_ptr<CloudSocket> cloudSocket_;
    std::unique_ptr<Receiver> receiver_;
    std::unique_ptr<LocalAPI> localAPI_;
    std::unique_ptr<InstanceServer> instance_;
    std::function<void()> showWindow_;
    bool asked_ = false;
};

} // namespace murmelo::app
