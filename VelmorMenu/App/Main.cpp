// velmor-connect: the tray application.

#include <QApplication>

#include "App/TrayApplication.h"

int main(int argc, char** argv) {
    // Must precede QApplication, whose constructor already acts on application-wide attributes and
    // the environment.
    velmor::prepareTrayApplication();
    QApplication application(argc, argv);
    return velmor::runTrayApplication(application);
}
