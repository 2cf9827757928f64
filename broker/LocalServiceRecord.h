#pragma once

// What the broker holds of the cores' local HTTP services, kept across its own end, so that an
// agent configured for an endpoint is served from the start of the owner's session and not only
// once something has started the broker.
//
// Two files, both written by the broker alone, at every change of what it holds
// (LocalServiceListeners' `remember`); no screen or command writes either:
// - the record: the endpoints by data home, in a private folder of the user (mode 0600 in a 0700
//   folder, written atomically), one file per app bundle, since each bundle has a broker of its
//   own. A broker that starts reads it back (restore()) without trusting it: a file that is not
//   a regular file of this user, is too large or does not read as a record is ignored and
//   logged, and every entry is checked as a core's report is.
// - an XDG autostart entry that starts this broker as the session starts, written while
//   anything is held and removed once nothing is (only when it still names this broker: another
//   copy of the app may have written its own since).
//
// Threads: one call at a time, from any thread; the caller orders them (the listeners call
// `remember` under their lock).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "broker/LocalServiceListeners.h"

namespace quorvel::broker {

// The argument that the autostart entry gives the broker.
inline constexpr std::string_view startedAtLoginArgument = "--login";

class LocalServiceRecord final
{
public:
    struct Options
    {
        // The record itself; its folder is made private when it is written.
        std::filesystem::path file;
        // The autostart entry; none is written when empty.
        std::filesystem::path autostartEntry;
        // The broker the entry starts (an absolute path).
        std::filesystem::path broker;
        std::function<void(std::string_view text)> log;
    };

    // Where the broker at `broker`, of the app bundle at `bundle`, keeps them: the record in
    // $XDG_STATE_HOME/quorvel (else ~/.local/state/quorvel), the entry in
    // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), "~" being $HOME (else the
    // account's home). Relative XDG settings are ignored, as the XDG base directory rules ask.
    static Options forBroker(const std::filesystem::path& broker,
                             const std::filesystem::path& bundle);

    explicit LocalServiceRecord(Options options);

    // What the record names; nothing when it is absent or is ignored (logged).
    HeldLocalServices read() const;
    // Replaces the record and writes or removes the autostart entry; failures are logged.
    void write(const HeldLocalServices& held);

    static constexpr std::size_t maximumBytes = 256 * 1024;
    static constexpr std::size_t maximumDataHomes = 16;
    static constexpr std::size_t maximumDataHomeBytes = 4096;

private:
    void log(const std::string& text) const;
    void writeAutostartEntry(bool wanted);

    Options m_options;
};

// The autostart entry that starts `broker` at login: a freedesktop Desktop Entry whose Exec=
// quotes the path as desktop entries ask for. Nothing for a path that no entry can hold (not
// absolute, not UTF-8, or with control characters).
std::optional<std::string> autostartEntryText(const std::filesystem::path& broker);

} // namespace quorvel::broker
