#pragma once

// The configuration loader: fills a described record (see describe.h) from configuration
// files (JSON, YAML or TOML, chosen by suffix), their environment variants or example files,
// and from environment variables, then applies defaults and checks required fields.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/describe.h"
#include "commons/err.h"

namespace tavrin::commons::config {

// The loader's own settings.
struct Config {
  std::string Environment;  // empty: worked out by GetEnvironment
  std::string ENVPrefix;    // empty: worked out; "-": variable names have no prefix
};

class Configurator {
 public:
  // Shares `settings` with the caller; without them the loader gets empty settings.
  explicit Configurator(std::shared_ptr<Config> settings = nullptr);

  // Decodes every file found for `files` into `target`, then applies variables and
  // defaults and checks required fields. The first error ends the load; what was stored
  // before it stays.
  template <typename T>
  Err Load(T& target, std::span<const std::string> files = {}) const {
    return LoadValue(ValueOf(target), files);
  }
  template <typename T>
  Err Load(T& target, std::initializer_list<std::string> files) const {
    return LoadValue(ValueOf(target), std::span<const std::string>(files.begin(), files.size()));
  }
  Err LoadValue(Value target, std::span<const std::string> files) const;

  // From now on, every key of a file that matches no field is appended to `sink` as
  // "<file>: <path>" (for files whose format the suffix names).
  void ReportIgnoredKeys(std::vector<std::string>* sink) { ignored_ = sink; }

  // The environment name: the settings', else CONFIGOR_ENV, else "test" when the program
  // was invoked through a path holding "/_test/", else "development".
  std::string GetEnvironment() const;

 private:
  std::string getENVPrefix() const;
  std::vector<std::string> getConfigurationFiles(std::span<const std::string> files) const;
  Err processFile(Value target, const std::string& file) const;
  Err processTags(Value target, const std::vector<std::string>& prefixes) const;

  std::shared_ptr<Config> config_;
  std::vector<std::string>* ignored_ = nullptr;
};

// The value in JSON as the loader would read it back: records as objects under their JSON
// keys (embedded records merged), lists as arrays, absent references as null; indented.
std::string EncodeJSON(Value value);
template <typename T>
std::string EncodeJSON(const T& value) {
  return EncodeJSON(ValueOf(const_cast<T&>(value)));
}

// Loads with a Configurator of default settings.
template <typename T>
Err Load(T& target, std::span<const std::string> files = {}) {
  return Configurator().Load(target, files);
}
template <typename T>
Err Load(T& target, std::initializer_list<std::string> files) {
  return Configurator().Load(target, files);
}

}  // namespace tavrin::commons::config
