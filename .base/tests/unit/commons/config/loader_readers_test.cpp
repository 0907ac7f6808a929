// The JSON, YAML and TOML readers: keys, widths, kinds, and hostile input.

#include <gtest/gtest.h>

#include "commons/config/config.h"
#include "unit/commons/config/records.h"
#include "unit/commons/config/testenv.h"

namespace tavrin::commons::config {
namespace {

using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

// Feeds literal text to the JSON, YAML and TOML readers through complete loads and checks the
// stored fields or the exact error. The first tests fix the ordinary rules: number widths, key
// matching, embedded records, and how a second file or a null changes what the first one set. The
// later ones give input meant to exhaust the stack, memory or time, which must end in an error or
// a bounded read. The suffix of the file name chooses the reader, so each case carries its name
// along with its content.
class LoaderReaders : public ::testing::Test {
 protected:
  // Writes the content under the given name and loads that file alone. It is a full load, so
  // defaults are applied after a successful decode, and a second call with the same name works on
  // the same path.
  template <typename T>
  Err decode(T& target, const std::string& name, const std::string& content) {
    return Load(target, {dir_.Write(name, content)});
  }

  ScopedEnv env_;
  TempDir dir_;
};

struct WidthCase {
  std::string file;     // name, which picks the reader
  std::string content;  // sets one field of Numbers
  std::string wantErr;  // empty: the load succeeds
};

TEST_F(LoaderReaders, NumbersMustBeWholeAndFitTheirWidth) {
  // A number written with a fraction or an exponent is refused even when its value is whole, as
  // 80.0 and 1e2 are. 2^63 still fits an unsigned 64-bit number, so JSON calls it out of range for
  // I64, but 2^64 is held as a floating-point number there and is called not whole. YAML judges
  // the text itself and calls 2^64 out of range. TOML integers are signed 64-bit, so its largest
  // U64 case is 2^63 - 1.
  const WidthCase cases[] = {
      {"n.json", R"({"U8":255,"I8":-128,"U16":65535,"I16":-32768})", ""},
      {"n.json", R"({"U32":4294967295,"I32":-2147483648})", ""},
      {"n.json", R"({"U64":18446744073709551615,"I64":-9223372036854775808})", ""},
      {"n.json", R"({"U8":256})",
       "json: cannot decode number 256 into U8 of type uint8: out of range"},
      {"n.json", R"({"I8":128})",
       "json: cannot decode number 128 into I8 of type int8: out of range"},
      {"n.json", R"({"I8":-129})",
       "json: cannot decode number -129 into I8 of type int8: out of range"},
      {"n.json", R"({"U16":70000})",
       "json: cannot decode number 70000 into U16 of type uint16: out of range"},
      {"n.json", R"({"U16":-1})",
       "json: cannot decode number -1 into U16 of type uint16: out of range"},
      {"n.json", R"({"U16":80.5})",
       "json: cannot decode number 80.5 into U16 of type uint16: not a whole number"},
      {"n.json", R"({"U16":80.0})",
       "json: cannot decode number 80 into U16 of type uint16: not a whole number"},
      {"n.json", R"({"U16":1e2})",
       "json: cannot decode number 100 into U16 of type uint16: not a whole number"},
      {"n.json", R"({"I64":9223372036854775808})",
       "json: cannot decode number 9223372036854775808 into I64 of type int64: out of range"},
      {"n.json", R"({"U64":18446744073709551616})",
       "json: cannot decode number 1.8446744073709552e+19 into U64 of type uint64: not a whole "
       "number"},
      {"n.json", R"({"U32":"5"})", "json: cannot decode string into U32 of type uint32"},
      {"n.json", R"({"U32":true})", "json: cannot decode bool into U32 of type uint32"},
      {"n.json", R"({"Flag":1})", "json: cannot decode number into Flag of type bool"},
      {"n.json", R"({"Text":5})", "json: cannot decode number into Text of type string"},
      {"n.json", R"({"Text":{}})", "json: cannot decode object into Text of type string"},
      {"n.json", R"([1])", "json: cannot decode array into value of type Numbers"},

      {"n.yaml", "u8: 255\ni8: -128\nu16: 0xffff\ni16: -32768\nu32: 0o17", ""},
      {"n.yaml", "u64: 18446744073709551615\ni64: -9223372036854775808", ""},
      {"n.yaml", "u8: 256", "yaml: cannot decode \"256\" into u8 of type uint8: out of range"},
      {"n.yaml", "i8: -129", "yaml: cannot decode \"-129\" into i8 of type int8: out of range"},
      {"n.yaml", "u16: 70000",
       "yaml: cannot decode \"70000\" into u16 of type uint16: out of range"},
      {"n.yaml", "u16: -1", "yaml: cannot decode \"-1\" into u16 of type uint16: out of range"},
      {"n.yaml", "u16: 80.5",
       "yaml: cannot decode \"80.5\" into u16 of type uint16: not a whole number"},
      {"n.yaml", "u16: 1e2",
       "yaml: cannot decode \"1e2\" into u16 of type uint16: not a whole number"},
      {"n.yaml", "u64: 18446744073709551616",
       "yaml: cannot decode \"18446744073709551616\" into u64 of type uint64: out of range"},
      {"n.yaml", "u8: a", "yaml: cannot decode \"a\" into u8 of type uint8"},
      {"n.yaml", "u8: \"7\"", "yaml: cannot decode \"7\" into u8 of type uint8"},
      {"n.yaml", "u8: [7]", "yaml: cannot decode sequence into u8 of type uint8"},
      {"n.yaml", "flag: 1", "yaml: cannot decode \"1\" into flag of type bool"},
      {"n.yaml", "text: {a: b}", "yaml: cannot decode mapping into text of type string"},

      {"n.toml", "U8 = 255\nI8 = -128\nU64 = 9223372036854775807", ""},
      {"n.toml", "U8 = 256", "toml: cannot decode integer 256 into U8 of type uint8: out of range"},
      {"n.toml", "U16 = -1",
       "toml: cannot decode integer -1 into U16 of type uint16: out of range"},
      {"n.toml", "U16 = 80.5",
       "toml: cannot decode float 80.500000 into U16 of type uint16: not a whole number"},
      {"n.toml", "U16 = 1e2",
       "toml: cannot decode float 100.000000 into U16 of type uint16: not a whole number"},
      {"n.toml", "U16 = '80'", "toml: cannot decode string into U16 of type uint16"},
      {"n.toml", "Flag = 1", "toml: cannot decode integer into Flag of type bool"},
      {"n.toml", "Text = 1979-05-27", "toml: cannot decode date-time into Text of type string"},
  };
  for (const WidthCase& c : cases) {
    // A new record for each case, so the zero checks below cannot see a value left by an earlier
    // one.
    cfgtest::Numbers numbers;
    Err err = decode(numbers, c.file, c.content);
    if (c.wantErr.empty()) {
      EXPECT_EQ(err, std::nullopt) << c.file << ": " << c.content;
    } else {
      // The whole message is compared, including the key as the format spells it: U8 in JSON and
      // TOML, u8 in YAML.
      EXPECT_EQ(err, c.wantErr) << c.file << ": " << c.content;
      // Nothing beyond a field's width reaches the record.
      EXPECT_EQ(numbers.U8, 0);
      // A plain narrowing cast would leave traces here: 128 would become -128 in I8, and 70000
      // would become 4464 in U16.
      EXPECT_EQ(numbers.I8, 0);
      EXPECT_EQ(numbers.U16, 0);
      EXPECT_EQ(numbers.U64, 0u);
    }
  }
}

TEST_F(LoaderReaders, ExtremeValuesAreStoredExactly) {
  // Both ends of each width must survive unchanged. U64 and I64 would lose digits if the reader
  // passed them through a double, which holds 53 bits exactly.
  cfgtest::Numbers json;
  ASSERT_EQ(decode(json, "x.json",
                   R"({"I8":-128,"I16":-32768,"I32":-2147483648,"I64":-9223372036854775808,
                       "U8":255,"U16":65535,"U32":4294967295,"U64":18446744073709551615})"),
            std::nullopt);
  EXPECT_EQ(json.I8, INT8_MIN);
  EXPECT_EQ(json.I16, INT16_MIN);
  EXPECT_EQ(json.I32, INT32_MIN);
  EXPECT_EQ(json.I64, INT64_MIN);
  EXPECT_EQ(json.U8, UINT8_MAX);
  EXPECT_EQ(json.U16, UINT16_MAX);
  EXPECT_EQ(json.U32, UINT32_MAX);
  EXPECT_EQ(json.U64, UINT64_MAX);

  cfgtest::Numbers yaml;
  // A leading plus sign is accepted in YAML, so "+8" is stored as 8.
  ASSERT_EQ(decode(yaml, "x.yaml", "i8: 127\nu8: 200\ni64: 9223372036854775807\nu16: +8"),
            std::nullopt);
  EXPECT_EQ(yaml.I8, 127);
  EXPECT_EQ(yaml.U8, 200);  // a number, never a character
  EXPECT_EQ(yaml.I64, INT64_MAX);
  EXPECT_EQ(yaml.U16, 8);
}

TEST_F(LoaderReaders, JSONKeysMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string json;
    std::string lower, upper;
  };
  // A key goes to the field with exactly its name. With no exact match it goes to the first field
  // that matches without regard to case, so "Key" sets Lower. In the fourth case all three
  // spellings reach Lower one after the other, and "c" stays.
  const Case cases[] = {
      {R"({"key":"l","KEY":"u"})", "l", "u"},
      {R"({"KEY":"u"})", "", "u"},
      {R"({"Key":"first"})", "first", ""},
      {R"({"kEY":"a","key":"b","Key":"c"})", "c", ""},  // last duplicate wins
      {R"({"unknown":1,"key":"l"})", "l", ""},
  };
  for (const Case& c : cases) {
    cfgtest::Keys keys;
    ASSERT_EQ(decode(keys, "k.json", c.json), std::nullopt) << c.json;
    EXPECT_EQ(keys.Lower, c.lower) << c.json;
    EXPECT_EQ(keys.Upper, c.upper) << c.json;
  }
}

TEST_F(LoaderReaders, TOMLKeysMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string toml;
    std::string lower, upper;
  };
  // TOML follows the same rule; "key" and "KEY" are different keys to its parser, so both may
  // stand in one file.
  const Case cases[] = {
      {"key = 'l'\nKEY = 'u'", "l", "u"},
      {"KEY = 'u'", "", "u"},
      {"Key = 'first'", "first", ""},
      {"other = 1", "", ""},
  };
  for (const Case& c : cases) {
    cfgtest::Keys keys;
    ASSERT_EQ(decode(keys, "k.toml", c.toml), std::nullopt) << c.toml;
    EXPECT_EQ(keys.Lower, c.lower) << c.toml;
    EXPECT_EQ(keys.Upper, c.upper) << c.toml;
  }
}

TEST_F(LoaderReaders, EmbeddedRecordsAndKeysInEachFormat) {
  struct Case {
    std::string file, content;
  };
  // The same settings in each format: embedded fields stand in the enclosing object for JSON
  // and TOML; YAML keeps them under the lower-cased type name unless marked inline.
  const Case cases[] = {
      {"a.json",
       R"({"name":"n","GRPC":{"ip":"g","Port":1,"Name":"gn"},"cache":{"IP":"c","port":2},
           "Backends":[{"ip":"b0"},{"IP":"b1","port":3}],"Fallback":{"ip":"f"},"Limit":9})"},
      {"a.yaml",
       "name: n\ngrpc: {endpoint: {ip: g, port: 1}, name: gn}\ncache: {ip: c, port: 2}\n"
       "backends: [{ip: b0}, {ip: b1, port: 3}]\nfallback: {ip: f}\nlimit: 9\n"},
      {"a.toml",
       "Name = 'n'\nLimit = 9\n[grpc]\nip = 'g'\nPort = 1\nName = 'gn'\n[Cache]\nIp = 'c'\n"
       "Port = 2\n[[Backends]]\nIp = 'b0'\n[[Backends]]\nIp = 'b1'\nPort = 3\n[Fallback]\n"
       "Ip = 'f'\n"},
  };
  for (const Case& c : cases) {
    cfgtest::App app;
    ASSERT_EQ(decode(app, c.file, c.content), std::nullopt) << c.file;
    EXPECT_EQ(app.Name, "n") << c.file;
    EXPECT_EQ(app.GRpc.Ip, "g") << c.file;
    EXPECT_EQ(app.GRpc.Port, 1) << c.file;
    EXPECT_EQ(app.GRpc.Name, "gn") << c.file;
    EXPECT_EQ(app.Cache.Ip, "c") << c.file;
    EXPECT_EQ(app.Cache.Port, 2) << c.file;
    // The size is asserted before the elements are read, because a short list would make the
    // indexing below undefined.
    ASSERT_EQ(app.Backends.size(), 2u) << c.file;
    EXPECT_EQ(app.Backends[0].Ip, "b0") << c.file;
    EXPECT_EQ(app.Backends[0].Port, 80) << c.file;  // default applied to list elements
    EXPECT_EQ(app.Backends[1].Ip, "b1") << c.file;
    EXPECT_EQ(app.Backends[1].Port, 3) << c.file;
    // The reader has to create the referenced record itself, as the field starts out empty. The
    // assertion also guards the dereference that follows, and the one on Limit does the same.
    ASSERT_NE(app.Fallback, nullptr) << c.file;
    EXPECT_EQ(app.Fallback->Ip, "f") << c.file;
    ASSERT_TRUE(app.Limit) << c.file;
    EXPECT_EQ(*app.Limit, 9u) << c.file;
  }
}

TEST_F(LoaderReaders, YAMLKeysAreExactLowerCaseNames) {
  cfgtest::App app;
  // All three keys are well-formed YAML, and the load succeeds: a key that matches no field is
  // ignored, not reported.
  ASSERT_EQ(decode(app, "a.yaml", "Name: upper\nDebug: true\ngrpc: {ip: merged}\n"), std::nullopt);
  EXPECT_EQ(app.Name, "app");  // "Name" is not "name": default applies
  EXPECT_FALSE(app.Debug);     // nor "Debug" "debug"
  EXPECT_EQ(app.GRpc.Ip, "");  // not inline: "ip" belongs under "endpoint"
}

TEST_F(LoaderReaders, LaterFileChangesOnlyTheFieldsItNames) {
  // The variant is written first, but that has no effect; the loader decodes app.json and then
  // app.development.json.
  dir_.Write("app.development.json", R"({"server":{"Port":2},"Backends":[{"ip":"new"}]})");
  std::string base = dir_.Write("app.json", R"({"server":{"Ip":"keep","Port":1},
      "Backends":[{"ip":"old0"},{"ip":"old1"}],"Fallback":{"ip":"f"}})");
  auto settings = std::make_shared<Config>();
  settings->Environment = "development";
  cfgtest::App app;
  ASSERT_EQ(Configurator(settings).Load(app, {base}), std::nullopt);
  // A nested record is merged field by field: the variant names Port alone, so Ip keeps the value
  // from the base file.
  EXPECT_EQ(app.Server.Ip, "keep");
  EXPECT_EQ(app.Server.Port, 2);
  ASSERT_EQ(app.Backends.size(), 1u);  // a list is replaced as a whole
  EXPECT_EQ(app.Backends[0].Ip, "new");
  // Fallback is not mentioned in the variant and therefore survives; an explicit null would clear
  // it.
  ASSERT_NE(app.Fallback, nullptr);
}

TEST_F(LoaderReaders, NullClearsReferencesAndListsOnly) {
  // The base file fills all three fields first, so the test can tell a cleared field from one that
  // was never set.
  dir_.Write("app.development.json", R"({"Fallback":null,"Backends":null,"name":null})");
  std::string base = dir_.Write("app.json", R"({"name":"n","Fallback":{"ip":"f"},
      "Backends":[{"ip":"b"}]})");
  auto settings = std::make_shared<Config>();
  settings->Environment = "development";
  cfgtest::App app;
  ASSERT_EQ(Configurator(settings).Load(app, {base}), std::nullopt);
  // Null has no meaning for plain text, so the earlier value stays and no error is given.
  EXPECT_EQ(app.Name, "n");
  EXPECT_EQ(app.Fallback, nullptr);
  EXPECT_TRUE(app.Backends.empty());
}

TEST_F(LoaderReaders, InvalidUTF8InJSONTextIsReplaced) {
  cfgtest::Numbers numbers;
  // The literal is split after \xff because a hex escape takes as many digits as follow, and "b"
  // is a hex digit.
  ASSERT_EQ(decode(numbers, "t.json",
                   "{\"Text\":\"a\xff"
                   "b\"}"),
            std::nullopt);
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the letters on both sides
  // are kept.
  EXPECT_EQ(numbers.Text,
            "a\xef\xbf\xbd"
            "b");
}

TEST_F(LoaderReaders, HostileInputFailsCleanly) {
  struct Case {
    std::string file, content;
  };
  // A reader that calls itself for each bracket without a limit would run out of stack at this
  // depth and crash the test program instead of returning an error.
  const std::string deepArrays(200000, '[');
  std::string deepObjects;
  // 100,000 objects, each the value of the one before and none of them closed, about half a
  // megabyte of text.
  for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
  // Strings with a zero byte are built with an explicit length, since they would otherwise end at
  // that byte. The .conf names go through all three readers, and each of them has to refuse the
  // text.
  const Case cases[] = {
      {"h.json", deepArrays},
      {"h.json", deepObjects},
      {"h.json", R"({"Text":"unterminated)"},
      {"h.json", std::string("{\"Text\":\0}", 10)},
      {"h.yaml", deepArrays},
      {"h.yaml", std::string(100000, '{')},
      {"h.yaml", std::string(100000, '-') + " x"},
      {"h.yaml", "text: [a, b\nu8: {"},
      {"h.yaml", std::string("\xff\xfe\x00garbage", 10)},
      {"h.toml", deepArrays},
      {"h.toml", "Text = \"\\uD800\""},
      {"h.toml", "Text = 'a'\nText = 'b'"},
      {"h.conf", deepArrays},
      {"h.conf", std::string("\0\x01\x02\x03", 4)},
  };
  for (const Case& c : cases) {
    cfgtest::Numbers numbers;
    // Any error will do, as the wording depends on the parser. The content is cut to 40 bytes to
    // keep a failure message readable.
    EXPECT_TRUE(decode(numbers, c.file, c.content)) << c.file << ": " << c.content.substr(0, 40);
  }
}

TEST_F(LoaderReaders, YAMLThatTheLibraryReadsWithoutEndIsReadOnce) {
  // The library's all-documents loop never ends on these; only the first document is read.
  for (const std::string content : {",\"\"", ",\"a\"b\n", "x: 1\n,\"\""}) {
    cfgtest::Numbers numbers;
    // Either outcome is accepted. What matters is that the call returns and, when it succeeds,
    // that U8 is untouched.
    Err err = decode(numbers, "loop.yaml", content);
    if (!err) {
      EXPECT_EQ(numbers.U8, 0) << content;
    }
    ScopedEnv env;
    // The same text is then given as a variable's value, so that path has to finish as well.
    env.Set("Configurator_Text", content);
    cfgtest::Numbers fromVariable;
    err = Load(fromVariable);
    if (!err) {
      EXPECT_EQ(fromVariable.U8, 0) << content;
    }
  }
}

TEST_F(LoaderReaders, LongDottedTOMLKeysAreRefused) {
  std::string key = "x";
  // Yields a key of 100,001 parts. Each part opens one more nested table, so the key has to be
  // refused before the tables are built.
  for (int i = 0; i < 100000; ++i) key += ".x";
  // The four places where a dotted key can stand: a table header, an array-of-tables header, a
  // plain assignment and an inline table.
  const std::string cases[] = {"[" + key + "]\n", "[[" + key + "]]\n", key + " = 1\n",
                               "t = {" + key + " = 1}\n"};
  for (const std::string& content : cases) {
    cfgtest::Numbers numbers;
    EXPECT_EQ(decode(numbers, "deep.toml", content), "toml: dotted keys nested too deeply")
        << content.substr(0, 20);
  }
  // Dots in strings, comments and values do not count; dotted keys work as usual.
  std::string floats = "# " + std::string(5000, '.') + "\nText = '" + std::string(5000, '.') +
                       "'\nServer.Ip = \"a.b\"\n[GRpc]\nEndpoint.Port = 5\nList = [";
  // Adds 2001 numbers with a decimal point, on top of 5000 dots in the comment and 5000 in the
  // string. A check that simply counted dots would refuse this valid file.
  for (int i = 0; i < 2000; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  cfgtest::App app;
  ASSERT_EQ(decode(app, "dots.toml", floats), std::nullopt);
  EXPECT_EQ(app.Server.Ip, "a.b");
  EXPECT_EQ(app.GRpc.Port, 0);  // "Endpoint" is merged in TOML: no such key
}

TEST_F(LoaderReaders, RecursiveRecordsAreDecodedToABoundedDepth) {
  struct Case {
    std::string file, prefix, open, close, suffix;
  };
  const Case cases[] = {
      {"t.json", "", R"({"Children":[)", "]}", ""},
      {"t.yaml", "", "{children: [", "]}", ""},
      {"t.toml", "Children = [", "{Children = [", "]}", "]"},
  };
  for (const Case& c : cases) {
    // Opens the given number of levels and closes them again. For JSON, nest(2) gives
    // {"Children":[{"Children":[]}]}. TOML cannot start with a bare table, so its prefix and
    // suffix add one outer list.
    auto nest = [&](int levels) {
      std::string text = c.prefix;
      for (int i = 0; i < levels; ++i) text += c.open;
      for (int i = 0; i < levels; ++i) text += c.close;
      return text + c.suffix;
    };
    cfgtest::Tree shallow;
    // 20 levels must load and 60 must fail. The limit lies somewhere between and may move within
    // that range without breaking the test.
    EXPECT_EQ(decode(shallow, c.file, nest(20)), std::nullopt) << c.file;
    cfgtest::Tree deep;
    Err err = decode(deep, c.file, nest(60));
    ASSERT_TRUE(err) << c.file;
    EXPECT_NE(err->find("nested too deeply"), std::string::npos) << *err;
  }
}

TEST_F(LoaderReaders, YAMLAliasesCannotMultiplyTheWork) {
  // Ten levels of ten aliases each name 10^10 nodes in a few hundred bytes.
  std::string yaml = "a0: &a0 {name: leaf}\n";
  // Each level lists the one before ten times: a1 holds 10 leaves, a2 holds 100, and a10 holds
  // 10^10. An alias costs the parser little, but decoding follows it again at each mention.
  for (int level = 1; level <= 10; ++level) {
    std::string prev = "*a" + std::to_string(level - 1);
    yaml += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " {children: [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + prev;
    yaml += "]}\n";
  }
  // This key ties the pile to the record, so decoding has to walk into a10. Nesting stays low at
  // about ten levels, so the depth limit does not help here and the amount of work has to be
  // bounded on its own.
  yaml += "children: [*a10]\n";
  cfgtest::Tree tree;
  Err err = decode(tree, "bomb.yaml", yaml);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("document too large"), std::string::npos) << *err;
}

TEST_F(LoaderReaders, OversizedFileIsRefused) {
  // 17 << 20 is 17,825,792 bytes of text in otherwise valid JSON, so size is the one reason to
  // refuse it.
  std::string big = "{\"Text\":\"" + std::string(17 << 20, 'a') + "\"}";
  cfgtest::Numbers numbers;
  Err err = decode(numbers, "big.json", big);
  ASSERT_TRUE(err);
  // The "read" prefix shows that the file is turned away while it is being read, before the JSON
  // reader sees it.
  EXPECT_EQ(*err, "read " + dir_.File("big.json") + ": file too large");
}

}  // namespace
}  // namespace tavrin::commons::config
