#include "window/window_fixture.h"

using namespace windowtest;

namespace {

struct WindowTest : WindowFixture {
  void build_main() { ws->build(window::main_window_spec()); }
};

TEST_F(WindowTest, SetupPlacesMainAtTopCentreInPhysicalPixels) {
  EXPECT_THROW(
      {
        try {
          window::setup_main_window(*ws);
        } catch (const core::Error& e) {
          EXPECT_STREQ(e.what(), "No window found");
          throw;
        }
      },
      core::Error);
  build_main();
  window::setup_main_window(*ws);
  EXPECT_EQ(ws->get("main")->x, (1920 - 350) / 2);
  EXPECT_EQ(ws->get("main")->y, 60);

  // Scale 2: the outer size is 700 physical pixels, the 60-pixel offset stays physical.
  ws->monitor = window::Monitor{0, 0, 3025, 1964, 2.0};
  window::setup_main_window(*ws);
  EXPECT_EQ(ws->get("main")->x, (3025 - 700) / 2);
  EXPECT_EQ(ws->get("main")->y, 60);

  // No primary monitor: success, the window stays where it is.
  ws->monitor.reset();
  EXPECT_NO_THROW(window::setup_main_window(*ws));
  EXPECT_EQ(ws->get("main")->x, (3025 - 700) / 2);
}

}  // namespace
