// Test driver: plays the desktop's tray host on the session bus (a StatusNotifierWatcher of its
// own), starts the application, waits for its tray item, activates it, and checks that the panel
// window appears, then takes a screenshot, and that a second activation closes it again.
// Usage: VelmorTrayDriver APPLICATION SCREENSHOT-FOLDER

#include <cstdio>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QThread>

// Stands in for the watcher that tray items look for on the session bus. It remembers only the
// last item registered, in service and path, and those two are what activate() calls.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // Items may ask whether anyone displays them before they register, so the answer is yes from
    // the start.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }
    QString service;
    QString path;

public slots:
    // "/Item" sent from connection ":1.42" is stored as service ":1.42" and path "/Item"; a plain
    // name such as "org.example.Tray" is stored as the service with the standard path.
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
        // The item names its service, or only its object path on the caller's connection.
        service = item.startsWith(QLatin1Char('/')) ? message.service() : item;
        path = item.startsWith(QLatin1Char('/')) ? item : QStringLiteral("/StatusNotifierItem");
        items_ << service + path;
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "tray test: %s\n", what);
    return 1;
}

// Runs the event loop between checks because the watcher's slot is called from it; a plain sleep
// would never see the item register. The last check after the deadline catches a condition met
// during the final pause.
bool waitFor(const std::function<bool()>& done, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (done()) return true;
        QThread::msleep(50);
    }
    return done();
}

// Gives empty text when the tool cannot start, which callers read as no window found.
QString run(const QStringList& arguments) {
    QProcess info;
    info.start(QStringLiteral("xwininfo"), arguments);
    info.waitForFinished(5000);
    return QString::fromUtf8(info.readAllStandardOutput());
}

// The panel window's map state as the X server reports it ("IsViewable", "IsUnMapped"...): the
// application's 366 x 500 window of that title (Qt keeps a second, 1 x 1 one of the same title).
QString panelWindow() {
    const QStringList lines = run({QStringLiteral("-root"), QStringLiteral("-tree")}).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!line.contains(QLatin1String("\"Velmor Connect\"")) || !line.contains(QLatin1String(" 366x500+"))) continue;
        // A tree line begins with the window's id, so `0x1e00007 "Velmor Connect": ...` yields
        // "0x1e00007" once the indentation is trimmed.
        const QString id = line.trimmed().section(QLatin1Char(' '), 0, 0);
        const QString out = run({QStringLiteral("-id"), id});
        const qsizetype at = out.indexOf(QLatin1String("Map State: "));
        // "Map State: " is 11 characters long, so the text after it up to the line's end is the
        // state.
        return at < 0 ? QString() : out.mid(at + 11).section(QLatin1Char('\n'), 0, 0).trimmed();
    }
    return {};
}

// Blocks for up to five seconds; an error reply or a timeout counts as failure. The coordinates
// can be zero because the panel is placed by the icon's geometry, not by the click.
bool activate(const Watcher& watcher) {
    auto call = QDBusMessage::createMethodCall(watcher.service, watcher.path,
                                               QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    call << 0 << 0;
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    if (argc != 3) return fail("usage: VelmorTrayDriver APPLICATION SCREENSHOT-FOLDER");
    auto bus = QDBusConnection::sessionBus();
    Watcher watcher;
    // The object is registered before the name, so whoever sees the name appear already finds the
    // watcher behind it. Both must be in place before the application starts and looks for a tray.
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return fail("cannot play the tray host on the session bus");

    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(QString::fromLocal8Bit(argv[1]), {});
    if (!app.waitForStarted(10000)) return fail("the application did not start");
    // Asks the application to quit and kills it only if it is still running five seconds later.
    // Each failure after the start calls this first through the comma operator, then returns the 1
    // from fail().
    auto end = [&app] {
        app.terminate();
        if (!app.waitForFinished(5000)) app.kill();
    };

    if (!waitFor([&] { return !watcher.service.isEmpty(); })) return end(), fail("no tray item registered");
    // Without this check a panel that opens by itself would pass as one opened by the activation.
    if (panelWindow() == QLatin1String("IsViewable")) return end(), fail("the panel is open before the icon was activated");
    if (!activate(watcher)) return end(), fail("the tray item did not take Activate");
    if (!waitFor([] { return panelWindow() == QLatin1String("IsViewable"); })) {
        std::fprintf(stderr, "%s\n", qPrintable(run({QStringLiteral("-root"), QStringLiteral("-tree")})));
        return end(), fail("the panel window did not appear");
    }

    // Being mapped does not mean being painted, so the panel gets half a second to draw before the
    // screenshot.
    QThread::msleep(500);
    QCoreApplication::processEvents();
    QDir().mkpath(QString::fromLocal8Bit(argv[2]));
    const QString shot = QDir(QString::fromLocal8Bit(argv[2])).filePath(QStringLiteral("panel.png"));
    const QRect area = application.primaryScreen()->geometry();
    // Takes the top right corner, where the panel goes when the tray gives no place for its icon.
    // On a screen 1920 wide starting at 0, right() is 1919, so the grab starts at x 1514 and is
    // 406 by 540.
    const QPixmap screen = application.primaryScreen()->grabWindow(0, area.right() + 1 - 366 - 40, 0, 366 + 40, 500 + 40);
    if (!screen.save(shot)) return end(), fail("no screenshot");
    std::printf("tray test: panel open, screenshot %s\n", qPrintable(shot));

    QThread::msleep(600);  // past the time in which a click only closes
    if (!activate(watcher)) return end(), fail("the tray item did not take the second Activate");
    // A window that is gone altogether gives an empty state, which also counts as closed.
    if (!waitFor([] { return panelWindow() != QLatin1String("IsViewable"); }))
        return end(), fail("a second activation did not close the panel");
    end();
    return 0;
}

#include "TrayDriver.moc"
