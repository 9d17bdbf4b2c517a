/*
 * Defines the top-level help text as one constant string with static storage, declared extern in
 * program_usage.h, so every file that includes the header shares this single copy and none has to
 * own or free it. Both the pointer and the characters are const, so nothing can change the text at
 * run time. It lists the modes and commands, what each does, and the environment variables named
 * in it.
 */
#include "app/program_usage.h"

namespace murmelo::app {

// A raw string literal: quotes and backslashes inside appear as written. The text starts with
// "Usage:" because nothing stands between the opening delimiter and it, and it ends with a newline
// because the closing delimiter is on a line of its own. The relay lines summarise what relayUsage
// in relay_command.cpp gives in full, and the Environment section names MURMELO_CLOUD_URL and
// MURMELO_CA_FILE, which relay_address.cpp reads, so a change there must be made here too.
// Descriptions are aligned with spaces to a fixed column; a long key puts its description on the
// next line.
const char* const programUsage = R"(Usage:
  murmelo [--headless]
  murmelo pairing export FILE
  murmelo pairing qr
  murmelo pairing reset
  murmelo relay [URL | --clear]
  murmelo token
  murmelo notes [list [--limit N] [--search TEXT] | latest | delete ID] [--json]
  murmelo dictate [--json]
  murmelo voxrelay://request
  murmelo COMMAND --help
  murmelo --help

Murmelo receives dictated text from your watch or phone: on the local network (TCP port 8765) and through the
cloud relay. Each dictation lands on the clipboard once, is pasted into the window in front when you allow it,
and is kept as a note.

  (no arguments)    the desktop application: the window, the settings and the tray icon. Closing the window
                    leaves it running in the tray, or minimised where there is no tray icon; Quit in the window's
                    File menu or the tray menu (or Ctrl+Q) ends it. Launched again, the running one shows its
                    window. Without a display it runs as --headless does.
  --headless        run the receiver without any window. Every activity event is also printed to standard
                    error as one line: time (UTC), level, title, detail; so is every change of the status of
                    asking your device to dictate, as: time, "request", status. Stops on Ctrl-C or SIGTERM.
                    Ctrl+Alt+Super+D asks your device to dictate, with or without the window (on X11, and
                    on Wayland where the desktop portal offers global shortcuts).
  pairing export FILE
                    write this desktop's pairing (the JSON a device needs to send here, key included) to FILE,
                    readable by you only. Creates the pairing when there is none yet. Keep the file secret.
  pairing qr        print the pairing as a QR code for a device to scan. The code holds the key.
  pairing reset     make a new key: devices that hold the old one can no longer send until they scan the new
                    code. Refused while a receiver is running (reset it from there, or stop it first).
  relay [URL | --clear]
                    show the relay address in force and where it comes from, store URL as the relay address
                    (the same setting as "Relay address" in Settings), or remove it. A running Murmelo takes a
                    change up at once; devices use the old relay until they scan the new code. Without a relay
                    nothing goes to any, and devices send on the local network only.
  token             print the local API's token, which launchers and scripts need to reach the notes on
                    127.0.0.1:8766. Keep it secret.
  notes, dictate    list, search or delete the notes, or ask your device to dictate, through a running receiver.
  voxrelay://request
                    ask your device to start dictating: the running Murmelo does it and this prints its status;
                    with none running, this one starts and asks as soon as the cloud is connected (10 s at most).

Environment:
  MURMELO_CLOUD_URL  the relay's base URL (https) for this run, over the stored one (murmelo relay)
  MURMELO_CA_FILE    a CA certificate (PEM) to trust for the relay, for self-hosted relays
  XDG_DATA_HOME, XDG_CONFIG_HOME
                     the journal, notes and pairing live in $XDG_DATA_HOME/murmelo, the settings in
                     $XDG_CONFIG_HOME/Murmelo (default ~/.local/share, ~/.config)
  XDG_RUNTIME_DIR    where the running Murmelo listens for voxrelay://request (murmelo.instance)
)";

} // namespace murmelo::app
