#include "window/window_fixture.h"

using namespace windowtest;

namespace {

struct WindowTest : WindowFixture {
  void build_main() { ws->build(window::main_window_spec()); }
};

TEST_F(WindowTest, SetupPlacesMainAtTopCentre) {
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

  // Scale 2: the outer size is 700 physical pixels and the bar 60 logical pixels (120 physical) down.
  ws->monitor = window::Monitor{0, 0, 3025, 1964, 2.0, std::nullopt};
  window::setup_main_window(*ws);
  EXPECT_EQ(ws->get("main")->x, (3025 - 700) / 2);
  EXPECT_EQ(ws->get("main")->y, 120);

  // No primary monitor: success, the window stays where it is.
  ws->monitor.reset();
  EXPECT_NO_THROW(window::setup_main_window(*ws));
  EXPECT_EQ(ws->get("main")->x, (3025 - 700) / 2);
}

TEST_F(WindowTest, BarStaysSixtyLogicalPixelsDownAndKeepsItsCentreWhenItsWidthChanges) {
  build_main();
  for (double scale : {1.0, 2.0}) {
    const int sw = static_cast<int>(1920 * scale), sh = static_cast<int>(1080 * scale);
    ws->monitor = window::Monitor{0, 0, sw, sh, scale, std::nullopt};
    window::set_window_width(*ws, "main", 350);
    window::setup_main_window(*ws);
    EXPECT_EQ(ws->get("main")->y, static_cast<int>(60 * scale));
    const int centre = sw / 2;
    // Collapse, hover, leave, expand: the middle of the bar never moves, nor its top.
    for (std::uint32_t w : {60u, 100u, 60u, 100u, 350u}) {
      window::set_window_width(*ws, "main", w);
      auto m = *ws->get("main");
      EXPECT_EQ(m.width, w);
      EXPECT_EQ(m.height, 60);
      EXPECT_EQ(m.x + static_cast<int>(w * scale) / 2, centre) << "width " << w << " at scale " << scale;
      EXPECT_EQ(m.y, static_cast<int>(60 * scale));
    }
  }
  ws->fail("set_size", "boom");
  EXPECT_THROW(
      {
        try {
          window::set_window_width(*ws, "main", 60);
        } catch (const core::Error& e) {
          EXPECT_STREQ(e.what(), "Failed to resize window: boom");
          throw;
        }
      },
      core::Error);
}

// Where a window the bar (or the tray) opens lands: inside the work area of the bar's monitor and,
// while the bar is shown, clear of it.
TEST_F(WindowTest, OpenedWindowsFitTheScreenAndKeepClearOfTheBar) {
  struct Case {
    const char* what;
    window::Monitor monitor;
    std::string label;
    bool bar_shown;
    int bar_y;  // logical top of the bar
    window::FrameExtents frame;
    double x, y, width, height, min_width, min_height;
  };
  const window::FrameExtents none{}, framed{4, 4, 28, 4};
  // clang-format off
  const std::vector<Case> cases = {
      {"room enough: centred as asked", {0, 0, 1920, 1080, 1.0, std::nullopt}, "dashboard", true, 60, none, 510, 215, 900, 650, 700, 500},
      {"1280x720: below the bar", {0, 0, 1280, 720, 1.0, std::nullopt}, "dashboard", true, 60, none, 190, 128, 900, 592, 700, 500},
      {"1024x600: below the bar, smaller than its minimum", {0, 0, 1024, 600, 1.0, std::nullopt}, "dashboard", true, 60, none, 62, 128, 900, 472, 700, 472},
      {"setup on 1024x600", {0, 0, 1024, 600, 1.0, std::nullopt}, "setup", true, 60, none, 262, 128, 500, 472, 400, 472},
      {"a framed window keeps its frame inside", {0, 0, 1280, 720, 1.0, std::nullopt}, "notes", true, 60, framed, 186, 128, 900, 560, 800, 560},
      {"a panel's strut shrinks the work area", {0, 0, 1024, 600, 1.0, window::PhysicalRect{0, 0, 1024, 576}}, "dashboard", true, 60, none, 62, 128, 900, 448, 700, 448},
      {"no bar: the whole work area", {0, 0, 1024, 600, 1.0, std::nullopt}, "dashboard", false, 60, none, 62, 0, 900, 600, 700, 500},
      {"scale 2: logical pixels", {0, 0, 2560, 1440, 2.0, std::nullopt}, "dashboard", true, 60, none, 190, 128, 900, 592, 700, 500},
      {"a bar dragged low: above it", {0, 0, 1280, 720, 1.0, std::nullopt}, "dashboard", true, 500, none, 190, 0, 900, 492, 700, 492},
      {"a bar dragged low, a narrow window: beside it", {0, 0, 1280, 720, 1.0, std::nullopt}, "setup", true, 500, none, 823, 20, 457, 680, 400, 500},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ws = std::make_shared<window::FakeWindowSystem>();
    ws->monitor = c.monitor;
    ws->frame = c.frame;
    build_main();
    const double s = c.monitor.scale;
    ws->set_physical_position("main", static_cast<int>((c.monitor.width - 350 * s) / 2), static_cast<int>(c.bar_y * s));
    if (!c.bar_shown) ws->hide("main");
    const auto spec = window::fit_to_screen(*ws, window::secondary_window_spec(c.label));
    ASSERT_TRUE(spec.position);
    EXPECT_EQ(spec.position->first, c.x);
    EXPECT_EQ(spec.position->second, c.y);
    EXPECT_EQ(spec.width, c.width);
    EXPECT_EQ(spec.height, c.height);
    ASSERT_TRUE(spec.min_size);
    EXPECT_EQ(spec.min_size->first, c.min_width);
    EXPECT_EQ(spec.min_size->second, c.min_height);
  }
  // A collapsed bar grows back under the pointer: a window keeps clear of the whole bar, not only
  // of the 60 pixels it shows now.
  ws = std::make_shared<window::FakeWindowSystem>();
  ws->monitor = window::Monitor{0, 0, 1280, 720, 1.0, std::nullopt};
  build_main();
  window::setup_main_window(*ws);
  window::set_window_width(*ws, "main", 60);
  const auto setup = window::fit_to_screen(*ws, window::secondary_window_spec("setup"));
  ASSERT_TRUE(setup.position);
  EXPECT_EQ(setup.position->first, 390);
  EXPECT_EQ(setup.position->second, 128);
  EXPECT_EQ(setup.height, 592);
  // The bar itself is placed by its own rules.
  const auto main = window::fit_to_screen(*ws, window::main_window_spec());
  EXPECT_FALSE(main.position);
  EXPECT_EQ(main.width, 350);
}

}  // namespace
