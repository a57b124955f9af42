/*
 * Pins the verdict and the exact error and warning texts that settings documents get from the
 * validator. The table tests change a copy of a valid document or pair a small document with a
 * hand-written description, call Validate, then compare Errors() as a whole list. Errors()
 * describes the latest call, so it has to be read before the same manager is used again. The later
 * tests feed JsonSettingsManagerImpl through a reader callback that maps a resource id to text,
 * and then through files on disk. Warnings leave the verdict true, so verdict and messages are
 * checked separately.
 */
#include "JsonSettingsManagerImpl.h"
#include "fresh_machine.h"
#include "settings_test_support.h"

#include <winsim/filesystem.h>

#include <gtest/gtest.h>

using Sorted = JsonSettingsManager::SortedDocument;
using VeldInstaller::JsonSettingsManagerImpl;
using Messages = std::vector<std::string>;
namespace fs = winsim::filesystem;

namespace {

// Every member the shipped validator describes, with valid values.
Sorted ValidSettings() {
  // The cases below reach into this document by name, so a member dropped here changes what they
  // test. "installComplete" is 0 while "emailCollection" is 1; raising the first to 1 is what
  // makes the two shipped rules fail.
  return Sorted::parse(R"({"installerSettings":{
    "downloadMode":"foreground",
    "installComponents":{"modules":{"main":1,"edit":0,"ocr":0,"ocr-tess":1}},
    "runApplication":1,"setApplicationAsDefault":0,
    "shortcut":{"desktop":1,"quickLaunch":1},
    "show":{"page":{"thankYou":1},"popup":{"installComplete":0},"window":{"emailCollection":1}},
    "ui":{"hide":{"buttons":[{"name":"cancel","view":"installView"}]},"windowSize":"small"},
    "updates":{"continueOnErrors":0,"sourcePriorityForMSIs":"fileSystem","triggers":{"installer":{"onStartUp":0}}}}})");
}

// Parses the resource anew on each call. If the resource cannot be read its text is empty, and
// parse throws instead of giving a validator without rules.
Sorted ShippedValidator() { return Sorted::parse(settings_test::ShippedResource("validator.json")); }

// The message quotes the failed rule as JSON indented by four spaces. Building the expected text
// from the shipped rule keeps the cases right when the wording of a rule changes, but not when the
// rules change places.
std::string Rule(size_t index) { return "Rule processing failed:\n " + ShippedValidator()["rules"][index].dump(4); }

// Messages are compared as whole strings, so the space before the comma belongs to the expected
// text.
const std::string kWindowSizeEnum =
    "Error. \"installerSettings.ui.windowSize\" - should be one of [\"small\" ,\"regular\"]";
// One text serves for 2, true, 1.0 and "1": a flag has to be the integer 1 or 0, and values that
// merely look equal are refused.
const std::string kDesktopFlag = "Error. \"installerSettings.shortcut.desktop\" - should be 1 or 0";

}  // namespace

// Runs the shipped validator, so these cases also guard the resource itself: a member that becomes
// optional or changes its kind there shows up here.
TEST(SettingsValidator, ShippedValidatorOnATableOfDocuments) {
  struct Case {
    const char* what;
    // Edits the copy in place; the first case leaves it alone to prove that the starting document
    // itself is accepted without a warning.
    std::function<void(Sorted&)> change;
    bool valid;
    // The full list in order, warnings included. It may be empty although the verdict is false, as
    // when a flag is given an object.
    Messages messages;
  };
  const Case cases[] = {
      {"every member valid", [](Sorted&) {}, true, {}},
      {"unknown members warn only",
       [](Sorted& s) {
         // A scalar is reported as an unknown "value" and an object as an unknown "node"; the
         // trailing space is part of both texts.
         s["installerSettings"]["embedded"] = 0;
         // The braces build {"msOfficeAddIns":1}. The warning names "features" alone, because the
         // check does not go down into a node it has no description for.
         s["installerSettings"]["installComponents"]["features"] = {{"msOfficeAddIns", 1}};
       },
       true,
       {"Warning. Unknown value \"installerSettings.embedded\" ",
        "Warning. Unknown node \"installerSettings.installComponents.features\" "}},
      {"missing window size", [](Sorted& s) { s["installerSettings"]["ui"].erase("windowSize"); }, false,
       {"Error. \"installerSettings.ui.windowSize\" - is absent"}},
      {"window size out of the enumeration", [](Sorted& s) { s["installerSettings"]["ui"]["windowSize"] = "large"; },
       false, {kWindowSizeEnum}},
      {"flag 2", [](Sorted& s) { s["installerSettings"]["shortcut"]["desktop"] = 2; }, false, {kDesktopFlag}},
      {"flag true", [](Sorted& s) { s["installerSettings"]["shortcut"]["desktop"] = true; }, false, {kDesktopFlag}},
      {"flag 1.0", [](Sorted& s) { s["installerSettings"]["shortcut"]["desktop"] = 1.0; }, false, {kDesktopFlag}},
      {"flag \"1\"", [](Sorted& s) { s["installerSettings"]["shortcut"]["desktop"] = "1"; }, false, {kDesktopFlag}},
      {"flag 0", [](Sorted& s) { s["installerSettings"]["shortcut"]["desktop"] = 0; }, true, {}},
      {"flag given an object fails silently",
       [](Sorted& s) { s["installerSettings"]["shortcut"]["desktop"] = Sorted::object(); }, false, {}},
      {"object given a scalar", [](Sorted& s) { s["installerSettings"]["shortcut"] = 1; }, false,
       {"Error. \"installerSettings.shortcut\" - should be object"}},
      {"popup and e-mail window together",
       [](Sorted& s) { s["installerSettings"]["show"]["popup"]["installComplete"] = 1; }, false, {Rule(0), Rule(1)}},
      {"description errors stop the rules",
       [](Sorted& s) {
         // This change alone makes rules 0 and 1 fail in the case above. Next to a description
         // error neither is reported, so rules run only on a document that matches its
         // description.
         s["installerSettings"]["show"]["popup"]["installComplete"] = 1;
         s["installerSettings"]["ui"]["windowSize"] = "large";
       },
       false,
       {kWindowSizeEnum}},
      {"messages in byte order of the names",
       [](Sorted& s) {
         // The edits go from "ui" back to "downloadMode", while the messages come out as
         // "downloadMode", "installComponents", "ui": the order follows the names, not the edits.
         s["installerSettings"]["ui"].erase("windowSize");
         s["installerSettings"]["installComponents"]["modules"]["main"] = "1";
         s["installerSettings"]["downloadMode"] = "later";
       },
       false,
       {"Error. \"installerSettings.downloadMode\" - should be one of [\"background\" ,\"foreground\"]",
        "Error. \"installerSettings.installComponents.modules.main\" - should be 1 or 0",
        "Error. \"installerSettings.ui.windowSize\" - is absent"}},
      {"no buttons", [](Sorted& s) { s["installerSettings"]["ui"]["hide"]["buttons"] = Sorted::array(); }, true, {}},
      {"no hide object", [](Sorted& s) { s["installerSettings"]["ui"].erase("hide"); }, false,
       {"Error. \"installerSettings.ui.hide\" - is absent"}},
      {"another button",
       [](Sorted& s) {
         // An element that fits no description is a warning with its index, here buttons[0], and
         // the missing "cancel" entry is no error either.
         s["installerSettings"]["ui"]["hide"]["buttons"] = Sorted::parse(R"([{"name":"ok","view":"installView"}])");
       },
       true,
       {"Warning. Unknown node \"installerSettings.ui.hide.buttons[0]\" "}},
      {"two cancel buttons",
       [](Sorted& s) {
         // A repeated element is accepted too, and the second one draws no warning.
         s["installerSettings"]["ui"]["hide"]["buttons"] = Sorted::parse(
             R"([{"name":"cancel","view":"installView"},{"name":"cancel","view":"installView"}])");
       },
       true,
       {}},
      {"no installer settings", [](Sorted& s) { s = Sorted::object(); }, false,
       {"Error. \"installerSettings\" - is absent"}},
  };
  for (const Case& c : cases) {
    Sorted settings = ValidSettings();
    c.change(settings);
    // A fresh manager for each case keeps one case's messages out of the next.
    JsonSettingsManager manager;
    EXPECT_EQ(manager.Validate(settings, ShippedValidator()), c.valid) << c.what;
    EXPECT_EQ(manager.Errors(), c.messages) << c.what;
  }
}

// Tries the kinds one at a time with tiny descriptions, where "t" picks the kind and "v" holds the
// fixed value, the list of choices or the nested descriptions.
TEST(SettingsValidator, MessagesOfEachKind) {
  struct Case {
    // Becomes the "description" member of the validator; the document's members are looked up in
    // it by name.
    const char* description;
    const char* document;
    bool valid;
    Messages messages;
  };
  // Choices are printed as text or as whole numbers: "a" stays, 7 gives "7", 2.9 is cut to "2" and
  // true gives an empty string. Matching compares values instead, so 1.0 fits the choice 1.
  // Choices given as an object are matched by its values, while a lone string as "v" fails with
  // just the member's name, as does the unknown kind 9.
  const Case cases[] = {
      {R"({"s":{"t":1}})", R"({"s":1})", false, {"Error. \"s\" - should be string"}},
      {R"({"s":{"t":1,"v":"a"}})", R"({"s":"b"})", false, {"Error. \"s\" - should be string = \"a\""}},
      {R"({"i":{"t":3}})", R"({"i":"x"})", false, {"Error. \"i\" - should be integer"}},
      {R"({"i":{"t":3,"v":5}})", R"({"i":4})", false, {"Error. \"i\" - should be integer = 5"}},
      {R"({"i":{"t":3,"v":5}})", R"({"i":5})", true, {}},
      {R"({"e":{"t":4,"v":["a",7,2.9,true]}})", R"({"e":"b"})", false,
       {"Error. \"e\" - should be one of [\"a\" ,\"7\" ,\"2\" ,\"\"]"}},
      {R"({"e":{"t":4,"v":[1]}})", R"({"e":1.0})", true, {}},
      {R"({"e":{"t":4,"v":"a"}})", R"({"e":"b"})", false, {"e"}},
      {R"({"e":{"t":4,"v":{"x":"a","y":"b"}}})", R"({"e":"b"})", true, {}},
      {R"({"k":{"t":9}})", R"({"k":1})", false, {"k"}},
      {R"({"o":{"t":0,"v":{"a":{"t":2}}}})", R"({"o":{"a":1,"b":2}})", true, {"Warning. Unknown value \"o.b\" "}},
      // A required element that nothing matches names each of its members.
      {R"({"b":{"t":5,"v":[{"t":0,"v":{"name":{"t":1,"v":"cancel"},"view":{"t":1,"v":"installView"}}}]}})",
       R"({"b":[]})", false,
       {"Error. \"b[0].name\" - should be string = \"cancel\"", "Error. \"b[0].view\" - should be string = \"installView\""}},
      // The last remaining description claims the element without a warning.
      {R"({"b":{"t":5,"v":[{"t":0,"optional":1,"v":{"n":{"t":1,"v":"x"}}},{"t":0,"optional":1,"v":{"n":{"t":1,"v":"y"}}}]}})",
       R"({"b":[{"n":"y"}]})", true, {}},
  };
  for (const Case& c : cases) {
    // There is no "rules" member, so the result comes from the description alone.
    Sorted validator = {{"description", Sorted::parse(c.description)}};
    JsonSettingsManager manager;
    EXPECT_EQ(manager.Validate(Sorted::parse(c.document), validator), c.valid) << c.description << c.document;
    EXPECT_EQ(manager.Errors(), c.messages) << c.description << c.document;
  }

  // A kind that is not a number cannot even be named in a type message: the error leaves Validate.
  JsonSettingsManager manager;
  // The braces spell {"description":{"a":{"t":"x"}}}. The call throws instead of returning false,
  // so a caller that passes a validator from outside has to be ready for the exception.
  EXPECT_THROW(manager.Validate(Sorted::parse(R"({"a":1})"), {{"description", {{"a", {{"t", "x"}}}}}}),
               nlohmann::json::type_error);
  // Without a description every top-level member is unknown; a non-object validator is an error.
  EXPECT_TRUE(manager.Validate(Sorted::parse(R"({"x":1,"y":{}})"), Sorted::object()));
  EXPECT_EQ(manager.Errors(), (Messages{"Warning. Unknown value \"x\" ", "Warning. Unknown node \"y\" "}));
  EXPECT_THROW(manager.Validate(Sorted::object(), Sorted::array()), nlohmann::json::type_error);
}

// A rule applies when its conditions hold, and then its "shouldBe" values must hold as well; dots
// in a name step into nested objects.
TEST(SettingsValidator, RulesWithDottedPaths) {
  // With a.b = 1 and d.e = 3 only the second rule fails. The first passes because an absent "c"
  // satisfies null. The path with an empty step and the path into an array do not match, and empty
  // conditions, a missing "shouldBe" and an entry that is no object are passed over without a
  // message.
  const Sorted validator = Sorted::parse(R"({"rules":[
      {"conditions":{"a.b":1},"shouldBe":{"c":null}},
      {"conditions":{"a.b":1},"shouldBe":{"d.e":2}},
      {"conditions":{"a..b":1},"shouldBe":{"c":1}},
      {"conditions":{"arr.x":1},"shouldBe":{"c":1}},
      {"conditions":{},"shouldBe":{"c":1}},
      {"conditions":{"a.b":1}},
      "not a rule"]})");
  JsonSettingsManager manager;
  // The validator has no description, so Errors() also warns about "a", "arr" and "d". This keeps
  // the entries that begin with "Rule"; rfind with position 0 looks at the start of the string
  // only.
  auto ruleMessages = [&] {
    Messages rules;
    for (const std::string& m : manager.Errors())
      if (m.rfind("Rule", 0) == 0) rules.push_back(m);
    return rules;
  };
  EXPECT_FALSE(manager.Validate(Sorted::parse(R"({"a":{"b":1},"arr":[1],"d":{"e":3}})"), validator));
  EXPECT_EQ(ruleMessages(), Messages{"Rule processing failed:\n " + validator["rules"][1].dump(4)});
  // Now d.e is 2 and the second rule holds. The empty list also shows that the earlier failure was
  // cleared by the new call.
  EXPECT_TRUE(manager.Validate(Sorted::parse(R"({"a":{"b":1},"d":{"e":2}})"), validator));
  EXPECT_TRUE(ruleMessages().empty());
}

TEST(SettingsValidator, SettingsAgainstTheCarriedValidator) {
  const std::string validatorText = settings_test::ShippedResource("validator.json");
  // Stops here if the resource could not be read; otherwise the checks below would fail for a
  // reason that has nothing to do with validation.
  ASSERT_FALSE(validatorText.empty());
  // Answers one resource id and gives an empty text for others, so asking for a different id would
  // look like a validator that cannot be loaded.
  auto reader = [&](WORD id) { return id == 10007 ? validatorText : std::string(); };

  JsonSettingsManagerImpl manager(reader);
  Sorted settings = ValidSettings();
  // Neither this member nor "signature" may cause a warning: ValidateSettings checks the
  // "installerSettings" part and leaves the rest of the document alone.
  settings["applicationSettings"] = {{"unchecked", true}};
  settings["signature"] = "x";
  EXPECT_TRUE(manager.ValidateSettings(settings));
  EXPECT_TRUE(manager.Errors().empty());

  EXPECT_FALSE(manager.ValidateSettings(Sorted::parse(R"({"applicationSettings":{}})")));
  ASSERT_EQ(manager.Errors().size(), 1u);
  EXPECT_NE(manager.Errors()[0].find("installerSettings"), std::string::npos);

  // The shipped settings pass, with warnings for what the validator does not describe.
  EXPECT_TRUE(manager.ValidateSettings(Sorted::parse(settings_test::ShippedResource("settings.json"))));
  for (const std::string& message : manager.Errors()) EXPECT_EQ(message.rfind("Warning. ", 0), 0u) << message;

  // An empty text from the reader means "cannot load", which has its own message, apart from a
  // text that is present but malformed.
  JsonSettingsManagerImpl missing([](WORD) { return std::string(); });
  EXPECT_FALSE(missing.ValidateSettings(settings));
  EXPECT_EQ(missing.Errors(), Messages{"Error. Installer cannot load validator.json."});
  // The validator must be strict JSON: the // comment alone makes the parser refuse it.
  JsonSettingsManagerImpl broken([](WORD) { return std::string("{\"description\": // no comments\n {}}"); });
  EXPECT_FALSE(broken.ValidateSettings(settings));
  EXPECT_EQ(broken.Errors(), Messages{"Error. File validator.json content doesn't correspond to json format."});
}

TEST(SettingsValidator, FilesOnDisk) {
  winsim::testing::FreshMachine machine;
  const std::wstring folder = L"C:\\ProgramData\\Check";
  fs::create_directories(folder);
  // The stream is a temporary, so the file is written and closed before the path is returned and
  // can be read at once. Binary mode keeps the bytes as given.
  auto write = [&](const std::wstring& name, const std::string& text) {
    fs::ofstream(folder + L"\\" + name, std::ios::binary) << text;
    return folder + L"\\" + name;
  };
  const std::wstring good = write(L"settings.json", ValidSettings().dump());
  // The text ends after the colon, so the file exists and opens but does not parse.
  const std::wstring bad = write(L"broken.json", "{\"installerSettings\":");
  const std::wstring validator = write(L"validator.json", settings_test::ShippedResource("validator.json"));
  const std::wstring missing = folder + L"\\missing.json";
  const std::string shownMissing = "C:\\ProgramData\\Check\\missing.json";
  const std::string shownBad = "C:\\ProgramData\\Check\\broken.json";

  const std::string validatorText = settings_test::ShippedResource("validator.json");
  JsonSettingsManagerImpl manager([&](WORD) { return validatorText; });
  EXPECT_TRUE(manager.LoadJsonFile(good));
  EXPECT_TRUE(manager.Errors().empty());
  // A failed load leaves two entries, first the cause and then the general "can not be opened",
  // which also follows when the file was read but its content is malformed.
  EXPECT_FALSE(manager.LoadJsonFile(missing));
  EXPECT_EQ(manager.Errors(), (Messages{"Error. File \"" + shownMissing + "\" does not exist.",
                                        "Error. File \"" + shownMissing + "\" can not be opened."}));
  EXPECT_FALSE(manager.LoadJsonFile(bad));
  EXPECT_EQ(manager.Errors(), (Messages{"Error. File \"" + shownBad + "\" content doesn't correspond to json format.",
                                        "Error. File \"" + shownBad + "\" can not be opened."}));

  EXPECT_TRUE(manager.ValidateFiles(good, validator));
  EXPECT_FALSE(manager.ValidateFiles(missing, validator));
  EXPECT_EQ(manager.Errors(), (Messages{"Error. File \"" + shownMissing + "\" does not exist.",
                                        "Error. File \"" + shownMissing + "\" can not be opened."}));
  // With the validator missing, its two entries come first and one for the settings file closes
  // the list; the order is part of the expectation.
  EXPECT_FALSE(manager.ValidateFiles(good, missing));
  EXPECT_EQ(manager.Errors(),
            (Messages{"Error. File \"" + shownMissing + "\" does not exist.",
                      "Error. File \"" + shownMissing + "\" can not be opened.",
                      "Error. File \"C:\\ProgramData\\Check\\settings.json\" can not be opened."}));
  // A malformed validator is reported under the fixed name validator.json, not under its path, and
  // as a single entry.
  EXPECT_FALSE(manager.ValidateFiles(good, bad));
  EXPECT_EQ(manager.Errors(), Messages{"Error. File validator.json content doesn't correspond to json format."});
}
