/*
 * Checks the stored channel's manifest for an update, downloads and installs it, and looks up
 * release notes. The page's commands are self-contained: an install runs its own check first. The
 * plug-in operations are split instead, so a check files its update under a numeric id and later
 * steps name that id. Network and install work runs on blocking tasks, while the coroutines only
 * await the results. Settings are read afresh on each call, and the pending updates are the one
 * piece of state shared between calls.
 */
#include "commands/updater/updater_commands.h"

#include "core/log.h"
#include "net/http.h"
#include "updater/updater.h"

#include <atomic>
#include <map>
#include <mutex>

namespace commands::updater {

namespace up = ::updater;
using core::json;
using dispatch::Args;
using dispatch::Command;

namespace {

const auto& log() { return core::module_logger<"commands::updater">(); }

// A missing or non-string value counts as "stable"; a stored string is returned as it stands,
// without a check against the known channel names.
std::string read_channel(const core::AppHandle& app) {
  auto v = app->stores().open()->get("update_channel");
  return v && v->is_string() ? v->get<std::string>() : "stable";
}

// Runs `f` on a blocking task and hands back its result, which may be void. `app` is only a
// reference, so the caller must await this while its own handle is alive; the callers here await
// it in the same expression.
template <class F>
auto blocking(const core::AppHandle& app, F f) -> runtime::Awaitable<std::invoke_result_t<F>> {
  auto op = app->runtime().spawn_blocking(runtime::BlockingKind::Network, std::move(f));
  co_return co_await std::move(op);
}

// The channel's manifest and its update, if any.
struct Checked {
  up::Config config;
  std::optional<up::Update> update;
};

// Takes the handle by value because the coroutine suspends and must keep it alive itself. `what`
// is only the start of the log line.
runtime::Awaitable<Checked> check_channel(core::AppHandle app, const char* what) {
  const auto channel = read_channel(app);
  Checked c{up::config_of(app), std::nullopt};
  const auto url = up::manifest_url(c.config, channel);
  log()->info("{} {} channel: {}", what, channel, net::redact_url(url));
  // Captures copies, so the blocking task does not reach into this coroutine's frame.
  auto run = [cfg = c.config, url] { return up::check(cfg, url); };
  c.update = co_await blocking(app, run);
  co_return c;
}

// Strips every leading "v", not just one: "v1.2.0" and "vv1.2.0" both become "1.2.0". For an empty
// string or one made only of "v" the search finds nothing, and the min turns that into the full
// length, giving an empty result.
std::string without_leading_v(std::string v) {
  v.erase(0, std::min(v.find_first_not_of('v'), v.size()));
  return v;
}

std::string total_text(std::optional<std::uint64_t> total) { return total ? std::to_string(*total) : "unknown"; }

dispatch::AsyncBody get_channel(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> { co_return read_channel(app); };
}

dispatch::AsyncBody set_channel(const Args& a) {
  auto channel = a.get<std::string>("channel");
  return [app = a.app(), channel]() -> runtime::Awaitable<json> {
    // Checked before the store is opened, so a rejected name leaves the stored channel unchanged.
    if (channel != "stable" && channel != "beta") throw core::Error("Invalid channel. Must be 'stable' or 'beta'");
    auto store = app->stores().open();
    store->set("update_channel", channel);
    store->save();
    log()->info("Update channel set to: {}", channel);
    co_return nullptr;
  };
}

dispatch::AsyncBody check_for_update(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    auto c = co_await check_channel(app, "Checking for updates on");
    if (!c.update) {
      log()->info("No update available");
      // Carries the same four keys as the positive answer, so the page can read them without
      // testing for their presence.
      co_return json{{"available", false}, {"version", nullptr}, {"notes", nullptr}, {"date", nullptr}};
    }
    const auto& u = *c.update;
    log()->info("Update available: {}", u.version);
    // The date is null both when the manifest gave none and when render_date returns nothing.
    std::optional<std::string> date = u.pub_date ? up::render_date(*u.pub_date) : std::nullopt;
    co_return json{{"available", true},
                   {"version", u.version},
                   {"notes", u.notes ? json(*u.notes) : json(nullptr)},
                   {"date", date ? json(*date) : json(nullptr)}};
  };
}

up::Progress logged_progress() {
  up::Progress p;
  p.chunk = [](std::uint64_t n, std::optional<std::uint64_t> total) {
    log()->debug("Download progress: chunk={}, total={}", n, total_text(total));
  };
  p.finished = [] { log()->info("Download finished, starting installation..."); };
  return p;
}

dispatch::AsyncBody download_and_install(const Args& a) {
  return [app = a.app()]() -> runtime::Awaitable<json> {
    auto c = co_await check_channel(app, "Downloading update from");
    if (!c.update) throw core::Error("No update available");
    log()->info("Downloading and installing update: {}", c.update->version);
    // Download and install share one blocking task, and the downloaded package goes straight from
    // one to the other. If the download throws, the install is not started.
    auto run = [cfg = c.config, u = *c.update] { up::install(cfg, up::download(cfg, u, logged_progress())); };
    co_await blocking(app, run);
    log()->info("Update installed successfully");
    co_return nullptr;
  };
}

// Runs on a blocking task. A network error, an unparsable body, a missing field and a different
// version all end in nullopt, which lets the caller go on to the next channel.
std::optional<std::string> read_notes(const up::Config& cfg, const std::string& url, const std::string& wanted) {
  net::Response res;
  try {
    res = net::perform(up::manifest_request(cfg, url));
  } catch (const net::Error& e) {
    log()->warn("Failed to fetch from {}: {}", net::redact_url(url), e.text());
    return std::nullopt;
  }
  json m;
  try {
    m = core::parse_limited(res.body, 64);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  // The tests run in this order because the non-const operator[] throws on a value such as a
  // string or an array, and adds a null entry when an object lacks the key.
  if (!m.is_object() || !m.contains("notes") || !m["notes"].is_string()) return std::nullopt;
  // Only the notes of the version asked: another version's notes would be shown as its own.
  if (!m.contains("version") || !m["version"].is_string() || without_leading_v(m["version"].get<std::string>()) != wanted)
    return std::nullopt;
  log()->info("Found release notes for {}", wanted);
  return m["notes"].get<std::string>();
}

dispatch::AsyncBody release_notes(const Args& a) {
  auto version = a.get<std::string>("version");
  return [app = a.app(), version]() -> runtime::Awaitable<json> {
    log()->info("Fetching release notes for version: {}", version);
    const std::string wanted = without_leading_v(version);
    const auto cfg = up::config_of(app);
    // With either setting empty no request is made, and the command answers null as it does when
    // no channel has matching notes.
    if (!cfg.base_url.empty() && !cfg.pubkey.empty()) {
      // Stable is asked first and the first match wins. For "v1.2.0", beta is asked only if the
      // stable manifest does not yield notes for "1.2.0".
      for (const char* channel : {"stable", "beta"}) {
        const auto url = up::manifest_url(cfg, channel);
        auto run = [cfg, url, wanted] { return read_notes(cfg, url, wanted); };
        auto notes = co_await blocking(app, run);
        if (notes) co_return *notes;
      }
    }
    log()->warn("No release notes found for version {}", version);
    co_return nullptr;
  };
}

// Updates found by the plug-in's check, by resource id, until installed or pushed out.
class Pending {
 public:
  // Held by shared pointer, so a step that is still running keeps its entry alive even if the map
  // drops it meanwhile.
  struct Entry {
    up::Config config;
    up::Update update;
    std::mutex m;  // one download or install of an entry at a time
    // Filled by a download step and required by an install step.
    std::optional<up::VerifiedPackage> package;
  };
  static std::shared_ptr<Pending> of(const core::AppHandle& app) {
    if (auto p = app->try_state<Pending>()) return p;
    app->manage(std::make_shared<Pending>());
    // Asks the application state again, so the caller gets the instance registered there and not a
    // private one.
    return app->try_state<Pending>();
  }
  int add(up::Config c, up::Update u) {
    auto e = std::make_shared<Entry>();
    e->config = std::move(c);
    e->update = std::move(u);
    std::lock_guard l(m_);
    // Ids start at 1 and only grow, so the map's first entry is also its oldest. Adding id 9 while
    // 1 to 8 are all still present drops id 1.
    const int rid = ++next_;
    entries_[rid] = std::move(e);
    while (entries_.size() > kKeep) entries_.erase(entries_.begin());
    return rid;
  }
  std::shared_ptr<Entry> find(const json& args) {
    auto it = args.is_object() ? args.find("rid") : args.end();
    if (it == args.end() || !it->is_number_integer()) throw core::Error("missing required key rid");
    std::lock_guard l(m_);
    auto e = entries_.find(it->get<int>());
    // Covers ids that were never given out as well as those already installed or pushed out by
    // newer checks.
    if (e == entries_.end()) throw core::Error("No update with this id: check for updates again");
    return e->second;
  }
  void remove(const std::shared_ptr<Entry>& e) {
    std::lock_guard l(m_);
    // Matches the entry itself, not its id, and does nothing if a newer check has already pushed
    // it out.
    std::erase_if(entries_, [&](const auto& kv) { return kv.second == e; });
  }

 private:
  static constexpr std::size_t kKeep = 8;
  std::mutex m_;
  // The last id handed out; `m_` guards it together with the map.
  int next_ = 0;
  std::map<int, std::shared_ptr<Entry>> entries_;
};

up::Progress event_progress(const core::AppHandle& app, int rid) {
  // Each callback holds its own copy of this lambda, and with it a handle to the application, so
  // the callbacks stay usable on the blocking task.
  auto send = [app, rid](const char* event, json data) {
    json payload{{"rid", rid}, {"event", event}};
    // "Finished" passes null and is sent without "data". An unknown size still sends "data", as
    // {"contentLength": null}, because the object around the null is not null itself.
    if (!data.is_null()) payload["data"] = std::move(data);
    app->emit("updater-download", payload);
  };
  up::Progress p;
  p.started = [send](std::optional<std::uint64_t> total) {
    send("Started", {{"contentLength", total ? json(*total) : json(nullptr)}});
  };
  p.chunk = [send](std::uint64_t n, std::optional<std::uint64_t>) { send("Progress", {{"chunkLength", n}}); };
  p.finished = [send] { send("Finished", nullptr); };
  return p;
}

runtime::Awaitable<json> plugin_check(core::AppHandle app, json) {
  // The stored channel decides, as for `check_for_update`, so what the page installs next is
  // the package of the manifest it was told about.
  auto c = co_await check_channel(app, "Checking for updates on");
  if (!c.update) co_return nullptr;
  const auto& u = *c.update;
  // The configuration is stored with the update, so later steps use the pair from this check even
  // if the channel setting changes in between.
  const int rid = Pending::of(app)->add(c.config, u);
  co_return json{{"rid", rid},
                 {"currentVersion", c.config.current_version},
                 {"version", u.version},
                 {"date", u.pub_date ? json(*u.pub_date) : json(nullptr)},
                 {"body", u.notes ? json(*u.notes) : json(nullptr)},
                 {"rawJson", u.raw}};
}

// One routine for three operations: `fetch` downloads, `put` installs, and with both set the two
// run in that order under a single hold of the entry's lock.
runtime::Awaitable<json> plugin_step(core::AppHandle app, json args, bool fetch, bool put) {
  auto pending = Pending::of(app);
  auto e = pending->find(args);
  // Must follow the find above, which has already made sure that "rid" exists and is an integer.
  const int rid = args["rid"].get<int>();
  auto run = [app, e, rid, fetch, put] {
    // Locked inside the blocking task because a std::mutex must be released by the thread that
    // took it, which a coroutine resuming elsewhere could not promise. Trying instead of waiting
    // makes a second request fail at once and not tie up a blocking task for a whole download.
    std::unique_lock l(e->m, std::try_to_lock);
    if (!l.owns_lock()) throw core::Error("This update is already being downloaded or installed");
    // A repeated download replaces the earlier package; if it throws, the assignment does not
    // happen and the earlier package stays.
    if (fetch) e->package = up::download(e->config, e->update, event_progress(app, rid));
    // False keeps the entry in the pending list, so a separate install can find the package under
    // the same id.
    if (!put) return false;
    if (!e->package) throw core::Error("The update has not been downloaded");
    up::install(e->config, std::move(*e->package));
    e->package.reset();
    return true;
  };
  if (co_await blocking(app, run)) pending->remove(e);
  co_return nullptr;
}

}  // namespace

dispatch::CommandTable updater_commands() {
  return {
      Command::async("get_update_channel", get_channel),
      Command::async("set_update_channel", set_channel),
      Command::async("check_for_update", check_for_update),
      Command::async("download_and_install_update", download_and_install),
      Command::async("fetch_release_notes", release_notes),
  };
}

// The steps are joined by the id: if "check" returns rid 3, "download" and then "install" are each
// called with {"rid": 3}, or "download_and_install" once.
std::vector<PluginOperation> plugin_operations() {
  return {
      {"check", plugin_check},
      {"download", [](core::AppHandle app, json args) { return plugin_step(std::move(app), std::move(args), true, false); }},
      {"install", [](core::AppHandle app, json args) { return plugin_step(std::move(app), std::move(args), false, true); }},
      {"download_and_install",
       [](core::AppHandle app, json args) { return plugin_step(std::move(app), std::move(args), true, true); }},
  };
}

}  // namespace commands::updater
