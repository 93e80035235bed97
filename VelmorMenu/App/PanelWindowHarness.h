#pragma once

// The tray application's real panel window with its QML views, over a real client behind a fake
// link, for the tests that run on a private X display.

#include <memory>

#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "App/Desktop.h"
#include "App/PanelModel.h"
#include "App/SymbolImages.h"
#include "App/TrayApplication.h"
#include "App/XTestInput.h"
#include "Model/PageModel.h"
#include "TestSupport/ClientHarness.h"

namespace velmor::testing {

class PanelWindowHarness : public ClientHarness {
protected:
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<PanelModel> model;
    std::unique_ptr<PageModel> pages;
    std::unique_ptr<PanelWindow> panel;
    QSystemTrayIcon icon;
    XTestInput input;

    // Starts the client with `preferences` and `state` and opens the panel.
    void openPanel(const Preferences& preferences, const Snapshot& state) {
        storePreferences(preferences);
        startWith(state);
        SymbolImages::useSymbolicTheme();
        desktop = std::make_unique<Desktop>();
        model = std::make_unique<PanelModel>(*client);
        pages = std::make_unique<PageModel>(*client, &clipboard);
        panel = std::make_unique<PanelWindow>(*client, *model, *pages, *desktop);
        panel->toggle(icon);
        ASSERT_TRUE(processUntil([&] { return panel->window().isExposed() && panel->window().isActive(); }));
    }

    void TearDown() override {
        panel.reset();
        processFor(std::chrono::milliseconds(50));
    }

    QQuickItem* root() { return panel->window().rootObject(); }
    // The item of that name, among the visual children too (a list's rows have no object parent).
    QQuickItem* find(const QString& name, QQuickItem* under = nullptr) {
        if (!under) under = root();
        for (QQuickItem* child : under->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = find(name, child)) return found;
        }
        return under->findChild<QQuickItem*>(name);
    }

    // The screen point at the centre of an item.
    static QPoint centre(QQuickItem* item) {
        return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    // Leaves a picture of the panel for a person to look at.
    void screenshot(const QString& name) {
        const QString folder = qEnvironmentVariable("VELMOR_SCREENSHOTS");
        if (folder.isEmpty()) return;
        QDir().mkpath(folder);
        processFor(std::chrono::milliseconds(300));
        EXPECT_TRUE(panel->window().grabWindow().save(QDir(folder).filePath(name)));
    }
};

}  // namespace velmor::testing
