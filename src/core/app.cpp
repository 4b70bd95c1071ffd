#include "core/app.h"

#include "core/paths.h"

namespace core {

App::App(Options opts)
    : runtime_(std::move(opts.runtime)),
      shell_(std::move(opts.shell)),
      app_data_(opts.app_data_dir ? std::move(opts.app_data_dir) : std::function<std::filesystem::path()>(paths::app_data_dir)),
      stores_([this] { return app_data_(); }) {}

AppHandle App::create(Options opts) { return AppHandle(new App(std::move(opts))); }

}  // namespace core
