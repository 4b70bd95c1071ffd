// Binds the service's fixed port 8765: no other test that may bind it runs meanwhile.
#include "ws_client.h"

#include "core/error.h"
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
  // The listener holds the application: let it go before the runtime does.
  srv.reset();
  for (int i = 0; i < 500 && t.app.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
