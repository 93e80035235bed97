// velmor-connect: the tray application.

#include <QApplication>

#include "App/TrayApplication.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return velmor::runTrayApplication(application);
}
