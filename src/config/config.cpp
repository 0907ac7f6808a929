#include "config/config.h"

#include <memory>

#include "commons/config/config.h"
#include "config/describe.h"

namespace tavrin::config {
namespace {

// The process-wide instance: absent until the first InitConfig.
std::unique_ptr<Config> _config;

}  // namespace

tavrin::Err InitConfig(const std::string& path) {
  if (_config) return std::nullopt;
  _config = std::make_unique<Config>();
  return commons::config::Load(*_config, {path});
}

const Config* GetConfig() {
  return _config.get();
}

}  // namespace tavrin::config
