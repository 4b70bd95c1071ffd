// Binds the service's fixed port 8765: no other test that may bind it runs meanwhile.
#include "ws_client.h"

#include "core/error.h"
#include "os/process.h"
#include "support/open_fds.h"
#include "support/test_app.h"
#include "transcription/server.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace ts = transcription::server;

TEST(TranscriptionService, PortTakenFailsAndALaterStartSucceeds) {
  testsupport::TestApp t;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor other(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), ts::kDefaultPort));
    EXPECT_EQ(t.rt->block_on(ts::start_transcription_service(t.app)), nullptr);
    // The page is told why this recording has no live transcription.
    ASSERT_EQ(t.shell->count(ts::kServiceErrorEvent), 1);
    for (const auto& e : t.shell->events()) {
      if (e.name == ts::kServiceErrorEvent) {
        EXPECT_EQ(e.payload, (core::json{{"error", "cannot listen on 127.0.0.1:8765: Address already in use"}}));
      }
    }

    ts::TranscriptionServer direct;
    direct.app_handle = t.app;
    EXPECT_THROW(t.rt->block_on(direct.start()), core::Error);
  }
  auto srv = t.rt->block_on(ts::start_transcription_service(t.app));
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv->port, 8765);
  EXPECT_TRUE(srv->shutdown_tx.has_value());
  auto res = testws::http_request(8765, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testws::http_status(res), 200);
  EXPECT_EQ(t.shell->count(ts::kServiceErrorEvent), 1);
  // Neither the listener nor a served connection is handed to a program this process starts.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket held(io);
    held.connect({boost::asio::ip::make_address("127.0.0.1"), ts::kDefaultPort});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted meanwhile
    std::string found;
    for (const auto& [fd, target] : testsupport::open_fds())
      if (target.rfind("socket:", 0) == 0 && fd != held.native_handle() && !(::fcntl(fd, F_GETFD) & FD_CLOEXEC))
        found += std::to_string(fd) + " -> " + target + "\n";
    EXPECT_EQ(found, "");
  }
  // The listener holds the application: let it go before the runtime does.
  srv.reset();
  for (int i = 0; i < 500 && t.app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A restart replaces the process while its service still listens: the new run inherits none of the
// old one's descriptors, so it binds 8765 again and serves live transcription.
TEST(TranscriptionService, ARestartedRunServesThePortAgain) {
  testsupport::TempDir data;
  auto r = os::run({RESTART_PROBE, data.path().string()}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_status, 0) << r.output << r.error;
  EXPECT_EQ(r.output, "first run: served\ninherited:\nnew run: served\n") << r.error;
}
