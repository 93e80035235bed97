// Test driver: plays the desktop's tray host on the session bus (a StatusNotifierWatcher of its
// own), starts the application, waits for its tray item, checks that it goes by its symbolic
// icon's name, activates it, and checks that the panel window appears, then takes a screenshot,
// and that a second activation closes it again. With --no-watcher the desktop has no tray host:
// the panel must come up at once as an ordinary window, taller by the note above it, and stay.
// Usage: VelmorTrayDriver [--no-watcher] APPLICATION SCREENSHOT-FOLDER

#include <cstdio>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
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

struct Window {
    QString id;
    int height = 0;
};

// The application's panel window: 366 wide, at least 500 high, of that title (Qt keeps a second,
// 1 x 1 one of the same title).
Window findPanel() {
    const QStringList lines = run({QStringLiteral("-root"), QStringLiteral("-tree")}).split(QLatin1Char('\n'));
    static const QRegularExpression size(QStringLiteral(" 366x(\\d+)\\+"));
    for (const QString& line : lines) {
        const auto match = size.match(line);
        if (!line.contains(QLatin1String("\"Velmor Connect\"")) || !match.hasMatch() || match.captured(1).toInt() < 500)
            continue;
        return {line.trimmed().section(QLatin1Char(' '), 0, 0), match.captured(1).toInt()};
    }
    return {};
}

// Its map state as the X server reports it ("IsViewable", "IsUnMapped"...).
QString panelWindow() {
    const Window window = findPanel();
    if (window.id.isEmpty()) return {};
    const QString out = run({QStringLiteral("-id"), window.id});
    const qsizetype at = out.indexOf(QLatin1String("Map State: "));
    return at < 0 ? QString() : out.mid(at + 11).section(QLatin1Char('\n'), 0, 0).trimmed();
}

// What the window asks of the window manager: its type, and whether it goes without a frame.
QString windowProperties(const QString& id) {
    QProcess info;
    info.start(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_WINDOW_TYPE"),
                                         QStringLiteral("_MOTIF_WM_HINTS")});
    info.waitForFinished(5000);
    return QString::fromUtf8(info.readAllStandardOutput());
}

// The item's icon as the tray host gets it (pixmaps of ARGB32 in network byte order), the largest.
QImage trayIcon(const Watcher& watcher) {
    auto call = QDBusMessage::createMethodCall(watcher.service, watcher.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QDBusArgument pixmaps = reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
    QImage best;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> width >> height >> bytes;
        pixmaps.endStructure();
        if (width <= best.width() || bytes.size() != qsizetype(width) * height * 4) continue;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + (qsizetype(y) * width + x) * 4;
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
        best = image;
    }
    pixmaps.endArray();
    return best;
}

// A property of the tray item, as the tray host reads it.
QVariant itemProperty(const Watcher& watcher, const QString& name) {
    auto call = QDBusMessage::createMethodCall(watcher.service, watcher.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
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

// Without a tray host: the panel is an ordinary window from the start, with the note above it, and
// it stays when nothing touches it.
int withoutTray(QGuiApplication& application, const QString& program, const QString& folder) {
    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {});
    if (!app.waitForStarted(10000)) return fail("the application did not start");
    auto end = [&app] {
        app.terminate();
        if (!app.waitForFinished(5000)) app.kill();
    };
    if (!waitFor([] { return panelWindow() == QLatin1String("IsViewable"); })) {
        std::fprintf(stderr, "%s\n", qPrintable(run({QStringLiteral("-root"), QStringLiteral("-tree")})));
        return end(), fail("without a tray host no window appeared");
    }
    const Window window = findPanel();
    if (window.height <= 500 + 40) return end(), fail("the window has no note above the panel");
    const QString properties = windowProperties(window.id);
    if (!properties.contains(QLatin1String("_NET_WM_WINDOW_TYPE_NORMAL")))
        return end(), std::fprintf(stderr, "%s\n", qPrintable(properties)), fail("the window is not an ordinary one");
    // Motif hints: flags, functions, decorations...; decorations asked for and without the title
    // bar (8) are a frameless window.
    static const QRegularExpression motif(QStringLiteral("_MOTIF_WM_HINTS\\(_MOTIF_WM_HINTS\\) = (\\w+), (\\w+), (\\w+)"));
    if (const auto hints = motif.match(properties); hints.hasMatch()) {
        const uint flags = hints.captured(1).toUInt(nullptr, 0), decorations = hints.captured(3).toUInt(nullptr, 0);
        if ((flags & 2) && !(decorations & 1) && !(decorations & 8))
            return end(), std::fprintf(stderr, "%s\n", qPrintable(properties)), fail("the window has no title bar");
    }

    QThread::msleep(1500);
    QCoreApplication::processEvents();
    if (panelWindow() != QLatin1String("IsViewable")) return end(), fail("the window did not stay");
    if (app.state() != QProcess::Running) return fail("the application ended");
    QDir().mkpath(folder);
    const QString shot = QDir(folder).filePath(QStringLiteral("window.png"));
    const QRect area = application.primaryScreen()->geometry();
    const int height = window.height + 40;
    const QPixmap screen =
        application.primaryScreen()->grabWindow(0, (area.width() - 366) / 2 - 20, (area.height() - height) / 2, 366 + 40, height);
    if (!screen.save(shot)) return end(), fail("no screenshot");
    std::printf("tray test: no tray host, ordinary window %dx%d, screenshot %s\n", 366, window.height, qPrintable(shot));
    end();
    return 0;
}

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const bool noWatcher = !arguments.isEmpty() && arguments.first() == QLatin1String("--no-watcher");
    if (noWatcher) arguments.removeFirst();
    if (arguments.size() != 2) return fail("usage: VelmorTrayDriver [--no-watcher] APPLICATION SCREENSHOT-FOLDER");
    if (noWatcher) return withoutTray(application, arguments[0], arguments[1]);
    auto bus = QDBusConnection::sessionBus();
    Watcher watcher;
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")))
        return fail("cannot play the tray host on the session bus");

    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(arguments[0], {});
    if (!app.waitForStarted(10000)) return fail("the application did not start");
    auto end = [&app] {
        app.terminate();
        if (!app.waitForFinished(5000)) app.kill();
    };

    if (!waitFor([&] { return !watcher.service.isEmpty(); })) return end(), fail("no tray item registered");
    // The host looks the name up in its own theme and draws the symbolic icon in the bar's colours.
    const QString name = itemProperty(watcher, QStringLiteral("IconName")).toString();
    if (name != QLatin1String("velmor-connect-symbolic"))
        return end(), std::fprintf(stderr, "IconName \"%s\"\n", qPrintable(name)), fail("the tray item does not name its icon");
    if (panelWindow() == QLatin1String("IsViewable")) return end(), fail("the panel is open before the icon was activated");
    if (!activate(watcher)) return end(), fail("the tray item did not take Activate");
    if (!waitFor([] { return panelWindow() == QLatin1String("IsViewable"); })) {
        std::fprintf(stderr, "%s\n", qPrintable(run({QStringLiteral("-root"), QStringLiteral("-tree")})));
        return end(), fail("the panel window did not appear");
    }

    QThread::msleep(500);
    QCoreApplication::processEvents();
    QDir().mkpath(arguments[1]);
    const QString shot = QDir(arguments[1]).filePath(QStringLiteral("panel.png"));
    const QRect area = application.primaryScreen()->geometry();
    const QPixmap screen = application.primaryScreen()->grabWindow(0, area.right() + 1 - 366 - 40, 0, 366 + 40, 500 + 40);
    if (!screen.save(shot)) return end(), fail("no screenshot");
    const QImage icon = trayIcon(watcher);
    if (icon.isNull()) return end(), fail("the tray item has no icon");
    icon.save(QDir(arguments[1]).filePath(QStringLiteral("tray-icon.png")));
    std::printf("tray test: panel open, screenshot %s\n", qPrintable(shot));

    QThread::msleep(600);  // past the time in which a click only closes
    if (!activate(watcher)) return end(), fail("the tray item did not take the second Activate");
    if (!waitFor([] { return panelWindow() != QLatin1String("IsViewable"); }))
        return end(), fail("a second activation did not close the panel");
    end();
    return 0;
}

#include "TrayDriver.moc"
