#include "core/app.h"

#include "core/paths.h"

#include <thread>

namespace core {

App::App(Options opts)
    : runtime_(std::move(opts.runtime)),
      shell_(std::move(opts.shell)),
      app_data_(opts.app_data_dir ? std::move(opts.app_data_dir) : std::function<std::filesystem::path()>(paths::app_data_dir)),
      stores_([this] { return app_data_(); }) {}

// A task may hold the last handle; a worker cannot join itself, so the runtime is then released
// from a thread of its own.
App::~App() {
  if (runtime_ && runtime_->on_worker_thread())
    std::thread([rt = std::move(runtime_)]() mutable { rt.reset(); }).detach();
}

AppHandle App::create(Options opts) { return AppHandle(new App(std::move(opts))); }

}  // namespace core
