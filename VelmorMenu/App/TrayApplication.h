#pragma once

// The tray application: the one client, its tray icon that is always present, and the panel
// window that the icon opens under itself and that Esc or losing focus closes again.

#include <functional>
#include <memory>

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
// given, is called once everything is up, from the event loop.
int runTrayApplication(QApplication& application, std::function<void(TrayParts)> started = {});

class PanelWindow : public QObject {
    Q_OBJECT

public:
    PanelWindow(Client& client, PanelModel& model, PageModel& pages, Desktop& desktop, QObject* parent = nullptr);
    ~PanelWindow() override;

    // Opens the panel under the tray icon, or closes it when it is open.
    void toggle(const QSystemTrayIcon& icon);
    void close();

    QQuickView& window() { return *view_; }
    // The editors in the panel; none when the panel's views did not load.
    PanelEditor* editor() { return editor_.get(); }

private:
    std::unique_ptr<QQuickView> view_;
    std::unique_ptr<PanelEditor> editor_;
    QElapsedTimer lostFocus_;  // since focus loss last closed the panel
};

}  // namespace velmor
