// The power toggle and the statistics loop: the dashboard's bridge to the
// tunnel client. Until the client is wired in, the power button does nothing
// and no figure moves.
#include "gui/main_window.h"

namespace gui {

void MainWindow::buildToggleFunc() {}

void MainWindow::startStatsUpdater() {}

}  // namespace gui
