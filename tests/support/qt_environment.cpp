// One QApplication for the whole test program, on Qt's offscreen platform so
// no display is needed, with the program's own theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "gui/theme.h"

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = new QApplication(argc, argv);
    gui::ApplyDarkTheme(*app);
  }
  void TearDown() override {
    delete app;
    app = nullptr;
  }

 private:
  static inline char name[] = "kivro_qt_test";
  static inline char* argv[] = {name, nullptr};
  static inline int argc = 1;
  QApplication* app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
