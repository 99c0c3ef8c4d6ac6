/*
 * Pins down, input by input, how parseEnvFile turns text into a table or an error message and how
 * loadEnvFile applies a file to the process environment. The parser tests are mostly tables of
 * cases that expectAll runs and show prints when one fails. The loader tests run in a fixture that
 * gives each test a temporary directory and unsets its registered variables afterwards. Since the
 * environment is shared by the whole process, a loader test has to obtain its names from var()
 * before it sets or loads anything.
 */
#include "app/web/env_file.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace routegate {
namespace {

using namespace std::string_literals;

// The alternative held by want decides which outcome is expected: EnvTable{...} asks for success,
// a plain string literal for failure with exactly that message. Inputs with a NUL byte need the s
// suffix, because a plain literal would be cut at the NUL when converted to std::string.
struct Case {
  std::string in;
  // The expected table, or the expected error message.
  std::variant<EnvTable, std::string> want;
};

// The "error " prefix keeps a failure distinguishable from a table in the output, and LineEnds
// also compares two results through this text.
std::string show(const std::variant<EnvTable, EnvError>& got) {
  if (auto* e = std::get_if<EnvError>(&got)) return "error " + testing::PrintToString(e->message);
  return testing::PrintToString(std::get<EnvTable>(got));
}

// Uses EXPECT rather than ASSERT, so one wrong case doesn't hide the ones after it. get_if yields
// null when the parser returned the other alternative, and the && then fails the check without
// dereferencing it.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = parseEnvFile(c.in);
    if (auto* table = std::get_if<EnvTable>(&c.want)) {
      auto* gotTable = std::get_if<EnvTable>(&got);
      EXPECT_TRUE(gotTable && *gotTable == *table)
          << "input " << testing::PrintToString(c.in) << "\n got " << show(got) << "\nwant "
          << testing::PrintToString(*table);
    } else {
      auto* gotError = std::get_if<EnvError>(&got);
      EXPECT_TRUE(gotError && gotError->message == std::get<std::string>(c.want))
          << "input " << testing::PrintToString(c.in) << "\n got " << show(got) << "\nwant error "
          << testing::PrintToString(std::get<std::string>(c.want));
    }
  }
}

// A name ends at the first = or :, so "B:=b" gives B the value "=b". A newline before any
// separator is an error, but a last line without one is stored as a value under the empty name, as
// in {"", "ALONE"}. Duplicate names keep the later value, which is why "=x\n:y" leaves only "y".
TEST(ParseEnvFile, NamesExportAndSeparators) {
  // The export prefix is dropped only when a blank other than a newline follows it. In "export
  // \nA=1" the prefix goes first, so the error text starts at the newline; in "export\nA=1" it is
  // still part of the name and of the error text.
  expectAll({
      {"", EnvTable{}},
      {"# only a comment\n \t\n# another", EnvTable{}},
      {"export PORT=8081", EnvTable{{"PORT", "8081"}}},
      {"export \t PORT=8081", EnvTable{{"PORT", "8081"}}},
      {"export\xC2\xA0PORT=1", EnvTable{{"PORT", "1"}}}, // U+00A0 is a blank
      {"export=1", EnvTable{{"export", "1"}}},
      {"exportPORT=1", EnvTable{{"exportPORT", "1"}}},
      {"Export PORT=1", EnvTable{{"Export PORT", "1"}}},
      {"export\nA=1", "unexpected character \"\\n\" in variable name near \"export\\nA=1\""},
      {"export \nA=1", "unexpected character \"\\n\" in variable name near \"\\nA=1\""},
      {"A=1\nexport  ", "zero length string"},
      {"A=1\nexport", EnvTable{{"A", "1"}, {"", "export"}}},
      {"PORT: 8081", EnvTable{{"PORT", "8081"}}},
      {"PORT:8081", EnvTable{{"PORT", "8081"}}},
      {"PORT = 8081", EnvTable{{"PORT", "8081"}}},
      {"PORT=8081", EnvTable{{"PORT", "8081"}}},
      {"A=b:c\nB:=b", EnvTable{{"A", "b:c"}, {"B", "=b"}}},
      {"MY VAR = 1", EnvTable{{"MY VAR", "1"}}},
      {"A \t\r=1", EnvTable{{"A", "1"}}},
      {"1A=1\na.b=2", EnvTable{{"1A", "1"}, {"a.b", "2"}}},
      {"=x\n:y", EnvTable{{"", "y"}}},
      {"A-B=1", "unexpected character \"-\" in variable name near \"A-B=1\""},
      {"X=1\nALONE\nY=2", "unexpected character \"\\n\" in variable name near \"ALONE\\nY=2\""},
      {"X=1\nALONE", EnvTable{{"X", "1"}, {"", "ALONE"}}},
      {"A/B=1", "unexpected character \"/\" in variable name near \"A/B=1\""},
      {"$A=1", "unexpected character \"$\" in variable name near \"$A=1\""},
      {"\"A\"=1", "unexpected character \"\\\"\" in variable name near \"\\\"A\\\"=1\""},
      {"A\x00=1"s, "unexpected character \"\\x00\" in variable name near \"A\\x00=1\""},
      // Byte by byte: U+00FC (C3 BC) passes, U+00E9 (C3 A9) fails at A9, shown as ISO 8859-1.
      {"\xC3\xBC=1", EnvTable{{"\xC3\xBC", "1"}}},
      {"\xC3\xA9=1", "unexpected character \"\xC2\xA9\" in variable name near \"\xC3\xA9=1\""},
      {"A\x80=1", "unexpected character \"\\u0080\" in variable name near \"A\\x80=1\""},
      // A byte-order mark fails the file at its second byte.
      {"\xEF\xBB\xBFPORT=1", "unexpected character \"\xC2\xBB\" in variable name near "
                             "\"\\ufeffPORT=1\""},
  });
}

// An unquoted value is trimmed at the front before a comment is looked for, so in "A= # x" no
// blank is left before the # and "# x" is the value. The comment starts at the last # that has a
// blank before it: "a #b #c" becomes "a #b".
TEST(ParseEnvFile, UnquotedValues) {
  // Each byte that isn't valid UTF-8 becomes one U+FFFD (EF BF BD), so the encoded surrogate ED A0
  // 80 turns into three of them. Quoted values differ here: they keep such bytes as they are.
  expectAll({
      {"PORT=8081 # local", EnvTable{{"PORT", "8081"}}},
      {"PORT=8081# local", EnvTable{{"PORT", "8081# local"}}},
      {"A= # x", EnvTable{{"A", "# x"}}},
      {"A=a #b #c", EnvTable{{"A", "a #b"}}},
      {"A=a\t#b", EnvTable{{"A", "a"}}},
      {"A=a\xC2\xA0#b", EnvTable{{"A", "a"}}},
      {"A=a \xA0#b", EnvTable{{"A", "a \xEF\xBF\xBD#b"}}}, // a lone A0 byte is no blank
      {"A=\nB=2", EnvTable{{"A", ""}, {"B", "2"}}},
      {"A=", EnvTable{{"A", ""}}},
      {"A:", EnvTable{{"A", ""}}},
      {"A= \t ", EnvTable{{"A", ""}}},
      {"A=  x y \t\xC2\x85", EnvTable{{"A", "x y"}}},
      {"A=a\\nb 'q' \"r\"", EnvTable{{"A", "a\\nb 'q' \"r\""}}},
      {"A=a\xFF\xC3(b", EnvTable{{"A", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"}}},
      {"A=\xE2\x82\xAC\xED\xA0\x80",
       EnvTable{{"A", "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"A=a\x00z\nB=2"s, EnvTable{{"A", "a\x00z"s}, {"B", "2"}}},
      {"VALHALLA_URL=http://engine:8002/route#frag # note",
       EnvTable{{"VALHALLA_URL", "http://engine:8002/route#frag"}}},
  });
}

// Single quotes keep backslashes, while double quotes turn \n and \r into control characters and
// otherwise drop the backslash, so \t becomes a plain t. Both may span lines. Parsing resumes
// right after the closing quote, which lets "x" B=2 define two names and makes the y in "x"y start
// a new name.
TEST(ParseEnvFile, QuotedValues) {
  // In the case with B= and a lone quote, the quote after the two backslashes doesn't close A, so
  // the value runs on to the quote after B=. Unescaping then leaves one backslash, a quote, a
  // newline and B=. With B="x" the value ends at the same place, and the leftover x" fails as a
  // name.
  expectAll({
      {"A=\"a\\nb\"", EnvTable{{"A", "a\nb"}}},
      {"A='a\\nb'", EnvTable{{"A", "a\\nb"}}},
      {"A=\"a\\rb\\tc\"", EnvTable{{"A", "a\rbtc"}}},
      {"A=\"a\\\\b\"", EnvTable{{"A", "a\\b"}}},
      {"A=\"a\\\\nb\"", EnvTable{{"A", "a\\nb"}}},
      {"A=\"say \\\"hi\\\"\"", EnvTable{{"A", "say \"hi\""}}},
      {"A='it\\'s'", EnvTable{{"A", "it\\'s"}}},
      {"A=\"line\\\nnext\"", EnvTable{{"A", "line\nnext"}}},
      {"A=\"l1\r\nl2\nl3\"", EnvTable{{"A", "l1\nl2\nl3"}}},
      {"A= 'x # y' ", EnvTable{{"A", "x # y"}}},
      {"A=\"\"\nB=''", EnvTable{{"A", ""}, {"B", ""}}},
      {"A=\"x\" B=2", EnvTable{{"A", "x"}, {"B", "2"}}},
      {"A=\"x\" # note\nB=1", EnvTable{{"A", "x"}, {"B", "1"}}},
      {"A=\"x\"y\nB=1", "unexpected character \"\\n\" in variable name near \"y\\nB=1\""},
      {"A=\"a\xFF\"\nB='\xFF'", EnvTable{{"A", "a\xFF"}, {"B", "\xFF"}}},
      // A quote right after a backslash never closes, even when the backslash is escaped.
      {"A=\"a\\\\\"", "unterminated quoted value \"a\\\\\""},
      {"A=\"a\\\\\"\nB=\"", EnvTable{{"A", "a\\\"\nB="}}},
      {"A=\"a\\\\\"\nB=\"x\"", "unexpected character \"\\\"\" in variable name near \"x\\\"\""},
      {"A=1\nB=\"open\nC=3", "unterminated quoted value \"open"},
      {"A='open", "unterminated quoted value 'open"},
      {"A=\"", "unterminated quoted value \""},
  });
}

// References are resolved while reading, from the entries stored so far: a later definition yields
// an empty string, and "A=x\nA=$A$A" gives "xx". Only upper-case letters continue the name in
// $Foo, so it reads F and leaves "oo".
TEST(ParseEnvFile, References) {
  // The closing brace is optional and is swallowed even without an opening one: $A} gives "1", and
  // ${A:-x} gives "1:-x}" because the match ends before the colon. A backslash directly before the
  // $ is removed and the reference stays as text.
  expectAll({
      {"A=1\nB=${A}\nC=$A\nD=\"<$A>\"", EnvTable{{"A", "1"}, {"B", "1"}, {"C", "1"}, {"D", "<1>"}}},
      {"B=$A\nA=1", EnvTable{{"A", "1"}, {"B", ""}}},
      {"B=${NOWHERE}x", EnvTable{{"B", "x"}}},
      {"B=$foo ${ $} $", EnvTable{{"B", "$foo ${ $} $"}}},
      {"B=${}", EnvTable{{"B", "${}"}}},
      {"A=1\nB=${A:-x}", EnvTable{{"A", "1"}, {"B", "1:-x}"}}},
      {"A=1\nB=$$A", EnvTable{{"A", "1"}, {"B", "$1"}}},
      {"A=1\nB=$A}", EnvTable{{"A", "1"}, {"B", "1"}}},
      {"F=1\nB=$Foo", EnvTable{{"F", "1"}, {"B", "1oo"}}},
      {"A=1\nB=\\$A\nC=\"\\$A\"\nD=\"\\\\$A\"\nE='$A'\nG=\\${A}",
       EnvTable{{"A", "1"}, {"B", "$A"}, {"C", "$A"}, {"D", "$A"}, {"E", "$A"}, {"G", "${A}"}}},
      {"A=1\nB=\\\\$A", EnvTable{{"A", "1"}, {"B", "\\$A"}}},
      {"A=1\nB=$A\nA=2\nC=$A", EnvTable{{"A", "2"}, {"B", "1"}, {"C", "2"}}},
      {"A=x\nA=$A$A", EnvTable{{"A", "xx"}}},
      // Inserted values are not scanned again.
      {"A='$B'\nB=1\nC=$A", EnvTable{{"A", "$B"}, {"B", "1"}, {"C", "$B"}}},
      // "$(" never runs anything: the reference stays as written.
      {"A=1\nB=$(A)\nC=\"$(echo hi)\"\nD=$({A})",
       EnvTable{{"A", "1"}, {"B", "$(A)"}, {"C", "$(echo hi)"}, {"D", "$({A})"}}},
      {"A=1\nB=\\$(A)", EnvTable{{"A", "1"}, {"B", "$(A)"}}},
  });
}

// Line ends must not change the result, even inside a quoted value. A lone CR ends an unquoted
// value but not a comment, so "# c\rA=1\nB=2" defines only B.
TEST(ParseEnvFile, LineEnds) {
  const std::string lf = "A=1\nB=\"x\ny\"\n# c\nC='3'\n";
  std::string crlf;
  // Builds the CRLF twin from the LF text, so the two inputs can't drift apart when the sample is
  // edited.
  for (char c : lf)
    crlf += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(show(parseEnvFile(crlf)), show(parseEnvFile(lf)));
  expectAll({
      {"A=1\rB=2", EnvTable{{"A", "1"}, {"B", "2"}}},
      {"A=\rx", EnvTable{{"A", "x"}}}, // CR is a blank after the separator
      {"# c\rA=1\nB=2", EnvTable{{"B", "2"}}},
      {"A=1\r\r\nB=2", EnvTable{{"A", "1"}, {"B", "2"}}},
      {"\xE2\x80\xA8\xE3\x80\x80\x0B\x0C A=1", EnvTable{{"A", "1"}}}, // Unicode white space
  });
}

TEST(ParseEnvFile, HostileInputsStayBoundedAndLinear) {
  const std::size_t big = 2 * 1024 * 1024;
  // Each of these would take minutes if any step rescanned the text.
  auto nuls = parseEnvFile(std::string(big, '\0'));
  ASSERT_TRUE(std::holds_alternative<EnvError>(nuls));
  // rfind with position 0 matches only at the start, making this a prefix test. The rest of the
  // message isn't compared, since it quotes the input.
  EXPECT_EQ(std::get<EnvError>(nuls).message.rfind("unexpected character \"\\x00\" in variable", 0),
            0u);

  std::string escapedQuotes = "A=\"";
  for (std::size_t i = 0; i < big / 2; ++i)
    escapedQuotes += "\\\"";
  auto open = parseEnvFile(escapedQuotes);
  ASSERT_TRUE(std::holds_alternative<EnvError>(open));
  // The prefix "unterminated quoted value " has 26 characters, and the message then repeats the
  // input from the opening quote on, which leaves out the two characters of "A=".
  EXPECT_EQ(std::get<EnvError>(open).message.size(), 26 + escapedQuotes.size() - 2);
  auto closed = parseEnvFile(escapedQuotes + "\"");
  ASSERT_TRUE(std::holds_alternative<EnvTable>(closed));
  EXPECT_EQ(std::get<EnvTable>(closed).at("A"), std::string(big / 2, '"'));

  // Each two-character $A becomes the two characters "12", so big / 2 references produce exactly
  // big bytes, well within the expansion budget.
  std::string refs = "A=12\nB=";
  for (std::size_t i = 0; i < big / 2; ++i)
    refs += "$A";
  auto expanded = parseEnvFile(refs);
  ASSERT_TRUE(std::holds_alternative<EnvTable>(expanded));
  EXPECT_EQ(std::get<EnvTable>(expanded).at("B").size(), big);

  // 262144 lines cycle through K0 to K999, so repeated names must overwrite rather than pile up,
  // and 1000 entries remain.
  std::string lines;
  for (std::size_t i = 0; i < big / 8; ++i)
    lines += "K" + std::to_string(i % 1000) + "=v\n";
  EXPECT_EQ(std::get<EnvTable>(parseEnvFile(lines)).size(), 1000u);

  // Doubling a value on every line would need 2^40 bytes: the expansion budget stops it.
  std::string doubling = "A=" + std::string(1024, 'x') + "\n";
  // A starts at 1024 bytes, so the 16th doubling would make it exactly 67108864 and the 17th would
  // be past the limit, long before the loop's 40 lines are used up.
  for (int i = 0; i < 40; ++i)
    doubling += "A=$A$A\n";
  auto blown = parseEnvFile(doubling);
  ASSERT_TRUE(std::holds_alternative<EnvError>(blown));
  EXPECT_EQ(std::get<EnvError>(blown).message, "references expand beyond 67108864 bytes");
}

// Loading: each test owns variable names no other test uses.
class LoadEnvFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/routegate-envfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Runs after a failed assertion too, so variables set by one test don't leak into others in
    // the same process.
    for (const auto& n : names_)
      ::unsetenv(n.c_str());
    std::filesystem::remove_all(dir_);
  }
  // Registers the name for TearDown and unsets it now, so a value inherited from outside can't
  // affect the test. In AllOrNothing, "BEFORE" gives ROUTEGATE_ENVTEST_ALLORNOTHING_BEFORE. It
  // needs a running test, since the name comes from current_test_info().
  std::string var(const std::string& suffix) {
    // Upper case only, so that the names can also be referenced as $NAME.
    std::string n = "ROUTEGATE_ENVTEST_";
    for (const char* p = ::testing::UnitTest::GetInstance()->current_test_info()->name(); *p; ++p)
      n.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    n += "_" + suffix;
    names_.push_back(n);
    ::unsetenv(n.c_str());
    return n;
  }
  std::string file(const std::string& content) {
    std::string path = (dir_ / ".env").string();
    // Binary mode keeps CR, LF and NUL bytes as given. The temporary stream is closed at the end
    // of this statement, so the content is on disk before the path is returned. A second call in
    // the same test replaces the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Keeps an unset variable (nullopt) apart from one set to the empty string, a difference the
  // loader tests depend on.
  static std::optional<std::string> get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::filesystem::path dir_;
  std::vector<std::string> names_;
};

TEST_F(LoadEnvFile, SetsOnlyWhatIsNotPresent) {
  auto kept = var("KEPT"), empty = var("EMPTY"), fresh = var("FRESH"), ref = var("REF"),
       blank = var("BLANK");
  ::setenv(kept.c_str(), "from env", 1);
  ::setenv(empty.c_str(), "", 1);
  // A variable that exists but is empty counts as present and is left alone, whereas an empty
  // value in the file still creates its variable.
  auto path = file(kept + "=from file\n" + empty + "=from file\n" + fresh + "=new\n" + ref + "=${" +
                   kept + "}\n" + blank + "=\n");
  auto result = loadEnvFile(path);
  // An empty optional means success. The message is read only when the check fails, and then
  // result holds an error.
  EXPECT_FALSE(result) << result->message;
  EXPECT_EQ(get(kept), "from env");
  EXPECT_EQ(get(empty), "");
  EXPECT_EQ(get(fresh), "new");
  EXPECT_EQ(get(ref), "from file"); // references see the file, never the environment
  EXPECT_EQ(get(blank), "");
}

TEST_F(LoadEnvFile, SkipsNulValuesAndEmptyNamesSilently) {
  auto nul = var("NUL"), other = var("OTHER");
  // The s suffix keeps the text after the NUL. The last two lines both parse to the empty name,
  // which can't be set in an environment; loading passes over them and still succeeds.
  auto path = file(nul + "=a\0b\n"s + other + "=1\n=x\nTRAILING_WORD");
  auto result = loadEnvFile(path);
  EXPECT_FALSE(result) << result->message;
  EXPECT_EQ(get(nul), std::nullopt);
  EXPECT_EQ(get(other), "1");
  EXPECT_EQ(get("TRAILING_WORD"), std::nullopt);
}

TEST_F(LoadEnvFile, AllOrNothing) {
  auto before = var("BEFORE"), after = var("AFTER");
  // Each text starts with a valid line and breaks later: an open quote, a newline inside a name,
  // an export without a name. Finding the first variable unset shows that nothing is applied until
  // the whole text has parsed.
  for (const std::string& bad :
       {before + "=1\n" + after + "=\"open", before + "=1\nbad name\n" + after + "=2",
        before + "=1\nexport "}) {
    auto err = loadEnvFile(file(bad));
    EXPECT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(get(before), std::nullopt) << bad;
    EXPECT_EQ(get(after), std::nullopt) << bad;
  }
}

TEST_F(LoadEnvFile, UnreadableFilesChangeNothing) {
  auto name = var("UNREAD");
  auto missing = loadEnvFile((dir_ / "absent").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->message.find("No such file"), std::string::npos) << missing->message;

  std::filesystem::create_directory(dir_ / "sub");
  // A directory stands where the file is expected. On Linux, opening one for reading can succeed
  // and only the read fails, so this covers a different failure from the absent path above.
  std::filesystem::create_directory(dir_ / "sub" / ".env");
  std::ofstream((dir_ / "sub" / ".env" / "x").string()) << name << "=1\n";
  EXPECT_TRUE(loadEnvFile((dir_ / "sub" / ".env").string()).has_value());
  EXPECT_EQ(get(name), std::nullopt);
}

} // namespace
} // namespace routegate
