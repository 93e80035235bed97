#pragma once

// The tray application: the one client, its tray icon that is always present, and the panel
// window that the icon opens under itself and that Esc or losing focus closes again. Where the
// desktop has no tray to show the icon in, the panel is an ordinary window from the start instead,
// with a note on how to get a tray.

#include <functional>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

class QApplication;
class QQuickView;
class QSystemTrayIcon;

namespace velmor {

class Client;
class Desktop;
class PageModel;
class PanelEditor;
class PanelModel;

// What must be settled before the application object is made: how the panel draws.
void prepareTrayApplication();

class PanelWindow;

// The running application's parts, for the test programs that drive it from inside.
struct TrayParts {
    Client& client;
    PanelWindow& panel;
    QSystemTrayIcon& tray;
};

// Runs the application until it quits; the arguments are the whole command line. `started`, when
// given, is called once everything is up, from the event loop. `trayHost` says whether the desktop
// shows tray icons (measurements of the tray's case on a bare display); none asks the desktop.
int runTrayApplication(QApplication& application, std::function<void(TrayParts)> started = {},
                       std::optional<bool> trayHost = std::nullopt);

class PanelWindow : public QObject {
    Q_OBJECT

public:
    // `windowed`: an ordinary window, shown at once, that stays until it is closed (which ends the
    // application) or minimised (Esc on the main page).
    PanelWindow(Client& client, PanelModel& model, PageModel& pages, Desktop& desktop, bool windowed = false,
                QObject* parent = nullptr);
    ~PanelWindow() override;

    // Opens the panel under the tray icon, or closes it when it is open.
    void toggle(const QSystemTrayIcon& icon);
    void close();
    // Shows the ordinary window and brings it forward.
    void show();

    QQuickView& window() { return *view_; }
    bool windowed() const { return windowed_; }
    // The editors in the panel; none when the panel's views did not load.
    PanelEditor* editor() { return editor_.get(); }

private:
    const bool windowed_;
    std::unique_ptr<QQuickView> view_;
    std::unique_ptr<PanelEditor> editor_;
    QElapsedTimer lostFocus_;  // since focus loss last closed the panel
    bool placed_ = false;      // the ordinary window was given its first place
};

}  // namespace velmor
