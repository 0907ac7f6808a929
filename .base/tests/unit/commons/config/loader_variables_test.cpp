// Override variables, defaults, required fields and the walk through nested records.

#include <gtest/gtest.h>

#include "commons/config/config.h"
#include "unit/commons/config/records.h"
#include "unit/commons/config/testenv.h"

namespace tavrin::commons::config {
namespace {

using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

// Drives the configuration loader through environment variables and checks which value ends up in
// the record. Tests go through `load`, or call the loader directly, then compare an optional
// error, where nullopt means success, and the fields. Expected precedence runs from file to
// section variable to field variable, and a default fills what is still zero or empty. Variables
// set through `env_` last for the whole test, while a local ScopedEnv inside a loop or block
// undoes its own changes when it ends, so table rows cannot affect one another.
class LoaderVariables : public ::testing::Test {
 protected:
  // Loads an App from `json` (when given) with the loader's default settings.
  Err load(cfgtest::App& app, const std::string& json = "") {
    if (json.empty()) return Load(app);
    return Load(app, {dir_.Write("app.json", json)});
  }

  ScopedEnv env_;
  TempDir dir_;
};

// The settings' prefix beats CONFIGOR_ENV_PREFIX, which beats the built-in "Configurator", and "-"
// from either source means no prefix at all. Two spellings count, the declared one and the whole
// name in capitals. With "Gw" in the variable and "App" in the settings, App_Server_Ip is read and
// Gw_Server_Ip is ignored.
TEST_F(LoaderVariables, NamesFollowThePrefixRules) {
  struct Case {
    std::string prefixVariable;  // CONFIGOR_ENV_PREFIX; empty: unset
    std::string prefixSetting;   // the settings' ENVPrefix
    std::string variable;        // set to "10.0.0.1"
    bool used;                   // whether it reaches Server.Ip
  };
  const Case cases[] = {
      {"", "", "Configurator_Server_Ip", true},
      {"", "", "CONFIGURATOR_SERVER_IP", true},
      {"", "", "configurator_server_ip", false},
      {"", "", "Server_Ip", false},
      {"-", "", "Server_Ip", true},
      {"-", "", "SERVER_IP", true},
      {"-", "", "Configurator_Server_Ip", false},
      {"Gw", "", "Gw_Server_Ip", true},
      {"Gw", "", "GW_SERVER_IP", true},
      {"Gw", "", "Configurator_Server_Ip", false},
      {"Gw", "App", "App_Server_Ip", true},
      {"Gw", "App", "Gw_Server_Ip", false},
      {"", "-", "SERVER_IP", true},
  };
  for (const Case& c : cases) {
    // Constructed inside the loop because its constructor clears CONFIGOR_ENV_PREFIX and its
    // destructor removes this row's variable. Otherwise a name set by one row would still be found
    // by a later row that expects it to be unused.
    ScopedEnv env;
    if (!c.prefixVariable.empty()) env.Set("CONFIGOR_ENV_PREFIX", c.prefixVariable);
    env.Set(c.variable, "10.0.0.1");
    auto settings = std::make_shared<Config>();
    settings->ENVPrefix = c.prefixSetting;
    cfgtest::App app;
    ASSERT_EQ(Configurator(settings).Load(app), std::nullopt) << c.variable;
    // No file is loaded and Ip has no default, so an ignored variable leaves the string empty.
    EXPECT_EQ(app.Server.Ip, c.used ? "10.0.0.1" : "") << c.variable;
  }
}

TEST_F(LoaderVariables, DeclaredCaseIsTriedBeforeCapitalsAndEmptyValuesAreSkipped) {
  struct Case {
    std::string declared;  // Configurator_Server_Port; "(unset)" leaves it unset
    std::string capitals;  // CONFIGURATOR_SERVER_PORT; likewise
    // 0 means neither variable supplies a value, so the file's 8080 must remain.
    uint16_t want;
  };
  const Case cases[] = {
      {"9000", "9100", 9000},    {"(unset)", "9100", 9100}, {"", "9100", 9100}, {"", "", 0},
      {"9000", "(unset)", 9000},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // A variable set to "" differs from one that is not set, and both must fall through to the
    // next source. With "" and "9100" the capitals win, and with "" twice the file's port stays.
    if (c.declared != "(unset)") env.Set("Configurator_Server_Port", c.declared);
    if (c.capitals != "(unset)") env.Set("CONFIGURATOR_SERVER_PORT", c.capitals);
    cfgtest::App app;
    ASSERT_EQ(load(app, R"({"server":{"Port":8080}})"), std::nullopt);
    EXPECT_EQ(app.Server.Port, c.want ? c.want : 8080) << c.declared << " " << c.capitals;
  }
}

// App declares Port with the env setting LISTEN_PORT. That name is matched exactly as written, so
// neither a prefixed name nor the lower-case spelling reaches the field.
TEST_F(LoaderVariables, EnvSettingNamesTheOnlyVariable) {
  struct Case {
    std::string variable;
    bool used;
  };
  const Case cases[] = {
      {"LISTEN_PORT", true},
      {"Configurator_Port", false},
      {"CONFIGURATOR_PORT", false},
      {"listen_port", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set("CONFIGOR_ENV_PREFIX", "Other");  // the prefix never applies to an env setting
    env.Set(c.variable, "7000");
    cfgtest::App app;
    ASSERT_EQ(load(app), std::nullopt);
    EXPECT_EQ(app.Port, c.used ? 7000 : 0) << c.variable;
  }
}

// Values are parsed as YAML before they are stored: `yes` becomes true, 0x10 becomes 16, and a
// flow list replaces the file's ["x"] instead of extending it.
TEST_F(LoaderVariables, VariablesWinOverFilesAndAreReadAsYAML) {
  env_.Set("Configurator_Debug", "yes");
  env_.Set("Configurator_Server_Tls", "true");
  env_.Set("Configurator_Tags", "[a, 'b c']");
  env_.Set("Configurator_Limit", "0x10");
  // The inner quotes are needed, since plain `quoted: name` would be a YAML mapping, which cannot
  // be decoded into a string.
  env_.Set("CONFIGURATOR_NAME", "'quoted: name'");
  cfgtest::App app;
  ASSERT_EQ(load(app, R"({"name":"file","Debug":false,"Tags":["x"]})"), std::nullopt);
  EXPECT_EQ(app.Name, "quoted: name");
  EXPECT_TRUE(app.Debug);
  EXPECT_TRUE(app.Server.Tls);
  EXPECT_EQ(app.Tags, (std::vector<std::string>{"a", "b c"}));
  ASSERT_TRUE(app.Limit);
  EXPECT_EQ(*app.Limit, 16u);
}

// Port goes from 80 in the file to 81 from the section's mapping and then to 82 from its own
// variable. Reading them in the opposite order would end at 81.
TEST_F(LoaderVariables, SectionVariableComesBeforeTheVariablesOfItsFields) {
  env_.Set("Configurator_Server", "{ip: 10.1.1.1, port: 81, tls: true}");
  env_.Set("Configurator_Server_Port", "82");
  cfgtest::App app;
  ASSERT_EQ(load(app, R"({"server":{"Ip":"file","Port":80}})"), std::nullopt);
  EXPECT_EQ(app.Server.Ip, "10.1.1.1");
  EXPECT_EQ(app.Server.Port, 82);
  EXPECT_TRUE(app.Server.Tls);
}

// Named embeds Endpoint under its own name, so that name is part of the variable's path. Merged
// marks the embedding anonymous, which drops the step: Cache_Ip instead of Cache_Endpoint_Ip. The
// values "wrong" sit under the names that must not be read.
TEST_F(LoaderVariables, EmbeddedRecordNamesWithAndWithoutAnonymous) {
  env_.Set("Configurator_GRpc_Endpoint_Ip", "named");
  env_.Set("Configurator_GRpc_Ip", "wrong");
  env_.Set("Configurator_Cache_Ip", "merged");
  env_.Set("Configurator_Cache_Endpoint_Ip", "wrong");
  env_.Set("CONFIGURATOR_GRPC_ENDPOINT_PORT", "5");
  env_.Set("CONFIGURATOR_CACHE_PORT", "6");
  // The embedded field's own variable keeps its name even when anonymous.
  env_.Set("Configurator_Cache_Endpoint", "{tls: true}");
  cfgtest::App app;
  ASSERT_EQ(load(app), std::nullopt);
  EXPECT_EQ(app.GRpc.Ip, "named");
  EXPECT_EQ(app.GRpc.Port, 5);
  EXPECT_EQ(app.Cache.Ip, "merged");
  EXPECT_EQ(app.Cache.Port, 6);
  EXPECT_TRUE(app.Cache.Tls);
}

TEST_F(LoaderVariables, ListElementsAreWalkedWithTheirIndex) {
  env_.Set("Configurator_Backends_1_Ip", "10.0.0.2");
  env_.Set("CONFIGURATOR_BACKENDS_0_PORT", "8000");
  // The index is past the two elements from the file, and a variable for an element's field must
  // not lengthen the list.
  env_.Set("Configurator_Backends_2_Ip", "beyond the list");
  cfgtest::App app;
  ASSERT_EQ(load(app, R"({"Backends":[{"ip":"a"},{"ip":"b","Port":1}]})"), std::nullopt);
  ASSERT_EQ(app.Backends.size(), 2u);
  EXPECT_EQ(app.Backends[0].Ip, "a");
  EXPECT_EQ(app.Backends[0].Port, 8000);
  EXPECT_EQ(app.Backends[1].Ip, "10.0.0.2");
  EXPECT_EQ(app.Backends[1].Port, 1);

  // A list given by a variable is walked too: its elements get defaults.
  ScopedEnv env;
  // The fixture's 8000 would otherwise hide the default of 80 expected for the first element.
  env.Unset("CONFIGURATOR_BACKENDS_0_PORT");
  env.Set("Configurator_Backends", "[{ip: x}, {ip: y, port: 2}]");
  cfgtest::App fromVariable;
  ASSERT_EQ(load(fromVariable), std::nullopt);
  ASSERT_EQ(fromVariable.Backends.size(), 2u);
  EXPECT_EQ(fromVariable.Backends[0].Port, 80);
  // The fixture's Configurator_Backends_1_Ip is still set, so it replaces the `y` that the list
  // variable has just supplied.
  EXPECT_EQ(fromVariable.Backends[1].Ip, "10.0.0.2");
  EXPECT_EQ(fromVariable.Backends[1].Port, 2);
}

// A variable for a field inside Fallback does not create the object. It must come from the file or
// from Fallback's own variable, and then its fields are walked for variables and defaults.
TEST_F(LoaderVariables, ReferencesAreWalkedOnlyWhenPresent) {
  env_.Set("Configurator_Fallback_Ip", "10.9.9.9");
  cfgtest::App absent;
  ASSERT_EQ(load(absent), std::nullopt);
  EXPECT_EQ(absent.Fallback, nullptr);

  cfgtest::App fromFile;
  ASSERT_EQ(load(fromFile, R"({"Fallback":{"ip":"file"}})"), std::nullopt);
  ASSERT_NE(fromFile.Fallback, nullptr);
  EXPECT_EQ(fromFile.Fallback->Ip, "10.9.9.9");
  EXPECT_EQ(fromFile.Fallback->Port, 80);

  ScopedEnv env;
  env.Set("Configurator_Fallback", "{port: 3}");
  cfgtest::App fromVariable;
  ASSERT_EQ(load(fromVariable), std::nullopt);
  ASSERT_NE(fromVariable.Fallback, nullptr);
  EXPECT_EQ(fromVariable.Fallback->Ip, "10.9.9.9");
  EXPECT_EQ(fromVariable.Fallback->Port, 3);
}

// A zero written out counts the same as a missing value. In the third row the file gives 5, the
// variable turns it into 0, and the default then makes it 80, so defaults have to be applied after
// variables.
TEST_F(LoaderVariables, DefaultsReplaceZeroWhereverItCameFrom) {
  struct Case {
    std::string json;
    std::string variable;  // Configurator_Backends_0_Port, when not empty
    uint16_t want;
  };
  const Case cases[] = {
      {R"({"Backends":[{}]})", "", 80},          {R"({"Backends":[{"Port":0}]})", "", 80},
      {R"({"Backends":[{"Port":5}]})", "0", 80}, {R"({"Backends":[{"Port":5}]})", "", 5},
      {R"({"Backends":[{}]})", "6", 6},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (!c.variable.empty()) env.Set("Configurator_Backends_0_Port", c.variable);
    cfgtest::App app;
    ASSERT_EQ(load(app, c.json), std::nullopt) << c.json;
    ASSERT_EQ(app.Backends.size(), 1u);
    EXPECT_EQ(app.Backends[0].Port, c.want) << c.json << " " << c.variable;
  }
  cfgtest::App named;
  ASSERT_EQ(load(named, R"({"name":""})"), std::nullopt);
  EXPECT_EQ(named.Name, "app");
}

// The settings "True" and "yes" do not count as required, so those fields may stay empty.
// Defaulted does carry "true", but its default of 7 fills it and no error results.
TEST_F(LoaderVariables, OnlyTrueMakesAFieldRequiredAndDefaultsAreNeverRequired) {
  cfgtest::Loose loose;
  ASSERT_EQ(Load(loose), std::nullopt);
  EXPECT_EQ(loose.Capital, "");
  EXPECT_EQ(loose.Yes, "");
  EXPECT_EQ(loose.Defaulted, 7);
}

TEST_F(LoaderVariables, RequiredBlankFieldStopsTheWalk) {
  env_.Set("Configurator_Later_Ip", "never read");
  cfgtest::Walk walk;
  // The message carries the bare field name, without the path through Inner. Values filled before
  // the failure stay in the record, as the next checks show.
  EXPECT_EQ(Load(walk), "Token is required, but blank");
  EXPECT_EQ(walk.Inner.First, "first");  // before the blank field
  EXPECT_EQ(walk.Inner.After, "");       // after it, in the same record
  EXPECT_EQ(walk.Later.Ip, "");          // and in a later record
  EXPECT_EQ(walk.Later.Port, 0);

  env_.Set("Configurator_Inner_Token", "t");
  cfgtest::Walk complete;
  ASSERT_EQ(Load(complete), std::nullopt);
  EXPECT_EQ(complete.Inner.After, "after");
  EXPECT_EQ(complete.Later.Ip, "never read");
  EXPECT_EQ(complete.Later.Port, 80);
}

// A scalar is reported as "value", while an error inside a mapping names the key, here `port`.
// Quoted '80' is text and is not converted to a number, and 1e9 is refused for its form before its
// size matters.
TEST_F(LoaderVariables, UndecodableVariableOrDefaultIsTheYAMLError) {
  struct Case {
    std::string variable, value, want;
  };
  const Case cases[] = {
      {"Configurator_Server_Port", "70000",
       "yaml: cannot decode \"70000\" into value of type uint16: out of range"},
      {"Configurator_Server_Port", "-1",
       "yaml: cannot decode \"-1\" into value of type uint16: out of range"},
      {"Configurator_Server_Port", "80.5",
       "yaml: cannot decode \"80.5\" into value of type uint16: not a whole number"},
      {"Configurator_Server_Port", "'80'", "yaml: cannot decode \"80\" into value of type uint16"},
      {"Configurator_Server_Port", "eighty",
       "yaml: cannot decode \"eighty\" into value of type uint16"},
      {"Configurator_Server_Tls", "maybe", "yaml: cannot decode \"maybe\" into value of type bool"},
      {"Configurator_Server", "[1]", "yaml: cannot decode sequence into value of type Endpoint"},
      {"Configurator_Server", "{port: 1e9}",
       "yaml: cannot decode \"1e9\" into port of type uint16: not a whole number"},
      {"Configurator_Name", "{a: 1}", "yaml: cannot decode mapping into value of type string"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.Set(c.variable, c.value);
    cfgtest::App app;
    EXPECT_EQ(load(app), c.want) << c.variable << "=" << c.value;
  }
  cfgtest::BadDefault bad;
  // Defaults pass through the same decoding as variables, so 300 overflows uint8, whose largest
  // value is 255, with the same wording.
  EXPECT_EQ(Load(bad), "yaml: cannot decode \"300\" into value of type uint8: out of range");
}

TEST_F(LoaderVariables, BrokenYAMLInAVariableIsAnError) {
  env_.Set("Configurator_Server", "{ip: [unclosed");
  cfgtest::App app;
  Err err = load(app);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix, so the parser's own wording after "yaml: " may
  // change freely.
  EXPECT_EQ(err->rfind("yaml: ", 0), 0u) << *err;
}

}  // namespace
}  // namespace tavrin::commons::config
