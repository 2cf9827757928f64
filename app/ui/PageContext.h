#pragma once

// What a page or a sheet is built with: the model, the way to other pages, the desktop's
// services, the file dialogs, the app's bundle and the time the due and expiry displays read.
// The shell fills one for every page it builds; the page harness fills one for tests. A page
// keeps the context it needs; it never reaches the shell.
//
// Threads: main thread only. Everything the context points at outlives the pages built with it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/AppDestination.h"

class QDialog;
class QWidget;

namespace quorvel::app {
class AppModel;
} // namespace quorvel::app

namespace quorvel::app::platform {
class Clock;
class PlatformServices;
} // namespace quorvel::app::platform

namespace quorvel::app::ui {

class FileDialogs;

struct PageContext
{
    AppModel* model = nullptr;
    // Never empty when the shell builds a page.
    Navigate navigate;
    std::shared_ptr<platform::PlatformServices> platform;
    std::shared_ptr<FileDialogs> fileDialogs;
    // The app bundle the program runs from; empty outside one.
    std::filesystem::path bundleDirectory;
    // The data home the stdio bridge must be handed to reach this app's core; none when it
    // reaches it by itself.
    std::optional<std::string> bridgeDataHome;
    // Ticks for displays that count down; may be null (then nothing ticks).
    std::shared_ptr<platform::Clock> clock;
    // The wall-clock date; the system clock when unset.
    std::function<std::chrono::system_clock::time_point()> now;
};

// Builds the page of a destination, or nothing (the shell then shows a placeholder). The caller
// owns the page.
using PageFactory = std::function<QWidget*(AppDestination, const PageContext&)>;
// Builds a sheet over the parent, or nothing (the shell then shows a placeholder). The sheet is
// a child of the parent; whoever opens it decides when it goes.
using SheetFactory = std::function<QDialog*(QWidget* parent, const PageContext&)>;

} // namespace quorvel::app::ui
