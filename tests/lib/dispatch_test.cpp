/*
 * Sends commands by name, with JSON arguments, through a `Dispatcher` and checks the `Reply` that
 * comes back. A handler works in two steps: its outer function decodes the arguments and injected
 * values and returns a body, and the body then produces the value or throws. The fixture's
 * dispatcher starts from the full command table, so tests only attach bodies to names it already
 * knows; a separate test starts with no table and installs its own rows. The last tests hold the
 * nesting limit, both for arguments already parsed and for text still being read.
 */
#include "dispatch/dispatch.h"
#include "lib/run.h"
#include "support/commands.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;
using core::json;
using dispatch::Reply;

namespace {

// Empty on purpose: the test that injects it only needs a type that can be absent and later
// present.
struct FakeDatabase {};

// `call` comes from the base, which is given this type. `t` stands before `d` because `d` is built
// from `t.app`, and so it also outlives `d`.
struct DispatchTest : ::testing::Test, testsupport::CommandCalls<DispatchTest> {
  testsupport::TestApp t;
  // Names and kinds only: a command has no body until a test registers one or calls
  // `register_commands`.
  dispatch::Dispatcher d{t.app, dispatch::command_table()};
};

// The page's list of commands is held to this table by `ui_ipc_list`; here each name stands once,
// and is a plain command name; both kinds are there.
TEST_F(DispatchTest, TableHasEveryCommandOnceWithItsKind) {
  const auto& table = dispatch::command_table();
  ASSERT_FALSE(table.empty());
  std::set<std::string_view> names;
  bool sync = false, async = false;
  for (auto& c : table) {
    // `insert` gives false for a name already in the set, so a duplicate fails with its name.
    EXPECT_TRUE(names.insert(c.name).second) << "named twice: " << c.name;
    EXPECT_FALSE(c.name.empty());
    // An empty name would pass this check too, since nothing in it is outside the set; the line
    // above catches that.
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << c.name;
    (c.kind == dispatch::Kind::Sync ? sync : async) = true;
  }
  EXPECT_TRUE(sync && async);
}

TEST_F(DispatchTest, OnlyExactNamesAreFound) {
  ostrel::register_commands(d);
  EXPECT_EQ(call("test_command").value, "Test successful!");
  // Case, a space on either side, an empty name and an unknown one. The error repeats the name
  // untrimmed, so " test_command" gives two spaces after "Command".
  for (std::string bad : {"Test_Command", "TEST_COMMAND", " test_command", "test_command ", "", "no_such"}) {
    auto r = call(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Command " + bad + " not found");
  }
}

TEST_F(DispatchTest, CommandsWithoutABodySayTheyAreNotAvailable) {
  // No `register_commands` here: the name is in the table but has no body, which gives a different
  // error from an unknown name.
  auto r = call("get_upcoming_meetings");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Command get_upcoming_meetings is not available in this build");
  bool answered = false;
  // `answered` is read as soon as `dispatch` returns, so this refusal has to be delivered within
  // the call.
  d.dispatch({"open_url", json::object(), "main", [&](Reply r) {
                answered = true;
                EXPECT_FALSE(r.ok);
              }});
  EXPECT_TRUE(answered);
}

TEST_F(DispatchTest, ArgumentsAreDecodedStrictlyBeforeTheBodyRuns) {
  std::atomic<int> body_runs{0};
  // Decoding sits in the outer function and the count in the body, so a call refused for its
  // arguments leaves `body_runs` unchanged. `get` demands its key, while `opt` accepts a missing
  // one.
  d.on_async("start_recording", [&](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto mic = a.opt<std::string>("micDeviceId");
    auto mic_muted = a.get<bool>("micMuted");
    auto ctx = a.opt<json>("meetingContext");
    auto limit = a.opt<std::uint32_t>("limit");
    return [&, mic, mic_muted, ctx, limit]() -> runtime::Awaitable<json> {
      ++body_runs;
      co_return json{{"mic", mic ? json(*mic) : json()}, {"muted", mic_muted}, {"ctx", ctx.has_value()},
                     {"limit", limit ? json(*limit) : json()}};
    };
  });
  struct Case {
    json args;
    bool ok;
    std::string error;
  };
  // Each refused case has one bad argument, so its error text is definite. The `limit` cases mark
  // the u32 range: 4294967295 is accepted, while 4294967296, -1 and 2.5 are refused. A null
  // `meetingContext` and the unknown key `extra` are accepted.
  const Case cases[] = {
      {{{"micMuted", "true"}}, false,
       "invalid args `micMuted` for command `start_recording`: invalid type: string \"true\", expected a boolean"},
      {json::object(), false,
       "invalid args `micMuted` for command `start_recording`: command start_recording missing required key micMuted"},
      {{{"micMuted", true}, {"micDeviceId", 5}}, false,
       "invalid args `micDeviceId` for command `start_recording`: invalid type: integer `5`, expected a string"},
      {{{"micMuted", false}, {"limit", -1}}, false,
       "invalid args `limit` for command `start_recording`: invalid value: integer `-1`, expected u32"},
      {{{"micMuted", false}, {"limit", 4294967296LL}}, false,
       "invalid args `limit` for command `start_recording`: invalid value: integer `4294967296`, expected u32"},
      {{{"micMuted", false}, {"limit", 2.5}}, false,
       "invalid args `limit` for command `start_recording`: invalid type: floating point `2.5`, expected u32"},
      {{{"micMuted", false}, {"meetingContext", nullptr}, {"limit", 4294967295LL}}, true, ""},
      {{{"micMuted", true}, {"extra", {1, 2}}, {"micDeviceId", "USB Mic"}}, true, ""},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    auto r = call("start_recording", c.args);
    EXPECT_EQ(r.ok, c.ok) << c.args.dump();
    if (!c.ok) {
      EXPECT_EQ(r.error, c.error);
    }
    // Adds one for an accepted case: two of the eight, so the body must have run twice. The count
    // is compared before the further call below, which would make it three.
    expected_runs += c.ok;
  }
  EXPECT_EQ(body_runs.load(), expected_runs);
  auto r = call("start_recording", {{"micMuted", true}, {"micDeviceId", "USB Mic"}});
  EXPECT_EQ(r.value, (json{{"mic", "USB Mic"}, {"muted", true}, {"ctx", false}, {"limit", nullptr}}));
}

TEST_F(DispatchTest, UnregisteredInjectedValueRejectsOnlyCommandsThatNeedIt) {
  ostrel::register_commands(d);
  d.on_async("list_recordings", [](const dispatch::Args& a) -> dispatch::AsyncBody {
    // The injected value is asked for while decoding, so its absence rejects the call before a
    // body exists.
    auto db = a.inject<FakeDatabase>("db");
    return [db]() -> runtime::Awaitable<json> { co_return json::array(); };
  });
  auto r = call("list_recordings", {{"limit", 10}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("`db`"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("`list_recordings`"), std::string::npos) << r.error;
  EXPECT_TRUE(call("test_command").ok);
  // Managed after the handler was registered, yet the same handler now succeeds: the value is
  // looked up at each call.
  t.app->manage(std::make_shared<FakeDatabase>());
  EXPECT_TRUE(call("list_recordings").ok);
}

TEST_F(DispatchTest, SyncAnswersBeforeReturnAndAsyncCallsOverlap) {
  d.on_sync("has_notch", [](const dispatch::Args&) -> dispatch::SyncBody { return [] { return json(false); }; });
  std::optional<Reply> got;
  // `got` is checked with no waiting in between, so the callback must have run before `dispatch`
  // returned.
  EXPECT_TRUE(d.dispatch({"has_notch", json::object(), "main", [&](Reply r) { got = r; }}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, false);

  // The first call waits for the second one: both must be in flight at the same time.
  auto gate = std::make_shared<runtime::Event>();
  // Were the calls run one after another, "slow" would wait out its 5 s and throw, and its reply
  // would not carry "slow". A lambda coroutine's captures live in the lambda, not in the coroutine
  // frame, so the returned body has to stay alive until the coroutine ends.
  d.on_async("get_recording", [gate](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto id = a.get<std::string>("id");
    return [gate, id]() -> runtime::Awaitable<json> {
      if (id == "slow") {
        if (!co_await gate->wait_for(5s)) throw core::Error("never overlapped");
      } else {
        gate->set();
      }
      co_return id;
    };
  });
  std::promise<Reply> slow;
  // Dispatched directly because `call` waits for its reply, and "fast" could then never be sent.
  // The `get` on the future below keeps `slow` alive until the callback has used it.
  d.dispatch({"get_recording", {{"id", "slow"}}, "main", [&](Reply r) { slow.set_value(r); }});
  EXPECT_EQ(call("get_recording", {{"id", "fast"}}).value, "fast");
  EXPECT_EQ(slow.get_future().get().value, "slow");
}

TEST_F(DispatchTest, BodyFailureTextPassesUnchangedAndExitAsksTheShell) {
  d.on_async("get_recording", [](const dispatch::Args&) -> dispatch::AsyncBody {
    return []() -> runtime::Awaitable<json> { throw core::Error("Recording not found"); };
  });
  EXPECT_EQ(call("get_recording").error, "Recording not found");
  ostrel::register_commands(d);
  auto r = call("exit_app");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(t.shell->exit_code(), 0);
}

TEST_F(DispatchTest, RegisteringAnUnknownNameOrWrongKindIsAProgrammingError) {
  EXPECT_THROW(d.on_async("nope", nullptr), std::logic_error);
  EXPECT_THROW(d.on_async("exit_app", nullptr), std::logic_error);
  EXPECT_THROW(d.on_sync("test_command", nullptr), std::logic_error);
  // A real body, so only the kind can be the reason for the refusal: the table has `get_recording`
  // as async.
  auto sync_body = [](const dispatch::Args&) -> dispatch::SyncBody { return [] { return json(1); }; };
  EXPECT_THROW(d.install({dispatch::Command::sync("get_recording", sync_body)}), std::logic_error);
}

// A dispatcher given no list takes exactly the commands of the tables installed into it, each with
// the kind its row gives.
TEST(Dispatcher, TakesTheCommandsOfItsInstalledTables) {
  testsupport::TestApp t;
  dispatch::Dispatcher d{t.app};
  auto call = [&](const std::string& name) {
    std::promise<Reply> p;
    auto f = p.get_future();
    // The callback refers to the local `p`; `f.get()` blocks until the reply is set, so `p` is
    // still there when it runs.
    d.dispatch_or_reject({name, json::object(), "main", [&p](Reply r) { p.set_value(std::move(r)); }});
    return f.get();
  };
  EXPECT_EQ(call("test_command").error, "Command test_command not found");
  d.install({dispatch::Command::sync("ping", [](const dispatch::Args&) -> dispatch::SyncBody { return [] { return json("pong"); }; }),
             dispatch::Command::async("echo", [](const dispatch::Args& a) -> dispatch::AsyncBody {
               auto v = a.get<std::string>("v");
               return [v]() -> runtime::Awaitable<json> { co_return v; };
             })});
  EXPECT_EQ(call("ping").value, "pong");
  EXPECT_EQ(call("echo").error, "invalid args `v` for command `echo`: command echo missing required key v");
  // `echo` became known as async through `install`, and registering is held to that kind just as
  // with the full table.
  EXPECT_THROW(d.on_sync("echo", nullptr), std::logic_error);
  EXPECT_EQ(call("test_command").error, "Command test_command not found");
}

}  // namespace

namespace {

// Arguments nested `levels` deep: [[[...]]] under the key "a".
json nested(int levels) {
  // The innermost array is level one, so the loop adds `levels - 1` more: `nested(3)` gives {"a":
  // [[[]]]}. Moving `v` avoids copying the whole tree on each round.
  json v = json::array();
  for (int i = 1; i < levels; ++i) v = json::array({std::move(v)});
  return json{{"a", std::move(v)}};
}

// A failure text carrying a NUL reaches the page whole, from either kind of command.
TEST_F(DispatchTest, FailureTextsKeepEverythingAfterANul) {
  // The length is given because a plain literal would end at the NUL, leaving only the 7
  // characters "Model x" of 19.
  const std::string text("Model x\0y not found", 19);
  d.on_async("get_recording", [text](const dispatch::Args&) -> dispatch::AsyncBody {
    return [text]() -> runtime::Awaitable<json> { throw core::Error(text); };
  });
  d.on_sync("has_notch", [text](const dispatch::Args&) -> dispatch::SyncBody {
    return [text]() -> json { throw core::Error(text); };
  });
  for (const char* name : {"get_recording", "has_notch"}) {
    auto r = call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, text) << name;
  }
}

// Arguments nested far beyond any real call are refused before a body sees them; the process
// lives on and answers the next call.
TEST_F(DispatchTest, DeeplyNestedArgumentsAreRefused) {
  ostrel::register_commands(d);
  bool ran = false;
  d.on_async("get_recording", [&ran](const dispatch::Args& a) -> dispatch::AsyncBody {
    auto copy = a.raw();
    return [&ran]() -> runtime::Awaitable<json> {
      ran = true;
      co_return nullptr;
    };
  });
  auto r = call("get_recording", nested(50000));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid args for command `get_recording`: nested deeper than 256 levels");
  EXPECT_FALSE(ran);
  // 257 arrays and the object make 258 levels, over the limit; 255 and the object make 256, the
  // deepest still accepted.
  EXPECT_FALSE(call("has_notch", nested(257)).ok);
  EXPECT_TRUE(call("get_recording", nested(255)).ok);  // the key's object is one more level
  EXPECT_EQ(call("test_command").value, "Test successful!");
}

TEST(JsonLimits, ParseRefusesDeepNestingWhileReading) {
  // Brackets are balanced, so depth is the only thing wrong with this text; the truncated one
  // below is shallow and fails on its syntax.
  std::string deep(50000, '[');
  deep += std::string(50000, ']');
  EXPECT_THROW(core::parse_limited(deep, 256), core::TooDeep);
  EXPECT_THROW(core::parse_limited("{\"a\":[1,", 256), core::Error);
  // Three levels pass a limit of 3, and one more pair of brackets makes four and fails.
  std::string ok = std::string(3, '[') + std::string(3, ']');
  EXPECT_EQ(core::parse_limited(ok, 3).dump(), "[[[]]]");
  EXPECT_THROW(core::parse_limited("[" + ok + "]", 3), core::TooDeep);
  // A scalar counts as no level and an empty object as one, so a limit of 0 admits scalars only.
  EXPECT_FALSE(core::depth_exceeds(json(1), 0));
  EXPECT_TRUE(core::depth_exceeds(json::object(), 0));
}

}  // namespace
