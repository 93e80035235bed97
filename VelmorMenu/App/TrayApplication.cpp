#include "App/TrayApplication.h"

#include <QApplication>
#include <QColor>
#include <QClipboard>
#include <QElapsedTimer>
#include <QIcon>
#include <QIconEngine>
#include <QPainter>
#include <QtMath>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSystemTrayIcon>

#include "App/Desktop.h"
#include "App/PanelEditor.h"
#include "App/PanelModel.h"
#include "Model/PageModel.h"
#include "App/SymbolImages.h"
#include "Model/Client.h"
#include "Model/Clipboard.h"
#include "Model/LaunchOptions.h"
#include "Platform/JournalLog.h"
#include "Platform/Link.h"
#include "Platform/SecretStore.h"
#include "Platform/ServiceAccess.h"
#include "Platform/UserDefaults.h"

namespace velmor {

namespace {

constexpr const char* applicationName = "Velmor Connect";
constexpr const char* iconName = "velmor-connect-symbolic";
constexpr QSize panelSize{366, 500};
// A click on the tray icon takes the focus from the open panel just before it arrives; within
// this time the click only closes.
constexpr qint64 closingClickMs = 400;

class DesktopClipboard final : public Clipboard {
public:
    std::optional<std::string> text() override {
        const QString value = QGuiApplication::clipboard()->text();
        if (value.isEmpty()) return std::nullopt;
        return value.toStdString();
    }
    void setText(const std::string& text) override {
        QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    }
};

// An icon that always goes by the symbolic icon's name: the tray host is handed that name, finds
// the installed icon in its own theme and draws it in the bar's colours. What it draws itself (the
// pixels the host falls back to) is the installed icon, else the copy built into the program.
class NamedIcon final : public QIconEngine {
public:
    explicit NamedIcon(QIcon drawn) : drawn_(std::move(drawn)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        drawn_.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn_.pixmap(size, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return drawn_.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return drawn_.availableSizes(mode, state);
    }
    QString iconName() override { return QString::fromLatin1(velmor::iconName); }
    bool isNull() override { return drawn_.isNull(); }
    QIconEngine* clone() const override { return new NamedIcon(drawn_); }

private:
    QIcon drawn_;
};

QIcon trayIcon() {
    QIcon drawn = QIcon::fromTheme(QString::fromLatin1(iconName));
    if (drawn.isNull()) drawn = QIcon(QStringLiteral(":/icons/velmor-connect-symbolic.svg"));
    QIcon icon(new NamedIcon(drawn));
    icon.setIsMask(true);
    return icon;
}

// The note above the panel in an ordinary window.
constexpr const char* windowSource = "qrc:/app/WindowFrame.qml";

}  // namespace

void prepareTrayApplication() {
    // The panel is small and mostly still: Qt Quick's software renderer draws it without a GL
    // context, which would cost more memory than the whole rest of the application.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Nothing draws with OpenGL then, the editors' web view included (it composites in software).
    // Without this the X platform probes OpenGL once the web engine asks, and the Mesa driver that
    // loads for it stays in the process: tens of megabytes for nothing. A setting of the user's own
    // is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
}

PanelWindow::PanelWindow(Client& client, PanelModel& model, PageModel& pages, Desktop& desktop, bool windowed,
                         QObject* parent)
    : QObject(parent), windowed_(windowed), view_(std::make_unique<QQuickView>()) {
    view_->engine()->addImageProvider(QStringLiteral("symbol"), new SymbolImages);
    view_->setTitle(QString::fromLatin1(applicationName));
    if (!windowed_) view_->setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    view_->setResizeMode(windowed_ ? QQuickView::SizeViewToRootObject : QQuickView::SizeRootObjectToView);
    view_->setMinimumSize(panelSize);
    view_->setMaximumSize(panelSize);
    view_->resize(panelSize);
    view_->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue<QObject*>(&model)},
                                 {QStringLiteral("pages"), QVariant::fromValue<QObject*>(&pages)}});
    view_->setSource(
        QUrl(windowed_ ? QString::fromLatin1(windowSource) : QStringLiteral("qrc:/panel/Panel.qml")));
    if (QQuickItem* panel = view_->rootObject()) {
        if (windowed_) {
            // The panel's own size and the note's height above it, fixed.
            const QSize size(qCeil(panel->width()), qCeil(panel->height()));
            view_->setMinimumSize(size);
            view_->setMaximumSize(size);
            view_->resize(size);
        }
        // No translucent window: without a compositor there is nothing to see through it, so the
        // panel's background is laid over its own opaque colour.
        auto follow = [this, panel, &desktop] {
            view_->setColor(desktop.dark() ? QColor::fromRgbF(0.11f, 0.14f, 0.15f) : QColor::fromRgbF(0.94f, 0.96f, 0.96f));
            panel->setProperty("dark", desktop.dark());
            panel->setProperty("reducedMotion", desktop.reducedMotion());
        };
        follow();
        connect(&desktop, &Desktop::darkChanged, panel, follow);
        connect(&desktop, &Desktop::reducedMotionChanged, panel, follow);
        // In an ordinary window Esc minimises: hidden, it could not be found again.
        QObject::connect(panel, SIGNAL(closeRequested()), view_.get(),
                         windowed_ ? SLOT(showMinimized()) : SLOT(hide()));
        QObject::connect(panel, SIGNAL(quitRequested()), QCoreApplication::instance(), SLOT(quit()));
        if (auto* slot = panel->findChild<QQuickItem*>(QStringLiteral("editor")))
            editor_ = std::make_unique<PanelEditor>(client, *view_->engine(), *slot);
    }
    // An ordinary window closed by the user ends the application, as its quit button does.
    if (windowed_)
        QObject::connect(view_.get(), SIGNAL(closing(QQuickCloseEvent*)), QCoreApplication::instance(), SLOT(quit()));
    connect(view_.get(), &QWindow::activeChanged, this, [this] {
        if (!windowed_ && !view_->isActive() && view_->isVisible()) {
            view_->hide();
            lostFocus_.start();
        }
    });
}

// The editor's view goes before the window that shows it.
PanelWindow::~PanelWindow() { editor_.reset(); }

void PanelWindow::toggle(const QSystemTrayIcon& icon) {
    if (windowed_) return show();
    if (view_->isVisible()) {
        view_->hide();
        return;
    }
    if (lostFocus_.isValid() && lostFocus_.elapsed() < closingClickMs) return;

    // Under the icon where the tray tells its place, else at the top right of the screen.
    const QRect place = icon.geometry();
    QScreen* screen = place.isValid() ? QGuiApplication::screenAt(place.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    QPoint at = place.isValid() ? QPoint(place.center().x() - panelSize.width() / 2, place.bottom() + 1)
                                : QPoint(area.right() + 1 - panelSize.width(), area.top());
    at.setX(std::clamp(at.x(), area.left(), area.right() + 1 - panelSize.width()));
    at.setY(std::clamp(at.y(), area.top(), area.bottom() + 1 - panelSize.height()));
    view_->setScreen(screen);
    view_->setPosition(at);
    view_->show();
    view_->raise();
    view_->requestActivate();
}

void PanelWindow::close() { view_->hide(); }

void PanelWindow::show() {
    // Centred on the screen the first time; the window manager keeps it where the user put it.
    if (!view_->isVisible() && !placed_) {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        view_->setPosition(area.center() - QPoint(view_->width() / 2, view_->height() / 2));
        placed_ = true;
    }
    view_->showNormal();
    view_->raise();
    view_->requestActivate();
}

int runTrayApplication(QApplication& application, std::function<void(TrayParts)> started,
                       std::optional<bool> trayHost) {
    application.setApplicationName(QString::fromLatin1(applicationName));
    application.setQuitOnLastWindowClosed(false);
    SymbolImages::useSymbolicTheme();

    Link link;
    SecretStore store;
    JournalLog log;
    const std::unique_ptr<QSettings> defaults = userDefaults();
    DesktopClipboard clipboard;
    Client::Services services{link, store, log, *defaults};
    services.clipboard = &clipboard;
    services.refusal = [] { return refusalText(serviceRefusal()); };
    Client::Options options;
    options.arguments = application.arguments();
    Client client(services, options);

    Desktop desktop;
    PanelModel model(client);
    PageModel pages(client, &clipboard);
    // Whether the desktop shows tray icons, asked once: Qt settles its tray for the process then.
    if (!trayHost) trayHost = QSystemTrayIcon::isSystemTrayAvailable();
    PanelWindow panel(client, model, pages, desktop, !*trayHost);

    QSystemTrayIcon tray(trayIcon());
    tray.setToolTip(QString::fromLatin1(applicationName));
    QObject::connect(&tray, &QSystemTrayIcon::activated, &panel, [&](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) panel.toggle(tray);
    });
    tray.show();
    if (panel.windowed()) panel.show();

    // The icon is up before the start-up has read anything; the start runs from the event loop.
    const bool connect = LaunchOptions::parse(application.arguments()).connect;
    QMetaObject::invokeMethod(&client, [&client, connect] { client.start(connect); }, Qt::QueuedConnection);
    if (started)
        QMetaObject::invokeMethod(
            &client, [&, started] { started(TrayParts{client, panel, tray}); }, Qt::QueuedConnection);
    return application.exec();
}

}  // namespace velmor
