// The first start's side of "one desktop program per namespace": a request
// on its socket brings its windows forward; anything else is dropped.
#include "gui/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a fresh temporary directory, so the socket path starts out free and no test
// meets another's leftovers. Client and server share one process here, which shapes how the
// exchange has to wait.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // string and is copied to dir_ only after the call.
    std::string tmpl = (fs::temp_directory_path() / "kivro-instance-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/instance-netns-1.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sends `request`, then waits (at most 5 s) for the answer or the hang-up.
  static QByteArray Exchange(const std::string& path, const QByteArray& request) {
    QLocalSocket peer;
    peer.connectToServer(QString::fromStdString(path));
    // qWaitFor processes events while it waits, so a server living on this same thread can still
    // accept and answer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return peer.state() == QLocalSocket::ConnectedState; }, 5000));
    peer.write(request);
    (void)QTest::qWaitFor([&] { return peer.canReadLine() || peer.state() == QLocalSocket::UnconnectedState; }, 5000);
    // Empty when no answer came, which is how a dropped request shows.
    return peer.readAll();
  }

  std::string dir_, path_;
};

TEST_F(SingleInstance, RequestBringsAMinimizedWindowBack) {
  auto server = gui::InstanceServer::Listen(path_);
  ASSERT_TRUE(server) << server.error().message();
  QWidget window;
  window.showMinimized();
  // Without this check the later "not minimized" could hold with no request at all.
  ASSERT_TRUE(window.isMinimized());

  EXPECT_EQ(Exchange(path_, gui::kShowRequest), QByteArray(gui::kShownReply));
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(window.isVisible());
}

TEST_F(SingleInstance, OtherTextIsDroppedAndRaisesNothing) {
  auto server = gui::InstanceServer::Listen(path_);
  ASSERT_TRUE(server) << server.error().message();
  QWidget window;
  window.showMinimized();
  EXPECT_EQ(Exchange(path_, "quit\n"), QByteArray());
  // These 100 bytes hold no newline, so they never form a complete line.
  EXPECT_EQ(Exchange(path_, QByteArray(100, 'x')), QByteArray());
  EXPECT_TRUE(window.isMinimized());
}

TEST_F(SingleInstance, SocketLeftByADeadHolderIsReplacedAndRemovedAtTheEnd) {
  // What a holder that died leaves: a bound socket's file, nobody behind it.
  int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stale, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a bound Unix socket leaves its file behind, and that file alone would make a plain
  // bind to the path fail.
  close(stale);
  ASSERT_TRUE(fs::is_socket(path_));

  auto server = gui::InstanceServer::Listen(path_);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(Exchange(path_, gui::kShowRequest), QByteArray(gui::kShownReply));
  // Ends the server before TearDown wipes the directory, so the file's removal can only be the
  // server's doing.
  server->reset();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SingleInstance, AskingWithNobodyListeningFails) { EXPECT_FALSE(gui::AskToShow(path_, 1s)); }

}  // namespace
