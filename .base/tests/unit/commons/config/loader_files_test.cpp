// Which files the loader finds, in which order it decodes them, and how it reads them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "commons/config/config.h"
#include "unit/commons/config/records.h"
#include "unit/commons/config/testenv.h"

namespace tavrin::commons::config {
namespace {

using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

// Runs the loader on small files in a temporary directory and checks which files it picks, how
// they layer and what it prints or returns. A load goes through the paths from last to first,
// decoding each base file and then its environment variant, so later values overwrite earlier
// ones. Variables, defaults and the check for required fields follow once the files have decoded
// without error. This helper fixes the environment by settings, which keeps a test independent of
// the process's own variables.
std::shared_ptr<Config> inEnvironment(const std::string& environment) {
  auto settings = std::make_shared<Config>();
  settings->Environment = environment;
  return settings;
}

// GoogleTest builds a new fixture for each test, so variables and files are set up afresh. Tests
// that loop over cases make a further directory for each case where leftover files would change
// the result.
class LoaderFiles : public ::testing::Test {
 protected:
  ScopedEnv env_;
  TempDir dir_;
};

TEST_F(LoaderFiles, DecodesLastPathFirstAndVariantsAfterTheirBase) {
  // Each key is given by two neighbouring files (in decoding order) and shows which came later.
  dir_.Write("b.json", R"({"All":"b","BothB":"b"})");
  dir_.Write("b.development.json", R"({"All":"b.dev","BothB":"b.dev","Middle":"b.dev"})");
  dir_.Write("a.json", R"({"All":"a","Middle":"a","BothA":"a"})");
  dir_.Write("a.development.json", R"({"All":"a.dev","BothA":"a.dev"})");
  cfgtest::Layers layers;
  Configurator loader(inEnvironment("development"));
  // The decoding order is b.json, b.development.json, a.json, a.development.json. Middle is set by
  // the second and third of these, so it ends as "a".
  ASSERT_EQ(loader.Load(layers, {dir_.File("a.json"), dir_.File("b.json")}), std::nullopt);
  EXPECT_EQ(layers.All, "a.dev");
  EXPECT_EQ(layers.BothB, "b.dev");
  EXPECT_EQ(layers.Middle, "a");
  EXPECT_EQ(layers.BothA, "a.dev");
}

TEST_F(LoaderFiles, EnvironmentComesFromSettingsThenVariable) {
  dir_.Write("c.json", R"({"All":"base"})");
  dir_.Write("c.staging.json", R"({"All":"staging"})");
  dir_.Write("c.qa.json", R"({"All":"qa"})");
  // The variable stays set for the whole test, so the later "qa" results show that settings win
  // over it and not merely that it is absent.
  env_.Set("CONFIGOR_ENV", "staging");
  cfgtest::Layers fromVariable;
  ASSERT_EQ(Load(fromVariable, {dir_.File("c.json")}), std::nullopt);
  EXPECT_EQ(fromVariable.All, "staging");
  cfgtest::Layers fromSettings;
  ASSERT_EQ(Configurator(inEnvironment("qa")).Load(fromSettings, {dir_.File("c.json")}),
            std::nullopt);
  EXPECT_EQ(fromSettings.All, "qa");
  EXPECT_EQ(Configurator(inEnvironment("qa")).GetEnvironment(), "qa");
  EXPECT_EQ(Configurator().GetEnvironment(), "staging");
}

TEST_F(LoaderFiles, MissingFilesFallBackToTheExampleAndSaySo) {
  struct Case {
    std::vector<std::string> present;  // files written before the load
    std::string want;                  // the value of All afterwards
    std::string wantOutput;            // with DIR for the temporary directory
  };
  const Case cases[] = {
      {{"config.example.json"},
       "example",
       "Failed to find configuration DIR/config.json, using example file "
       "DIR/config.example.json\n"},
      {{}, "", "Failed to find configuration DIR/config.json\n"},
      {{"config.development.json"}, "development", ""},
      {{"config.development.json", "config.example.json"}, "development", ""},
      {{"config.json", "config.example.json"}, "config", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& name : c.present) {
      // Cuts out the part between "config." and ".json": "config.example.json" has 19 characters,
      // so 7 are taken from position 7, giving "example". "config.json" has no such part, and its
      // length of 11 less 12 would wrap around, so it is handled apart.
      std::string value = name == "config.json" ? "config" : name.substr(7, name.size() - 12);
      dir.Write(name, R"({"All":")" + value + R"("})");
    }
    std::string want = c.wantOutput;
    // Replaces one DIR in each pass until none is left; the first case holds two.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;)
      want.replace(at, 3, dir.path().string());
    cfgtest::Layers layers;
    ::testing::internal::CaptureStdout();
    Err err = Configurator(inEnvironment("development")).Load(layers, {dir.File("config.json")});
    std::string output = ::testing::internal::GetCapturedStdout();
    // A missing file is reported on standard output but is not an error, even when no example
    // exists and the record stays empty.
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(layers.All, c.want);
    EXPECT_EQ(output, want);
  }
}

TEST_F(LoaderFiles, OnlyRegularFilesCount) {
  // A directory with the right name counts as missing, both as the base file and as the variant.
  std::filesystem::create_directory(dir_.File("config.json"));
  std::filesystem::create_directory(dir_.File("config.development.json"));
  dir_.Write("target.json", R"({"All":"through link"})");
  std::filesystem::create_symlink(dir_.File("target.json"), dir_.File("other.json"));
  // Opening a pipe for reading waits for a writer, so the loader has to look at the file's type
  // before it opens it, or this test would hang.
  ASSERT_EQ(::mkfifo(dir_.File("pipe.json").c_str(), 0600), 0);

  cfgtest::Layers layers;
  ::testing::internal::CaptureStdout();
  Err err = Configurator(inEnvironment("development"))
                .Load(layers,
                      {dir_.File("config.json"), dir_.File("other.json"), dir_.File("pipe.json")});
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(layers.All, "through link");  // a symbolic link to a regular file is followed
  // The messages follow the decoding order, last path first. The link in the middle was found and
  // so prints nothing.
  EXPECT_EQ(output, "Failed to find configuration " + dir_.File("pipe.json") +
                        "\nFailed to find configuration " + dir_.File("config.json") + "\n");
}

TEST_F(LoaderFiles, VariantNamesTakeTheExtensionOfTheLastPathElementOnly) {
  struct Case {
    std::string path;     // given to the loader, relative to the directory
    std::string variant;  // the file that is written and must be found
    std::string content;
  };
  // The environment goes before the extension of the last path element. The dots in "app.d" and
  // "dir.v2" belong to directories, so "app.d/settings" has no extension and the name is added at
  // its end.
  const Case cases[] = {
      {"config.json", "config.development.json", R"({"All":"found"})"},
      {"settings", "settings.development", "All = \"found\""},
      {"app.d/settings", "app.d/settings.development", "All = \"found\""},
      {"config.JSON", "config.development.JSON", R"({"All":"found"})"},
      {"conf.yml", "conf.development.yml", "all: found"},
      {"conf.toml", "conf.development.toml", "All = \"found\""},
      {"dir.v2/app.yaml", "dir.v2/app.development.yaml", "all: found"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(c.variant, c.content);
    cfgtest::Layers layers;
    ::testing::internal::CaptureStdout();
    Err err = Configurator(inEnvironment("development")).Load(layers, {dir.File(c.path)});
    std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, std::nullopt) << c.path;
    EXPECT_EQ(layers.All, "found") << c.path;
    // The base file is absent in each case, yet finding the variant is enough to keep the loader
    // quiet.
    EXPECT_EQ(output, "") << c.path;
  }
}

TEST_F(LoaderFiles, ExampleOfAPathWithoutExtension) {
  // With no extension to go before, ".example" is added at the end. The text is YAML, which such a
  // name reaches after TOML and JSON have refused it.
  dir_.Write("app.d/settings.example", "all: example");
  cfgtest::Layers layers;
  ::testing::internal::CaptureStdout();
  Err err = Configurator(inEnvironment("development")).Load(layers, {dir_.File("app.d/settings")});
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(layers.All, "example");
  EXPECT_EQ(output, "Failed to find configuration " + dir_.File("app.d/settings") +
                        ", using example file " + dir_.File("app.d/settings.example") + "\n");
}

TEST_F(LoaderFiles, ReaderFollowsTheCaseSensitiveSuffix) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;     // All afterwards, when no error is wanted
    std::string wantErr;  // a prefix of the error, when one is wanted
  };
  // The suffix is compared by case, so "c.JSON" is an unknown one and is still read because JSON
  // is among the formats tried. An empty file decodes to nothing without an error.
  const Case cases[] = {
      {"a.json", R"({"All":"json"})", "json", ""},
      {"a.yaml", "all: yaml", "yaml", ""},
      {"a.yml", "all: yml", "yml", ""},
      {"a.toml", "All = 'toml'", "toml", ""},
      // A known suffix uses its reader alone.
      {"b.json", "all: yaml", "", "invalid JSON"},
      {"b.yaml", "All = 'toml'", "", "yaml:"},
      {"b.toml", R"({"All":"json"})", "", "toml:"},
      // Anything else tries TOML, JSON and YAML in turn.
      {"c.conf", "All = 'toml'", "toml", ""},
      {"c.JSON", R"({"All":"json"})", "json", ""},
      {"c.Yaml", "all: yaml", "yaml", ""},
      {"c.cfg", "", "", ""},
      {"d.conf", "just words", "", "failed to decode config"},
      {"d.conf", "[1, 2", "", "failed to decode config"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(c.name, c.content);
    cfgtest::Layers layers;
    Err err = Load(layers, {dir.File(c.name)});
    if (c.wantErr.empty()) {
      EXPECT_EQ(err, std::nullopt) << c.name << ": " << c.content;
      EXPECT_EQ(layers.All, c.want) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name << ": " << c.content;
      // Searching backwards from position 0 can match only at the start, so this tests a prefix
      // and leaves the parser's own wording open.
      EXPECT_EQ(err->rfind(c.wantErr, 0), 0u) << c.name << ": " << *err;
    }
  }
}

TEST_F(LoaderFiles, FirstFileErrorEndsTheLoadBeforeVariablesAndDefaults) {
  dir_.Write("good.json", R"({"name":"from good"})");
  dir_.Write("bad.json", R"({"Port": "eighty"})");
  // Would turn Debug on if the load went on to the variables after the failed file.
  env_.Set("Configurator_Debug", "true");
  cfgtest::App app;
  Err err = Configurator(inEnvironment("development"))
                .Load(app, {dir_.File("good.json"), dir_.File("bad.json")});
  ASSERT_TRUE(err);
  // bad.json is the last path and so is decoded first; its error is returned as it is.
  EXPECT_EQ(*err, "json: cannot decode string into Port of type uint16");
  EXPECT_EQ(app.Name, "");  // good.json comes after bad.json, and the default is not applied
  EXPECT_FALSE(app.Debug);
}

TEST_F(LoaderFiles, ReadingErrorIsReturned) {
  // /proc/self/mem is a regular file whose first page cannot be read, even by root.
  std::filesystem::create_symlink("/proc/self/mem", dir_.File("config.json"));
  cfgtest::Layers layers;
  Err err = Load(layers, {dir_.File("config.json")});
  ASSERT_TRUE(err);
  // The error names the path the loader was given, not the target of the link.
  EXPECT_EQ(*err, "read " + dir_.File("config.json") + ": Input/output error");
}

TEST_F(LoaderFiles, NoPathsStillAppliesVariablesDefaultsAndRequirements) {
  // The required field is filled by the variable before it is checked, while First and After get
  // their defaults.
  env_.Set("Configurator_Token", "secret");
  cfgtest::Strict strict;
  ASSERT_EQ(Load(strict), std::nullopt);
  EXPECT_EQ(strict.First, "first");
  EXPECT_EQ(strict.Token, "secret");
  EXPECT_EQ(strict.After, "after");

  env_.Unset("Configurator_Token");
  // A new record is needed, since Token is still set in the first one and would pass the check.
  cfgtest::Strict blank;
  EXPECT_EQ(Load(blank), "Token is required, but blank");
}

TEST_F(LoaderFiles, TargetMustBeARecord) {
  int number = 0;
  EXPECT_EQ(Load(number), "invalid config, should be struct");
  // A reference is followed to its record, but an empty one is refused like a plain number instead
  // of being filled with a new record.
  std::unique_ptr<cfgtest::Layers> absent;
  EXPECT_EQ(Load(absent), "invalid config, should be struct");
  auto present = std::make_unique<cfgtest::Layers>();
  env_.Set("Configurator_All", "through reference");
  EXPECT_EQ(Load(present), std::nullopt);
  EXPECT_EQ(present->All, "through reference");
}

}  // namespace
}  // namespace tavrin::commons::config
