// The configuration loader: which files, read in which order, variables and defaults.

#include "commons/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commons/config/readers.h"
#include "commons/text/text.h"

namespace tavrin::commons::config {
namespace {

// Configuration files are small; anything larger is refused rather than read into memory.
constexpr off_t kMaxFileSize = 16 << 20;

// An unset variable and an empty one both give "", so callers treat an empty variable as absent.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Parts {"Configurator", "Backends"} and last "Ip" give "Configurator_Backends_Ip"; without parts
// the result is just the last name.
std::string join(const std::vector<std::string>& parts, std::string_view last) {
  std::string out;
  for (const std::string& part : parts) out.append(part).append("_");
  out.append(last);
  return out;
}

// A regular file, symbolic links followed.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's name as invoked: the first word of its command line.
std::string invokedName() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string name;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Arguments in the command line are separated by NUL bytes, so the first NUL ends the name.
    // Until one turns up, whole chunks are appended.
    const char* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
    name.append(buf, end ? static_cast<size_t>(end - buf) : static_cast<size_t>(n));
    if (end) break;
  }
  ::close(fd);
  return name;
}

// Replaces content with the whole file or returns an error text naming the path. The descriptor is
// closed on each way out.
Err readFile(const std::string& path, std::string& content) {
  // Non-blocking, so a file swapped for a named pipe after the check cannot stall the load.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  struct stat st;
  // The check is made on the open descriptor, so type and size belong to the file that is read,
  // whatever the path names by now.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is kept first.
    int saved = errno;
    ::close(fd);
    return "read " + path + ": " + std::strerror(saved);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    ::close(fd);
    return "read " + path + (S_ISREG(st.st_mode) ? ": file too large" : ": not a regular file");
  }
  content.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return "read " + path + ": " + std::strerror(saved);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The limit is tested again while reading, because a file can grow after fstat or report a
    // size smaller than its content.
    if (content.size() > static_cast<size_t>(kMaxFileSize)) {
      ::close(fd);
      return "read " + path + ": file too large";
    }
  }
  ::close(fd);
  return std::nullopt;
}

// The variant of `file` for `env`: config.json gives config.<env>.json, settings gives
// settings.<env>; only the last path element's "." starts an extension.
Err getConfigurationFileWithENVPrefix(const std::string& file, const std::string& env,
                                      std::string& found) {
  size_t slash = file.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = file.rfind('.');
  std::string candidate;
  // A dot before the last slash belongs to a directory: for "conf.d/app" the dot is at 4 and base
  // is 7, so the environment is appended, giving "conf.d/app.test".
  if (dot != std::string::npos && dot >= base) {
    candidate = file.substr(0, dot) + "." + env + file.substr(dot);
  } else {
    candidate = file + "." + env;
  }
  // The error doubles as the "no such variant" answer; found stays untouched then.
  if (!isRegularFile(candidate)) return "failed to find file " + file;
  found = std::move(candidate);
  return std::nullopt;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A field reached through any number of references; a null data pointer when one is absent.
Value followReferences(Value value) {
  // Stops at the first value that is not a reference, or at an absent target, whose null pointer
  // the caller has to test.
  while (value.data && value.type->kind() == Kind::reference) {
    const auto& ref = static_cast<const ReferenceType&>(*value.type);
    value = {&ref.target(), ref.Get(value.data)};
  }
  return value;
}

// The name parts for the fields of a nested record.
std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes,
                                            const Field& field) {
  // An embedded record marked anonymous adds no part, so its fields take the same variable names
  // as those of the enclosing record.
  if (field.embedded && field.settings.anonymous == "true") return prefixes;
  std::vector<std::string> out = prefixes;
  out.emplace_back(field.name);
  return out;
}

}  // namespace

// A null settings pointer is replaced by a default Config, so the other methods can dereference
// config_ without a check.
Configurator::Configurator(std::shared_ptr<Config> settings)
    : config_(settings ? std::move(settings) : std::make_shared<Config>()) {}

// Files are decoded one after another into the same target, so a later file overwrites the keys it
// shares with an earlier one. Variables and defaults come last: variables override the files, and
// defaults fill only what is still blank. The first error ends the load, and values already stored
// stay in the target.
Err Configurator::LoadValue(Value target, std::span<const std::string> files) const {
  for (const std::string& file : getConfigurationFiles(files))
    if (Err err = processFile(target, file)) return err;
  std::string prefix = getENVPrefix();
  // A prefix of "-" stands for no prefix at all, so variable names begin with the field name.
  if (prefix == "-") return processTags(target, {});
  return processTags(target, {prefix});
}

// The explicit setting wins over the variable, and the variable over the guess from the program's
// path; "development" is the fallback.
std::string Configurator::GetEnvironment() const {
  if (!config_->Environment.empty()) return config_->Environment;
  if (std::string name = env("CONFIGOR_ENV"); !name.empty()) return name;
  if (invokedName().find("/_test/") != std::string::npos) return "test";
  return "development";
}

// Same precedence as GetEnvironment: setting, then variable, then the fixed name. The result is
// never empty, which is why LoadValue needs "-" to turn the prefix off.
std::string Configurator::getENVPrefix() const {
  if (!config_->ENVPrefix.empty()) return config_->ENVPrefix;
  if (std::string prefix = env("CONFIGOR_ENV_PREFIX"); !prefix.empty()) return prefix;
  return "Configurator";
}

// Returns files in reading order, lowest precedence first. The arguments are walked backwards so
// that the first one named is read last and wins. For a.json and b.json in environment test, with
// all variants present, the order is b.json, b.test.json, a.json, a.test.json.
std::vector<std::string> Configurator::getConfigurationFiles(
    std::span<const std::string> files) const {
  std::vector<std::string> result;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string& file = *it;
    bool found = false;
    if (isRegularFile(file)) {
      result.push_back(file);
      found = true;
    }
    std::string variant;
    // An empty Err means success, so the negated call is true when the variant exists. It is
    // pushed after the base file in order to override it.
    if (!getConfigurationFileWithENVPrefix(file, GetEnvironment(), variant)) {
      result.push_back(variant);
      found = true;
    }
    // The example file is a last resort, tried only when neither the file nor its environment
    // variant exists. A file with none of the three is reported and skipped, not treated as an
    // error.
    if (found) continue;
    std::string example;
    if (!getConfigurationFileWithENVPrefix(file, "example", example)) {
      std::printf("Failed to find configuration %s, using example file %s\n", file.c_str(),
                  example.c_str());
      result.push_back(example);
    } else {
      std::printf("Failed to find configuration %s\n", file.c_str());
    }
    std::fflush(stdout);
  }
  return result;
}

// The file's extension picks the decoder. Only a name with none of the known extensions is tried
// against several formats.
Err Configurator::processFile(Value target, const std::string& file) const {
  std::string content;
  if (Err err = readFile(file, content)) return err;
  std::vector<std::string> ignored;
  // Unmatched keys are gathered only when the caller has asked for them; with a null sink the list
  // stays empty, so ignored_ is not dereferenced below.
  std::vector<std::string>* sink = ignored_ ? &ignored : nullptr;
  Err err = std::string("failed to decode config");
  bool known = true;
  if (endsWith(file, ".yaml") || endsWith(file, ".yml")) {
    err = DecodeYAML(content, target, sink);
  } else if (endsWith(file, ".toml")) {
    err = DecodeTOML(content, target, sink);
  } else if (endsWith(file, ".json")) {
    err = DecodeJSON(content, target, sink);
  } else {
    known = false;
  }
  if (known) {
    // Runs before the error is returned, so keys gathered ahead of a decoding failure are passed
    // on as well.
    for (const std::string& key : ignored) ignored_->push_back(file + ": " + key);
    return err;
  }
  // An empty Err is success, so the chain stops at the first format that accepts the content. YAML
  // comes after JSON, whose documents it would mostly accept too.
  if (!DecodeTOML(content, target) || !DecodeJSON(content, target) || !DecodeYAML(content, target))
    return std::nullopt;
  return "failed to decode config";
}

// Applies variables, defaults and the required check to a record's fields, then calls itself for
// nested records and for records in lists. Prefixes hold the name parts gathered on the way down.
Err Configurator::processTags(Value target, const std::vector<std::string>& prefixes) const {
  if (target.type->kind() == Kind::reference) {
    const auto& ref = static_cast<const ReferenceType&>(*target.type);
    target = {&ref.target(), ref.Get(target.data)};
  }
  if (!target.data || target.type->kind() != Kind::record)
    return "invalid config, should be struct";
  const auto& record = static_cast<const RecordType&>(*target.type);
  for (const Field& field : record.fields()) {
    Value value = field.In(target.data);
    std::vector<std::string> names;
    // An explicit env setting replaces the generated names altogether and takes no prefix.
    if (!field.settings.env.empty()) {
      names.emplace_back(field.settings.env);
    } else {
      names.push_back(join(prefixes, field.name));
      // With prefix "Configurator" and field "Port", the names tried are "Configurator_Port" and
      // then "CONFIGURATOR_PORT".
      names.push_back(text::ToUpperASCII(names.back()));
    }
    for (const std::string& name : names) {
      std::string text = env(name.c_str());
      if (text.empty()) continue;
      // The variable's text is decoded as YAML, so a list field can be given as "[1, 2]". The
      // first name with a non-empty value ends the search.
      if (Err err = DecodeYAML(text, value)) return err;
      break;
    }
    // Tested after the files and the variable have had their turn. A field with a default is not
    // checked for being required.
    if (value.type->IsBlank(value.data)) {
      if (!field.settings.defaultValue.empty()) {
        if (Err err = DecodeYAML(field.settings.defaultValue, value)) return err;
      } else if (field.settings.required == "true") {
        return std::string(field.name) + " is required, but blank";
      }
    }
    // Done after decoding, because a variable or default may just have created the value a
    // reference leads to.
    value = followReferences(value);
    if (!value.data) continue;
    if (value.type->kind() == Kind::record) {
      // Nested fields are visited after their parent was set, so a variable for one nested field
      // overrides the same field in a variable for the whole record.
      if (Err err = processTags(value, getPrefixForStruct(prefixes, field))) return err;
    } else if (value.type->kind() == Kind::list) {
      const auto& list = static_cast<const ListType&>(*value.type);
      // Only elements already in the list are visited; a numbered variable cannot add one.
      for (size_t i = 0; i < list.Size(value.data); ++i) {
        Value element{&list.element(), list.At(value.data, i)};
        if (element.type->kind() == Kind::reference) {
          const auto& ref = static_cast<const ReferenceType&>(*element.type);
          element = {&ref.target(), ref.Get(element.data)};
        }
        if (!element.data || element.type->kind() != Kind::record) continue;
        std::vector<std::string> parts = getPrefixForStruct(prefixes, field);
        // The index becomes a name part: field "Ip" of the first element of "Backends" is read
        // from "Configurator_Backends_0_Ip".
        parts.push_back(std::to_string(i));
        if (Err err = processTags(element, parts)) return err;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::commons::config
